/*
 * Describes the items of an external force to CustomBondedForceImpl, treating each one as a term
 * with a single particle.
 */
#include "raduvo/internal/CustomExternalForceImpl.h"

namespace RaduVO {

CustomExternalForceImpl::CustomExternalForceImpl(const CustomExternalForce& owner) : CustomBondedForceImpl(owner, "CustomExternalForce", "particle", false) {
}

CustomExternalForceImpl::~CustomExternalForceImpl() = default;

int CustomExternalForceImpl::getNumTerms() const {
    return owner.getNumParticles();
}

// The index is the item's position in the force, while the chain holds the particle stored there:
// an item for particle 7 gives {{7}}.
std::vector<std::vector<int>> CustomExternalForceImpl::getTermChains(int index) const {
    int particle;
    std::vector<double> parameters;
    owner.getParticleParameters(index, particle, parameters);
    return {{particle}};
}

int CustomExternalForceImpl::getNumTermParameters(int index) const {
    int particle;
    std::vector<double> parameters;
    owner.getParticleParameters(index, particle, parameters);
    return (int) parameters.size();
}

int CustomExternalForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerParticleParameters();
}

} // namespace RaduVO
