#ifndef RADUVO_COMMONINTEGRATERPMDSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATERPMDSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/RpmdKernels.h"

#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * "IntegrateRPMDStep": ring-polymer molecular dynamics over numCopies beads
 * of the whole System, all kept on the device.
 *
 * Each step: PILE thermostat for half a step, a half kick, the exact free
 * ring-polymer propagation in normal-mode space, the forces of every bead,
 * a half kick and the thermostat's second half. Forces are evaluated bead by
 * bead through the context (each bead is copied in, the host evaluates, the
 * forces are copied out); force groups may be contracted to fewer beads,
 * whose positions and forces are interpolated through the low normal modes.
 *
 * Bead arrays are in the host's particle order: bead b of particle p is entry
 * b*P + p of the positions and velocities (mixed4, inverse mass in w of the
 * velocities), and its force components are entries b*3P + p, b*3P + P + p
 * and b*3P + 2P + p (64-bit fixed point, value x 2^32), P = padded atom count.
 * Positions are held in the context's storage frame (shifted by the atoms'
 * periodic cell offsets).
 *
 * Every bead kernel runs one work group of numCopies work items per particle,
 * so that the transform over the beads of a particle happens in local memory.
 */
class CommonIntegrateRPMDStepKernel : public IntegrateRPMDStepKernel {
public:
    CommonIntegrateRPMDStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateRPMDStepKernel() override;
    /** Checks the bead count and contractions, creates the arrays, compiles the programs. */
    void initialize(const System& system, const RPMDIntegrator& integrator) override;
    void execute(ContextImpl& context, const RPMDIntegrator& integrator, bool forcesAreValid) override;
    void setPositions(int copy, const std::vector<Vec3>& positions) override;
    void setVelocities(int copy, const std::vector<Vec3>& velocities) override;
    void copyToContext(int copy, ContextImpl& context) override;
    /** The kinetic energy of the velocities the context holds (the bead copied in last). */
    double computeKineticEnergy(ContextImpl& context, const RPMDIntegrator& integrator) override;
    /** Binds the kernel arguments; called once, lazily. */
    void initializeKernels(ContextImpl& context);
    /**
     * Device code of an unrolled complex FFT of length `size` (factors 2, 3
     * and 5 only) over the local arrays <variable>real and <variable>imag,
     * forward (exponent -2 pi i nk/N) or backward; neither direction divides
     * by N. Any other size throws "Illegal size for FFT: " + size.
     */
    std::string createFFT(int size, const std::string& variable, bool forward);
    /** Fills the bead forces: every bead for the uncontracted groups, then each contraction. */
    void computeForces(ContextImpl& context);
    /** The bead arrays (for inspection). */
    ComputeArray& getBeadPositions() {
        return positions;
    }
    ComputeArray& getBeadVelocities() {
        return velocities;
    }
    ComputeArray& getBeadForces() {
        return forces;
    }
    /** Contracted bead count -> mask of the force groups evaluated on that many beads. */
    const std::map<int, int>& getGroupsByCopies() const {
        return groupsByCopies;
    }
    /** Mask of the force groups evaluated on every bead. */
    int getGroupsNotContracted() const {
        return groupsNotContracted;
    }
private:
    /** Launch a kernel over numCopies work items per particle, one work group per particle. */
    void executeBeadKernel(ComputeKernel& kernel);
    void setMixedArg(ComputeKernel& kernel, int index, double value);
    /** A literal of the device type mixed: doubleToString, but with double digits in "mixed" precision. */
    std::string mixedToString(double value) const;
    ComputeContext& cc;
    bool hasInitializedKernels;
    int numCopies, numParticles, workgroupSize;
    std::map<int, int> groupsByCopies;
    int groupsNotContracted;
    ComputeArray forces;               // "rpmdForces"
    ComputeArray positions;            // "rpmdPositions"
    ComputeArray velocities;           // "rpmdVelocities"
    ComputeArray contractedForces;     // "rpmdContractedForces", only with contractions
    ComputeArray contractedPositions;  // "rpmdContractedPositions", only with contractions
    ComputeKernel pileKernel, stepKernel, velocitiesKernel, copyToContextKernel, copyFromContextKernel, translateKernel;
    std::map<int, ComputeKernel> positionContractionKernels;
    std::map<int, ComputeKernel> forceContractionKernels;
};

} // namespace RaduVO

#endif
