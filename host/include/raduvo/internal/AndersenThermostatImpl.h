#ifndef RADUVO_ANDERSENTHERMOSTATIMPL_H_
#define RADUVO_ANDERSENTHERMOSTATIMPL_H_

#include "raduvo/AndersenThermostat.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class System;

/**
 * The per-context side of an AndersenThermostat: runs the kernel
 * "ApplyAndersenThermostat" on every call of updateContextState (once per
 * step). Only velocities change, so the forces stay valid.
 */
class AndersenThermostatImpl : public ForceImpl {
public:
    explicit AndersenThermostatImpl(const AndersenThermostat& owner);
    ~AndersenThermostatImpl() override;
    const AndersenThermostat& getOwner() const override;
    void initialize(ContextImpl& context) override;
    /** Contributes nothing: returns 0. */
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    void updateContextState(ContextImpl& context, bool& forcesInvalid) override;
    /** "AndersenTemperature" and "AndersenCollisionFrequency" with the owner's defaults. */
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    Kernel& getKernel();
    /**
     * The groups of particles that collide together: the connected
     * components of the constraint graph alone, each in ascending order, the
     * groups ordered by their smallest particle. Every particle is in exactly
     * one group; an unconstrained particle is a group of its own.
     */
    static std::vector<std::vector<int>> calcParticleGroups(const System& system);
private:
    const AndersenThermostat& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
