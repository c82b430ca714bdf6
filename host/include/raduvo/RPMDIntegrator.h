#ifndef RADUVO_RPMDINTEGRATOR_H_
#define RADUVO_RPMDINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"
#include "raduvo/Vec3.h"
#include <map>
#include <vector>

namespace RaduVO {

/**
 * Ring-polymer molecular dynamics: numCopies copies (beads) of the System
 * joined into ring polymers by harmonic springs, integrated by the kernel
 * "IntegrateRPMDStep" with an optional PILE thermostat (temperature in K,
 * centroid friction in 1/ps). `contractions` maps a force group to the number
 * of beads on which that group is evaluated (ring-polymer contraction).
 *
 * Bead positions and velocities are set per copy; on the first step every
 * copy whose positions were never set takes the context's positions, and
 * every copy whose velocities were never set takes the context's velocities.
 */
class RPMDIntegrator : public Integrator {
public:
    RPMDIntegrator(int numCopies, double temperature, double frictionCoeff, double stepSize,
                   const std::map<int, int>& contractions = {});
    ~RPMDIntegrator() override;
    int getNumCopies() const;
    double getTemperature() const;
    double getFriction() const;
    /** Whether the PILE thermostat is applied (default true). */
    bool getApplyThermostat() const;
    void setApplyThermostat(bool apply);
    /** Force group -> number of beads it is evaluated on. */
    const std::map<int, int>& getContractions() const;
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    /** The positions of one bead, in System order; the bead forces become invalid. */
    void setPositions(int copy, const std::vector<Vec3>& positions);
    /** The velocities of one bead, in System order. */
    void setVelocities(int copy, const std::vector<Vec3>& velocities);
    /** Puts bead `copy` into the context, which then reports its positions and velocities. */
    void copyToContext(int copy);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    void checkCopy(int copy) const;
    int numCopies;
    double temperature, friction;
    bool applyThermostat = true;
    int randomNumberSeed = 0;
    std::map<int, int> contractions;
    bool beadForcesValid = false;
    bool hasStepped = false;
    std::vector<bool> positionsSet, velocitiesSet;
    Kernel kernel;
};

} // namespace RaduVO

#endif
