/*
 * Tells BondedForceImpl how many torsions the force has and which particles each one links,
 * reading both from the owner on each call.
 */
#include "raduvo/internal/PeriodicTorsionForceImpl.h"

namespace RaduVO {

PeriodicTorsionForceImpl::PeriodicTorsionForceImpl(const PeriodicTorsionForce& owner) : BondedForceImpl(owner, "PeriodicTorsionForce", "torsion") {
}

PeriodicTorsionForceImpl::~PeriodicTorsionForceImpl() = default;

int PeriodicTorsionForceImpl::getNumTerms() const {
    return owner.getNumTorsions();
}

// One torsion gives one chain of four particles in bonding order.
std::vector<std::vector<int>> PeriodicTorsionForceImpl::getTermChains(int index) const {
    int p1, p2, p3, p4, periodicity; double phase, k;
    owner.getTorsionParameters(index, p1, p2, p3, p4, periodicity, phase, k);
    return {{p1, p2, p3, p4}};
}

} // namespace RaduVO
