/*
 * Holds what one device needs for a simulation: the OpenCL context and queue, the per-atom arrays,
 * the force and energy buffers, and the utility kernels that clear and reduce them. The
 * constructor selects the device and builds up compilationDefines step by step, and each program
 * compiled sees the defines present at that moment. After the forces have been added, initialize()
 * sizes the buffers from what they requested and binds the reduction arguments. An evaluation then
 * clears the registered buffers, lets the force kernels accumulate, and folds the results with
 * reduceForces() and reduceEnergy(). Launches through executeKernel() go to currentQueue, which
 * callers can switch temporarily.
 */
#include "VarnContext.h"
#include "ComputeArray.h"
#include "VarnDeviceRules.h"
#include "VarnEvent.h"
#include "VarnForceInfo.h"
#include "VarnKernelSources.h"
#include "VarnProgram.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace RaduVO {

// Default work-group size, used when executeKernel() gets a block size of -1. Programs see the
// same number as WORK_GROUP_SIZE.
const int VarnContext::ThreadBlockSize = 64;
// Atoms per block; the padded atom count is a multiple of this.
const int VarnContext::TileSize = 32;

/**
 * Notification callback of the OpenCL contexts this class creates. It may run
 * on a thread of the OpenCL runtime; it only writes to standard error.
 */
static void CL_CALLBACK errorCallback(const char* errinfo, const void* private_info, size_t cb, void* user_data) {
    (void) private_info;
    (void) cb;
    (void) user_data;
    // Drivers can report mere build warnings through this callback too, and those are dropped.
    if (VarnDeviceRules::isBuildWarningNotification(errinfo))
        return;
    std::cerr << "Varn internal error: " << errinfo << std::endl;
}

/**
 * The OpenCL platforms and devices of this machine as seen by the device
 * selection. Device facts are read when a platform's devices are listed.
 */
class OpenCLDeviceSource : public VarnDeviceSource {
public:
    // Fills the platform list that the other methods index without a bounds check, so it has to be
    // called before them.
    int getNumPlatforms() override {
        cl::Platform::get(&platforms);
        return (int) platforms.size();
    }
    std::string getPlatformVendor(int platform) override {
        return platforms[platform].getInfo<CL_PLATFORM_VENDOR>();
    }
    // Returns false when the platform's devices cannot be listed; facts and the stored maps are
    // then left as they were. On success, entry i of facts describes entry i of the stored device
    // list, so one device index serves both.
    bool getDevices(int platform, std::vector<VarnDeviceFacts>& facts) override {
        std::vector<cl::Device> platformDevices;
        try {
            platforms[platform].getDevices(CL_DEVICE_TYPE_ALL, &platformDevices);
        }
        catch (...) {
            return false;
        }
        std::string platformVendor = platforms[platform].getInfo<CL_PLATFORM_VENDOR>();
        std::string platformVersion = platforms[platform].getInfo<CL_PLATFORM_VERSION>();
        facts.clear();
        for (cl::Device& device : platformDevices) {
            VarnDeviceFacts f;
            f.platformVendor = platformVendor;
            f.platformVersion = platformVersion;
            f.vendor = device.getInfo<CL_DEVICE_VENDOR>();
            f.name = device.getInfo<CL_DEVICE_NAME>();
            f.extensions = device.getInfo<CL_DEVICE_EXTENSIONS>();
            f.type = device.getInfo<CL_DEVICE_TYPE>();
            std::vector<size_t> sizes = device.getInfo<CL_DEVICE_MAX_WORK_ITEM_SIZES>();
            f.maxWorkItemSize = (sizes.empty() ? 0 : sizes[0]);
            f.computeUnits = (int) device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
            f.clockFrequency = (int) device.getInfo<CL_DEVICE_MAX_CLOCK_FREQUENCY>();
            // Vendor attributes are queried only where the device advertises the matching
            // extension; elsewhere the optional facts keep their defaults.
            if (f.hasExtension("cl_nv_device_attribute_query"))
                f.nvComputeCapabilityMajor = queryInt(device, CL_DEVICE_COMPUTE_CAPABILITY_MAJOR_NV);
            bool amd = (VarnDeviceRules::beginsWith(f.vendor, "AMD") || VarnDeviceRules::beginsWith(f.vendor, "Advanced Micro Devices, Inc."));
            if (amd && f.isGpu() && f.hasExtension("cl_amd_device_attribute_query")) {
                f.amdSimdPerComputeUnit = queryInt(device, CL_DEVICE_SIMD_PER_COMPUTE_UNIT_AMD);
                f.amdSimdWidth = queryInt(device, CL_DEVICE_SIMD_WIDTH_AMD);
                f.amdSimdInstructionWidth = queryInt(device, CL_DEVICE_SIMD_INSTRUCTION_WIDTH_AMD);
                f.amdWavefrontWidth = queryInt(device, CL_DEVICE_WAVEFRONT_WIDTH_AMD);
            }
            facts.push_back(f);
        }
        // Kept under the platform index so that the constructor can look up the chosen device and
        // its facts after the selection.
        devices[platform] = platformDevices;
        deviceFacts[platform] = facts;
        return true;
    }
    std::vector<cl::Platform> platforms;
    std::map<int, std::vector<cl::Device> > devices;
    std::map<int, std::vector<VarnDeviceFacts> > deviceFacts;
private:
    // A vendor attribute query; empty when it fails.
    static std::optional<int> queryInt(cl::Device& device, cl_device_info info) {
        // Uses the C entry point, which reports an unsupported attribute as a status code, so a
        // failed query yields an empty value instead of an exception.
        cl_uint value = 0;
        if (clGetDeviceInfo(device(), info, sizeof(value), &value, nullptr) != CL_SUCCESS)
            return std::nullopt;
        return (int) value;
    }
};

