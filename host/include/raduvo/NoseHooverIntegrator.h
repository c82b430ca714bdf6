#ifndef RADUVO_NOSEHOOVERINTEGRATOR_H_
#define RADUVO_NOSEHOOVERINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"
#include "raduvo/NoseHooverChain.h"

#include <tuple>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * Velocity-Verlet dynamics in the middle arrangement (kick, half drift,
 * thermostat, half drift) coupled to Nose-Hoover chain thermostats, driven
 * by the kernel "IntegrateNoseHooverStep". A whole-system thermostat
 * controls every particle with mass that is neither a virtual site nor
 * listed by another thermostat; a subsystem thermostat controls the atoms
 * and pairs it lists, each pair in centre-of-mass motion (at the
 * temperature) and relative motion (at the relative temperature). A
 * particle under no thermostat follows plain velocity-Verlet motion, so an
 * integrator without thermostats is a velocity-Verlet integrator. A
 * maximum pair distance above 0 places a hard wall between the two
 * particles of every pair.
 *
 * Chains and degrees of freedom are resolved when the integrator is bound:
 * degrees of freedom of a chain = 3 per atom + 3 per pair - the constraints
 * with both particles among the chain's particles - 3 for a whole-system
 * chain when the System has a CMMotionRemover.
 */
class NoseHooverIntegrator : public Integrator {
public:
    /** No thermostat. */
    explicit NoseHooverIntegrator(double stepSize);
    /** One whole-system thermostat. */
    NoseHooverIntegrator(double temperature, double collisionFrequency, double stepSize, int chainLength = 3,
                         int numMTS = 3, int numYoshidaSuzuki = 7);
    ~NoseHooverIntegrator() override;
    /** A whole-system thermostat; returns its index. At most one per integrator. */
    int addThermostat(double temperature, double collisionFrequency, int chainLength, int numMTS, int numYoshidaSuzuki);
    /** A thermostat of the listed atoms and pairs; returns its index. */
    int addSubsystemThermostat(const std::vector<int>& thermostatedParticles,
                               const std::vector<std::pair<int, int>>& thermostatedPairs, double temperature,
                               double collisionFrequency, double relativeTemperature, double relativeCollisionFrequency,
                               int chainLength = 3, int numMTS = 3, int numYoshidaSuzuki = 7);
    int getNumThermostats() const;
    /** The chain (atoms and degrees of freedom of a whole-system chain are set once bound). */
    const NoseHooverChain& getThermostat(int index) const;
    /** Every thermostated individual particle, chains in order (resolved once bound). */
    const std::vector<int>& getAllThermostatedIndividualParticles() const;
    /** (particle 1, particle 2, relative temperature) of every thermostated pair, chains in order. */
    const std::vector<std::tuple<int, int, double>>& getAllThermostatedPairs() const;
    /** The hard-wall distance in nm (0 or less: no wall). */
    double getMaximumPairDistance() const;
    void setMaximumPairDistance(double distance);
    /** The kinetic plus potential energy of all chains, kJ/mol. */
    double computeHeatBathEnergy();
    /**
     * The chain states as bead positions and velocities: entry 2 id holds the
     * state of chain id's atoms, entry 2 id + 1 that of its pairs' relative
     * motion; an entry is empty where no state exists yet.
     */
    void getChainStates(std::vector<std::vector<double>>& positions, std::vector<std::vector<double>>& velocities) const;
    /** Replaces every chain state; entries as getChainStates returns them. */
    void setChainStates(const std::vector<std::vector<double>>& positions,
                        const std::vector<std::vector<double>>& velocities);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
    /** The chain states (the kernel's section). */
    void createCheckpoint(std::ostream& stream) const override;
    void loadCheckpoint(std::istream& stream) override;
private:
    void checkUnbound() const;
    void checkBound() const;
    /** Fills the whole-system chain, the degrees of freedom and the all-particle lists; throws on bad lists. */
    void resolveChains(const ContextImpl& context);
    std::vector<NoseHooverChain> chains;
    std::vector<bool> wholeSystem;
    std::vector<int> allAtoms;
    std::vector<std::tuple<int, int, double>> allPairs;
    double maxPairDistance = 0.0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
