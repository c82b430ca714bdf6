/*
 * Turns facts about OpenCL devices into decisions: which device to use, how launches are shaped
 * and what text a program is built from. The functions keep no state between calls and make no
 * OpenCL calls of their own; device facts come in as VarnDeviceFacts or through a
 * VarnDeviceSource. Selection ranks devices by a score derived from vendor and clock data. Vendor
 * settings are worked out from the chosen device's facts and feed the vendor defines. The
 * add...Defines functions write into a map owned by the caller, and assembleProgramSource merges
 * such maps with the program's own into the final source.
 */
#include "VarnDeviceRules.h"
#include "raduvo/RaduVOException.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace RaduVO {

// Searches the extension list as plain text, so the spelling and case of the name must match
// exactly.
bool VarnDeviceFacts::hasExtension(const std::string& extension) const {
    return extensions.find(extension) != std::string::npos;
}

// A text shorter than the prefix simply compares unequal; nothing is thrown, as position 0 is
// valid even in an empty string.
bool VarnDeviceRules::beginsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

static bool isAmdVendor(const std::string& vendor) {
    return VarnDeviceRules::beginsWith(vendor, "AMD") || VarnDeviceRules::beginsWith(vendor, "Advanced Micro Devices, Inc.");
}

// Matches by prefix because vendor strings carry suffixes: "Intel(R) Corporation" is accepted
// through "Intel". The comparison is case sensitive.
bool VarnDeviceRules::isSupportedPlatformVendor(const std::string& vendor) {
    static const char* const supported[] = {"NVIDIA", "AMD", "Advanced Micro Devices", "Apple", "Intel"};
    for (const char* name : supported)
        if (beginsWith(vendor, name))
            return true;
    return false;
}

// Estimates the parallel width of one compute unit, used only to rank devices. Anything but a GPU
// counts as 1. The vendor tests run before the extension tests, so an Apple or Intel GPU gets its
// fixed figure whatever extensions it lists.
int VarnDeviceRules::processingElementsPerComputeUnit(const VarnDeviceFacts& device) {
    if (!device.isGpu())
        return 1;
    if (beginsWith(device.vendor, "Apple"))
        return 128;
    if (beginsWith(device.vendor, "Intel"))
        return 8;
    // An unreported capability counts as major version 2 and so gives 32; only a reported version
    // below 2 gives 8.
    if (device.hasExtension("cl_nv_device_attribute_query"))
        return (device.nvComputeCapabilityMajor.value_or(2) < 2 ? 8 : 32);
    if (isAmdVendor(device.vendor)) {
        if (!device.hasExtension("cl_amd_device_attribute_query"))
            return 64;
        // The extension is listed but at least one of the three values could not be read, so the
        // general fallback of 8 applies instead of a product.
        if (!device.amdSimdPerComputeUnit || !device.amdSimdWidth || !device.amdSimdInstructionWidth)
            return 8;
        // For example 4 SIMDs of width 16 with instruction width 4 give 256. A product below 1 is
        // raised to 1 so that it cannot zero or flip the score.
        int product = *device.amdSimdPerComputeUnit * *device.amdSimdWidth * *device.amdSimdInstructionWidth;
        return (product < 1 ? 1 : product);
    }
    return 8;
}

// Width times compute units times clock. A GPU of width 32 with 20 units at 1500 scores 960000,
// while a CPU with 16 units at 3000 scores 48000.
int VarnDeviceRules::deviceScore(const VarnDeviceFacts& device) {
    // The score is defined as a 32-bit product; form it in 64 bits and keep
    // the low 32 bits so an overflow is well defined.
    long long score = (long long) processingElementsPerComputeUnit(device) * device.computeUnits * device.clockFrequency;
    return (int) (unsigned int) (unsigned long long) score;
}

