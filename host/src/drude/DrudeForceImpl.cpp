/*
 * Presents the particles and screened pairs of a DrudeForce to BondedForceImpl as one numbered run
 * of terms. Particles come first and pairs follow, so each method taking a term index must split
 * it at getNumParticles. With 3 particles and 2 pairs there are 5 terms, and term 3 is pair 0.
 */
#include "raduvo/internal/DrudeForceImpl.h"

namespace RaduVO {

DrudeForceImpl::DrudeForceImpl(const DrudeForce& owner) : BondedForceImpl(owner, "DrudeForce", "Drude particle") {
}

DrudeForceImpl::~DrudeForceImpl() = default;

int DrudeForceImpl::getNumTerms() const {
    return owner.getNumParticles() + owner.getNumScreenedPairs();
}

std::vector<std::vector<int>> DrudeForceImpl::getTermChains(int index) const {
    if (index >= owner.getNumParticles())
        return {};
    int p, p1, p2, p3, p4;
    double charge, polarizability, aniso12, aniso34;
    owner.getParticleParameters(index, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
    // The Drude particle is chained to particle1, and particle1 to each further atom present. For
    // p = 5, p1 = 4, p2 = 3 and the rest -1 the result is {5, 4}, {4, 3}. A screened pair gives no
    // chains.
    std::vector<std::vector<int>> chains = {{p, p1}};
    for (int pk : {p2, p3, p4})
        if (pk != -1)
            chains.push_back({p1, pk});
    return chains;
}

void DrudeForceImpl::checkTerm(int index) const {
    const int numParticles = owner.getNumParticles();
    if (index < numParticles) {
        int p, p1, p2, p3, p4;
        double charge, polarizability, aniso12, aniso34;
        owner.getParticleParameters(index, p, p1, p2, p3, p4, charge, polarizability, aniso12, aniso34);
        // Written as a negation so that NaN is refused along with zero and negative values.
        if (!(polarizability > 0))
            throw RaduVOException(termError(index, "has a polarizability that is not positive"));
        return;
    }
    int drude1, drude2;
    double thole;
    owner.getScreenedPairParameters(index - numParticles, drude1, drude2, thole);
    const std::string pair = "DrudeForce: screened pair " + std::to_string(index - numParticles);
    // The bound is the number of Drude particles in this force, not in the System.
    if (drude1 < 0 || drude1 >= numParticles || drude2 < 0 || drude2 >= numParticles)
        throw RaduVOException(pair + " refers to a Drude particle out of range");
    if (drude1 == drude2)
        throw RaduVOException(pair + " joins a Drude particle to itself");
}

} // namespace RaduVO
