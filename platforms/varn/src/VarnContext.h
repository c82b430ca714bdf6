#ifndef VARN_CONTEXT_H_
#define VARN_CONTEXT_H_

#include "ComputeContext.h"
#include "ExpressionUtilities.h"
#include "PeriodicBoxArgs.h"
#include "VarnArray.h"
#include "VarnBondedUtilities.h"
#include "VarnIntegrationUtilities.h"
#include "VarnNonbondedUtilities.h"
#include "VarnPlatform.h"
#include <CL/opencl.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The OpenCL device context: one device, its precision mode, launch shape,
 * context-wide defines and options, its OpenCL context and queues, the core
 * per-atom arrays, the force and energy buffers with their utility kernels,
 * and the four utility objects.
 *
 * The constructor fixes everything about the device; initialize() (run once
 * every force kernel has registered) creates the force and energy buffers.
 * A context is driven by one thread at a time: the host's calling thread, or
 * its worker thread while a multi-device task runs on it.
 */
class VarnContext : public ComputeContext {
public:
    class ForcePreComputation;
    class ForcePostComputation;
    class WorkTask;
    /** Default work-group size. */
    static const int ThreadBlockSize;
    /** Atoms per block. */
    static const int TileSize;

    /**
     * platformIndex and deviceIndex are -1 for an automatic choice; precision
     * is "single", "mixed" or "double" (compared exactly). originalContext is
     * the device context whose OpenCL context and queue a linked context
     * shares, else null.
     */
    VarnContext(const System& system, int platformIndex, int deviceIndex, const std::string& precision,
            VarnPlatform::PlatformData& platformData, VarnContext* originalContext);
    ~VarnContext() override;
    VarnContext(const VarnContext&) = delete;
    VarnContext& operator=(const VarnContext&) = delete;
    /** Second stage of the set-up, once every force has registered. */
    void initialize();

