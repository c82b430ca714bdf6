/*
 * Validates a centroid bond force against the system and describes its terms to
 * CustomBondedForceImpl. initialize() checks the particles of the groups, then the weights, then
 * the groups of the bonds, and only then runs the base initialization. computeNormalizedWeights()
 * turns stored weights or masses into weights that add up to one.
 */
#include "raduvo/internal/CustomCentroidBondForceImpl.h"
#include "raduvo/System.h"
#include "raduvo/internal/CustomPointExpressions.h"

namespace RaduVO {

CustomCentroidBondForceImpl::CustomCentroidBondForceImpl(const CustomCentroidBondForce& owner) :
        CustomBondedForceImpl(owner, "CustomCentroidBondForce", "bond", true) {
}

CustomCentroidBondForceImpl::~CustomCentroidBondForceImpl() = default;

void CustomCentroidBondForceImpl::initialize(ContextImpl& context) {
    const int numParticles = context.getSystem().getNumParticles();
    // Particle indices are checked first because the weight computation below uses them to look up
    // masses.
    for (int g = 0; g < owner.getNumGroups(); g++) {
        std::vector<int> particles;
        std::vector<double> weights;
        owner.getGroupParameters(g, particles, weights);
        for (int particle : particles)
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("CustomCentroidBondForce: group "+std::to_string(g)+" has a particle index out of range");
    }
    // The computed weights are not kept here; the call is made for the exception it throws on
    // invalid ones.
    std::vector<std::vector<double>> weights;
    computeNormalizedWeights(owner, context.getSystem(), weights);
    for (int i = 0; i < owner.getNumBonds(); i++) {
        std::vector<int> groups;
        std::vector<double> parameters;
        owner.getBondParameters(i, groups, parameters);
        if ((int) groups.size() != owner.getNumGroupsPerBond())
            throw RaduVOException(termError(i, "has the wrong number of groups"));
        // getTermChains() looks up each group by these indices, so they must be valid before the
        // base class takes over.
        for (int g : groups)
            if (g < 0 || g >= owner.getNumGroups())
                throw RaduVOException(termError(i, "has a group index out of range"));
    }
    CustomBondedForceImpl::initialize(context);
}

// Fills weights with one list per group. Stored weights 1 and 3 become 0.25 and 0.75, and masses
// 12, 3 and 1 become 0.75, 0.1875 and 0.0625. The work is done in a local result that is swapped
// in at the end, so an exception leaves the caller's vector as it was.
void CustomCentroidBondForceImpl::computeNormalizedWeights(const CustomCentroidBondForce& force, const System& system,
        std::vector<std::vector<double>>& weights) {
    std::vector<std::vector<double>> result(force.getNumGroups());
    for (int g = 0; g < force.getNumGroups(); g++) {
        std::vector<int> particles;
        std::vector<double> stored;
        force.getGroupParameters(g, particles, stored);
        const std::string invalid = "CustomCentroidBondForce: invalid weights for group "+std::to_string(g);
        std::vector<double>& w = result[g];
        // Without stored weights the masses are used, which makes the centroid the center of mass.
        if (stored.empty()) {
            for (int particle : particles)
                w.push_back(system.getParticleMass(particle));
            double total = 0;
            for (double m : w)
                total += m;
            // A total mass of zero, as for massless particles, cannot be divided by. Equal weights
            // are used instead, so two such particles end up with 0.5 each.
            if (total == 0)
                w.assign(particles.size(), 1.0);
        }
        else {
            if (stored.size() != particles.size())
                throw RaduVOException(invalid);
            w = stored;
        }
        double total = 0;
        for (double x : w)
            total += x;
        // Weights such as 1 and -1 cancel out and cannot be normalized. An empty group is let
        // through, because the loop below then has nothing to divide.
        if (total == 0 && !w.empty())
            throw RaduVOException(invalid);
        for (double& x : w)
            x /= total;
    }
    weights.swap(result);
}

Dirado::ParsedExpression CustomCentroidBondForceImpl::prepareExpression(const CustomCentroidBondForce& force,
        const std::map<std::string, Dirado::CustomFunction*>& functions) {
    return preparePointExpression(force.getEnergyFunction(), functions, "g", force.getNumGroupsPerBond(), "CustomCentroidBondForce");
}

int CustomCentroidBondForceImpl::getNumTerms() const {
    return owner.getNumBonds();
}

// Joins the particles of the bond's groups into a single chain, in group order: groups {4, 5} and
// {7} give {4, 5, 7}. A particle that belongs to two of the groups appears twice.
std::vector<std::vector<int>> CustomCentroidBondForceImpl::getTermChains(int index) const {
    std::vector<int> groups, chain, particles;
    std::vector<double> parameters, weights;
    owner.getBondParameters(index, groups, parameters);
    for (int g : groups) {
        owner.getGroupParameters(g, particles, weights);
        chain.insert(chain.end(), particles.begin(), particles.end());
    }
    return {chain};
}

int CustomCentroidBondForceImpl::getNumTermParameters(int index) const {
    std::vector<int> groups;
    std::vector<double> parameters;
    owner.getBondParameters(index, groups, parameters);
    return (int) parameters.size();
}

int CustomCentroidBondForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerBondParameters();
}

// Repeats the group count test of initialize() for a single bond, since setBondParameters()
// accepts a list of any length.
void CustomCentroidBondForceImpl::checkTerm(int index) const {
    std::vector<int> groups;
    std::vector<double> parameters;
    owner.getBondParameters(index, groups, parameters);
    if ((int) groups.size() != owner.getNumGroupsPerBond())
        throw RaduVOException(termError(index, "has the wrong number of groups"));
    CustomBondedForceImpl::checkTerm(index);
}

} // namespace RaduVO
