#ifndef RADUVO_CUSTOMANGLEFORCE_H_
#define RADUVO_CUSTOMANGLEFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * An energy E(theta) per angle, theta the angle at its second particle in [0, pi], of per-angle parameters and
 * of global parameters. With periodic boundary conditions the geometry uses the
 * minimum image.
 * Particle indices and parameter counts are checked when a Context is
 * created ("CustomAngleForce: angle <i> has a particle index out of range").
 */
class CustomAngleForce : public CustomBondedForceBase {
public:
    explicit CustomAngleForce(const std::string& energy);
    ~CustomAngleForce() override;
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
    int addPerAngleParameter(const std::string& name);
    int getNumPerAngleParameters() const;
    const std::string& getPerAngleParameterName(int index) const;
    void setPerAngleParameterName(int index, const std::string& name);

    int getNumAngles() const;
    int addAngle(int particle1, int particle2, int particle3, const std::vector<double>& parameters = std::vector<double>());
    void getAngleParameters(int index, int& particle1, int& particle2, int& particle3, std::vector<double>& parameters) const;
    void setAngleParameters(int index, int particle1, int particle2, int particle3, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-angle parameters into context (the number of angles must not change). */
    void updateParametersInContext(Context& context);
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TermInfo {
        int particles[3];
        std::vector<double> parameters;
    };
    std::vector<TermInfo> items;
};

} // namespace RaduVO

#endif
