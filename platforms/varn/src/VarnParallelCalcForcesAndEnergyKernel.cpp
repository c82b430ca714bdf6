/*
 * Splits one force and energy evaluation over several device contexts and joins the results on
 * context 0. beginComputation() copies context 0's positions to mapped host memory and queues a
 * begin task on each context's work thread; finishComputation() queues the matching finish tasks,
 * waits for them, then adds up the energies and combines the forces. Tasks share the staging
 * memory and write their results through references into per-context slots, so those slots may be
 * read only after the join. Completion times from the finish tasks then shift a little nonbonded
 * work from the slowest context to the fastest.
 */
#include "VarnParallelCalcForcesAndEnergyKernel.h"
#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnNonbondedUtilities.h"
#include "raduvo/internal/ContextImpl.h"
#include <sys/time.h>

namespace RaduVO {

/** Wall-clock time in microseconds (seconds x 1000000 + microseconds). */
static long long currentMicroseconds() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The cast comes before the product, so the multiplication is done in 64 bits even where
    // tv_sec is narrower.
    return (long long) now.tv_sec*1000000+now.tv_usec;
}

/** Bytes of one real4 of the context: 32 in double precision, else 16. */
static int real4Size(VarnContext& cc) {
    return cc.getUseDoublePrecision() ? 32 : 16;
}

// ---- Tasks ----

VarnParallelCalcForcesAndEnergyKernel::BeginComputationTask::BeginComputationTask(ContextImpl& context, VarnContext& cc,
        VarnCalcForcesAndEnergyKernel& kernel, bool includeForces, bool includeEnergy, int groups, void* pinnedMemory,
        int& tileCount) : context(context), cc(cc), kernel(kernel), includeForces(includeForces),
        includeEnergy(includeEnergy), groups(groups), pinnedMemory(pinnedMemory), tileCount(tileCount) {
}

// Runs on the context's work thread. The upload is non-blocking, so the staging memory must stay
// unchanged until the queue has consumed it, and it is enqueued ahead of the kernel's own work,
// which needs the new positions.
void VarnParallelCalcForcesAndEnergyKernel::BeginComputationTask::execute() {
    // Every context starts from context 0's positions and charges.
    if (cc.getContextIndex() > 0)
        cc.getQueue().enqueueWriteBuffer(cc.getPosq().getDeviceBuffer(), CL_FALSE, 0,
                (size_t) cc.getPaddedNumAtoms()*cc.getPosq().getElementSize(), pinnedMemory);
    kernel.beginComputation(context, includeForces, includeEnergy, groups);
    VarnNonbondedUtilities& nonbonded = cc.getNonbondedUtilities();
    // The count is read without blocking; tileCount holds a usable value only once the finish task
    // has waited on the queue. Without periodic boundaries it is not written, and the finish task
    // skips its check under the same condition.
    if (nonbonded.getUsePeriodic() && nonbonded.getInteractionCount().isInitialized())
        cc.getQueue().enqueueReadBuffer(cc.unwrap(nonbonded.getInteractionCount()).getDeviceBuffer(), CL_FALSE, 0,
                sizeof(int), &tileCount);
}

VarnParallelCalcForcesAndEnergyKernel::FinishComputationTask::FinishComputationTask(ContextImpl& context, VarnContext& cc,
        VarnCalcForcesAndEnergyKernel& kernel, bool includeForces, bool includeEnergy, int groups, double& energy,
        long long& completionTime, void* pinnedMemory, char& valid, int& tileCount) : context(context), cc(cc),
        kernel(kernel), includeForces(includeForces), includeEnergy(includeEnergy), groups(groups), energy(energy),
        completionTime(completionTime), pinnedMemory(pinnedMemory), valid(valid), tileCount(tileCount) {
}

