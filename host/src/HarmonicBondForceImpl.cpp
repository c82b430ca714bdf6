/*
 * Describes each harmonic bond to the shared bonded-force code as one chain of two particles, and
 * supplies the checks special to bonds.
 */
#include "raduvo/internal/HarmonicBondForceImpl.h"

namespace RaduVO {

HarmonicBondForceImpl::HarmonicBondForceImpl(const HarmonicBondForce& owner) : BondedForceImpl(owner, "HarmonicBondForce", "bond") {
}

HarmonicBondForceImpl::~HarmonicBondForceImpl() = default;

int HarmonicBondForceImpl::getNumTerms() const {
    return owner.getNumBonds();
}

std::vector<std::vector<int>> HarmonicBondForceImpl::getTermChains(int index) const {
    int p1, p2; double length, k;
    owner.getBondParameters(index, p1, p2, length, k);
    return {{p1, p2}};
}

void HarmonicBondForceImpl::checkTerm(int index) const {
    int p1, p2; double length, k;
    owner.getBondParameters(index, p1, p2, length, k);
    // A particle bonded to itself has zero separation and so no direction for a force, which is
    // why the pair is refused.
    if (p1 == p2)
        throw RaduVOException(termError(index, "joins particle " + std::to_string(p1) + " to itself"));
    checkParameter(index, "length", length);
    checkParameter(index, "force constant", k);
}

} // namespace RaduVO
