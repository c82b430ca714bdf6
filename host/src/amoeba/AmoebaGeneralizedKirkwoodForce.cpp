/*
 * Keeps the per-particle charge, radius and scaling factor of this force, along with its global
 * settings, as plain data. The physics happens elsewhere: createImpl makes the object that
 * connects this description to a kernel. Changes made through the setters are handed to an
 * existing context by updateParametersInContext. Indexed access to particles goes through one
 * range-checked lookup.
 */
#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaGeneralizedKirkwoodForceImpl.h"

namespace RaduVO {

AmoebaGeneralizedKirkwoodForce::AmoebaGeneralizedKirkwoodForce() = default;

AmoebaGeneralizedKirkwoodForce::~AmoebaGeneralizedKirkwoodForce() = default;

int AmoebaGeneralizedKirkwoodForce::getNumParticles() const {
    return (int) particles.size();
}

// Shared lookup for the getter and the setter; an index below 0 or at the particle count throws
// before the vector is touched.
const AmoebaGeneralizedKirkwoodForce::ParticleInfo& AmoebaGeneralizedKirkwoodForce::info(int index) const {
    if (index < 0 || index >= (int) particles.size())
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce: index out of range");
    return particles[index];
}

int AmoebaGeneralizedKirkwoodForce::addParticle(double charge, double radius, double scalingFactor) {
    particles.push_back({charge, radius, scalingFactor});
    // The new particle sits at the end, so its index is the size minus one: the first call returns
    // 0, the second 1.
    return (int) particles.size()-1;
}

void AmoebaGeneralizedKirkwoodForce::getParticleParameters(int index, double& charge, double& radius, double& scalingFactor) const {
    const ParticleInfo& p = info(index);
    charge = p.charge;
    radius = p.radius;
    scalingFactor = p.scalingFactor;
}

void AmoebaGeneralizedKirkwoodForce::setParticleParameters(int index, double charge, double radius, double scalingFactor) {
    // Called only for its range check. The result is dropped because it is a const reference, and
    // the write below needs the mutable vector.
    info(index);
    particles[index] = {charge, radius, scalingFactor};
}

double AmoebaGeneralizedKirkwoodForce::getSolventDielectric() const {
    return solventDielectric;
}

void AmoebaGeneralizedKirkwoodForce::setSolventDielectric(double dielectric) {
    solventDielectric = dielectric;
}

double AmoebaGeneralizedKirkwoodForce::getSoluteDielectric() const {
    return soluteDielectric;
}

void AmoebaGeneralizedKirkwoodForce::setSoluteDielectric(double dielectric) {
    soluteDielectric = dielectric;
}

bool AmoebaGeneralizedKirkwoodForce::getIncludeCavityTerm() const {
    return includeCavityTerm;
}

void AmoebaGeneralizedKirkwoodForce::setIncludeCavityTerm(bool include) {
    includeCavityTerm = include;
}

double AmoebaGeneralizedKirkwoodForce::getProbeRadius() const {
    return probeRadius;
}

void AmoebaGeneralizedKirkwoodForce::setProbeRadius(double radius) {
    probeRadius = radius;
}

double AmoebaGeneralizedKirkwoodForce::getSurfaceAreaFactor() const {
    return surfaceAreaFactor;
}

void AmoebaGeneralizedKirkwoodForce::setSurfaceAreaFactor(double factor) {
    surfaceAreaFactor = factor;
}

void AmoebaGeneralizedKirkwoodForce::updateParametersInContext(Context& context) {
    // The cast is to a reference, so an implementation of another type raises std::bad_cast rather
    // than giving a null pointer. The context must already hold an implementation of this force.
    dynamic_cast<AmoebaGeneralizedKirkwoodForceImpl&>(implInContext(context))
        .updateParametersInContext(Platform::getContextImpl(context));
}

bool AmoebaGeneralizedKirkwoodForce::usesPeriodicBoundaryConditions() const {
    // The answer is fixed and does not depend on any setting of this object.
    return false;
}

Force* AmoebaGeneralizedKirkwoodForce::clone() const {
    return new AmoebaGeneralizedKirkwoodForce(*this);
}

ForceImpl* AmoebaGeneralizedKirkwoodForce::createImpl() const {
    // The new implementation receives this object as its owner and reads the parameters from it.
    return new AmoebaGeneralizedKirkwoodForceImpl(*this);
}

} // namespace RaduVO
