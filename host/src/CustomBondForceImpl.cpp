/*
 * Describes the terms of a two-particle bond force to the CustomBondedForceImpl base: how many
 * bonds there are, which two particles each one joins, and how many parameter values it carries.
 */
#include "raduvo/internal/CustomBondForceImpl.h"

namespace RaduVO {

CustomBondForceImpl::CustomBondForceImpl(const CustomBondForce& owner) : CustomBondedForceImpl(owner, "CustomBondForce", "bond", true) {
}

CustomBondForceImpl::~CustomBondForceImpl() = default;

int CustomBondForceImpl::getNumTerms() const {
    return owner.getNumBonds();
}

std::vector<std::vector<int>> CustomBondForceImpl::getTermChains(int index) const {
    int particle1, particle2;
    std::vector<double> parameters;
    owner.getBondParameters(index, particle1, particle2, parameters);
    return {{particle1, particle2}};
}

// Counts the values stored with this one bond, whereas getNumDeclaredParameters() counts the
// declared names.
int CustomBondForceImpl::getNumTermParameters(int index) const {
    int particle1, particle2;
    std::vector<double> parameters;
    owner.getBondParameters(index, particle1, particle2, parameters);
    return (int) parameters.size();
}

int CustomBondForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerBondParameters();
}

} // namespace RaduVO