// Joins the error's text and numeric code, for example "clBuildProgram (-11)". An error without
// text gives "empty" before the code.
static std::string openCLErrorText(const cl::Error& error) {
    std::stringstream text;
    text << (error.what() == nullptr || error.what()[0] == 0 ? "empty" : error.what()) << " (" << error.err() << ")";
    return text.str();
}

// Sets up everything that does not depend on the forces. The order matters: device facts and
// precision defines come first, then the utility program, then the math macros that the probe
// kernel in that program helps to choose, then the periodic macros, and finally the utility
// objects. Passing originalContext makes this context share its OpenCL context and queue. A
// precision other than "single", "mixed" or "double" throws before a device is touched.
VarnContext::VarnContext(const System& system, int platformIndex, int deviceIndex, const std::string& precision,
        VarnPlatform::PlatformData& platformData, VarnContext* originalContext) : ComputeContext(system), platformData(platformData),
        deviceIndex(-1), platformIndex(-1), contextIndex(0), numAtomBlocks(0), numThreadBlocks(0), numForceBuffers(0), simdWidth(1),
        supports64BitGlobalAtomics(false), supportsDoublePrecision(false), useDoublePrecision(false), useMixedPrecision(false),
        boxIsTriclinic(false), hasAssignedPosqCharges(false), pairForceCopiesPending(false), pairForceCopyEpoch(1), pinnedMemory(nullptr), launchLog(nullptr) {
    if (precision == "single") {
    }
    else if (precision == "mixed")
        useMixedPrecision = true;
    else if (precision == "double")
        useDoublePrecision = true;
    else
        throw RaduVOException("Illegal value for Precision: "+precision);
    // The number of contexts already listed, which is this context's own position if it is
    // appended next: with two in the list it is 2.
    contextIndex = (int) platformData.contexts.size();
    // Only cl::Error is translated below; a RaduVOException thrown inside keeps its own message.
    try {
        // Device selection.
        OpenCLDeviceSource source;
        // Both mixed and double precision need 64-bit floating point, so the selection is told
        // about either.
        VarnDeviceChoice choice = VarnDeviceRules::selectDevice(source, platformIndex, deviceIndex, useDoublePrecision || useMixedPrecision);
        if (!choice.platformSupported)
            std::cout << "WARNING: Using an unsupported Varn implementation.  Results may be incorrect." << std::endl;
        cl::Platform platform = source.platforms[choice.platformIndex];
        device = source.devices[choice.platformIndex][choice.deviceIndex];
        const VarnDeviceFacts& facts = source.deviceFacts[choice.platformIndex][choice.deviceIndex];
        // The constructor's parameters hide the members of the same names, hence the explicit
        // this. The members record the device chosen, which can differ from the one requested.
        this->deviceIndex = choice.deviceIndex;
        this->platformIndex = choice.platformIndex;
        if (device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>() < 32)
            throw RaduVOException("The specified Varn device is not compatible with RaduVO");
        compilationDefines["WORK_GROUP_SIZE"] = intToString(ThreadBlockSize);
        defaultOptimizationOptions = VarnDeviceRules::defaultOptimizationOptions(platform.getInfo<CL_PLATFORM_VENDOR>());
        std::string extensions = device.getInfo<CL_DEVICE_EXTENSIONS>();
        // Has to be known before addVendorDefines() and the first createProgram(), which both take
        // it.
        supportsDoublePrecision = (extensions.find("cl_khr_fp64") != std::string::npos);

        // Launch shape and vendor work-arounds.
        VarnVendorSettings settings = VarnDeviceRules::vendorSettings(facts);
        simdWidth = settings.simdWidth;
        supports64BitGlobalAtomics = settings.supports64BitGlobalAtomics;
        VarnDeviceRules::addVendorDefines(settings, supportsDoublePrecision, compilationDefines);

        // OpenCL context and queue, own or shared with the original context.
        if (originalContext == nullptr) {
            // The property list is a sequence of key and value pairs that OpenCL requires to end
            // with 0.
            cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, (cl_context_properties) platform(), 0};
            context = cl::Context(std::vector<cl::Device>(1, device), properties, errorCallback);
            defaultQueue = cl::CommandQueue(context, device, 0);
        }
        else {
            // Copying these wrappers shares the underlying reference-counted OpenCL objects, so
            // buffers made by either context can be used in the other's launches.
            context = originalContext->context;
            defaultQueue = originalContext->defaultQueue;
        }
        currentQueue = defaultQueue;

        // Atoms and the per-atom arrays that exist from the start.
        numAtoms = system.getNumParticles();
        // At least one block, so that a System without particles still gets
        // per-atom arrays (OpenCL refuses buffers of size 0).
        paddedNumAtoms = TileSize*std::max(1, (numAtoms+TileSize-1)/TileSize);
        // With 100 atoms, (100+31)/32 gives 4 blocks and 128 padded atoms. With no atoms there is
        // still one block of 32.
        numAtomBlocks = paddedNumAtoms/TileSize;
        // Passed to launchWorkGroups() for each launch, and the basis for sizing buffers that have
        // one entry per work group or work item.
        numThreadBlocks = settings.threadBlocksPerComputeUnit*(int) device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
        if (useDoublePrecision) {
            posq.initialize<mm_double4>(*this, paddedNumAtoms, "posq");
            velm.initialize<mm_double4>(*this, paddedNumAtoms, "velm");
        }
        else if (useMixedPrecision) {
            // Mixed precision keeps positions in single precision with a second float4 array for
            // the correction, while velocities are stored in double.
            posq.initialize<mm_float4>(*this, paddedNumAtoms, "posq");
            posqCorrection.initialize<mm_float4>(*this, paddedNumAtoms, "posq");
            velm.initialize<mm_double4>(*this, paddedNumAtoms, "velm");
        }
        else {
            posq.initialize<mm_float4>(*this, paddedNumAtoms, "posq");
            velm.initialize<mm_float4>(*this, paddedNumAtoms, "velm");
        }
        // Positions start at zero, not as whatever the device memory held: a
        // state read or checkpointed before positions are set is then valid.
        {
            // Sized in bytes so that the same code serves float4 and double4 positions; all-zero
            // bytes are 0.0 in both types.
            std::vector<char> zeros(posq.getSize()*(size_t) posq.getElementSize(), 0);
            posq.upload(zeros.data(), true);
            if (useMixedPrecision)
                posqCorrection.upload(zeros.data(), true);
        }
        // Must precede the utility program below, whose kernels work on buffers of these
        // precisions.
        VarnDeviceRules::addPrecisionDefines(useDoublePrecision, useMixedPrecision, compilationDefines);
        // Three 64-bit values per padded atom, one for each force component.
        longForceBuffer.initialize<long long>(*this, 3*paddedNumAtoms, "longForceBuffer");
        posCellOffsets.resize(paddedNumAtoms, mm_int4(0, 0, 0, 0));
        atomIndexDevice.initialize<int>(*this, paddedNumAtoms, "atomIndexDevice");
        atomIndex.resize(paddedNumAtoms);
        for (int i = 0; i < paddedNumAtoms; i++)
            atomIndex[i] = i;
        // The atom order starts as the identity, and the host and device copies have to agree from
        // the beginning.
        atomIndexDevice.upload(atomIndex);
    }
    catch (cl::Error& err) {
        throw RaduVOException("Error initializing context: "+openCLErrorText(err));
    }

    // The utility program sees the defines made so far: no math or periodic macros.
    // On CPU devices the clears and the force reduction give each work item
    // one contiguous range instead of a stride of the global size.
    std::map<std::string, std::string> utilityDefines;
    // They also fold the pair kernel's private force copies.
    if (getIsCPU()) {
        utilityDefines["CONTIGUOUS_RANGES"] = "1";
        utilityDefines["PAIR_FORCE_COPY_BLOCK"] = intToString(TileSize);
    }
    // Built before the math macros exist, because the accuracy probe that decides them is a kernel
    // of this same program.
    cl::Program utilities = createProgram(VarnKernelSources::utilities, utilityDefines);
    clearBufferKernel = cl::Kernel(utilities, "clearBuffer");
    clearTwoBuffersKernel = cl::Kernel(utilities, "clearTwoBuffers");
    clearThreeBuffersKernel = cl::Kernel(utilities, "clearThreeBuffers");
    clearFourBuffersKernel = cl::Kernel(utilities, "clearFourBuffers");
    clearFiveBuffersKernel = cl::Kernel(utilities, "clearFiveBuffers");
    clearSixBuffersKernel = cl::Kernel(utilities, "clearSixBuffers");
    reduceReal4Kernel = cl::Kernel(utilities, "reduceReal4Buffer");
    reduceForcesKernel = cl::Kernel(utilities, "reduceForces");
    reduceEnergyKernel = cl::Kernel(utilities, "reduceEnergy");
    setChargesKernel = cl::Kernel(utilities, "setCharges");

    // Math functions: the native forms where the probe finds them accurate.
    if (useDoublePrecision) {
        compilationDefines["SQRT"] = "sqrt";
        compilationDefines["RSQRT"] = "rsqrt";
        // Plain text placed in front of a parenthesised argument: RECIP(x) becomes 1.0/(x).
        compilationDefines["RECIP"] = "1.0/";
        compilationDefines["EXP"] = "exp";
        compilationDefines["LOG"] = "log";
    }
    else {
        cl::Kernel accuracyKernel(utilities, "determineNativeAccuracy");
        // The probe inputs form a geometric series. Starting at 1e-4 and multiplying by about pi,
        // the 20 values reach roughly 2.8e5, so accuracy is judged over some nine orders of
        // magnitude.
        const int numValues = 20;
        VarnArray values(*this, numValues, sizeof(mm_float8), "values");
        std::vector<mm_float8> data(numValues);
        float v = 1e-4f;
        for (int i = 0; i < numValues; i++) {
            data[i].s0 = v;
            v *= 3.1415927f;
        }
        values.upload(data);
        accuracyKernel.setArg<cl::Buffer>(0, values.getDeviceBuffer());
        accuracyKernel.setArg<cl_int>(1, numValues);
        executeKernel(accuracyKernel, numValues);
        // The same array is read back and passed on as plain floats, eight per value, 160 in
        // total.
        values.download(data);
        VarnDeviceRules::addNativeMathDefines(reinterpret_cast<const float*>(data.data()), numValues, compilationDefines);
    }
    // These functions are not probed; they map to the standard forms in every precision.
    compilationDefines["POW"] = "pow";
    compilationDefines["COS"] = "cos";
    compilationDefines["SIN"] = "sin";
    compilationDefines["TAN"] = "tan";
    compilationDefines["ACOS"] = "acos";
    compilationDefines["ASIN"] = "asin";
    compilationDefines["ATAN"] = "atan";
    compilationDefines["ERF"] = "erf";
    compilationDefines["ERFC"] = "erfc";
    // CPU devices: the random-number generator's own logarithm, sine and
    // cosine (common.cl), the same in its scalar and vector forms.
    if (getIsCPU())
        compilationDefines["CPU_RANDOM_MATH"] = "1";

    // Periodic macros from the default box, fixed for the context's life.
    Vec3 a, b, c;
    // A later setPeriodicBoxVectors() changes the values bound as kernel arguments, but neither
    // these macros nor boxIsTriclinic.
    system.getDefaultPeriodicBoxVectors(a, b, c);
    const double boxA[3] = {a.x, a.y, a.z}, boxB[3] = {b.x, b.y, b.z}, boxC[3] = {c.x, c.y, c.z};
    boxIsTriclinic = VarnDeviceRules::addPeriodicDefines(boxA, boxB, boxC, compilationDefines);

    // Utility objects; they read the device facts, defines and arrays above.
    bonded.reset(new VarnBondedUtilities(*this));
    nonbonded.reset(new VarnNonbondedUtilities(*this));
    integration.reset(new VarnIntegrationUtilities(*this, system));
    expression.reset(new ExpressionUtilities(*this));
}

