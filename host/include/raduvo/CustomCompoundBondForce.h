#ifndef RADUVO_CUSTOMCOMPOUNDBONDFORCE_H_
#define RADUVO_CUSTOMCOMPOUNDBONDFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * An energy per bond of a fixed number N of particles: an expression of the
 * particles' coordinates x1, y1, z1, ..., xN, yN, zN, of distance(p1, p2),
 * angle(p1, p2, p3) and dihedral(p1, p2, p3, p4) between them, of per-bond
 * parameters, global parameters and tabulated functions. With periodic
 * boundary conditions the geometric functions use the minimum image.
 * Particle indices and parameter counts are checked when a Context is
 * created ("CustomCompoundBondForce: bond <i> has a particle index out of range").
 */
class CustomCompoundBondForce : public CustomBondedForceBase {
public:
    CustomCompoundBondForce(int numParticlesPerBond, const std::string& energy);
    ~CustomCompoundBondForce() override;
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
    int getNumParticlesPerBond() const;
    int addPerBondParameter(const std::string& name);
    int getNumPerBondParameters() const;
    const std::string& getPerBondParameterName(int index) const;
    void setPerBondParameterName(int index, const std::string& name);

    int getNumBonds() const;
    /** particles must hold getNumParticlesPerBond() entries when a Context is created. */
    int addBond(const std::vector<int>& particles, const std::vector<double>& parameters = std::vector<double>());
    void getBondParameters(int index, std::vector<int>& particles, std::vector<double>& parameters) const;
    void setBondParameters(int index, const std::vector<int>& particles, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-bond parameters and changed tabulated functions into context (the number of bonds must not change). */
    void updateParametersInContext(Context& context);
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct BondInfo {
        std::vector<int> particles;
        std::vector<double> parameters;
    };
    int particlesPerBond;
    std::vector<BondInfo> bonds;
};

} // namespace RaduVO

#endif
