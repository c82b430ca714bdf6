/*
 * Keeps the settings that integrators share and the links to their context. The setters store
 * values unchecked; a derived step method calls checkStepSize before using the step size.
 */
#include "raduvo/Integrator.h"
#include "raduvo/RaduVOException.h"

#include <cmath>
#include <sstream>

namespace RaduVO {

Integrator::~Integrator() = default;

double Integrator::getStepSize() const {
    return stepSize;
}

void Integrator::setStepSize(double size) {
    stepSize = size;
}

void Integrator::checkStepSize(const char* integratorName) const {
    // The first test catches zero, negative values and NaN; the second catches infinity.
    if (!(stepSize > 0) || !std::isfinite(stepSize)) {
        std::ostringstream text;
        // 17 significant digits identify a double exactly, so the message shows the precise value
        // refused.
        text.precision(17);
        text << integratorName << ": the step size must be positive and finite, not " << stepSize;
        throw RaduVOException(text.str());
    }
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