// Tears down in dependency order: queued host tasks first, then the registered objects, the mapped
// memory, and the utility objects.
VarnContext::~VarnContext() {
    // Let queued tasks finish while the device resources still exist.
    try {
        getWorkThread().flush();
    }
    catch (...) {
        // A failure nobody flushed for is dropped with the context.
    }
    // The context owns the objects registered with it, so a caller must not delete them, and
    // registering one twice would delete it twice.
    for (ComputeForceInfo* info : forceInfos)
        delete info;
    for (ReorderListener* listener : reorderListeners)
        delete listener;
    for (ComputeContext::ForcePreComputation* computation : preComputations)
        delete computation;
    for (ComputeContext::ForcePostComputation* computation : postComputations)
        delete computation;
    // Emptied so that code running later in the destruction cannot reach deleted objects.
    forceInfos.clear();
    reorderListeners.clear();
    preComputations.clear();
    postComputations.clear();
    if (pinnedBuffer) {
        try {
            // The mapping has to end before the buffer goes; finish() waits until the unmap has
            // really been carried out.
            currentQueue.enqueueUnmapMemObject(*pinnedBuffer, pinnedMemory);
            currentQueue.finish();
        }
        catch (...) {
            // Releasing the buffer frees it in any case.
        }
        pinnedBuffer.reset();
        pinnedMemory = nullptr;
    }
    // Released by hand while the queue, the OpenCL context and the arrays they were built on are
    // still alive as members.
    integration.reset();
    expression.reset();
    bonded.reset();
    nonbonded.reset();
}

