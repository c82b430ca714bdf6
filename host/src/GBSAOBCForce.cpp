/*
 * Holds the description of a GBSA force: one charge, radius and scaling factor per particle, plus
 * settings for the whole force. Most setters just store their value, and
 * GBSAOBCForceImpl::initialize judges the particle data and the cutoff later, when they can be
 * compared with the System. Later edits reach an existing context through
 * updateParametersInContext.
 */
#include "raduvo/GBSAOBCForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/GBSAOBCForceImpl.h"

namespace RaduVO {

namespace {

// Throws for a negative index and for one equal to the size: with 3 particles, 0 to 2 pass and 3
// does not.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("GBSAOBCForce: index out of range");
}

} // namespace

GBSAOBCForce::GBSAOBCForce() = default;

GBSAOBCForce::~GBSAOBCForce() = default;

int GBSAOBCForce::getNumParticles() const {
    return (int) particles.size();
}

// Particles are matched to those of the System by position, so they have to be added in the same
// order and number. The returned index is that position.
int GBSAOBCForce::addParticle(double charge, double radius, double scalingFactor) {
    particles.push_back(ParticleInfo{charge, radius, scalingFactor});
    return (int) particles.size()-1;
}

void GBSAOBCForce::getParticleParameters(int index, double& charge, double& radius, double& scalingFactor) const {
    checkIndex(index, particles.size());
    charge = particles[index].charge;
    radius = particles[index].radius;
    scalingFactor = particles[index].scalingFactor;
}

void GBSAOBCForce::setParticleParameters(int index, double charge, double radius, double scalingFactor) {
    checkIndex(index, particles.size());
    particles[index] = ParticleInfo{charge, radius, scalingFactor};
}

double GBSAOBCForce::getSoluteDielectric() const {
    return soluteDielectric;
}

void GBSAOBCForce::setSoluteDielectric(double dielectric) {
    soluteDielectric = dielectric;
}

double GBSAOBCForce::getSolventDielectric() const {
    return solventDielectric;
}

void GBSAOBCForce::setSolventDielectric(double dielectric) {
    solventDielectric = dielectric;
}

double GBSAOBCForce::getSurfaceAreaEnergy() const {
    return surfaceAreaEnergy;
}

void GBSAOBCForce::setSurfaceAreaEnergy(double energy) {
    surfaceAreaEnergy = energy;
}

GBSAOBCForce::NonbondedMethod GBSAOBCForce::getNonbondedMethod() const {
    return method;
}

void GBSAOBCForce::setNonbondedMethod(NonbondedMethod method) {
    // An enum can hold a value outside its enumerators after a cast, so the range is tested. The
    // test depends on NoCutoff being the lowest method and CutoffPeriodic the highest.
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("GBSAOBCForce: illegal value for nonbonded method");
    this->method = method;
}

double GBSAOBCForce::getCutoffDistance() const {
    return cutoff;
}

// Stored unchecked. GBSAOBCForceImpl::initialize demands a positive value, but just when the
// method is not NoCutoff.
void GBSAOBCForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

void GBSAOBCForce::updateParametersInContext(Context& context) {
    dynamic_cast<GBSAOBCForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool GBSAOBCForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

Force* GBSAOBCForce::clone() const {
    return new GBSAOBCForce(*this);
}

ForceImpl* GBSAOBCForce::createImpl() const {
    return new GBSAOBCForceImpl(*this);
}

} // namespace RaduVO