// Walks the platforms in order and keeps the best device so far. An index of -1 means automatic
// choice; any other index restricts the search to that platform or device. Throws when an index is
// out of range or no device passes the filters.
VarnDeviceChoice VarnDeviceRules::selectDevice(VarnDeviceSource& source, int platformIndex, int deviceIndex, bool requireDoublePrecision) {
    int numPlatforms = source.getNumPlatforms();
    // With no platforms at all even the automatic index -1 is rejected here.
    if (platformIndex < -1 || platformIndex >= numPlatforms || numPlatforms == 0)
        throw RaduVOException("Illegal value for VarnPlatformIndex: " + std::to_string(platformIndex));
    // A device index counts within one platform's list, so it is ambiguous when several platforms
    // exist and none is named.
    if (numPlatforms > 1 && platformIndex == -1 && deviceIndex != -1)
        throw RaduVOException("Specified DeviceIndex but not VarnPlatformIndex.  When multiple platforms are available, a platform index is needed to specify a device.");
    VarnDeviceChoice best;
    int bestScore = -1;
    for (int i = 0; i < numPlatforms; i++) {
        if (platformIndex != -1 && platformIndex != i)
            continue;
        std::string platformVendor = source.getPlatformVendor(i);
        bool supported = isSupportedPlatformVendor(platformVendor);
        // Once a device on a supported platform is held, unsupported platforms are passed over
        // before their devices are even queried.
        if (best.platformSupported && !supported)
            continue;
        std::vector<VarnDeviceFacts> devices;
        if (!source.getDevices(i, devices))
            continue;
        // Checked against each platform actually visited, so an explicit device index on an empty
        // device list throws rather than being skipped.
        if (deviceIndex < -1 || deviceIndex >= (int) devices.size())
            throw RaduVOException("Illegal value for DeviceIndex: " + std::to_string(deviceIndex));
        for (int j = 0; j < (int) devices.size(); j++) {
            if (deviceIndex != -1 && deviceIndex != j)
                continue;
            const VarnDeviceFacts& device = devices[j];
            if (platformVendor == "Apple" && device.type == CL_DEVICE_TYPE_CPU)
                continue;
            if (requireDoublePrecision && !device.hasExtension("cl_khr_fp64"))
                continue;
            // 32 is also the smallest block size threadBlockSizeForMemory returns.
            if (device.maxWorkItemSize < 32)
                continue;
            int score = deviceScore(device);
            // The comparison is strict, so the earlier device wins a tie. The second condition
            // lets the first device of a supported platform replace one from an unsupported
            // platform whatever their scores.
            if (score > bestScore || (!best.platformSupported && supported)) {
                best.platformIndex = i;
                best.deviceIndex = j;
                best.platformSupported = supported;
                bestScore = score;
            }
        }
    }
    if (best.platformIndex == -1)
        throw RaduVOException("No compatible Varn platform is available");
    return best;
}

// Infers the SIMD width from the marketing name when the device offers no attribute query. What
// follows the prefix must be exactly four characters ending in 0 to give 32: "AMD Radeon RX 6800"
// gives 32, "AMD Radeon RX 580" gives 64.
int VarnDeviceRules::amdSimdWidthFromName(const std::string& name) {
    // The longer prefix must come first. Under "AMD Radeon Pro " a W6800 would leave the five
    // characters "W6800" and yield 64 instead of 32.
    static const char* const prefixes[] = {"AMD Radeon Pro W", "AMD Radeon Pro ", "AMD Radeon RX "};
    for (const char* prefix : prefixes) {
        if (beginsWith(name, prefix)) {
            std::string rest = name.substr(std::string(prefix).size());
            return (rest.size() == 4 && rest[3] == '0' ? 32 : 64);
        }
    }
    return 64;
}

