/*
 * Describes the bonds of a compound bond force to CustomBondedForceImpl and prepares its energy
 * expression.
 */
#include "raduvo/internal/CustomCompoundBondForceImpl.h"
#include "raduvo/internal/CustomPointExpressions.h"

namespace RaduVO {

CustomCompoundBondForceImpl::CustomCompoundBondForceImpl(const CustomCompoundBondForce& owner) :
        CustomBondedForceImpl(owner, "CustomCompoundBondForce", "bond", true) {
}

CustomCompoundBondForceImpl::~CustomCompoundBondForceImpl() = default;

// Uses the same helper as the centroid bond force, which passes "g" and its number of groups where
// this one passes "p" and the number of particles.
Dirado::ParsedExpression CustomCompoundBondForceImpl::prepareExpression(const CustomCompoundBondForce& force,
        const std::map<std::string, Dirado::CustomFunction*>& functions) {
    return preparePointExpression(force.getEnergyFunction(), functions, "p", force.getNumParticlesPerBond(), "CustomCompoundBondForce");
}

int CustomCompoundBondForceImpl::getNumTerms() const {
    return owner.getNumBonds();
}

// Each bond forms one chain that keeps the stored particle order, so a bond of 5, 2 and 9 gives
// {{5, 2, 9}}.
std::vector<std::vector<int>> CustomCompoundBondForceImpl::getTermChains(int index) const {
    std::vector<int> particles;
    std::vector<double> parameters;
    owner.getBondParameters(index, particles, parameters);
    return {particles};
}

int CustomCompoundBondForceImpl::getNumTermParameters(int index) const {
    std::vector<int> particles;
    std::vector<double> parameters;
    owner.getBondParameters(index, particles, parameters);
    return (int) parameters.size();
}

int CustomCompoundBondForceImpl::getNumDeclaredParameters() const {
    return owner.getNumPerBondParameters();
}

// The particle count is tested here because addBond() and setBondParameters() do not look at it.
// The remaining checks are left to the base class.
void CustomCompoundBondForceImpl::checkTerm(int index) const {
    std::vector<int> particles;
    std::vector<double> parameters;
    owner.getBondParameters(index, particles, parameters);
    if ((int) particles.size() != owner.getNumParticlesPerBond())
        throw RaduVOException(termError(index, "has the wrong number of particles"));
    CustomBondedForceImpl::checkTerm(index);
}

} // namespace RaduVO
