#include "raduvo/internal/HarmonicAngleForceImpl.h"

namespace RaduVO {

HarmonicAngleForceImpl::HarmonicAngleForceImpl(const HarmonicAngleForce& owner) : BondedForceImpl(owner, "HarmonicAngleForce", "angle") {
}

HarmonicAngleForceImpl::~HarmonicAngleForceImpl() = default;

int HarmonicAngleForceImpl::getNumTerms() const {
    return owner.getNumAngles();
}

std::vector<std::vector<int>> HarmonicAngleForceImpl::getTermChains(int index) const {
    int p1, p2, p3; double angle, k;
    owner.getAngleParameters(index, p1, p2, p3, angle, k);
    return {{p1, p2, p3}};
}

} // namespace RaduVO
