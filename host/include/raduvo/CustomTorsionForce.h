#ifndef RADUVO_CUSTOMTORSIONFORCE_H_
#define RADUVO_CUSTOMTORSIONFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * An energy E(theta) per torsion, theta the dihedral angle of its four particles in (-pi, pi], of per-torsion parameters and
 * of global parameters. With periodic boundary conditions the geometry uses the
 * minimum image.
 * Particle indices and parameter counts are checked when a Context is
 * created ("CustomTorsionForce: torsion <i> has a particle index out of range").
 */
class CustomTorsionForce : public CustomBondedForceBase {
public:
    explicit CustomTorsionForce(const std::string& energy);
    ~CustomTorsionForce() override;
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
    int addPerTorsionParameter(const std::string& name);
    int getNumPerTorsionParameters() const;
    const std::string& getPerTorsionParameterName(int index) const;
    void setPerTorsionParameterName(int index, const std::string& name);

    int getNumTorsions() const;
    int addTorsion(int particle1, int particle2, int particle3, int particle4, const std::vector<double>& parameters = std::vector<double>());
    void getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4, std::vector<double>& parameters) const;
    void setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-torsion parameters into context (the number of torsions must not change). */
    void updateParametersInContext(Context& context);
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TermInfo {
        int particles[4];
        std::vector<double> parameters;
    };
    std::vector<TermInfo> items;
};

} // namespace RaduVO

#endif