// Second stage of the setup, run once the forces are registered. Buffer sizes are frozen here, so
// force buffer requests and energy derivative parameters added afterwards do not enlarge anything.
void VarnContext::initialize() {
    bonded->initialize(system);
    // At least one force buffer per context in the list, or more if a force asked for more.
    numForceBuffers = std::max(numForceBuffers, (int) platformData.contexts.size());
    // Gives a slot to each work item of the largest launch. With 40 thread blocks of 64 that is
    // 2560 slots, unless the nonbonded utilities launch more work items.
    int energyBufferSize = std::max(numThreadBlocks*ThreadBlockSize, nonbonded->getForceThreadBlockSize()*nonbonded->getNumForceThreadBlocks());
    int realSize = (useDoublePrecision ? sizeof(mm_double4) : sizeof(mm_float4));
    int mixedSize = (useDoublePrecision || useMixedPrecision ? sizeof(double) : sizeof(float));
    forceBuffers.initialize(*this, (size_t) numForceBuffers*paddedNumAtoms, realSize, "forceBuffers", CL_MEM_READ_WRITE);
    // Takes the device buffer of forceBuffers instead of allocating one, so it covers the first
    // paddedNumAtoms entries of the same memory.
    force.initialize(*this, &forceBuffers.getDeviceBuffer(), paddedNumAtoms, realSize, "force");
    energyBuffer.initialize(*this, energyBufferSize, mixedSize, "energyBuffer", CL_MEM_READ_WRITE);
    energySum.initialize(*this, 1, mixedSize, "energySum", CL_MEM_READ_WRITE);
    // These arguments stay bound for the context's life, which works because the buffers are not
    // reallocated later.
    reduceForcesKernel.setArg<cl::Buffer>(0, longForceBuffer.getDeviceBuffer());
    reduceForcesKernel.setArg<cl::Buffer>(1, forceBuffers.getDeviceBuffer());
    reduceForcesKernel.setArg<cl_int>(2, paddedNumAtoms);
    reduceForcesKernel.setArg<cl_int>(3, numForceBuffers);
    // OpenCL refuses to launch a kernel with an unset argument, so longForceBuffer fills the two
    // copy slots and a count of 0 says there is nothing to fold. Copies that already exist replace
    // these bindings right away.
    if (getIsCPU()) {
        // No copies until the pair kernel asks for them.
        reduceForcesKernel.setArg<cl::Buffer>(4, longForceBuffer.getDeviceBuffer());
        reduceForcesKernel.setArg<cl_int>(5, 0);
        reduceForcesKernel.setArg<cl::Buffer>(6, longForceBuffer.getDeviceBuffer());
        reduceForcesKernel.setArg<cl_uint>(7, 0);
        // A force made them while it was initialised (before this point).
        if (pairForceCopies.isInitialized()) {
            reduceForcesKernel.setArg<cl::Buffer>(4, pairForceCopies.getDeviceBuffer());
            reduceForcesKernel.setArg<cl_int>(5, getNumPairForceCopies());
            reduceForcesKernel.setArg<cl::Buffer>(6, pairForceCopyEpochs.getDeviceBuffer());
        }
    }
    // Accumulation adds to what a buffer holds, so these have to be zeroed by
    // clearAutoclearBuffers() before an evaluation.
    addAutoclearBuffer(longForceBuffer);
    addAutoclearBuffer(forceBuffers);
    addAutoclearBuffer(energyBuffer);
    if (!energyParamDerivNames.empty()) {
        // One value per derivative for each energy slot: two parameters and 2560 slots make 5120
        // values.
        energyParamDerivBuffer.initialize(*this, energyParamDerivNames.size()*energyBufferSize, mixedSize, "energyParamDerivBuffer", CL_MEM_READ_WRITE);
        addAutoclearBuffer(energyParamDerivBuffer);
    }

    // Pinned staging memory, mapped once for the context's life.
    int bufferBytes = std::max(std::max((int) velm.getSize()*velm.getElementSize(), energyBufferSize*energyBuffer.getElementSize()),
            (int) longForceBuffer.getSize()*longForceBuffer.getElementSize());
    // The largest of three transfers decides the size. In single precision with 128 padded atoms
    // and 2560 energy slots, velocities take 2048 bytes, energies 10240 and fixed-point forces
    // 3072, so 10240 bytes are reserved.
    pinnedBuffer.reset(new cl::Buffer(context, CL_MEM_ALLOC_HOST_PTR, bufferBytes));
    // A blocking map, so the pointer can be written to straight away below.
    pinnedMemory = currentQueue.enqueueMapBuffer(*pinnedBuffer, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, bufferBytes);

    // Velocities zero, inverse masses (0 for a massless particle). The padding
    // entries beyond the atom count are zero as well.
    if (useDoublePrecision || useMixedPrecision) {
        mm_double4* velmData = (mm_double4*) pinnedMemory;
        for (int i = 0; i < paddedNumAtoms; i++) {
            double mass = (i < numAtoms ? system.getParticleMass(i) : 0.0);
            // The inverse mass travels in w: a mass of 2 gives 0.5. The zero test avoids an
            // infinite value for massless particles.
            velmData[i] = mm_double4(0.0, 0.0, 0.0, mass == 0.0 ? 0.0 : 1.0/mass);
        }
    }
    else {
        mm_float4* velmData = (mm_float4*) pinnedMemory;
        for (int i = 0; i < paddedNumAtoms; i++) {
            double mass = (i < numAtoms ? system.getParticleMass(i) : 0.0);
            velmData[i] = mm_float4(0.0f, 0.0f, 0.0f, mass == 0.0 ? 0.0f : (float) (1.0/mass));
        }
    }
    // Sends the values just written to the staging memory, so nothing else may overwrite that
    // memory before this line.
    velm.upload(pinnedMemory, true);
    findMoleculeGroups();
    nonbonded->initialize(system);
}

