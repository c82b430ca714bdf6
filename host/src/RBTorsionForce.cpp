/*
 * Stores a list of four-particle torsion terms with six coefficients each, but computes no forces
 * itself. Terms are addressed by the index that addTorsion returns. createImpl makes the
 * RBTorsionForceImpl that represents this force in a Context, and updateParametersInContext passes
 * later edits on to it.
 */
#include "raduvo/RBTorsionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/RBTorsionForceImpl.h"

namespace RaduVO {

RBTorsionForce::RBTorsionForce() = default;

RBTorsionForce::~RBTorsionForce() = default;

int RBTorsionForce::getNumTorsions() const {
    return (int) torsions.size();
}

// Returns the position of the new term, 0 for the first. Particle indices are stored as given,
// without a range check.
int RBTorsionForce::addTorsion(int particle1, int particle2, int particle3, int particle4,
                               double c0, double c1, double c2, double c3, double c4, double c5) {
    torsions.push_back(TorsionInfo{particle1, particle2, particle3, particle4, {c0, c1, c2, c3, c4, c5}});
    return (int) torsions.size() - 1;
}

// Throws on a bad index before any output is written. Coefficients come back in the order they
// were added, c0 from c[0] up to c5 from c[5].
void RBTorsionForce::getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4,
                                          double& c0, double& c1, double& c2, double& c3, double& c4, double& c5) const {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("RBTorsionForce: index out of range");
    const TorsionInfo& t = torsions[index];
    particle1 = t.particle1;
    particle2 = t.particle2;
    particle3 = t.particle3;
    particle4 = t.particle4;
    c0 = t.c[0];
    c1 = t.c[1];
    c2 = t.c[2];
    c3 = t.c[3];
    c4 = t.c[4];
    c5 = t.c[5];
}

// Overwrites the whole term, so the caller must supply all four particles and six coefficients
// even to change one.
void RBTorsionForce::setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4,
                                          double c0, double c1, double c2, double c3, double c4, double c5) {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("RBTorsionForce: index out of range");
    torsions[index] = TorsionInfo{particle1, particle2, particle3, particle4, {c0, c1, c2, c3, c4, c5}};
}

// The reference cast throws std::bad_cast if the implementation found is of another type.
void RBTorsionForce::updateParametersInContext(Context& context) {
    dynamic_cast<RBTorsionForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void RBTorsionForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool RBTorsionForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

// The new object has its own copy of the torsion list and belongs to the caller.
Force* RBTorsionForce::clone() const {
    return new RBTorsionForce(*this);
}

ForceImpl* RBTorsionForce::createImpl() const {
    return new RBTorsionForceImpl(*this);
}

} // namespace RaduVO