    // ---- ComputeContext interface ----
    void addForce(ComputeForceInfo* force) override;
    void requestForceBuffers(int buffers) override;
    int getNumContexts() const override;
    int getContextIndex() const override {
        return contextIndex;
    }
    ArrayInterface* createArray() override;
    ComputeEvent createEvent() override;
    ComputeProgram compileProgram(const std::string source,
            const std::map<std::string, std::string>& defines = std::map<std::string, std::string>()) override;
    int computeThreadBlockSize(double memory) const override;
    void clearBuffer(ArrayInterface& array) override;
    void addAutoclearBuffer(ArrayInterface& array) override;
    bool getIsCPU() const override;
    int getSIMDWidth() const override {
        return simdWidth;
    }
    bool getSupports64BitGlobalAtomics() const override {
        return supports64BitGlobalAtomics;
    }
    bool getSupportsDoublePrecision() const override {
        return supportsDoublePrecision;
    }
    bool getUseDoublePrecision() const override {
        return useDoublePrecision;
    }
    bool getUseMixedPrecision() const override {
        return useMixedPrecision;
    }
    int getNumAtomBlocks() const override {
        return numAtomBlocks;
    }
    int getNumThreadBlocks() const override {
        return numThreadBlocks;
    }
    int getMaxThreadBlockSize() const override;
    VarnArray& getPosq() override {
        return posq;
    }
    VarnArray& getPosqCorrection() override {
        return posqCorrection;
    }
    VarnArray& getVelm() override {
        return velm;
    }
    VarnArray& getForceBuffers() override {
        return forceBuffers;
    }
    VarnArray& getFloatForceBuffer() override {
        return force;
    }
    VarnArray& getLongForceBuffer() override {
        return longForceBuffer;
    }
    VarnArray& getEnergyBuffer() override {
        return energyBuffer;
    }
    VarnArray& getEnergyParamDerivBuffer() override {
        return energyParamDerivBuffer;
    }
    void* getPinnedBuffer() override {
        return pinnedMemory;
    }
    ThreadPool& getThreadPool() override;
    VarnArray& getAtomIndexArray() override {
        return atomIndexDevice;
    }
    bool getBoxIsTriclinic() const override {
        return boxIsTriclinic;
    }
    void getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const override;
    void setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) override;
    /** The box-argument values of the current box (see setPeriodicBoxArgs). */
    const PeriodicBoxArgs& getPeriodicBoxArgs() const {
        return periodicBoxArgs;
    }
    VarnIntegrationUtilities& getIntegrationUtilities() override {
        return *integration;
    }
    ExpressionUtilities& getExpressionUtilities() override {
        return *expression;
    }
    VarnBondedUtilities& getBondedUtilities() override {
        return *bonded;
    }
    VarnNonbondedUtilities& getNonbondedUtilities() override {
        return *nonbonded;
    }
    NonbondedUtilities* createNonbondedUtilities() override;
    void initializeContexts() override;
    const std::vector<std::string>& getEnergyParamDerivNames() const override {
        return energyParamDerivNames;
    }
    std::map<std::string, double>& getEnergyParamDerivWorkspace() override {
        return energyParamDerivWorkspace;
    }
    void addEnergyParameterDerivative(const std::string& param) override;
    void flushQueue() override;

    // ---- Device-specific operations ----

    /** Assemble and build a program; null flags select the default options. */
    cl::Program createProgram(const std::string source, const char* optimizationFlags = nullptr);
    cl::Program createProgram(const std::string source, const std::map<std::string, std::string>& defines, const char* optimizationFlags = nullptr);
    /**
     * Enqueue a one-dimensional launch on the current queue without waiting:
     * ceil(workUnits / blockSize) groups, at most numThreadBlocks; blockSize
     * -1 selects ThreadBlockSize.
     */
    void executeKernel(cl::Kernel& kernel, int workUnits, int blockSize = -1);
    cl::Context& getContext() {
        return context;
    }
    cl::Device& getDevice() {
        return device;
    }
    const cl::Device& getDevice() const {
        return device;
    }
    /** Index of the chosen device within its platform's device list. */
    int getDeviceIndex() const {
        return deviceIndex;
    }
    /** Index of the chosen OpenCL platform. */
    int getPlatformIndex() const {
        return platformIndex;
    }
    VarnPlatform::PlatformData& getPlatformData() {
        return platformData;
    }
    /** The context-wide defines written into every program. */
    const std::map<std::string, std::string>& getCompilationDefines() const {
        return compilationDefines;
    }
    /** The current queue: every transfer, launch and marker of the context goes to it. */
    cl::CommandQueue& getQueue() {
        return currentQueue;
    }
    void setQueue(cl::CommandQueue& queue);
    void restoreDefaultQueue();
    /** One recorded launch: a name and the events of its first and last command. */
    struct LaunchRecord {
        std::string name;
        cl::Event start, end;
    };
    /**
     * For benchmarks: while a log is set, executeKernel and the FFT record
     * every launch they enqueue in it. The current queue must then have
     * profiling enabled (see setQueue). Null stops the recording.
     */
    void setLaunchLog(std::vector<LaunchRecord>* log) {
        launchLog = log;
    }
    std::vector<LaunchRecord>* getLaunchLog() {
        return launchLog;
    }
    /** The VarnArray behind an array handle; throws when there is none. */
    VarnArray& unwrap(ArrayInterface& array) const;
    /** Zero bytes / 4 words of a raw buffer. */
    void clearBuffer(cl::Memory& memory, int bytes);
    /** Register a raw buffer to be zeroed at the start of every force evaluation. */
    void addAutoclearBuffer(cl::Memory& memory, int bytes);
    /** Zero every registered buffer, up to six per launch. */
    void clearAutoclearBuffers();
    /** Fold the fixed-point forces and every real4 block into both representations. */
    void reduceForces();
    /**
     * Private fixed-point force copies of the vector pair kernel on CPU devices:
     * as many as the device runs work groups at a time (0 elsewhere). Each copy
     * holds 3*paddedNumAtoms longs laid out as the long force buffer; a work
     * group that holds lock c (getPairForceCopyLocks(), 1 while held) adds to
     * copy c with plain integer adds. A block of TileSize atoms of a copy is
     * valid in one evaluation only: getPairForceCopyEpochs() holds, per copy and
     * block, the epoch (getPairForceCopyEpoch()) in which it was last written;
     * the kernel zeroes a block when it first writes it in an epoch.
     * reduceForces() folds the blocks of the current epoch into the force total
     * and starts the next epoch. The arrays are made at the first call.
     */
    int getNumPairForceCopies() const;
    VarnArray& getPairForceCopies();
    VarnArray& getPairForceCopyLocks();
    VarnArray& getPairForceCopyEpochs();
    unsigned int getPairForceCopyEpoch() const {
        return pairForceCopyEpoch;
    }
    /** A launch has written the copies: the next autoclear starts a new epoch unless reduceForces() has folded them. */
    void setPairForceCopiesPending() {
        pairForceCopiesPending = true;
    }
    /** Sum the numBuffers blocks of `array` into block 0 and into longBuffer (fixed point). */
    void reduceBuffer(VarnArray& array, VarnArray& longBuffer, int numBuffers);
    /** The sum of every entry of the energy buffer. */
    double reduceEnergy();
    /** Charges in System order, written into the w component of posq. */
    void setCharges(const std::vector<double>& charges);
    /** True for the first caller only, whose force then owns posq.w. */
    bool requestPosqCharges();
