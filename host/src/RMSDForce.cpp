/*
 * Holds the settings of an RMSD force and creates the RMSDForceImpl that puts them to work. The
 * setters change this object only and check nothing; updateParametersInContext carries the new
 * values into an existing context.
 */
#include "raduvo/RMSDForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/RMSDForceImpl.h"

namespace RaduVO {

RMSDForce::RMSDForce(const std::vector<Vec3>& referencePositions, const std::vector<int>& particles)
        : referencePositions(referencePositions), particles(particles) {
}

RMSDForce::~RMSDForce() = default;

const std::vector<Vec3>& RMSDForce::getReferencePositions() const {
    return referencePositions;
}

void RMSDForce::setReferencePositions(const std::vector<Vec3>& positions) {
    referencePositions = positions;
}

const std::vector<int>& RMSDForce::getParticles() const {
    return particles;
}

void RMSDForce::setParticles(const std::vector<int>& particles) {
    this->particles = particles;
}

// The reference form of dynamic_cast throws std::bad_cast if the context's impl has another type,
// so no null test is needed.
void RMSDForce::updateParametersInContext(Context& context) {
    dynamic_cast<RMSDForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool RMSDForce::usesPeriodicBoundaryConditions() const {
    return false;
}

Force* RMSDForce::clone() const {
    return new RMSDForce(*this);
}

ForceImpl* RMSDForce::createImpl() const {
    return new RMSDForceImpl(*this);
}

} // namespace RaduVO