// Registers the force with the base class, then notes its buffer requirement. A description that
// is not a VarnForceInfo states no such requirement and is simply registered.
void VarnContext::addForce(ComputeForceInfo* force) {
    ComputeContext::addForce(force);
    VarnForceInfo* info = dynamic_cast<VarnForceInfo*>(force);
    if (info != nullptr)
        requestForceBuffers(info->getRequiredForceBuffers());
}

// Raises the count and never lowers it, so the largest request wins: requests of 1, 4 and 2 leave
// 4. It has to come before initialize() allocates forceBuffers.
void VarnContext::requestForceBuffers(int buffers) {
    numForceBuffers = std::max(numForceBuffers, buffers);
}

int VarnContext::getNumContexts() const {
    return (int) platformData.contexts.size();
}

// Returns an array without device memory; the caller owns it and has to initialize it.
ArrayInterface* VarnContext::createArray() {
    return new VarnArray();
}

ComputeEvent VarnContext::createEvent() {
    return ComputeEvent(new VarnEvent(*this));
}

cl::Program VarnContext::createProgram(const std::string source, const char* optimizationFlags) {
    return createProgram(source, std::map<std::string, std::string>(), optimizationFlags);
}

// Compiles for this context's device only. A null optimizationFlags selects the default options,
// while an empty string really means no options. The compilationDefines are read at this moment,
// so a define added later does not affect a program already built.
cl::Program VarnContext::createProgram(const std::string source, const std::map<std::string, std::string>& defines, const char* optimizationFlags) {
    std::string options = (optimizationFlags == nullptr ? defaultOptimizationOptions : std::string(optimizationFlags));
    std::string text = VarnDeviceRules::assembleProgramSource(source, defines, options, compilationDefines, supportsDoublePrecision,
            useDoublePrecision, useMixedPrecision, VarnKernelSources::common);
    cl::Program program(context, cl::Program::Sources(1, text));
    try {
        program.build(std::vector<cl::Device>(1, device), options.c_str());
    }
    catch (cl::Error& err) {
        // The build log carries the compiler's diagnostics, which the error code alone would lose.
        throw RaduVOException("Error compiling kernel: "+program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(device));
    }
    return program;
}

