/*
 * Stores a list of four-particle torsion terms, each with a periodicity, a phase and a constant k,
 * but computes no forces itself. Terms are addressed by the index that addTorsion returns.
 * createImpl makes the PeriodicTorsionForceImpl that represents this force in a Context, and
 * updateParametersInContext passes later edits on to it.
 */
#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/PeriodicTorsionForceImpl.h"

namespace RaduVO {

PeriodicTorsionForce::PeriodicTorsionForce() = default;

PeriodicTorsionForce::~PeriodicTorsionForce() = default;

int PeriodicTorsionForce::getNumTorsions() const {
    return (int) torsions.size();
}

// Indices follow insertion order, so the first torsion gets 0. Particle indices are stored as
// given, without a range check.
int PeriodicTorsionForce::addTorsion(int particle1, int particle2, int particle3, int particle4, int periodicity,
                                     double phase, double k) {
    torsions.push_back(TorsionInfo{particle1, particle2, particle3, particle4, periodicity, phase, k});
    return (int) torsions.size() - 1;
}

// The index is checked before any output is written, so the caller's variables stay untouched when
// this throws.
void PeriodicTorsionForce::getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4,
                                                int& periodicity, double& phase, double& k) const {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("PeriodicTorsionForce: index out of range");
    const TorsionInfo& t = torsions[index];
    particle1 = t.particle1;
    particle2 = t.particle2;
    particle3 = t.particle3;
    particle4 = t.particle4;
    periodicity = t.periodicity;
    phase = t.phase;
    k = t.k;
}

// Replaces the whole term, particles included, and changes only this object's own list.
void PeriodicTorsionForce::setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4,
                                                int periodicity, double phase, double k) {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("PeriodicTorsionForce: index out of range");
    torsions[index] = TorsionInfo{particle1, particle2, particle3, particle4, periodicity, phase, k};
}

// The cast to a reference throws std::bad_cast if the implementation found is of another type.
void PeriodicTorsionForce::updateParametersInContext(Context& context) {
    dynamic_cast<PeriodicTorsionForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void PeriodicTorsionForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool PeriodicTorsionForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

// Copies the torsion list and the periodic flag into a new object that the caller must delete.
Force* PeriodicTorsionForce::clone() const {
    return new PeriodicTorsionForce(*this);
}

ForceImpl* PeriodicTorsionForce::createImpl() const {
    return new PeriodicTorsionForceImpl(*this);
}

} // namespace RaduVO
