/*
 * Stores a radius and an epsilon for each particle and one set of solvent parameters shared by all
 * of them. The setters accept any number; AmoebaWcaDispersionForceImpl::initialize later rejects
 * values that are negative or not finite. updateParametersInContext passes edited values on to a
 * context that already exists.
 */
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaWcaDispersionForceImpl.h"

namespace RaduVO {

namespace {

// Index 0 already fails on an empty list, as does an index equal to the size.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("AmoebaWcaDispersionForce: index out of range");
}

} // namespace

AmoebaWcaDispersionForce::AmoebaWcaDispersionForce() = default;

AmoebaWcaDispersionForce::~AmoebaWcaDispersionForce() = default;

int AmoebaWcaDispersionForce::getNumParticles() const {
    return (int) particles.size();
}

// Returns the new particle's index. Particles must be added in the System's order, because they
// are matched by position.
int AmoebaWcaDispersionForce::addParticle(double radius, double epsilon) {
    particles.push_back(ParticleInfo{radius, epsilon});
    return (int) particles.size()-1;
}

void AmoebaWcaDispersionForce::getParticleParameters(int index, double& radius, double& epsilon) const {
    checkIndex(index, particles.size());
    radius = particles[index].radius;
    epsilon = particles[index].epsilon;
}

void AmoebaWcaDispersionForce::setParticleParameters(int index, double radius, double epsilon) {
    checkIndex(index, particles.size());
    particles[index] = ParticleInfo{radius, epsilon};
}

double AmoebaWcaDispersionForce::getEpso() const {
    return epso;
}

// Used together with rmino as one solvent site kind, while epsh goes with rminh.
void AmoebaWcaDispersionForce::setEpso(double value) {
    epso = value;
}

double AmoebaWcaDispersionForce::getEpsh() const {
    return epsh;
}

void AmoebaWcaDispersionForce::setEpsh(double value) {
    epsh = value;
}

double AmoebaWcaDispersionForce::getRmino() const {
    return rmino;
}

void AmoebaWcaDispersionForce::setRmino(double value) {
    rmino = value;
}

double AmoebaWcaDispersionForce::getRminh() const {
    return rminh;
}

void AmoebaWcaDispersionForce::setRminh(double value) {
    rminh = value;
}

double AmoebaWcaDispersionForce::getAwater() const {
    return awater;
}

// Scales the total in getTotalMaximumDispersionEnergy linearly, so 0 makes that total 0.
void AmoebaWcaDispersionForce::setAwater(double value) {
    awater = value;
}

double AmoebaWcaDispersionForce::getShctd() const {
    return shctd;
}

// Does not enter getTotalMaximumDispersionEnergy.
void AmoebaWcaDispersionForce::setShctd(double value) {
    shctd = value;
}

// Throws std::bad_cast if the implementation found in the context is of another type.
void AmoebaWcaDispersionForce::updateParametersInContext(Context& context) {
    dynamic_cast<AmoebaWcaDispersionForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool AmoebaWcaDispersionForce::usesPeriodicBoundaryConditions() const {
    return false;
}

// The receiver of the pointer must take ownership of the copy.
Force* AmoebaWcaDispersionForce::clone() const {
    return new AmoebaWcaDispersionForce(*this);
}

ForceImpl* AmoebaWcaDispersionForce::createImpl() const {
    return new AmoebaWcaDispersionForceImpl(*this);
}

} // namespace RaduVO