ComputeProgram VarnContext::compileProgram(const std::string source, const std::map<std::string, std::string>& defines) {
    cl::Program program = createProgram(source, defines, nullptr);
    return ComputeProgram(new VarnProgram(*this, program));
}

// Launches numGroups*blockSize work items, which need not equal workUnits. The probe's 20 values
// at group size 64, for instance, cannot get exactly 20 items. Kernels therefore take their real
// length as an argument and must not infer it from the global size.
void VarnContext::executeKernel(cl::Kernel& kernel, int workUnits, int blockSize) {
    if (blockSize == -1)
        blockSize = ThreadBlockSize;
    int numGroups = VarnDeviceRules::launchWorkGroups(workUnits, blockSize, numThreadBlocks);
    try {
        if (launchLog == nullptr)
            currentQueue.enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange((size_t) numGroups*blockSize), cl::NDRange(blockSize));
        else {
            // An event is requested only while a log is attached, so ordinary launches do without
            // one.
            cl::Event event;
            currentQueue.enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange((size_t) numGroups*blockSize), cl::NDRange(blockSize), nullptr, &event);
            launchLog->push_back({kernel.getInfo<CL_KERNEL_FUNCTION_NAME>(), event, event});
        }
    }
    catch (cl::Error& err) {
        std::stringstream message;
        message << "Error invoking kernel " << kernel.getInfo<CL_KERNEL_FUNCTION_NAME>() << ": " << openCLErrorText(err);
        // Names the kernel in the message, since launches of many kernels pass through here.
        throw RaduVOException(message.str());
    }
}

int VarnContext::computeThreadBlockSize(double memory) const {
    cl_ulong localMemory = device.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>();
    return VarnDeviceRules::threadBlockSizeForMemory((int) (unsigned int) (localMemory & 0xFFFFFFFF), memory);
}

int VarnContext::getMaxThreadBlockSize() const {
    return (int) device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>();
}

// Several choices hang on this answer and have to agree: the CONTIGUOUS_RANGES define, the extra
// arguments of reduceForces, its launch size, and the private pair force copies.
bool VarnContext::getIsCPU() const {
    return (device.getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
}

ThreadPool& VarnContext::getThreadPool() {
    return platformData.threads;
}

void VarnContext::getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const {
    periodicBoxArgs.getBoxVectors(a, b, c);
}

// Changes the host-side values only. A kernel keeps the box bound to it earlier until
// setPeriodicBoxArgs() is called for it again.
void VarnContext::setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) {
    periodicBoxArgs = PeriodicBoxArgs(a, b, c);
}

// Binds the box values to consecutive arguments starting at index, in the context's precision. The
// kernel must declare matching types, because the byte size goes directly to OpenCL.
void setPeriodicBoxArgs(VarnContext& context, cl::Kernel& kernel, int index) {
    context.getPeriodicBoxArgs().bind(context.getUseDoublePrecision(), index, [&](int i, const void* value, int size) {
        kernel.setArg(i, (size_t) size, value);
    });
}

// Makes a new object that belongs to the caller, separate from the context's own nonbonded
// utilities.
NonbondedUtilities* VarnContext::createNonbondedUtilities() {
    return new VarnNonbondedUtilities(*this);
}

void VarnContext::initializeContexts() {
    platformData.initializeContexts(system);
}

// Repeated names are ignored and the first-come order is kept, so several forces can ask for the
// same derivative without enlarging the buffer.
void VarnContext::addEnergyParameterDerivative(const std::string& param) {
    if (std::find(energyParamDerivNames.begin(), energyParamDerivNames.end(), param) == energyParamDerivNames.end())
        energyParamDerivNames.push_back(param);
}

// Submits the queued commands to the device but does not wait for them.
void VarnContext::flushQueue() {
    currentQueue.flush();
}

// Redirects later launches, including the clears and reductions, until restoreDefaultQueue().
// OpenCL does not order commands across queues by itself, so the caller has to synchronise the two
// with events.
void VarnContext::setQueue(cl::CommandQueue& queue) {
    currentQueue = queue;
}

void VarnContext::restoreDefaultQueue() {
    currentQueue = defaultQueue;
}

