/*
 * Answers the base class's questions about a torsion force from its owner: the number of terms
 * and, per term, one chain of four particles, with the six coefficients discarded.
 */
#include "raduvo/internal/RBTorsionForceImpl.h"

namespace RaduVO {

RBTorsionForceImpl::RBTorsionForceImpl(const RBTorsionForce& owner) : BondedForceImpl(owner, "RBTorsionForce", "torsion") {
}

RBTorsionForceImpl::~RBTorsionForceImpl() = default;

int RBTorsionForceImpl::getNumTerms() const {
    return owner.getNumTorsions();
}

std::vector<std::vector<int>> RBTorsionForceImpl::getTermChains(int index) const {
    int p1, p2, p3, p4; double c0, c1, c2, c3, c4, c5;
    owner.getTorsionParameters(index, p1, p2, p3, p4, c0, c1, c2, c3, c4, c5);
    return {{p1, p2, p3, p4}};
}

} // namespace RaduVO
