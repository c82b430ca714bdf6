#ifndef RADUVO_CUSTOMEXTERNALFORCE_H_
#define RADUVO_CUSTOMEXTERNALFORCE_H_

#include "raduvo/CustomBondedForceBase.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;

/**
 * An energy E(x, y, z) per listed particle, of its position, of per-particle parameters and
 * of global parameters. x, y and z are the stored position, never wrapped;
 * periodicdistance(x, y, z, x0, y0, z0) measures the nearest periodic image.
 * Particle indices and parameter counts are checked when a Context is
 * created ("CustomExternalForce: particle <i> has a particle index out of range").
 */
class CustomExternalForce : public CustomBondedForceBase {
public:
    explicit CustomExternalForce(const std::string& energy);
    ~CustomExternalForce() override;
    using CustomBondedForceBase::getEnergyFunction;
    using CustomBondedForceBase::setEnergyFunction;
    using CustomBondedForceBase::addGlobalParameter;
    using CustomBondedForceBase::getNumGlobalParameters;
    using CustomBondedForceBase::getGlobalParameterName;
    using CustomBondedForceBase::setGlobalParameterName;
    using CustomBondedForceBase::getGlobalParameterDefaultValue;
    using CustomBondedForceBase::setGlobalParameterDefaultValue;
    int addPerParticleParameter(const std::string& name);
    int getNumPerParticleParameters() const;
    const std::string& getPerParticleParameterName(int index) const;
    void setPerParticleParameterName(int index, const std::string& name);

    int getNumParticles() const;
    int addParticle(int particle, const std::vector<double>& parameters = std::vector<double>());
    void getParticleParameters(int index, int& particle, std::vector<double>& parameters) const;
    void setParticleParameters(int index, int particle, const std::vector<double>& parameters = std::vector<double>());
    /** Copies the per-particle parameters into context (the number of particles must not change). */
    void updateParametersInContext(Context& context);
    /** True when the energy calls periodicdistance, whose displacement takes the nearest periodic image. */
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TermInfo {
        int particles[1];
        std::vector<double> parameters;
    };
    std::vector<TermInfo> items;
};

} // namespace RaduVO

#endif
