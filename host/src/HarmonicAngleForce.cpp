/*
 * Holds a list of harmonic angles, each with three particles, an angle and a force constant, and
 * the flag for periodic boundaries. Particles and values are stored as given;
 * HarmonicAngleForceImpl::checkTerm tests them later. updateParametersInContext passes edits on to
 * the impl in an existing context.
 */
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/HarmonicAngleForceImpl.h"

namespace RaduVO {

HarmonicAngleForce::HarmonicAngleForce() = default;

HarmonicAngleForce::~HarmonicAngleForce() = default;

int HarmonicAngleForce::getNumAngles() const {
    return (int) angles.size();
}

// Returns the index that getAngleParameters and setAngleParameters expect, counted from 0 in the
// order of adding.
int HarmonicAngleForce::addAngle(int particle1, int particle2, int particle3, double angle, double k) {
    angles.push_back(AngleInfo{particle1, particle2, particle3, angle, k});
    return (int) angles.size() - 1;
}

void HarmonicAngleForce::getAngleParameters(int index, int& particle1, int& particle2, int& particle3, double& angle,
                                            double& k) const {
    // The size is cast to int so that the comparison is signed. An empty list rejects index 0.
    if (index < 0 || index >= (int) angles.size())
        throw RaduVOException("HarmonicAngleForce: index out of range");
    const AngleInfo& info = angles[index];
    particle1 = info.particle1;
    particle2 = info.particle2;
    particle3 = info.particle3;
    angle = info.angle;
    k = info.k;
}

void HarmonicAngleForce::setAngleParameters(int index, int particle1, int particle2, int particle3, double angle, double k) {
    if (index < 0 || index >= (int) angles.size())
        throw RaduVOException("HarmonicAngleForce: index out of range");
    // Overwrites the particles as well as the angle and k, so unchanged values have to be passed
    // again.
    angles[index] = AngleInfo{particle1, particle2, particle3, angle, k};
}

void HarmonicAngleForce::updateParametersInContext(Context& context) {
    // Throws std::bad_cast if the impl found in the context is not a HarmonicAngleForceImpl.
    dynamic_cast<HarmonicAngleForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void HarmonicAngleForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool HarmonicAngleForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

Force* HarmonicAngleForce::clone() const {
    return new HarmonicAngleForce(*this);
}

ForceImpl* HarmonicAngleForce::createImpl() const {
    return new HarmonicAngleForceImpl(*this);
}

} // namespace RaduVO
