#ifndef VARN_PARALLEL_CALC_FORCES_AND_ENERGY_KERNEL_H_
#define VARN_PARALLEL_CALC_FORCES_AND_ENERGY_KERNEL_H_

#include "VarnArray.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/CoreKernels.h"
#include <CL/opencl.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace RaduVO {

class VarnCalcForcesAndEnergyKernel;

/**
 * "CalcForcesAndEnergyKernel" for a host context with several device
 * contexts. Each device context evaluates its own share of every force with
 * an ordinary VarnCalcForcesAndEnergyKernel, run as tasks on that context's
 * worker thread; the results are combined on device context 0.
 *
 * Order of work on device context i: its begin task (context 0's positions
 * copied in, then the inner beginComputation), the tasks the force wrappers
 * post in the host's order, and its finish task (the inner
 * finishComputation, then its total force staged for context 0). The
 * caller's thread only posts tasks and waits once, in finishComputation;
 * after that single join it sums the energies, adds the other contexts'
 * forces into context 0's buffers with one reduction and, during the first
 * 199 evaluations, moves nonbonded work from the slowest context to the
 * fastest.
 *
 * Staging goes through two buffers allocated for host access on context 0's
 * OpenCL context and kept mapped: positions (one block of paddedNumAtoms
 * real4) and forces (one block per context other than 0).
 */
class VarnParallelCalcForcesAndEnergyKernel : public CalcForcesAndEnergyKernel {
public:
    class BeginComputationTask;
    class FinishComputationTask;
    VarnParallelCalcForcesAndEnergyKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data);
    ~VarnParallelCalcForcesAndEnergyKernel() override;
    void initialize(const System& system) override;
    void beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    /**
     * The sum of every context's energy slot: the wrapped forces' energies
     * and each context's own finishComputation. `valid` is cleared when any
     * context's neighbour list overflowed.
     */
    double finishComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups, bool& valid) override;
    /** The share of the nonbonded atom blocks each context has now. */
    const std::vector<double>& getContextNonbondedFractions() const {
        return contextNonbondedFractions;
    }
    /** The inner kernel of device context i. */
    VarnCalcForcesAndEnergyKernel& getInnerKernel(int i);
    /**
     * Whether an evaluation may rebalance: it computed forces, no neighbour
     * list overflowed, and context 0 has counted at most 199 evaluations.
     */
    static bool shouldBalance(bool includeForces, bool valid, int computeForceCount);
    /**
     * One balancing step over the contexts' completion times (microseconds):
     * the slowest context (the lower index on ties) gives min(its fraction,
     * 0.001) to the fastest (likewise). Returns each context's range of the
     * atom blocks, [start, end) as fractions; the last range ends at 1.0.
     */
    static std::vector<std::pair<double, double> > balanceStep(const std::vector<long long>& completionTimes,
            std::vector<double>& fractions);
private:
    VarnPlatform::PlatformData& data;
    std::vector<Kernel> kernels;
    std::vector<long long> completionTimes;   // microseconds since the epoch, per context
    std::vector<double> contextNonbondedFractions;
    std::vector<int> tileCounts;              // interaction counts of this evaluation's list builds
    // One flag per context, written only by that context's finish task and
    // combined on the caller's thread after the join (char, not vector<bool>,
    // so that concurrent writers touch distinct bytes).
    std::vector<char> contextValid;
    std::unique_ptr<VarnArray> contextForces; // the first N blocks of context 0's forceBuffers
    std::unique_ptr<cl::Buffer> pinnedPositionBuffer;
    std::unique_ptr<cl::Buffer> pinnedForceBuffer;
    void* pinnedPositionMemory;
    void* pinnedForceMemory;
};

class VarnParallelCalcForcesAndEnergyKernel::BeginComputationTask : public VarnContext::WorkTask {
public:
    BeginComputationTask(ContextImpl& context, VarnContext& cc, VarnCalcForcesAndEnergyKernel& kernel, bool includeForces,
            bool includeEnergy, int groups, void* pinnedMemory, int& tileCount);
    void execute() override;
private:
    ContextImpl& context;
    VarnContext& cc;
    VarnCalcForcesAndEnergyKernel& kernel;
    bool includeForces, includeEnergy;
    int groups;
    void* pinnedMemory;
    int& tileCount;
};

class VarnParallelCalcForcesAndEnergyKernel::FinishComputationTask : public VarnContext::WorkTask {
public:
    FinishComputationTask(ContextImpl& context, VarnContext& cc, VarnCalcForcesAndEnergyKernel& kernel, bool includeForces,
            bool includeEnergy, int groups, double& energy, long long& completionTime, void* pinnedMemory, char& valid,
            int& tileCount);
    void execute() override;
private:
    ContextImpl& context;
    VarnContext& cc;
    VarnCalcForcesAndEnergyKernel& kernel;
    bool includeForces, includeEnergy;
    int groups;
    double& energy;
    long long& completionTime;
    void* pinnedMemory;
    char& valid;
    int& tileCount;
};

} // namespace RaduVO

#endif
