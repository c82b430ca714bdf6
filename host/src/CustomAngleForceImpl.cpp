/*
 * Adapts the angle list of a CustomAngleForce to the generic term interface of
 * CustomBondedForceImpl, reading from the owner on each call.
 */
#include "raduvo/internal/CustomAngleForceImpl.h"

namespace RaduVO {

CustomAngleForceImpl::CustomAngleForceImpl(const CustomAngleForce& owner) : CustomBondedForceImpl(owner, "CustomAngleForce", "angle", true) {
}

CustomAngleForceImpl::~CustomAngleForceImpl() = default;

int CustomAngleForceImpl::getNumTerms() const {
    return owner.getNumAngles();
}

std::vector<std::vector<int>> CustomAngleForceImpl::getTermChains(int index) const {
    int particle1, particle2, particle3;
    std::vector<double> parameters;
    owner.getAngleParameters(index, particle1, particle2, particle3, parameters);
    // An angle is a single chain, with its particles in stored order: particles 4, 7 and 9 give
    // {{4, 7, 9}}.
    return {{particle1, particle2, particle3}};
}

// Counts the values stored with this one term, which can differ from the declared count because
// addAngle accepts a vector of any length.
int CustomAngleForceImpl::getNumTermParameters(int index) const {
    int particle1, particle2, particle3;
    std::vector<double> parameters;
    owner.getAngleParameters(index, particle1, particle2, particle3, parameters);
    return (int) parameters.size();
}

int CustomAngleForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerAngleParameters();
}

} // namespace RaduVO
