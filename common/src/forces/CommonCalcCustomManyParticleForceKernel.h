#ifndef RADUVO_COMMONCALCCUSTOMMANYPARTICLEFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMMANYPARTICLEFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeEvent.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeParameterSet.h"
#include "ExclusionForceInfo.h"
#include "raduvo/internal/CoreKernels.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The custom many-particle force on device context 0.
 *
 * initialize generates the enumeration of the candidate sets, their checks
 * (cutoff, type filters, exclusions) and the energy and force code of the
 * expression into a program of its own and compiles it once. With a cutoff,
 * execute rebuilds a per-particle neighbour list every evaluation; when it
 * overflows, its capacity grows by 10% and the evaluation is repeated.
 */
class CommonCalcCustomManyParticleForceKernel : public CalcCustomManyParticleForceKernel {
public:
    CommonCalcCustomManyParticleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomManyParticleForceKernel() override;
    void initialize(const System& system, const CustomManyParticleForce& force) override;
    /** Returns 0 (the energy goes to the energy buffer); forces and energy are always computed. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /**
     * New per-particle parameters and changed tables. The particle count must
     * not change; everything is checked before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomManyParticleForce& force) override;

    class ForceInfo;
private:
    ComputeContext& cc;
    ForceInfo* forceInfo;
    bool argumentsBound;
    int nonbondedMethod;                // 0 no cutoff, 1 cutoff, 2 periodic cutoff
    int maxNeighborPairs;               // capacity of the pair list
    int forceWorkgroupSize;
    int findNeighborsWorkgroupSize;
    std::unique_ptr<ComputeParameterSet> particleParameterSet;
    ComputeArray globalsArray;          // float per global parameter
    ComputeArray particleTypes;         // int per particle (with filters)
    ComputeArray orderIndex;            // int per type combination: the order to apply, -1 = no set
    ComputeArray particleOrder;         // N ints per order: the set member of each expression position
    ComputeArray exclusions;            // every particle's excluded partners, ascending, concatenated
    ComputeArray exclusionStartIndex;   // where each particle's list begins (particles + 1)
    ComputeArray blockCenter, blockBoundingBox;   // real4 per block of 32 atoms
    ComputeArray neighborPairs;         // int2 (atom1, atom2), maxNeighborPairs
    ComputeArray numNeighborPairs;      // one int: pairs found, also when they did not fit
    ComputeArray neighborStartIndex;    // int, particles + 1
    ComputeArray numNeighborsForAtom;   // int per particle
    ComputeArray neighbors;             // int, maxNeighborPairs
    std::vector<std::string> globalNames;
    std::vector<float> globalValues;
    std::vector<std::unique_ptr<ComputeArray>> functionArrays;   // coefficient table of each tabulated function
    std::map<std::string, int> functionUpdateCounts;
    const System& system;
    ComputeKernel computeInteractionKernel, findBlockBoundsKernel, findNeighborsKernel, computeNeighborStartIndicesKernel,
            copyPairsToNeighborListKernel;
    ComputeEvent neighborCountEvent;
};

/**
 * Particles are identical when their types and parameters are; the groups
 * are the exclusions (always identical).
 */
class CommonCalcCustomManyParticleForceKernel::ForceInfo : public ExclusionForceInfo<CustomManyParticleForce> {
public:
    explicit ForceInfo(const CustomManyParticleForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
};

} // namespace RaduVO

#endif