// Waits for the context's work, delivers its forces and then judges whether its neighbour list was
// large enough.
void VarnParallelCalcForcesAndEnergyKernel::FinishComputationTask::execute() {
    bool contextValid = true;
    energy += kernel.finishComputation(context, includeForces, includeEnergy, groups, contextValid);
    const int index = cc.getContextIndex();
    if (includeForces) {
        if (index == 0)
            cc.getQueue().finish();
        else {
            const size_t bytes = (size_t) cc.getPaddedNumAtoms()*cc.getFloatForceBuffer().getElementSize();
            // Context 0 has no slot, because its forces stay on its device; context i uses slot
            // i-1. With 1024 padded atoms and 16-byte elements, context 2 writes at byte 16384.
            char* destination = static_cast<char*>(pinnedMemory)+(size_t) (index-1)*cc.getPaddedNumAtoms()*real4Size(cc);
            cc.getQueue().enqueueReadBuffer(cc.getFloatForceBuffer().getDeviceBuffer(), CL_TRUE, 0, bytes, destination);
        }
    }
    else
        cc.getQueue().finish();   // the count download of the begin task has landed
    // Taken after the wait above, so the time includes the device work and the force download that
    // the balancer compares.
    completionTime = currentMicroseconds();
    VarnNonbondedUtilities& nonbonded = cc.getNonbondedUtilities();
    // A count equal to the capacity still fits. With room for 1000 tiles and a count of 1200 the
    // result is marked invalid and the list is enlarged for the next attempt.
    if (nonbonded.getUsePeriodic() && nonbonded.getInteractingTiles().isInitialized() &&
            nonbonded.getInteractingTiles().getSize() < (size_t) (unsigned int) tileCount) {
        contextValid = false;
        nonbonded.updateNeighborListSize();
    }
    valid = (contextValid ? 1 : 0);
}

// ---- The kernel ----

VarnParallelCalcForcesAndEnergyKernel::VarnParallelCalcForcesAndEnergyKernel(std::string name, const Platform& platform,
        VarnPlatform::PlatformData& data) : CalcForcesAndEnergyKernel(name, platform), data(data),
        completionTimes(data.contexts.size(), 0), contextNonbondedFractions(data.contexts.size(), 0.0),
        tileCounts(data.contexts.size(), 0), contextValid(data.contexts.size(), 1), pinnedPositionMemory(nullptr),
        pinnedForceMemory(nullptr) {
    for (VarnContext* cc : data.contexts)
        kernels.push_back(Kernel(new VarnCalcForcesAndEnergyKernel(name, platform, *cc)));
}

VarnParallelCalcForcesAndEnergyKernel::~VarnParallelCalcForcesAndEnergyKernel() {
    // Tasks of an evaluation that failed before its join may still be
    // queued; they refer to the staging memory released below.
    data.drainContexts();
    VarnContext& c0 = *data.contexts[0];
    // An exception leaving a destructor would end the program, so queue errors stop here. The null
    // checks cover a kernel destroyed before its first evaluation, when nothing has been mapped
    // yet.
    try {
        if (pinnedPositionBuffer != nullptr && pinnedPositionMemory != nullptr)
            c0.getQueue().enqueueUnmapMemObject(*pinnedPositionBuffer, pinnedPositionMemory);
        if (pinnedForceBuffer != nullptr && pinnedForceMemory != nullptr)
            c0.getQueue().enqueueUnmapMemObject(*pinnedForceBuffer, pinnedForceMemory);
        c0.getQueue().finish();
    }
    catch (...) {
        // Releasing the buffers below frees the memory whatever the queue says.
    }
    pinnedPositionBuffer.reset();
    pinnedForceBuffer.reset();
    contextForces.reset();
}

// Inner kernels are stored in the order of data.contexts, so index i names the same device in
// both.
VarnCalcForcesAndEnergyKernel& VarnParallelCalcForcesAndEnergyKernel::getInnerKernel(int i) {
    return kernels[i].getAs<VarnCalcForcesAndEnergyKernel>();
}

void VarnParallelCalcForcesAndEnergyKernel::initialize(const System& system) {
    for (Kernel& kernel : kernels)
        kernel.getAs<VarnCalcForcesAndEnergyKernel>().initialize(system);
    // Starts with equal shares, for example 0.25 each for four contexts; balanceStep() later
    // changes them in place.
    for (double& fraction : contextNonbondedFractions)
        fraction = 1.0/contextNonbondedFractions.size();
}

