/*
 * Holds the description of a Drude force as two lists, one of Drude particles and one of screened
 * pairs between them. Entries are addressed by their position in the list, which the add methods
 * return and the get and set methods check. The lists do nothing by themselves: createImpl makes
 * the DrudeForceImpl that validates them, and later edits reach an existing Context only through
 * updateParametersInContext.
 */
#include "raduvo/DrudeForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/DrudeForceImpl.h"

namespace RaduVO {

namespace {

void checkIndex(int index, size_t size) {
    // The size is cast to int so that the comparison stays signed. An empty list refuses any
    // index.
    if (index < 0 || index >= (int) size)
        throw RaduVOException("DrudeForce: index out of range");
}

} // namespace

DrudeForce::DrudeForce() = default;

DrudeForce::~DrudeForce() = default;

int DrudeForce::getNumParticles() const {
    return (int) particles.size();
}

int DrudeForce::getNumScreenedPairs() const {
    return (int) pairs.size();
}

// Values are stored unchecked here; DrudeForceImpl tests them later. A -1 in particle2, particle3
// or particle4 marks that atom as absent.
int DrudeForce::addParticle(int particle, int particle1, int particle2, int particle3, int particle4,
                            double charge, double polarizability, double aniso12, double aniso34) {
    particles.push_back(ParticleInfo{particle, particle1, particle2, particle3, particle4, charge, polarizability, aniso12, aniso34});
    return (int) particles.size() - 1;
}

void DrudeForce::getParticleParameters(int index, int& particle, int& particle1, int& particle2, int& particle3, int& particle4,
                                       double& charge, double& polarizability, double& aniso12, double& aniso34) const {
    checkIndex(index, particles.size());
    const ParticleInfo& p = particles[index];
    particle = p.particle;
    particle1 = p.particle1;
    particle2 = p.particle2;
    particle3 = p.particle3;
    particle4 = p.particle4;
    charge = p.charge;
    polarizability = p.polarizability;
    aniso12 = p.aniso12;
    aniso34 = p.aniso34;
}

// Replaces the whole entry, so a caller who wants to change one value must first read the others
// with getParticleParameters.
void DrudeForce::setParticleParameters(int index, int particle, int particle1, int particle2, int particle3, int particle4,
                                       double charge, double polarizability, double aniso12, double aniso34) {
    checkIndex(index, particles.size());
    particles[index] = ParticleInfo{particle, particle1, particle2, particle3, particle4, charge, polarizability, aniso12, aniso34};
}

// drude1 and drude2 are positions in this force's own particle list, as returned by addParticle,
// not particle indices of the System.
int DrudeForce::addScreenedPair(int drude1, int drude2, double thole) {
    pairs.push_back(PairInfo{drude1, drude2, thole});
    return (int) pairs.size() - 1;
}

void DrudeForce::getScreenedPairParameters(int index, int& drude1, int& drude2, double& thole) const {
    checkIndex(index, pairs.size());
    drude1 = pairs[index].drude1;
    drude2 = pairs[index].drude2;
    thole = pairs[index].thole;
}

void DrudeForce::setScreenedPairParameters(int index, int drude1, int drude2, double thole) {
    checkIndex(index, pairs.size());
    pairs[index] = PairInfo{drude1, drude2, thole};
}

void DrudeForce::updateParametersInContext(Context& context) {
    // The cast is to a reference, so an implementation of another type raises std::bad_cast
    // instead of yielding a null pointer.
    dynamic_cast<DrudeForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void DrudeForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool DrudeForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

Force* DrudeForce::clone() const {
    return new DrudeForce(*this);
}

ForceImpl* DrudeForce::createImpl() const {
    return new DrudeForceImpl(*this);
}

} // namespace RaduVO
