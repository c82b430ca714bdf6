#ifndef RADUVO_COMMONCALCGAYBERNEFORCEKERNEL_H_
#define RADUVO_COMMONCALCGAYBERNEFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeEvent.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "raduvo/internal/CoreKernels.h"
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The Gay-Berne force on a device context (device context 0; there is no
 * multi-device form).
 *
 * Only the real particles take part: those with epsilon != 0 and those in an
 * exception with epsilon != 0. They are processed in the context's current
 * atom order (their sorted positions, rebuilt by sortAtoms after every
 * reordering). Per evaluation the device computes each real particle's frame
 * matrices, gathers positions block by block, builds a neighbour list of
 * 32-entry blocks when a cutoff is used (grown by 10 % and the pass repeated
 * when it overflows), evaluates pairs and the nonzero exceptions (forces and
 * torques as 64-bit fixed point) and turns torques into forces on the axis
 * particles. Per-particle parameters are stored as float.
 *
 * A force in which no particle takes part initialises, launches nothing and
 * contributes nothing.
 */
class CommonCalcGayBerneForceKernel : public CalcGayBerneForceKernel {
public:
    CommonCalcGayBerneForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcGayBerneForceKernel() override;
    void initialize(const System& system, const GayBerneForce& force) override;
    /** Evaluates forces and energy; returns 0 (the energy goes to the energy buffer). */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /**
     * Uploads new particle and exception parameters. The particle count, the
     * set of nonzero exceptions (one may become zero) and the set of real
     * particles must not change.
     */
    void copyParametersToContext(ContextImpl& context, const GayBerneForce& force) override;
    /** Rebuilds the sorted particle list and everything indexed by sorted position. */
    void sortAtoms();

    class ForceInfo;
    class ReorderListener;
private:
    ComputeContext& cc;
    ForceInfo* forceInfo;
    bool argumentsBound;
    int numRealParticles;
    int maxNeighborBlocks;
    int nonbondedMethod;
    ComputeArray sortedParticles;       // int, padded: particle index at each sorted position
    ComputeArray axisParticleIndices;   // int2, padded: (x particle, y particle), -1 = none
    ComputeArray sigParams;             // float4, padded: (sigma/2, sx^2/4, sy^2/4, sz^2/4)
    ComputeArray epsParams;             // float2, padded: (sqrt(eps), sqrt(sx sy)(sz^2 + sx sy)/8)
    ComputeArray scale;                 // float4, padded: (1/sqrt(ex), 1/sqrt(ey), 1/sqrt(ez), 0)
    ComputeArray exceptionParticles;    // int4: (particle 1, particle 2, sorted position 1, sorted position 2)
    ComputeArray exceptionParams;       // float2: (sigma, epsilon) of each nonzero exception
    ComputeArray aMatrix, bMatrix, gMatrix;   // real, 9 per padded atom: frame, B and G matrices
    ComputeArray exclusions;            // int: excluded partners by sorted position, list after list
    ComputeArray exclusionStartIndex;   // int, R+1: where each sorted position's list begins
    ComputeArray blockCenter, blockBoundingBox;   // real4, one per block of 32 sorted positions
    ComputeArray neighbors;             // int, 32 per neighbour block (-1 = empty)
    ComputeArray neighborIndex;         // int: the sorted position owning each neighbour block
    ComputeArray neighborBlockCount;    // int, 1: blocks requested in the last search
    ComputeArray sortedPos;             // real4, R: positions gathered in sorted order
    ComputeArray torque;                // 64-bit fixed point, 3 x padded
    std::vector<bool> isRealParticle;
    std::vector<std::pair<int, int>> exceptionAtoms;   // pairs of the nonzero exceptions
    std::vector<std::pair<int, int>> excludedPairs;    // pairs left out of the ordinary interaction
    ComputeKernel framesKernel, blockBoundsKernel, neighborsKernel, forceKernel, torqueKernel;
    ComputeEvent neighborCountEvent;
};

/**
 * Particles are identical when sigma, epsilon, the semi-axes and the energy
 * scales are equal (axis particles are not compared). Groups: the exceptions
 * (their two particles), then one group per particle (the particle, its x and
 * its y particle); two exception groups are identical when their sigma and
 * epsilon are.
 */
class CommonCalcGayBerneForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const GayBerneForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const GayBerneForce& force;
};

/** Rebuilds the kernel's sorted lists after the context reordered its atoms. */
class CommonCalcGayBerneForceKernel::ReorderListener : public ComputeContext::ReorderListener {
public:
    explicit ReorderListener(CommonCalcGayBerneForceKernel& owner);
    void execute() override;
private:
    CommonCalcGayBerneForceKernel& owner;
};

} // namespace RaduVO

#endif