// Picks the SIMD width, the launch size per compute unit and the workaround flags by vendor. The
// first matching branch wins, so the AMD branches run from specific to general, and an Intel CPU
// drops through to the final default of width 1.
VarnVendorSettings VarnDeviceRules::vendorSettings(const VarnDeviceFacts& device) {
    VarnVendorSettings settings;
    settings.supports64BitGlobalAtomics = device.hasExtension("cl_khr_int64_base_atomics");
    const std::string& vendor = device.vendor;
    if (beginsWith(vendor, "Apple")) {
        settings.simdWidth = 32;
        settings.threadBlocksPerComputeUnit = 12;
        settings.vendorApple = true;
    }
    else if (beginsWith(vendor, "Intel") && device.isGpu()) {
        settings.simdWidth = 16;
        settings.threadBlocksPerComputeUnit = 6;
    }
    else if (beginsWith(vendor, "NVIDIA")) {
        settings.simdWidth = 32;
        settings.threadBlocksPerComputeUnit = 6;
        settings.warpsAreAtomic = true;
        if (device.hasExtension("cl_nv_device_attribute_query") && device.nvComputeCapabilityMajor) {
            int major = *device.nvComputeCapabilityMajor;
            // These two tests must stay in this order: the second withdraws, for major version 5
            // under a "CUDA 6" platform, what the first has just granted. Without a reported
            // version the extension's answer stands.
            if (major > 1)
                settings.supports64BitGlobalAtomics = true;
            if (major == 5 && device.platformVersion.find("CUDA 6") != std::string::npos)
                settings.supports64BitGlobalAtomics = false;
        }
    }
    else if (isAmdVendor(vendor) && !device.isGpu()) {
        settings.simdWidth = 1;
        settings.threadBlocksPerComputeUnit = 6;
    }
    else if (isAmdVendor(vendor) && device.hasExtension("cl_amd_device_attribute_query")) {
        if (!device.amdWavefrontWidth || !device.amdSimdPerComputeUnit) {
            settings.simdWidth = 1;
            settings.threadBlocksPerComputeUnit = 6;
            settings.amdAtomicWorkAround = true;
        }
        else {
            settings.simdWidth = *device.amdWavefrontWidth;
            int simdPerComputeUnit = *device.amdSimdPerComputeUnit;
            if (simdPerComputeUnit < 2)
                settings.threadBlocksPerComputeUnit = 6;
            else
                settings.threadBlocksPerComputeUnit = simdPerComputeUnit * (settings.simdWidth == 32 ? 6 : 4);
        }
    }
    else if (isAmdVendor(vendor)) {
        settings.simdWidth = amdSimdWidthFromName(device.name);
        settings.threadBlocksPerComputeUnit = (settings.simdWidth == 32 ? 12 : 16);
        settings.amdAtomicWorkAround = true;
    }
    else {
        settings.simdWidth = 1;
        settings.threadBlocksPerComputeUnit = 6;
    }
    return settings;
}

std::string VarnDeviceRules::defaultOptimizationOptions(const std::string& platformVendor) {
    if (beginsWith(platformVendor, "Intel"))
        return "";
    return "-cl-mad-enable -cl-no-signed-zeros";
}

// Flags get an empty value, which appendDefine writes as a bare name, so kernels can test them
// with #ifdef. A flag that is off adds no entry, but does not remove one already in the map.
void VarnDeviceRules::addVendorDefines(const VarnVendorSettings& settings, bool supportsDoublePrecision, std::map<std::string, std::string>& defines) {
    if (settings.vendorApple)
        defines["VENDOR_APPLE"] = "";
    if (settings.warpsAreAtomic)
        defines["WARPS_ARE_ATOMIC"] = "";
    if (settings.amdAtomicWorkAround)
        defines["AMD_ATOMIC_WORK_AROUND"] = "";
    if (settings.supports64BitGlobalAtomics)
        defines["SUPPORTS_64_BIT_ATOMICS"] = "";
    if (supportsDoublePrecision)
        defines["SUPPORTS_DOUBLE_PRECISION"] = "";
    // A barrier makes the work items of a group wait for each other; mem_fence only orders each
    // item's own memory accesses. Width 16 therefore gets the barrier, width 32 the fence.
    defines["SYNC_WARPS"] = (settings.simdWidth < 32 ? "barrier(CLK_LOCAL_MEM_FENCE)" : "mem_fence(CLK_LOCAL_MEM_FENCE)");
}