// Looks through a ComputeArray handle to the array it holds, then insists on a VarnArray. An array
// of another kind throws, since it has no buffer usable here.
VarnArray& VarnContext::unwrap(ArrayInterface& array) const {
    ArrayInterface* target = &array;
    ComputeArray* handle = dynamic_cast<ComputeArray*>(target);
    if (handle != nullptr)
        target = &handle->getArray();
    VarnArray* varnArray = dynamic_cast<VarnArray*>(target);
    if (varnArray == nullptr)
        throw RaduVOException("Array argument is not an VarnArray");
    return *varnArray;
}

void VarnContext::clearBuffer(ArrayInterface& array) {
    VarnArray& varnArray = unwrap(array);
    clearBuffer(varnArray.getDeviceBuffer(), (int) (varnArray.getSize()*varnArray.getElementSize()));
}

// Clears in 32-bit words, so bytes should be a multiple of four: 1024 bytes become 256 words.
void VarnContext::clearBuffer(cl::Memory& memory, int bytes) {
    int words = bytes/4;
    clearBufferKernel.setArg<cl::Memory>(0, memory);
    clearBufferKernel.setArg<cl_int>(1, words);
    executeKernel(clearBufferKernel, words, 128);
}

void VarnContext::addAutoclearBuffer(ArrayInterface& array) {
    VarnArray& varnArray = unwrap(array);
    addAutoclearBuffer(varnArray.getDeviceBuffer(), (int) (varnArray.getSize()*varnArray.getElementSize()));
}

// Stores the size in words and keeps the buffer handle, not the array. An array that later gets a
// new device buffer has to be registered again.
void VarnContext::addAutoclearBuffer(cl::Memory& memory, int bytes) {
    autoclearBuffers.push_back(memory);
    autoclearBufferSizes.push_back(bytes/4);
}

void VarnContext::clearAutoclearBuffers() {
    // Copies written by an evaluation that stopped before its reduction
    // (an error between the launches) must not reach the next one.
    if (pairForceCopiesPending) {
        // Moving to a new epoch makes the marks left by that evaluation out of date without
        // clearing the large copies.
        nextPairForceCopyEpoch();
        pairForceCopiesPending = false;
    }
    // Indexed by the number of buffers in a group. Groups of one go to clearBuffer() instead, so
    // the first two entries stay null, and a group may hold six buffers at most.
    cl::Kernel* kernels[] = {nullptr, nullptr, &clearTwoBuffersKernel, &clearThreeBuffersKernel, &clearFourBuffersKernel,
            &clearFiveBuffersKernel, &clearSixBuffersKernel};
    int base = 0;
    // Grouping saves launches, as up to six buffers are zeroed by a single kernel.
    for (int count : VarnDeviceRules::autoclearGroups((int) autoclearBuffers.size())) {
        // The stored size is in words while clearBuffer() expects bytes, hence the factor of four.
        if (count == 1)
            clearBuffer(autoclearBuffers[base], autoclearBufferSizes[base]*4);
        else {
            cl::Kernel& kernel = *kernels[count];
            int maxWords = 0;
            for (int i = 0; i < count; i++) {
                // Arguments alternate between buffer and length: buffer i is argument 2i and its
                // word count is argument 2i+1.
                kernel.setArg<cl::Memory>(2*i, autoclearBuffers[base+i]);
                kernel.setArg<cl_int>(2*i+1, autoclearBufferSizes[base+i]);
                maxWords = std::max(maxWords, autoclearBufferSizes[base+i]);
            }
            // The longest buffer sets the launch size. For 100 and 300 words the launch covers
            // 300, and the kernel has the length of 100 to stop at for the shorter one.
            executeKernel(kernel, maxWords, 128);
        }
        base += count;
    }
}

// Folds the fixed-point forces, the force buffers and, where they exist, the private pair copies.
// The current epoch has to be bound before the launch, because it changes with each reduction.
void VarnContext::reduceForces() {
    if (pairForceCopies.isInitialized())
        reduceForcesKernel.setArg<cl_uint>(7, pairForceCopyEpoch);
    // On CPU devices each work item folds whole blocks of atoms.
    if (getIsCPU())
        executeKernel(reduceForcesKernel, numAtomBlocks, 1);
    else
        executeKernel(reduceForcesKernel, paddedNumAtoms, 128);
    // The launch already holds the old epoch as its argument value, so advancing now is fine even
    // if the kernel has not run yet. Blocks written up to here no longer count as current.
    if (pairForceCopies.isInitialized())
        nextPairForceCopyEpoch();
    pairForceCopiesPending = false;
}

void VarnContext::nextPairForceCopyEpoch() {
    // Epoch 0 marks blocks never written; after a wrap every mark is reset.
    if (++pairForceCopyEpoch == 0) {
        // Without the reset, a mark surviving from before the wrap could equal a reused epoch and
        // make old forces look current.
        clearBuffer(pairForceCopyEpochs);
        pairForceCopyEpoch = 1;
    }
}

// One copy per compute unit on CPU devices and none elsewhere; getPairForceCopies() takes 0 to
// mean that copies are not supported.
int VarnContext::getNumPairForceCopies() const {
    return (getIsCPU() ? std::max(1, (int) device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>()) : 0);
}

