#ifndef RADUVO_CUSTOMBONDFORCE_H_
#define RADUVO_CUSTOMBONDFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * An energy E(r) per bond, r the distance between its two particles, of per-bond parameters and
 * of global parameters. With periodic boundary conditions the geometry uses the
 * minimum image.
 * Particle indices and parameter counts are checked when a Context is
 * created ("CustomBondForce: bond <i> has a particle index out of range").
 */
class CustomBondForce : public CustomBondedForceBase {
public:
    explicit CustomBondForce(const std::string& energy);
    ~CustomBondForce() override;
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
    using CustomBondedForceBase::setUsesPeriodicBoundaryConditions;
    using CustomBondedForceBase::usesPeriodicBoundaryConditions;
    int addPerBondParameter(const std::string& name);
    int getNumPerBondParameters() const;
    const std::string& getPerBondParameterName(int index) const;
    void setPerBondParameterName(int index, const std::string& name);

    int getNumBonds() const;
    int addBond(int particle1, int particle2, const std::vector<double>& parameters = std::vector<double>());
    void getBondParameters(int index, int& particle1, int& particle2, std::vector<double>& parameters) const;
    void setBondParameters(int index, int particle1, int particle2, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-bond parameters into context (the number of bonds must not change). */
    void updateParametersInContext(Context& context);
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TermInfo {
        int particles[2];
        std::vector<double> parameters;
    };
    std::vector<TermInfo> items;
};

} // namespace RaduVO

#endif