// Maps the precision-neutral names onto concrete types. In mixed mode make_real4 becomes
// make_float4 while make_mixed4 becomes make_double4; in double mode both are double. The choice
// must agree with the typedefs written by assembleProgramSource.
void VarnDeviceRules::addPrecisionDefines(bool useDoublePrecision, bool useMixedPrecision, std::map<std::string, std::string>& defines) {
    if (useDoublePrecision)
        defines["USE_DOUBLE_PRECISION"] = "1";
    if (useMixedPrecision)
        defines["USE_MIXED_PRECISION"] = "1";
    std::string real = (useDoublePrecision ? "double" : "float");
    std::string mixed = (useDoublePrecision || useMixedPrecision ? "double" : "float");
    defines["convert_real4"] = "convert_" + real + "4";
    defines["make_real2"] = "make_" + real + "2";
    defines["make_real3"] = "make_" + real + "3";
    defines["make_real4"] = "make_" + real + "4";
    defines["convert_mixed4"] = "convert_" + mixed + "4";
    defines["make_mixed2"] = "make_" + mixed + "2";
    defines["make_mixed3"] = "make_" + mixed + "3";
    defines["make_mixed4"] = "make_" + mixed + "4";
}

// A macro body of several statements: braces around them, and a line
// continuation after every statement but the last so the macro stays one
// logical line.
static std::string macroBlock(const std::vector<std::string>& statements) {
    std::string block = "{";
    for (size_t i = 0; i < statements.size(); i++) {
        block += statements[i];
        if (i+1 < statements.size())
            block += " \\\n";
    }
    return block+"}";
}

// Defines the three periodic wrapping macros for the shape of the box and returns true when it is
// triclinic. The off-diagonal components are compared with exactly zero. The shape is fixed into
// the program text, so programs built earlier keep the form they were compiled with.
bool VarnDeviceRules::addPeriodicDefines(const double a[3], const double b[3], const double c[3], std::map<std::string, std::string>& defines) {
    bool rectangular = (a[1] == 0.0 && a[2] == 0.0 && b[0] == 0.0 && b[2] == 0.0 && c[0] == 0.0 && c[1] == 0.0);
    if (rectangular) {
        // Adding 0.5 before floor selects the nearest image: with box length 3, a delta of 2 gives
        // floor(1.17) = 1 and becomes -1. The position macro below omits the 0.5 and so wraps into
        // the range from 0 to the box length.
        defines["APPLY_PERIODIC_TO_DELTA(delta)"] = "delta.xyz -= floor(delta.xyz*invPeriodicBoxSize.xyz+0.5f)*periodicBoxSize.xyz;";
        defines["APPLY_PERIODIC_TO_POS(pos)"] = "pos.xyz -= floor(pos.xyz*invPeriodicBoxSize.xyz)*periodicBoxSize.xyz;";
        defines["APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)"] = macroBlock({
            "pos.x -= floor((pos.x-center.x)*invPeriodicBoxSize.x+0.5f)*periodicBoxSize.x;",
            "pos.y -= floor((pos.y-center.y)*invPeriodicBoxSize.y+0.5f)*periodicBoxSize.y;",
            "pos.z -= floor((pos.z-center.z)*invPeriodicBoxSize.z+0.5f)*periodicBoxSize.z;"});
    }
    else {
        // The order z, y, x matters: subtracting the Z vector also shifts x and y, and the Y
        // vector also shifts x, so each scale must be computed from the already corrected
        // component. Only x and y of the Y vector and x of the X vector are used, which assumes
        // their remaining components are zero. The braces keep the scale variables local to each
        // use.
        defines["APPLY_PERIODIC_TO_DELTA(delta)"] = macroBlock({
            "real scale3 = floor(delta.z*invPeriodicBoxSize.z+0.5f);",
            "delta.xyz -= scale3*periodicBoxVecZ.xyz;",
            "real scale2 = floor(delta.y*invPeriodicBoxSize.y+0.5f);",
            "delta.xy -= scale2*periodicBoxVecY.xy;",
            "real scale1 = floor(delta.x*invPeriodicBoxSize.x+0.5f);",
            "delta.x -= scale1*periodicBoxVecX.x;"});
        defines["APPLY_PERIODIC_TO_POS(pos)"] = macroBlock({
            "real scale3 = floor(pos.z*invPeriodicBoxSize.z);",
            "pos.xyz -= scale3*periodicBoxVecZ.xyz;",
            "real scale2 = floor(pos.y*invPeriodicBoxSize.y);",
            "pos.xy -= scale2*periodicBoxVecY.xy;",
            "real scale1 = floor(pos.x*invPeriodicBoxSize.x);",
            "pos.x -= scale1*periodicBoxVecX.x;"});
        // Chooses the image nearest to center. Along one axis with length 4 and center 10, a
        // position of 1 gives floor(-1.75) = -2 and moves to 9.
        defines["APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)"] = macroBlock({
            "real scale3 = floor((pos.z-center.z)*invPeriodicBoxSize.z+0.5f);",
            "pos.x -= scale3*periodicBoxVecZ.x;",
            "pos.y -= scale3*periodicBoxVecZ.y;",
            "pos.z -= scale3*periodicBoxVecZ.z;",
            "real scale2 = floor((pos.y-center.y)*invPeriodicBoxSize.y+0.5f);",
            "pos.x -= scale2*periodicBoxVecY.x;",
            "pos.y -= scale2*periodicBoxVecY.y;",
            "real scale1 = floor((pos.x-center.x)*invPeriodicBoxSize.x+0.5f);",
            "pos.x -= scale1*periodicBoxVecX.x;"});
    }
    return !rectangular;
}

