#ifndef RADUVO_COMMONCALCCUSTOMNONBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMNONBONDEDFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeParameterInfo.h"
#include "ComputeParameterSet.h"
#include "ExclusionForceInfo.h"
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomNonbondedForceImpl.h"
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The custom nonbonded force on a device context.
 *
 * Without interaction groups initialize registers a generated pair snippet,
 * the used per-particle parameters and computed values, the tabulated
 * functions and the globals with the nonbonded engine, which evaluates the
 * snippet inside its pair kernel. With interaction groups the kernel builds
 * fixed 32-lane tile sets of the groups' pairs and the text of a program of
 * its own (initInteractionGroups), compiled and run by execute, with an
 * optional neighbour list of the tile sets rebuilt whenever the engine
 * rebuilds its own.
 *
 * The long-range correction (periodic cutoff, switched on, device context 0
 * only) is computed on the host by CustomNonbondedForceImpl on the
 * context's worker thread, queued by execute whenever its inputs changed
 * and the energy or parameter derivatives are wanted, and added by a
 * post-computation as coefficient / (a.x b.y c.z).
 *
 * The constructor only records the context and the System.
 */
class CommonCalcCustomNonbondedForceKernel : public CalcCustomNonbondedForceKernel {
public:
    class ForceInfo;
    class LongRangePostComputation;
    class LongRangeTask;

    CommonCalcCustomNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomNonbondedForceKernel() override;
    void initialize(const System& system, const CustomNonbondedForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const CustomNonbondedForce& force) override;
    /** The long-range coefficient (energy times volume) last computed; 0 without a correction. */
    double getLongRangeCoefficient() const {
        return longRangeCoefficient;
    }
private:
    void initInteractionGroups(const CustomNonbondedForce& force, const std::string& interactionSource,
            const std::vector<std::string>& tableTypes);
    /** Compile the interaction-group program: at the first execute, once every force registered its derivative names. */
    void compileInteractionGroups();
    /** Wait for queued long-range tasks, which read this object's members. */
    void waitForWorker();

    ComputeContext& cc;
    ForceInfo* info;                                 // owned by the context once handed over
    ComputeParameterSet* parameters;                 // "customNonbondedParameters", float, one buffer per parameter
    ComputeParameterSet* computedValues;             // "customNonbondedComputedValues"; null without computed values
    ComputeArray globals;                            // "customNonbondedGlobals": float per global parameter
    ComputeArray interactionGroupData;               // int4 tile-set records, 32 per tile set
    ComputeArray filteredGroupData;                  // the tile sets kept by the group neighbour list
    ComputeArray numGroupTiles;                      // one int: tile sets in filteredGroupData
    ComputeKernel interactionGroupKernel, prepareNeighborListKernel, buildNeighborListKernel, computedValuesKernel;
    std::vector<std::string> globalNames;            // global parameters in index order
    std::vector<float> globalValues;                 // the values last uploaded
    std::vector<std::unique_ptr<ComputeArray>> tabulatedFunctions;   // "TabulatedFunction": coefficients per function
    std::map<std::string, int> functionUpdateCounts; // host update count of each function at its last upload
    std::vector<std::string> paramNames;             // per-particle parameters the energy uses
    std::vector<std::string> computedValueNames;     // computed values the energy uses
    std::vector<ComputeParameterInfo> paramBuffers;  // their buffers in parameters
    std::vector<ComputeParameterInfo> computedValueBuffers;
    double longRangeCoefficient;                     // correction energy x volume
    std::vector<double> longRangeCoefficientDerivs;  // its parameter derivatives x volume
    bool longRangeUpToDate;
    bool groupKernelArgsSet;
    bool hasEnergyParamDerivatives;
    bool useGroupNeighborList;
    int numGroupThreadBlocks;
    int numTileSets;                                 // S: tile sets of the interaction groups
    std::string groupSource;                         // the group program, but for SAVE_DERIVATIVES
    std::map<std::string, std::string> groupDefines;
    std::vector<std::pair<std::string, std::string>> groupDerivatives;   // (parameter, accumulator variable)
    std::unique_ptr<CustomNonbondedForce> forceCopy; // only while the correction is active on this context
    CustomNonbondedForceImpl::LongRangeCorrectionData longRangeData;
    const System& system;
};

/**
 * Which particles the force treats alike: equal parameters and, with
 * interaction groups, membership of the same sides of the same groups.
 * Particle groups are the exclusions.
 */
class CommonCalcCustomNonbondedForceKernel::ForceInfo : public ExclusionForceInfo<CustomNonbondedForce> {
public:
    explicit ForceInfo(const CustomNonbondedForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
private:
    std::vector<std::set<int>> particleGroupSides;   // per particle: 2g (set 1 of group g), 2g+1 (set 2)
};

/** Adds coefficient / V and the derivatives / V to every evaluation that includes the force's group. */
class CommonCalcCustomNonbondedForceKernel::LongRangePostComputation : public ComputeContext::ForcePostComputation {
public:
    LongRangePostComputation(ComputeContext& cc, double& coefficient, std::vector<double>& derivs, CustomNonbondedForce& force) :
            cc(cc), coefficient(&coefficient), derivs(&derivs), force(force) {
    }
    double computeForceAndEnergy(bool includeForces, bool includeEnergy, int groups) override;
private:
    ComputeContext& cc;
    double* coefficient;
    std::vector<double>* derivs;
    CustomNonbondedForce& force;
};

/** Recomputes the coefficient and its derivatives on the worker thread. */
class CommonCalcCustomNonbondedForceKernel::LongRangeTask : public ComputeContext::WorkTask {
public:
    LongRangeTask(ComputeContext& cc, Context& context, CustomNonbondedForceImpl::LongRangeCorrectionData& data,
            double& coefficient, std::vector<double>& derivs, CustomNonbondedForce& force) :
            cc(cc), context(context), data(data), coefficient(coefficient), derivs(derivs), force(force) {
    }
    void execute() override;
private:
    ComputeContext& cc;
    Context& context;
    CustomNonbondedForceImpl::LongRangeCorrectionData& data;
    double& coefficient;
    std::vector<double>& derivs;
    CustomNonbondedForce& force;
};

} // namespace RaduVO

#endif