void VarnParallelCalcForcesAndEnergyKernel::beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy,
        int groups) {
    const int numContexts = (int) data.contexts.size();
    // An evaluation that failed between its begin and its join (an error on
    // the caller's thread, say) may have left tasks running; they are
    // drained here, and their failures, already reported, are dropped.
    data.drainContexts();
    VarnContext& c0 = *data.contexts[0];
    const int R = real4Size(c0);
    const size_t padded = (size_t) c0.getPaddedNumAtoms();
    // Made once, at the first evaluation, and kept, so the number of contexts and the padded atom
    // count must not change afterwards.
    if (contextForces == nullptr) {
        VarnArray& forceBuffers = c0.getForceBuffers();
        contextForces.reset(new VarnArray(c0, &forceBuffers.getDeviceBuffer(), numContexts*padded,
                forceBuffers.getElementSize(), "contextForces"));
        const size_t bytes = (size_t) (unsigned int) ((numContexts-1)*(int) padded*R);
        pinnedPositionBuffer.reset(new cl::Buffer(c0.getContext(), CL_MEM_ALLOC_HOST_PTR, bytes));
        pinnedPositionMemory = c0.getQueue().enqueueMapBuffer(*pinnedPositionBuffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, bytes);
        pinnedForceBuffer.reset(new cl::Buffer(c0.getContext(), CL_MEM_ALLOC_HOST_PTR, bytes));
        pinnedForceMemory = c0.getQueue().enqueueMapBuffer(*pinnedForceBuffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, bytes);
    }
    // Blocking, because the work threads read this memory as soon as their tasks are queued.
    c0.getQueue().enqueueReadBuffer(c0.getPosq().getDeviceBuffer(), CL_TRUE, 0, padded*R, pinnedPositionMemory);
    for (int i = 0; i < numContexts; i++) {
        // The finish task adds to this slot, so it must be cleared for each evaluation.
        data.contextEnergy[i] = 0.0;
        contextValid[i] = 1;
        data.contexts[i]->getWorkThread().addTask(new BeginComputationTask(context, *data.contexts[i], getInnerKernel(i),
                includeForces, includeEnergy, groups, pinnedPositionMemory, tileCounts[i]));
    }
}

double VarnParallelCalcForcesAndEnergyKernel::finishComputation(ContextImpl& context, bool includeForces, bool includeEnergy,
        int groups, bool& valid) {
    const int numContexts = (int) data.contexts.size();
    for (int i = 0; i < numContexts; i++)
        data.contexts[i]->getWorkThread().addTask(new FinishComputationTask(context, *data.contexts[i], getInnerKernel(i),
                includeForces, includeEnergy, groups, data.contextEnergy[i], completionTimes[i], pinnedForceMemory,
                contextValid[i], tileCounts[i]));
    data.syncContexts();
    double energy = 0.0;
    for (int i = 0; i < numContexts; i++)
        energy += data.contextEnergy[i];
    // valid is only ever lowered here; the caller's own false survives. The energy is returned
    // even then, but forces are neither combined nor used for balancing.
    for (int i = 0; i < numContexts; i++)
        if (!contextValid[i])
            valid = false;
    if (includeForces && valid) {
        VarnContext& c0 = *data.contexts[0];
        const int R = real4Size(c0);
        const size_t padded = (size_t) c0.getPaddedNumAtoms();
        // Slot 0 of the buffer already holds context 0's forces, so the write begins one padded
        // atom block in and fills the remaining slots in context order.
        c0.getQueue().enqueueWriteBuffer(contextForces->getDeviceBuffer(), CL_FALSE, padded*R, (numContexts-1)*padded*R,
                pinnedForceMemory);
        c0.reduceBuffer(*contextForces, c0.getLongForceBuffer(), numContexts);
        if (shouldBalance(includeForces, valid, c0.getComputeForceCount())) {
            std::vector<std::pair<double, double> > ranges = balanceStep(completionTimes, contextNonbondedFractions);
            for (int j = 0; j < numContexts; j++)
                data.contexts[j]->getNonbondedUtilities().setAtomBlockRange(ranges[j].first, ranges[j].second);
        }
    }
    return energy;
}

bool VarnParallelCalcForcesAndEnergyKernel::shouldBalance(bool includeForces, bool valid, int computeForceCount) {
    return includeForces && valid && computeForceCount <= 199;
}

std::vector<std::pair<double, double> > VarnParallelCalcForcesAndEnergyKernel::balanceStep(
        const std::vector<long long>& completionTimes, std::vector<double>& fractions) {
    const int n = (int) fractions.size();
    int slowest = 0, fastest = 0;
    for (int i = 1; i < n; i++) {
        if (completionTimes[i] > completionTimes[slowest])
            slowest = i;
        if (completionTimes[i] < completionTimes[fastest])
            fastest = i;
    }
    // Capping the step at the slowest context's share keeps that share from going negative.
    const double delta = std::min(fractions[slowest], 0.001);
    fractions[fastest] += delta;
    fractions[slowest] -= delta;
    std::vector<std::pair<double, double> > ranges(n);
    double start = 0.0;
    for (int j = 0; j < n; j++) {
        // Ranges are contiguous, and the last is pinned to 1.0 so that rounding leaves no blocks
        // unassigned. Shares of 0.5 and 0.5 with times 100 and 200 become 0.501 and 0.499, giving
        // (0, 0.501) and (0.501, 1).
        const double end = (j == n-1 ? 1.0 : start+fractions[j]);
        ranges[j] = std::make_pair(start, end);
        start = end;
    }
    return ranges;
}

} // namespace RaduVO