// Chooses between native and standard math functions from probe results. Each record spans 8
// floats: the input, then the device's sqrt, rsqrt, recip, exp and log; the last two are not read.
// One probe with an error of 1e-6 or more is enough to reject that native function, independently
// of the others.
void VarnDeviceRules::addNativeMathDefines(const float* values, int numValues, std::map<std::string, std::string>& defines) {
    // Relative errors of the native functions, maximum over the probe values.
    // A NaN error (for example from an infinite exponential) fails the
    // comparison and so leaves the maximum unchanged.
    double maxSqrt = 0, maxRsqrt = 0, maxRecip = 0, maxExp = 0, maxLog = 0;
    for (int i = 0; i < numValues; i++) {
        const float* record = values+8*i;
        double v = record[0];
        double correctSqrt = std::sqrt(v);
        double errors[5] = {
            std::fabs(correctSqrt-record[1])/correctSqrt,
            std::fabs(1.0/correctSqrt-record[2])*correctSqrt,
            std::fabs(1.0/v-record[3])/record[3],
            std::fabs(std::exp(v)-record[4])/record[4],
            std::fabs(std::log(v)-record[5])/record[5]
        };
        double* maxima[5] = {&maxSqrt, &maxRsqrt, &maxRecip, &maxExp, &maxLog};
        for (int j = 0; j < 5; j++)
            if (errors[j] > *maxima[j])
                *maxima[j] = errors[j];
    }
    defines["SQRT"] = (maxSqrt < 1e-6 ? "native_sqrt" : "sqrt");
    defines["RSQRT"] = (maxRsqrt < 1e-6 ? "native_rsqrt" : "rsqrt");
    // The fallback is an operator rather than a function name: RECIP(x) expands to 1.0f/(x).
    defines["RECIP"] = (maxRecip < 1e-6 ? "native_recip" : "1.0f/");
    defines["EXP"] = (maxExp < 1e-6 ? "native_exp" : "exp");
    defines["LOG"] = (maxLog < 1e-6 ? "native_log" : "log");
}

// Only the start of the message is compared, leaving out the prefix's terminating null, so the
// build log may follow it. A null message gives false.
bool VarnDeviceRules::isBuildWarningNotification(const char* errinfo) {
    static const char prefix[] = "Varn Build Warning : Compiler build log:";
    return errinfo != nullptr && std::strncmp(errinfo, prefix, sizeof(prefix)-1) == 0;
}

