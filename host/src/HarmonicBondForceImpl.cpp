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

} // namespace RaduVO
