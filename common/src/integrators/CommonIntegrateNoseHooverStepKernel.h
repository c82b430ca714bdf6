#ifndef RADUVO_COMMONINTEGRATENOSEHOOVERSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATENOSEHOOVERSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

#include <map>
#include <memory>

namespace RaduVO {

/**
 * "IntegrateNoseHooverStep": a velocity-Verlet step in the middle
 * arrangement (kick, half drift, chain thermostats, half drift, constraint
 * correction, hard wall) coupled to the integrator's Nose-Hoover chains.
 * Thermostated atoms are kicked individually, thermostated pairs in
 * centre-of-mass and relative coordinates; every other particle with mass
 * gets a plain velocity-Verlet kick. Each chain is integrated on the device
 * by one work item, so a step needs no transfer to the host.
 *
 * Chain states are kept per key: 2 id for the atoms (and pair centres of
 * mass) of chain id, 2 id + 1 for the relative motion of its pairs. The
 * chain-state accessors and the checkpoint section use the same keys.
 */
class CommonIntegrateNoseHooverStepKernel : public IntegrateNoseHooverStepKernel {
public:
    CommonIntegrateNoseHooverStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateNoseHooverStepKernel() override;
    /** Initialise the device contexts and compile the step and chain programs. */
    void initialize(const System& system, const NoseHooverIntegrator& integrator) override;
    /** One step; forces are evaluated first unless forcesAreValid (read only) and the atoms were not reordered. */
    void execute(ContextImpl& context, const NoseHooverIntegrator& integrator, bool& forcesAreValid) override;
    /** The kinetic energy of the stored velocities (no time shift). */
    double computeKineticEnergy(ContextImpl& context, const NoseHooverIntegrator& integrator) override;
    /** Advances the chain's states; the scale factors stay on the device. Returns (0, 0). */
    std::pair<double, double> propagateChain(ContextImpl& context, const NoseHooverChain& chain,
                                             std::pair<double, double> kineticEnergies, double timeStep) override;
    /** Kinetic plus potential energy of the chain's states (0 before its first propagation). */
    double computeHeatBathEnergy(ContextImpl& context, const NoseHooverChain& chain) override;
    /** (atoms + pair centres of mass, pair relative motion) kinetic energies, returned when downloadValue. */
    std::pair<double, double> computeMaskedKineticEnergy(ContextImpl& context, const NoseHooverChain& chain,
                                                         bool downloadValue) override;
    /** Scales the chain's velocities by the factors its propagation left on the device. */
    void scaleVelocities(ContextImpl& context, const NoseHooverChain& chain, std::pair<double, double> scaleFactor) override;
    /**
     * The chain-state section (native byte order): int32 count, then per
     * state in ascending key order int32 key, int32 length L and L elements
     * (eta, xi) of 16 bytes ("double", "mixed") or 8 bytes ("single").
     */
    void createCheckpoint(ContextImpl& context, std::ostream& stream) const override;
    /**
     * Reads and checks the whole section (counts, keys, lengths, data)
     * before replacing any state; a short or damaged section, or one whose
     * states do not belong to the integrator's chains, throws and changes
     * nothing.
     */
    void loadCheckpoint(ContextImpl& context, std::istream& stream) override;
    /** Entry k is the state of key k (empty where none exists); at least 2 entries per thermostat. */
    void getChainStates(ContextImpl& context, std::vector<std::vector<double>>& positions,
                        std::vector<std::vector<double>>& velocities) const override;
    /**
     * Replaces every state by the given ones (entry k for key k; empty: no
     * state). A shape mismatch, a state for a key no chain uses or of a
     * length other than its chain's throws and changes nothing.
     */
    void setChainStates(ContextImpl& context, const std::vector<std::vector<double>>& positions,
                        const std::vector<std::vector<double>>& velocities) override;
private:
    /** Key -> chain length of every state the bound integrator's chains use. */
    static std::map<int, int> chainKeyLengths(const ContextImpl& context);
    /** Makes chainState[key] an array of length zeroed elements unless it already has that length. */
    void ensureChainState(int key, int length);
    /** Creates chainState[key] holding the given (eta, xi) values. */
    void createChainState(int key, const std::vector<double>& positions, const std::vector<double>& velocities);
    int chainElementSize() const;

    ComputeContext& cc;
    float prevMaxPairDistance;
    ComputeArray maxPairDistanceBuffer;   // "maxPairDistanceBuffer": one float, the hard-wall distance
    ComputeArray pairListBuffer;          // "pairListBuffer": int2 per thermostated pair
    ComputeArray atomListBuffer;          // "atomListBuffer": int per individually integrated atom
    ComputeArray pairTemperatureBuffer;   // "pairTemperatureBuffer": float per pair, relative temperature
    ComputeArray oldDelta;                // "oldDelta": mixed4 per padded atom, unconstrained displacement
    std::map<int, std::unique_ptr<ComputeArray>> chainState;   // "chainState" + key: mixed2 (eta, xi) per bead
    ComputeKernel kernel1, kernel2, kernel3, kernel4, kernelHardWall;
    bool hasInitializedKernels;
    ComputeKernel reduceEnergyKernel, computeHeatBathEnergyKernel, computeAtomsKineticEnergyKernel,
            computePairsKineticEnergyKernel, scaleAtomsVelocitiesKernel, scalePairsVelocitiesKernel;
    ComputeArray energyBuffer;            // "energyBuffer": mixed2 per entry of the context's energy buffer
    ComputeArray scaleFactorBuffer;       // "scaleFactorBuffer": one mixed2 (atoms, pairs' relative motion)
    ComputeArray kineticEnergyBuffer;     // "kineticEnergyBuffer": one mixed2
    ComputeArray chainMasses, chainForces;   // "chainMasses", "chainForces": mixed per bead, propagation scratch
    ComputeArray heatBathEnergy;          // "heatBathEnergy": one mixed
    std::map<int, std::unique_ptr<ComputeArray>> atomlists;   // per chain id: "atomlist" + id
    std::map<int, std::unique_ptr<ComputeArray>> pairlists;   // per chain id: "pairlist" + id
    std::map<int, ComputeKernel> propagateKernels;            // per Yoshida-Suzuki count 1, 3, 5, 7
    bool hasInitializedPropagateKernel, hasInitializedKineticEnergyKernel, hasInitializedHeatBathEnergyKernel,
            hasInitializedScaleVelocitiesKernel;
    // Lengths of the integrator's lists when the step lists were last uploaded (-1: never).
    int uploadedNumAtoms, uploadedNumPairs;
    int numKickedAtoms;                   // entries of "atomListBuffer": thermostated atoms, then unthermostated ones
    bool hardWallBound;
};

} // namespace RaduVO

#endif