// Allocates the copies, locks and epoch marks on first use, whether that happens before or after
// initialize(). With 8 compute units and 128 padded atoms there are 8*3*128 = 3072 force values, 8
// locks and 8*4 = 32 marks. Throws on devices that are not CPUs.
VarnArray& VarnContext::getPairForceCopies() {
    if (!pairForceCopies.isInitialized()) {
        const int copies = getNumPairForceCopies();
        if (copies == 0)
            throw RaduVOException("Internal error: private pair force copies exist only on CPU devices");
        pairForceCopies.initialize<long long>(*this, (size_t) copies*3*paddedNumAtoms, "pairForceCopies");
        pairForceCopyLocks.initialize<int>(*this, copies, "pairForceCopyLocks");
        pairForceCopyEpochs.initialize<cl_uint>(*this, (size_t) copies*numAtomBlocks, "pairForceCopyEpochs");
        clearBuffer(pairForceCopyLocks);
        // Marks of 0 say that no block has been written. The copies themselves are not cleared, so
        // their contents mean nothing until a block carries the current epoch.
        clearBuffer(pairForceCopyEpochs);
        // Replaces the placeholder arguments for a request made after initialize(). For an earlier
        // request, initialize() binds these buffers again itself.
        reduceForcesKernel.setArg<cl::Buffer>(4, pairForceCopies.getDeviceBuffer());
        reduceForcesKernel.setArg<cl_int>(5, copies);
        reduceForcesKernel.setArg<cl::Buffer>(6, pairForceCopyEpochs.getDeviceBuffer());
    }
    return pairForceCopies;
}

VarnArray& VarnContext::getPairForceCopyLocks() {
    // Called for its allocation, so the getters can be used in any order.
    getPairForceCopies();
    return pairForceCopyLocks;
}

VarnArray& VarnContext::getPairForceCopyEpochs() {
    getPairForceCopies();
    return pairForceCopyEpochs;
}

// The array holds numBuffers equal parts one after another, so its size must be a multiple of that
// number: 384 elements in 3 buffers give 128 per buffer.
void VarnContext::reduceBuffer(VarnArray& array, VarnArray& longBuffer, int numBuffers) {
    int bufferSize = (int) (array.getSize()/numBuffers);
    reduceReal4Kernel.setArg<cl::Buffer>(0, array.getDeviceBuffer());
    reduceReal4Kernel.setArg<cl::Buffer>(1, longBuffer.getDeviceBuffer());
    reduceReal4Kernel.setArg<cl_int>(2, bufferSize);
    reduceReal4Kernel.setArg<cl_int>(3, numBuffers);
    executeKernel(reduceReal4Kernel, bufferSize, 128);
}

// Sums the energy buffer on the device and brings back a single number, which spares downloading
// the whole buffer. The host has to wait for the result, so this is a synchronisation point.
double VarnContext::reduceEnergy() {
    // The group may be as large as the device permits, up to 512, and the launch asks for just one
    // group's worth of work items.
    int workGroupSize = std::min((int) device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>(), 512);
    reduceEnergyKernel.setArg<cl::Buffer>(0, energyBuffer.getDeviceBuffer());
    reduceEnergyKernel.setArg<cl::Buffer>(1, energySum.getDeviceBuffer());
    reduceEnergyKernel.setArg<cl_int>(2, (int) energyBuffer.getSize());
    reduceEnergyKernel.setArg<cl_int>(3, workGroupSize);
    // Room for one energy value per work item: 512 items in double precision take 4096 bytes.
    reduceEnergyKernel.setArg(4, cl::Local((size_t) workGroupSize*energyBuffer.getElementSize()));
    executeKernel(reduceEnergyKernel, workGroupSize, workGroupSize);
    // The element size tells which type the kernel wrote; reading with the wrong one would give a
    // meaningless number. A single-precision sum is widened on return.
    if (energySum.getElementSize() == sizeof(double)) {
        double result;
        energySum.download(&result, true);
        return result;
    }
    float result;
    energySum.download(&result, true);
    return result;
}

// Writes the charges into posq through a device kernel, leaving the positions on the device. The
// vector needs one entry per real atom, without padding. The staging buffer is created on the
// first call and reused afterwards.
void VarnContext::setCharges(const std::vector<double>& charges) {
    if (!chargeBuffer.isInitialized())
        chargeBuffer.initialize(*this, numAtoms, (useDoublePrecision ? sizeof(double) : sizeof(float)), "chargeBuffer", CL_MEM_READ_WRITE);
    chargeBuffer.upload(charges, true);
    setChargesKernel.setArg<cl::Buffer>(0, chargeBuffer.getDeviceBuffer());
    setChargesKernel.setArg<cl::Buffer>(1, posq.getDeviceBuffer());
    // Goes along because an atom's slot in posq can differ from its index in the System.
    setChargesKernel.setArg<cl::Buffer>(2, atomIndexDevice.getDeviceBuffer());
    setChargesKernel.setArg<cl_int>(3, numAtoms);
    executeKernel(setChargesKernel, numAtoms);
}

// Grants the charge slot of posq to the first caller only. Later callers get false and have to
// keep their charges in an array of their own, or two forces would overwrite each other's values.
bool VarnContext::requestPosqCharges() {
    bool allow = !hasAssignedPosqCharges;
    hasAssignedPosqCharges = true;
    return allow;
}

} // namespace RaduVO