// Splits the buffers into launches of at most six, the most one clear kernel takes. 13 buffers
// give 6, 6 and 1; none give an empty list.
std::vector<int> VarnDeviceRules::autoclearGroups(int numBuffers) {
    std::vector<int> groups;
    int start = 0;
    while (numBuffers-start > 5) {
        groups.push_back(6);
        start += 6;
    }
    if (numBuffers-start > 0)
        groups.push_back(numBuffers-start);
    return groups;
}

// Rounds up to whole groups, then caps: 100 units in blocks of 64 need 2 groups, and 0 units give
// 0. blockSize must be positive, so a caller's -1 default has to be resolved first. A capped
// launch has fewer work items than work units.
int VarnDeviceRules::launchWorkGroups(int workUnits, int blockSize, int maxGroups) {
    int groups = (workUnits+blockSize-1)/blockSize;
    return (groups > maxGroups ? maxGroups : groups);
}

// Lets a group use at most half of local memory, with memory being the bytes per work item, which
// must be above zero. Results are 32, 64 or a larger multiple of 64.
int VarnDeviceRules::threadBlockSizeForMemory(int localMemorySize, double memory) {
    int m = (int) (0.5*localMemorySize/memory);
    if (m < 64)
        return 32;
    if (m <= 128)
        return 64;
    // Rounds down to a multiple of 64 strictly below m: 32768 bytes at 48 per item give m = 341
    // and a block of 320, while m = 192 gives 128.
    return (m-1) & ~63;
}

static void appendDefine(std::stringstream& text, const std::string& name, const std::string& value) {
    text << "#define " << name;
    if (!value.empty())
        text << " " << value;
    text << "\n";
}

// Builds the full program text. The order matters: context defines and typedefs precede the
// prelude, so the prelude can use them, while program defines come after it and are visible only
// to the source.
std::string VarnDeviceRules::assembleProgramSource(const std::string& source, const std::map<std::string, std::string>& programDefines,
        const std::string& options, const std::map<std::string, std::string>& contextDefines, bool supportsDoublePrecision,
        bool useDoublePrecision, bool useMixedPrecision, const std::string& prelude) {
    std::stringstream text;
    if (!options.empty())
        text << "// Compilation Options: " << options << "\n\n";
    // A program define replaces the context's entry of the same name. Names are compared as whole
    // keys, so overriding a macro with parameters needs the identical parameter list.
    for (auto& define : contextDefines)
        if (programDefines.find(define.first) == programDefines.end())
            appendDefine(text, define.first, define.second);
    if (!contextDefines.empty())
        text << "\n";
    // Must precede the typedefs, which may name double.
    if (supportsDoublePrecision)
        text << "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n";
    const char* real = (useDoublePrecision ? "double" : "float");
    const char* mixed = (useDoublePrecision || useMixedPrecision ? "double" : "float");
    text << "typedef " << real << " real;\n";
    text << "typedef " << real << "2 real2;\n";
    text << "typedef " << real << "3 real3;\n";
    text << "typedef " << real << "4 real4;\n";
    text << "typedef " << mixed << " mixed;\n";
    text << "typedef " << mixed << "2 mixed2;\n";
    text << "typedef " << mixed << "3 mixed3;\n";
    text << "typedef " << mixed << "4 mixed4;\n";
    text << prelude << "\n";
    for (auto& define : programDefines) {
        // OpenCL C predefines the M_ math constants (M_PI, ...) with its own
        // spelling of the value; a program that defines one replaces it
        // without a redefinition warning.
        if (define.first.rfind("M_", 0) == 0)
            text << "#undef " << define.first << "\n";
        appendDefine(text, define.first, define.second);
    }
    if (!programDefines.empty())
        text << "\n";
    text << source << "\n";
    return text.str();
}

} // namespace RaduVO
