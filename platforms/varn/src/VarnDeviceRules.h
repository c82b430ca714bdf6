#ifndef VARN_DEVICE_RULES_H_
#define VARN_DEVICE_RULES_H_

#include <CL/cl.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The facts about one OpenCL device (and the platform it belongs to) on which
 * the device context bases its choices. The real path fills it from OpenCL
 * queries; tests fill it by hand to describe devices this machine lacks.
 */
struct VarnDeviceFacts {
    std::string platformVendor;      // CL_PLATFORM_VENDOR
    std::string platformVersion;     // CL_PLATFORM_VERSION
    std::string vendor;              // CL_DEVICE_VENDOR
    std::string name;                // CL_DEVICE_NAME
    std::string extensions;          // CL_DEVICE_EXTENSIONS, blank separated
    cl_device_type type = CL_DEVICE_TYPE_DEFAULT;   // CL_DEVICE_TYPE
    size_t maxWorkItemSize = 0;      // first entry of CL_DEVICE_MAX_WORK_ITEM_SIZES
    int computeUnits = 0;            // CL_DEVICE_MAX_COMPUTE_UNITS
    int clockFrequency = 0;          // CL_DEVICE_MAX_CLOCK_FREQUENCY, MHz
    // CL_DEVICE_COMPUTE_CAPABILITY_MAJOR_NV; read only when the extensions
    // hold "cl_nv_device_attribute_query".
    std::optional<int> nvComputeCapabilityMajor;
    // AMD attribute queries, read only for AMD GPUs whose extensions hold
    // "cl_amd_device_attribute_query"; empty when the query failed.
    std::optional<int> amdSimdPerComputeUnit;       // CL_DEVICE_SIMD_PER_COMPUTE_UNIT_AMD
    std::optional<int> amdSimdWidth;                // CL_DEVICE_SIMD_WIDTH_AMD
    std::optional<int> amdSimdInstructionWidth;     // CL_DEVICE_SIMD_INSTRUCTION_WIDTH_AMD
    std::optional<int> amdWavefrontWidth;           // CL_DEVICE_WAVEFRONT_WIDTH_AMD

    bool hasExtension(const std::string& extension) const;
    bool isGpu() const { return type == CL_DEVICE_TYPE_GPU; }
};

/** Per-vendor launch shape and work-arounds of a device. */
struct VarnVendorSettings {
    int simdWidth = 1;
    int threadBlocksPerComputeUnit = 6;
    bool vendorApple = false;              // VENDOR_APPLE
    bool warpsAreAtomic = false;           // WARPS_ARE_ATOMIC
    bool amdAtomicWorkAround = false;      // AMD_ATOMIC_WORK_AROUND
    bool supports64BitGlobalAtomics = false;
};

/**
 * Where the device selection gets its platforms and devices from. The
 * selection asks lazily: a platform's devices are listed only when the
 * platform is considered.
 */
class VarnDeviceSource {
public:
    virtual ~VarnDeviceSource() {}
    virtual int getNumPlatforms() = 0;
    virtual std::string getPlatformVendor(int platform) = 0;
    /** Lists the devices of a platform; false when listing failed. */
    virtual bool getDevices(int platform, std::vector<VarnDeviceFacts>& devices) = 0;
};

/** Result of the device selection. */
struct VarnDeviceChoice {
    int platformIndex = -1;
    int deviceIndex = -1;
    bool platformSupported = false;
};

/**
 * The decisions of the device context that depend only on facts: device
 * selection and scoring, vendor settings, context-wide defines, periodic
 * macros, the native-math choice, work sizes and the assembly of program text.
 */
class VarnDeviceRules {
public:
    /** Vendor strings accepted as supported platforms (prefix match). */
    static bool isSupportedPlatformVendor(const std::string& vendor);
    static bool beginsWith(const std::string& text, const std::string& prefix);
    /** Processing elements per compute unit, by device vendor and type. */
    static int processingElementsPerComputeUnit(const VarnDeviceFacts& device);
    /** processing elements x compute units x clock frequency, as a 32-bit int. */
    static int deviceScore(const VarnDeviceFacts& device);
    /**
     * Chooses the platform and device. platformIndex / deviceIndex are -1 for
     * an automatic choice; requireDoublePrecision is set in "mixed" and "double".
     * Throws RaduVOException with the messages of an illegal index or of no
     * compatible device.
     */
    static VarnDeviceChoice selectDevice(VarnDeviceSource& source, int platformIndex, int deviceIndex, bool requireDoublePrecision);
    /** SIMD width of an AMD GPU without the attribute extension, from its name. */
    static int amdSimdWidthFromName(const std::string& name);
    /** SIMD width, thread blocks per compute unit and vendor work-arounds. */
    static VarnVendorSettings vendorSettings(const VarnDeviceFacts& device);
    /** Compiler options of a platform's programs when none are given. */
    static std::string defaultOptimizationOptions(const std::string& platformVendor);
    /**
     * Defines that follow from the vendor settings: VENDOR_APPLE,
     * WARPS_ARE_ATOMIC, AMD_ATOMIC_WORK_AROUND, SUPPORTS_64_BIT_ATOMICS,
     * SUPPORTS_DOUBLE_PRECISION and SYNC_WARPS.
     */
    static void addVendorDefines(const VarnVendorSettings& settings, bool supportsDoublePrecision, std::map<std::string, std::string>& defines);
    /** The real and mixed vector defines of a precision mode. */
    static void addPrecisionDefines(bool useDoublePrecision, bool useMixedPrecision, std::map<std::string, std::string>& defines);
    /**
     * The periodic macros for default box vectors a, b, c (x, y, z each).
     * Returns whether the box is triclinic.
     */
    static bool addPeriodicDefines(const double a[3], const double b[3], const double c[3], std::map<std::string, std::string>& defines);
    /**
     * Chooses SQRT, RSQRT, RECIP, EXP and LOG from the output of the kernel
     * "determineNativeAccuracy": numValues records of eight floats (v, native
     * sqrt, rsqrt, recip, exp, log of v, 0, 0).
     */
    static void addNativeMathDefines(const float* values, int numValues, std::map<std::string, std::string>& defines);
    /**
     * Whether an OpenCL runtime notification is a compiler build warning,
     * which the context's notification callback ignores: it begins with the
     * 40 characters "Varn Build Warning : Compiler build log:".
     */
    static bool isBuildWarningNotification(const char* errinfo);
    /**
     * How n automatically cleared buffers are grouped into launches: six per
     * launch while more than five remain, then one launch for the rest.
     */
    static std::vector<int> autoclearGroups(int numBuffers);
    /** Work groups of a launch: ceil(workUnits / blockSize), capped at maxGroups. */
    static int launchWorkGroups(int workUnits, int blockSize, int maxGroups);
    /** Work-group size for kernels needing memory bytes of local memory per work item. */
    static int threadBlockSizeForMemory(int localMemorySize, double memory);
    /**
     * The full text of a device program: options comment, context defines the
     * program does not define itself, the fp64 pragma, precision typedefs,
     * prelude, program defines and source.
     */
    static std::string assembleProgramSource(const std::string& source, const std::map<std::string, std::string>& programDefines,
            const std::string& options, const std::map<std::string, std::string>& contextDefines, bool supportsDoublePrecision,
            bool useDoublePrecision, bool useMixedPrecision, const std::string& prelude);
};

} // namespace RaduVO

#endif
