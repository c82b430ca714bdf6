/*
 * Describes each harmonic angle to the shared bonded-force code as one chain of three particles,
 * and supplies the checks special to angles.
 */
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

void HarmonicAngleForceImpl::checkTerm(int index) const {
    int p1, p2, p3; double angle, k;
    owner.getAngleParameters(index, p1, p2, p3, angle, k);
    // All three comparisons are needed: (4, 7, 4) has no equal neighbours, yet it names particle 4
    // twice and is caught by p1 == p3.
    if (p1 == p2 || p2 == p3 || p1 == p3)
        throw RaduVOException(termError(index, "names a particle twice (" + std::to_string(p1) + ", " + std::to_string(p2) +
                                               ", " + std::to_string(p3) + ")"));
    checkParameter(index, "angle", angle);
    checkParameter(index, "force constant", k);
}

} // namespace RaduVO
