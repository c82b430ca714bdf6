/*
 * Presents a CustomTorsionForce to the generic bonded-force code in the base class, with one term
 * for each torsion. The methods read the owner afresh on every call and keep no copy of the
 * torsions here.
 */
#include "raduvo/internal/CustomTorsionForceImpl.h"

namespace RaduVO {

CustomTorsionForceImpl::CustomTorsionForceImpl(const CustomTorsionForce& owner) : CustomBondedForceImpl(owner, "CustomTorsionForce", "torsion", true) {
}

CustomTorsionForceImpl::~CustomTorsionForceImpl() = default;

int CustomTorsionForceImpl::getNumTerms() const {
    return owner.getNumTorsions();
}

std::vector<std::vector<int>> CustomTorsionForceImpl::getTermChains(int index) const {
    int particle1, particle2, particle3, particle4;
    std::vector<double> parameters;
    owner.getTorsionParameters(index, particle1, particle2, particle3, particle4, parameters);
    return {{particle1, particle2, particle3, particle4}};
}

// Counts the values stored with this one torsion. addTorsion accepts a list of any length, so the
// count can differ from getNumDeclaredParameters, which counts names.
int CustomTorsionForceImpl::getNumTermParameters(int index) const {
    int particle1, particle2, particle3, particle4;
    std::vector<double> parameters;
    owner.getTorsionParameters(index, particle1, particle2, particle3, particle4, parameters);
    return (int) parameters.size();
}

int CustomTorsionForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerTorsionParameters();
}

} // namespace RaduVO
