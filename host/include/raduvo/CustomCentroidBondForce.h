#ifndef RADUVO_CUSTOMCENTROIDBONDFORCE_H_
#define RADUVO_CUSTOMCENTROIDBONDFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * Bonds between the weighted centres of particle groups. A group is a list
 * of particles with weights (none stored: the particles' masses); each bond
 * joins a fixed number M of groups, and its energy is an expression of the
 * centres' coordinates x1, y1, z1, ..., xM, yM, zM, of distance(g1, g2),
 * angle(g1, g2, g3) and dihedral(g1, g2, g3, g4) between them, of per-bond
 * parameters, global parameters and tabulated functions. The force on a
 * centre is spread over its group's particles by their normalised weights.
 * Indices, weight counts and parameter counts are checked when a Context is
 * created.
 */
class CustomCentroidBondForce : public CustomBondedForceBase {
public:
    CustomCentroidBondForce(int numGroupsPerBond, const std::string& energy);
    ~CustomCentroidBondForce() override;
    using CustomBondedForceBase::getEnergyFunction;
    using CustomBondedForceBase::setEnergyFunction;
    using CustomBondedForceBase::addGlobalParameter;
    using CustomBondedForceBase::getNumGlobalParameters;
    using CustomBondedForceBase::getGlobalParameterName;
    using CustomBondedForceBase::setGlobalParameterName;
    using CustomBondedForceBase::getGlobalParameterDefaultValue;
    using CustomBondedForceBase::setGlobalParameterDefaultValue;
    using CustomBondedForceBase::addEnergyParameterDerivative;
    using CustomBondedForceBase::getNumEnergyParameterDerivatives;
    using CustomBondedForceBase::getEnergyParameterDerivativeName;
    using CustomBondedForceBase::addTabulatedFunction;
    using CustomBondedForceBase::getNumTabulatedFunctions;
    using CustomBondedForceBase::getTabulatedFunction;
    using CustomBondedForceBase::getTabulatedFunctionName;
    using CustomBondedForceBase::setUsesPeriodicBoundaryConditions;
    using CustomBondedForceBase::usesPeriodicBoundaryConditions;
    int getNumGroupsPerBond() const;
    int addPerBondParameter(const std::string& name);
    int getNumPerBondParameters() const;
    const std::string& getPerBondParameterName(int index) const;
    void setPerBondParameterName(int index, const std::string& name);

    int getNumGroups() const;
    /** weights: one per particle, or empty for the particles' masses. */
    int addGroup(const std::vector<int>& particles, const std::vector<double>& weights = std::vector<double>());
    /** The weights as stored (unnormalised; possibly empty). */
    void getGroupParameters(int index, std::vector<int>& particles, std::vector<double>& weights) const;
    void setGroupParameters(int index, const std::vector<int>& particles, const std::vector<double>& weights = std::vector<double>());
    int getNumBonds() const;
    int addBond(const std::vector<int>& groups, const std::vector<double>& parameters = std::vector<double>());
    void getBondParameters(int index, std::vector<int>& groups, std::vector<double>& parameters) const;
    void setBondParameters(int index, const std::vector<int>& groups, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-bond parameters and changed tabulated functions into context (the number of bonds must not change). */
    void updateParametersInContext(Context& context);
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct GroupInfo {
        std::vector<int> particles;
        std::vector<double> weights;
    };
    struct BondInfo {
        std::vector<int> groups;
        std::vector<double> parameters;
    };
    int groupsPerBond;
    std::vector<GroupInfo> groups;
    std::vector<BondInfo> bonds;
};

} // namespace RaduVO

#endif
