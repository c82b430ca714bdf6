#ifndef RADUVO_COMMONAPPLYANDERSENTHERMOSTATKERNEL_H_
#define RADUVO_COMMONAPPLYANDERSENTHERMOSTATKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "ApplyAndersenThermostat": each application lets every particle group
 * (the host's constraint-connected groups) collide with the heat bath with
 * probability p = 1 - exp(-nu dt) and gives the atoms of a colliding group
 * new Maxwell-Boltzmann velocities at the thermostat's temperature. nu and T
 * are read from the context parameters at every application; dt is the
 * integrator's step size. The device compares one standard normal deviate per
 * group with the threshold sqrt(2) erfinv(p), computed here in double, so that
 * a group collides with probability exactly p. The random numbers come from
 * the integration utilities' shared stream (seeded with the thermostat's
 * seed), one block of padded-atom-count values per application.
 */
class CommonApplyAndersenThermostatKernel : public ApplyAndersenThermostatKernel {
public:
    CommonApplyAndersenThermostatKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonApplyAndersenThermostatKernel() override;
    /** Compile the program, seed the device generator and upload the group of every atom. */
    void initialize(const System& system, const AndersenThermostat& thermostat) override;
    /**
     * One application. A negative or non-finite temperature or collision
     * frequency throws before anything changes.
     */
    void execute(ContextImpl& context) override;
    /**
     * The selection threshold t for a collision probability p = 1 - exp(-nu dt):
     * a standard normal deviate z satisfies |z| < t with probability p, so
     * t = sqrt(2) erfinv(p). nu dt = 0 gives 0 (no collision); a p that
     * rounds to 1 gives FLT_MAX (every group collides).
     */
    static double collisionThreshold(double collisionFrequency, double stepSize);
    /** The inverse error function on [-1, 1] in double precision (+-infinity at +-1, NaN outside). */
    static double inverseErf(double y);
private:
    ComputeContext& cc;
    int randomSeed;
    ComputeArray atomGroups;   // "atomGroups": int per atom, the index of its particle group
    ComputeKernel kernel;
};

} // namespace RaduVO

#endif
