#include "raduvo/Integrator.h"

namespace RaduVO {

Integrator::~Integrator() = default;

double Integrator::getStepSize() const {
    return stepSize;
}

void Integrator::setStepSize(double size) {
    stepSize = size;
}

double Integrator::getConstraintTolerance() const {
    return constraintTolerance;
}

void Integrator::setConstraintTolerance(double tol) {
    constraintTolerance = tol;
}

int Integrator::getIntegrationForceGroups() const {
    return integrationForceGroups;
}

void Integrator::setIntegrationForceGroups(int mask) {
    integrationForceGroups = mask;
}

void Integrator::cleanup() {
    context = nullptr;
    owner = nullptr;
}

void Integrator::createCheckpoint(std::ostream&) const {
}

void Integrator::loadCheckpoint(std::istream&) {
}

} // namespace RaduVO