private:
    void nextPairForceCopyEpoch();
    VarnPlatform::PlatformData& platformData;
    int deviceIndex;
    int platformIndex;
    int contextIndex;
    int numAtomBlocks;
    int numThreadBlocks;
    int numForceBuffers;
    int simdWidth;
    bool supports64BitGlobalAtomics;
    bool supportsDoublePrecision;
    bool useDoublePrecision;
    bool useMixedPrecision;
    bool boxIsTriclinic;
    bool hasAssignedPosqCharges;
    bool pairForceCopiesPending;
    unsigned int pairForceCopyEpoch;
    // The current box and the kernel arguments formed from it, in both precisions.
    PeriodicBoxArgs periodicBoxArgs;
    std::string defaultOptimizationOptions;
    std::map<std::string, std::string> compilationDefines;
    cl::Context context;
    cl::Device device;
    cl::CommandQueue defaultQueue;
    cl::CommandQueue currentQueue;
    cl::Kernel clearBufferKernel;
    cl::Kernel clearTwoBuffersKernel;
    cl::Kernel clearThreeBuffersKernel;
    cl::Kernel clearFourBuffersKernel;
    cl::Kernel clearFiveBuffersKernel;
    cl::Kernel clearSixBuffersKernel;
    cl::Kernel reduceReal4Kernel;
    cl::Kernel reduceForcesKernel;
    cl::Kernel reduceEnergyKernel;
    cl::Kernel setChargesKernel;
    std::unique_ptr<cl::Buffer> pinnedBuffer;   // host-mapped staging buffer, made by initialize()
    void* pinnedMemory;
    std::vector<LaunchRecord>* launchLog;
    VarnArray posq;
    VarnArray posqCorrection;
    VarnArray velm;
    VarnArray force;
    VarnArray forceBuffers;
    VarnArray longForceBuffer;
    VarnArray energyBuffer;
    VarnArray energySum;
    VarnArray energyParamDerivBuffer;
    VarnArray atomIndexDevice;
    VarnArray chargeBuffer;
    VarnArray pairForceCopies;
    VarnArray pairForceCopyLocks;
    VarnArray pairForceCopyEpochs;
    std::vector<std::string> energyParamDerivNames;
    std::map<std::string, double> energyParamDerivWorkspace;
    // Buffers zeroed at the start of every evaluation. Each entry holds its
    // own reference to the buffer of registration time, so it stays valid
    // whatever happens to the array later; sizes are in 4-byte words.
    std::vector<cl::Memory> autoclearBuffers;
    std::vector<int> autoclearBufferSizes;
    std::unique_ptr<VarnIntegrationUtilities> integration;
    std::unique_ptr<ExpressionUtilities> expression;
    std::unique_ptr<VarnBondedUtilities> bonded;
    std::unique_ptr<VarnNonbondedUtilities> nonbonded;
};

/** Base of device-specific pre-computations. */
/**
 * The raw OpenCL form of setPeriodicBoxArgs: sets kernel arguments index ...
 * index+4 to the context's current box arguments (PeriodicBoxArgs), double4
 * in double precision and float4 otherwise. A failing call throws cl::Error.
 */
void setPeriodicBoxArgs(VarnContext& context, cl::Kernel& kernel, int index);

class VarnContext::ForcePreComputation : public ComputeContext::ForcePreComputation {
};

/** Base of device-specific post-computations. */
class VarnContext::ForcePostComputation : public ComputeContext::ForcePostComputation {
};

/** Base of the tasks the multi-device kernels run on a context's worker thread. */
class VarnContext::WorkTask : public ComputeContext::WorkTask {
};

} // namespace RaduVO

#endif
