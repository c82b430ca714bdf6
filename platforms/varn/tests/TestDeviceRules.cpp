// Device-selection rules, vendor settings, defines and work sizes, checked on
// tables of fake devices: the decisions are pure functions of device facts.

#include "VarnDeviceRules.h"
#include "VarnSysctl.h"
#include "raduvo/RaduVOException.h"

#include <gtest/gtest.h>
#include <cmath>
#include <unistd.h>

using namespace RaduVO;

namespace {

// Builds the facts that the test tables start from. The default extension string offers both fp64
// and 64-bit atomics, so a case about their absence has to pass its own string. The
// vendor-specific query answers and the platform version are not set here; tests assign them
// afterwards on the returned copy.
VarnDeviceFacts makeDevice(const std::string& vendor, cl_device_type type, int computeUnits, int clock,
        const std::string& extensions = "cl_khr_fp64 cl_khr_int64_base_atomics", const std::string& name = "device") {
    VarnDeviceFacts device;
    device.vendor = vendor;
    device.type = type;
    device.computeUnits = computeUnits;
    device.clockFrequency = clock;
    device.extensions = extensions;
    device.name = name;
    // Wide enough that the work-item limit does not rule the device out during selection; the test
    // of narrow devices lowers it to 16.
    device.maxWorkItemSize = 1024;
    return device;
}

/** Platforms of fake devices; records which platforms had their devices listed. */
class FakeSource : public VarnDeviceSource {
public:
    struct FakePlatform {
        std::string vendor;
        std::vector<VarnDeviceFacts> devices;
        // Makes getDevices() return false, standing for a platform whose device query fails rather
        // than one that has no devices.
        bool listingFails;
    };
    std::vector<FakePlatform> platforms;
    // Platform indices in the order they were queried. It accumulates over calls to
    // selectDevice(), so a test that looks at one selection must clear it first.
    std::vector<int> listed;
    int getNumPlatforms() override {
        return (int) platforms.size();
    }
    std::string getPlatformVendor(int platform) override {
        return platforms[platform].vendor;
    }
    bool getDevices(int platform, std::vector<VarnDeviceFacts>& devices) override {
        // Recorded before the failure check, so a platform whose listing fails still counts as
        // examined.
        listed.push_back(platform);
        if (platforms[platform].listingFails)
            return false;
        devices = platforms[platform].devices;
        // The platform vendor is stamped on the copies, which keeps the device tables short and
        // ensures that a device agrees with the platform it is listed under. On failure the output
        // vector is left as it was.
        for (VarnDeviceFacts& d : devices)
            d.platformVendor = platforms[platform].vendor;
        return true;
    }
};

// Turns a rejected selection into its message so that tests can compare the exact text. Only
// RaduVOException is caught; another exception type would escape and fail the calling test.
std::string selectionError(FakeSource& source, int platformIndex, int deviceIndex, bool fp64) {
    try {
        VarnDeviceRules::selectDevice(source, platformIndex, deviceIndex, fp64);
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(DeviceRules, OperatingSystemRelease) {
    struct Case { const char* release; bool supported; };
    // The threshold is 14.3.0, with 14.2.9 just below it. The major number decides first: 15.0.0
    // passes although its minor number is smaller than 3. A release with only two components, such
    // as "21.6", is rejected however high its major number is.
    const Case cases[] = {{"14.3.0", true}, {"15.0.0", true}, {"23.1.2", true}, {"14.2.9", false}, {"13.9.0", false},
            {"21.6", false}, {"", false}, {"abc", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.supported, VarnSysctl::isReleaseSupported(c.release)) << c.release;
    std::string release;
    // Fatal on failure, because the checks that follow read the release string this call fills in.
    ASSERT_TRUE(VarnSysctl::getOsRelease(release));
#if !defined(__APPLE__)
    // Without "kern.osrelease" the reported release meets the threshold, so the
    // OpenCL platform test alone decides.
    EXPECT_EQ(std::string(VarnSysctl::fallbackOsRelease()), release);
    EXPECT_TRUE(VarnSysctl::isReleaseSupported(release));
    EXPECT_EQ((int) sysconf(_SC_NPROCESSORS_ONLN), VarnSysctl::getLogicalProcessorCount());
#endif
}

// The score is processing elements times compute units times clock. Every device here has 10 units
// at 1000, so a capability-7 NVIDIA device with 32 elements must score 32*10*1000 = 320000.
TEST(DeviceRules, ProcessingElementsAndScore) {
    VarnDeviceFacts nvOld = makeDevice("NVIDIA Corporation", CL_DEVICE_TYPE_GPU, 10, 1000, "cl_nv_device_attribute_query");
    nvOld.nvComputeCapabilityMajor = 1;
    VarnDeviceFacts nvNew = nvOld;
    nvNew.nvComputeCapabilityMajor = 7;
    VarnDeviceFacts amdQuery = makeDevice("Advanced Micro Devices, Inc.", CL_DEVICE_TYPE_GPU, 10, 1000, "cl_amd_device_attribute_query");
    // With these answers the expected element count is the product 4*16*1 = 64.
    amdQuery.amdSimdPerComputeUnit = 4;
    amdQuery.amdSimdWidth = 16;
    amdQuery.amdSimdInstructionWidth = 1;
    VarnDeviceFacts amdZero = amdQuery;
    // A SIMD count reported as zero must give 1 element, not a product of 0, which would make the
    // whole score zero.
    amdZero.amdSimdPerComputeUnit = 0;
    VarnDeviceFacts amdFailed = amdQuery;
    // An unanswered query is different from an answer of zero: this device falls back to 8
    // elements, while amdZero gets 1.
    amdFailed.amdSimdWidth.reset();
    struct Case { VarnDeviceFacts device; int elements; };
    const Case cases[] = {
        {makeDevice("GenuineIntel", CL_DEVICE_TYPE_CPU, 10, 1000), 1},
        {makeDevice("Apple", CL_DEVICE_TYPE_GPU, 10, 1000), 128},
        {makeDevice("Intel(R) Corporation", CL_DEVICE_TYPE_GPU, 10, 1000), 8},
        {nvOld, 8}, {nvNew, 32}, {amdQuery, 64}, {amdZero, 1}, {amdFailed, 8},
        {makeDevice("AMD", CL_DEVICE_TYPE_GPU, 10, 1000, ""), 64},
        {makeDevice("Other", CL_DEVICE_TYPE_GPU, 10, 1000), 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.elements, VarnDeviceRules::processingElementsPerComputeUnit(c.device)) << c.device.vendor;
        EXPECT_EQ(c.elements*10*1000, VarnDeviceRules::deviceScore(c.device)) << c.device.vendor;
    }
}

TEST(DeviceRules, VendorSettings) {
    VarnDeviceFacts nvCuda6 = makeDevice("NVIDIA Corporation", CL_DEVICE_TYPE_GPU, 1, 1, "cl_nv_device_attribute_query cl_khr_int64_base_atomics");
    nvCuda6.nvComputeCapabilityMajor = 5;
    // This driver must be denied 64-bit atomics even though its extension string lists them.
    // nvModern below is the reverse case: its string does not list them, yet they are expected, so
    // the extension list alone does not settle the matter for NVIDIA.
    nvCuda6.platformVersion = "OpenCL 1.2 CUDA 6.5.12";
    VarnDeviceFacts nvModern = makeDevice("NVIDIA Corporation", CL_DEVICE_TYPE_GPU, 1, 1, "cl_nv_device_attribute_query");
    nvModern.nvComputeCapabilityMajor = 5;
    nvModern.platformVersion = "OpenCL 3.0 CUDA 12.2";
    VarnDeviceFacts amd32 = makeDevice("AMD", CL_DEVICE_TYPE_GPU, 1, 1, "cl_amd_device_attribute_query");
    // When the wavefront query is answered, its value becomes the SIMD width and the atomic
    // workaround stays off. The SIMD count then affects the thread blocks: widths 32 and 64 with
    // several SIMDs give 12 and 16 blocks, while amdOneSimd keeps width 64 but drops to 6.
    amd32.amdWavefrontWidth = 32;
    amd32.amdSimdPerComputeUnit = 2;
    VarnDeviceFacts amd64 = amd32;
    amd64.amdWavefrontWidth = 64;
    amd64.amdSimdPerComputeUnit = 4;
    VarnDeviceFacts amdOneSimd = amd64;
    amdOneSimd.amdSimdPerComputeUnit = 1;
    VarnDeviceFacts amdFailed = amd32;
    // Losing the wavefront answer gives width 1 and 6 blocks, and turns the atomic workaround on.
    amdFailed.amdWavefrontWidth.reset();
    struct Case {
        VarnDeviceFacts device;
        int simdWidth, blocks;
        bool apple, warps, amdWorkAround, atomics64;
    };
    // Columns after the device are SIMD width, thread blocks per compute unit, then the flags for
    // Apple, atomic warps, the AMD workaround and 64-bit atomics. The AMD GPU rows that carry a
    // product name take their width from that name, and expect 12 blocks for width 32 and 16 for
    // width 64.
    const Case cases[] = {
        {makeDevice("Apple", CL_DEVICE_TYPE_GPU, 1, 1, ""), 32, 12, true, false, false, false},
        {makeDevice("Intel(R) Corporation", CL_DEVICE_TYPE_GPU, 1, 1), 16, 6, false, false, false, true},
        {makeDevice("Intel(R) Corporation", CL_DEVICE_TYPE_CPU, 1, 1), 1, 6, false, false, false, true},
        {nvCuda6, 32, 6, false, true, false, false},
        {nvModern, 32, 6, false, true, false, true},
        {makeDevice("AMD", CL_DEVICE_TYPE_CPU, 1, 1, ""), 1, 6, false, false, false, false},
        {amd32, 32, 12, false, false, false, false},
        {amd64, 64, 16, false, false, false, false},
        {amdOneSimd, 64, 6, false, false, false, false},
        {amdFailed, 1, 6, false, false, true, false},
        {makeDevice("AMD", CL_DEVICE_TYPE_GPU, 1, 1, "", "AMD Radeon RX 6800"), 32, 12, false, false, true, false},
        {makeDevice("AMD", CL_DEVICE_TYPE_GPU, 1, 1, "", "AMD Radeon RX 6800 XT"), 64, 16, false, false, true, false},
        {makeDevice("Advanced Micro Devices, Inc.", CL_DEVICE_TYPE_GPU, 1, 1, "", "AMD Radeon RX 580"), 64, 16, false, false, true, false},
        {makeDevice("GenuineIntel", CL_DEVICE_TYPE_CPU, 1, 1, ""), 1, 6, false, false, false, false},
    };
    for (const Case& c : cases) {
        VarnVendorSettings s = VarnDeviceRules::vendorSettings(c.device);
        // The checks below carry no message of their own, so this trace is what identifies the
        // failing row.
        SCOPED_TRACE(c.device.vendor+" / "+c.device.name);
        EXPECT_EQ(c.simdWidth, s.simdWidth);
        EXPECT_EQ(c.blocks, s.threadBlocksPerComputeUnit);
        EXPECT_EQ(c.apple, s.vendorApple);
        EXPECT_EQ(c.warps, s.warpsAreAtomic);
        EXPECT_EQ(c.amdWorkAround, s.amdAtomicWorkAround);
        EXPECT_EQ(c.atomics64, s.supports64BitGlobalAtomics);
        // A new map for each row, so that a define left by an earlier row cannot satisfy or break
        // the presence checks.
        std::map<std::string, std::string> defines;
        VarnDeviceRules::addVendorDefines(s, true, defines);
        // A flag reaches the kernels through the presence of its define, so a false flag must
        // leave the key out altogether.
        EXPECT_EQ(c.apple, defines.count("VENDOR_APPLE") == 1);
        EXPECT_EQ(c.warps, defines.count("WARPS_ARE_ATOMIC") == 1);
        EXPECT_EQ(c.amdWorkAround, defines.count("AMD_ATOMIC_WORK_AROUND") == 1);
        EXPECT_EQ(c.atomics64, defines.count("SUPPORTS_64_BIT_ATOMICS") == 1);
        EXPECT_EQ(1u, defines.count("SUPPORTS_DOUBLE_PRECISION"));
        // Width 32 is the dividing line: widths 1 and 16 need a full barrier to synchronise a
        // warp, while 32 and 64 get by with a memory fence.
        EXPECT_EQ(c.simdWidth < 32 ? "barrier(CLK_LOCAL_MEM_FENCE)" : "mem_fence(CLK_LOCAL_MEM_FENCE)", defines["SYNC_WARPS"]);
    }
}

TEST(DeviceRules, AmdNameRule) {
    struct Case { const char* name; int width; };
    // The rule is sensitive to small differences in the name: a trailing " XT", a last digit of 1
    // instead of 0, or a missing "AMD" prefix each turn a 32 into a 64.
    const Case cases[] = {{"AMD Radeon RX 6800", 32}, {"AMD Radeon RX 6800 XT", 64}, {"AMD Radeon RX 580", 64},
            {"AMD Radeon Pro W6800", 32}, {"AMD Radeon Pro W6801", 64}, {"AMD Radeon Pro 5700", 32}, {"Radeon RX 6800", 64}};
    for (const Case& c : cases)
        EXPECT_EQ(c.width, VarnDeviceRules::amdSimdWidthFromName(c.name)) << c.name;
}

TEST(DeviceRules, SelectionPrefersSupportedPlatforms) {
    FakeSource source;
    // A fast device on an unsupported platform listed first, a slower one on a
    // supported platform, then another unsupported platform.
    source.platforms.push_back({"Some Vendor", {makeDevice("X", CL_DEVICE_TYPE_GPU, 100, 2000)}, false});
    // The two devices differ only in compute units, 1 against 2, so the second has twice the score
    // and index 1 is expected.
    source.platforms.push_back({"NVIDIA Corporation", {makeDevice("NVIDIA", CL_DEVICE_TYPE_GPU, 1, 100), makeDevice("NVIDIA", CL_DEVICE_TYPE_GPU, 2, 100)}, false});
    source.platforms.push_back({"Other Vendor", {makeDevice("Y", CL_DEVICE_TYPE_GPU, 1000, 2000)}, false});
    VarnDeviceChoice choice = VarnDeviceRules::selectDevice(source, -1, -1, false);
    EXPECT_EQ(1, choice.platformIndex);
    EXPECT_EQ(1, choice.deviceIndex);
    EXPECT_TRUE(choice.platformSupported);
    // Platform 0 is examined because nothing supported has been found yet. The search ends once
    // platform 1, a supported one, has supplied a device.
    EXPECT_EQ(std::vector<int>({0, 1}), source.listed);   // the last platform is not even listed

    // With a platform index only that platform is examined, supported or not.
    source.listed.clear();
    choice = VarnDeviceRules::selectDevice(source, 2, -1, false);
    EXPECT_EQ(2, choice.platformIndex);
    EXPECT_FALSE(choice.platformSupported);
    EXPECT_EQ(std::vector<int>({2}), source.listed);
}

TEST(DeviceRules, SelectionSkipsAndTies) {
    FakeSource source;
    // This device and the narrow one have 50 compute units against 10 for the plain ones, so
    // either would win on score if it were not skipped for its own reason.
    VarnDeviceFacts noFp64 = makeDevice("Intel", CL_DEVICE_TYPE_GPU, 50, 1000, "");
    VarnDeviceFacts narrow = makeDevice("Intel", CL_DEVICE_TYPE_GPU, 50, 1000);
    narrow.maxWorkItemSize = 16;
    VarnDeviceFacts plain = makeDevice("Intel", CL_DEVICE_TYPE_GPU, 10, 1000);
    // A failed listing must not end the search, and the platform keeps its index: the choice below
    // is platform 1, not 0.
    source.platforms.push_back({"Broken", {}, true});
    source.platforms.push_back({"Intel(R) Corporation", {noFp64, narrow, plain, plain}, false});
    VarnDeviceChoice choice = VarnDeviceRules::selectDevice(source, -1, -1, false);
    EXPECT_EQ(1, choice.platformIndex);
    EXPECT_EQ(0, choice.deviceIndex);       // fp64 not needed in "single"
    choice = VarnDeviceRules::selectDevice(source, -1, -1, true);
    EXPECT_EQ(2, choice.deviceIndex);       // first of two equal scores; narrow devices are skipped

    // An Apple CPU device is never chosen, and devices without fp64 are
    // skipped in "mixed" and "double".
    FakeSource apple;
    apple.platforms.push_back({"Apple", {makeDevice("Apple", CL_DEVICE_TYPE_CPU, 8, 3000)}, false});
    // Naming device 0 without a platform is accepted here because there is just one platform, but
    // an explicit index does not override the exclusion of Apple CPUs.
    EXPECT_EQ("No compatible Varn platform is available", selectionError(apple, -1, 0, false));
    FakeSource single;
    single.platforms.push_back({"Intel(R) Corporation", {noFp64}, false});
    EXPECT_EQ("No compatible Varn platform is available", selectionError(single, -1, -1, true));
}

TEST(DeviceRules, SelectionErrors) {
    FakeSource none;
    // With no platforms, even -1, which otherwise asks for an automatic choice, is reported as an
    // illegal index.
    EXPECT_EQ("Illegal value for VarnPlatformIndex: -1", selectionError(none, -1, -1, false));
    FakeSource two;
    two.platforms.push_back({"Intel", {makeDevice("Intel", CL_DEVICE_TYPE_GPU, 1, 1)}, false});
    two.platforms.push_back({"AMD", {makeDevice("AMD", CL_DEVICE_TYPE_GPU, 1, 1)}, false});
    EXPECT_EQ("Illegal value for VarnPlatformIndex: 2", selectionError(two, 2, -1, false));
    // Only -1 asks for an automatic choice; other negative values are errors, for the platform
    // here and for the device below.
    EXPECT_EQ("Illegal value for VarnPlatformIndex: -2", selectionError(two, -2, -1, false));
    EXPECT_EQ("Specified DeviceIndex but not VarnPlatformIndex.  When multiple platforms are available, a platform index is needed to specify a device.",
            selectionError(two, -1, 0, false));
    EXPECT_TRUE(two.listed.empty());        // raised before any device is examined
    // Each platform has a single device, so 0 is the only explicit device index in range.
    EXPECT_EQ("Illegal value for DeviceIndex: 1", selectionError(two, 0, 1, false));
    EXPECT_EQ("Illegal value for DeviceIndex: -3", selectionError(two, 1, -3, false));
}

TEST(DeviceRules, PeriodicMacros) {
    const double a[3] = {2, 0, 0}, b[3] = {0, 3, 0}, c[3] = {0, 0, 4};
    std::map<std::string, std::string> defines;
    // The return value tells whether the box is triclinic. It is false here because every
    // off-diagonal component is zero, and the short rectangular macros are expected.
    EXPECT_FALSE(VarnDeviceRules::addPeriodicDefines(a, b, c, defines));
    // Adding 0.5 before floor picks the nearest image. With a box length of 2, delta.x = 1.5 gives
    // floor(0.75+0.5) = 1 and becomes -0.5. The position macro below has no 0.5, so it wraps into
    // the range from 0 to the box length instead.
    EXPECT_EQ("delta.xyz -= floor(delta.xyz*invPeriodicBoxSize.xyz+0.5f)*periodicBoxSize.xyz;", defines["APPLY_PERIODIC_TO_DELTA(delta)"]);
    EXPECT_EQ("pos.xyz -= floor(pos.xyz*invPeriodicBoxSize.xyz)*periodicBoxSize.xyz;", defines["APPLY_PERIODIC_TO_POS(pos)"]);
    // The macro spans several lines, so each inner line must end in a backslash directly before
    // the newline, or the definition would stop there.
    EXPECT_EQ("{pos.x -= floor((pos.x-center.x)*invPeriodicBoxSize.x+0.5f)*periodicBoxSize.x; \\\n"
              "pos.y -= floor((pos.y-center.y)*invPeriodicBoxSize.y+0.5f)*periodicBoxSize.y; \\\n"
              "pos.z -= floor((pos.z-center.z)*invPeriodicBoxSize.z+0.5f)*periodicBoxSize.z;}",
              defines["APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)"]);
    // One nonzero off-diagonal component is enough to make the box triclinic.
    const double cy[3] = {0, 0.5, 4};
    // The map still holds the rectangular macros, so this also checks that existing definitions
    // are replaced.
    EXPECT_TRUE(VarnDeviceRules::addPeriodicDefines(a, b, cy, defines));
    // The order z, y, x matters, because subtracting a box vector also shifts the lower
    // components. With this box, delta.z = 3 gives floor(3*0.25+0.5) = 1, so z becomes -1 and y
    // drops by 0.5; y must therefore be wrapped after z, and x last.
    EXPECT_EQ("{real scale3 = floor(delta.z*invPeriodicBoxSize.z+0.5f); \\\n"
              "delta.xyz -= scale3*periodicBoxVecZ.xyz; \\\n"
              "real scale2 = floor(delta.y*invPeriodicBoxSize.y+0.5f); \\\n"
              "delta.xy -= scale2*periodicBoxVecY.xy; \\\n"
              "real scale1 = floor(delta.x*invPeriodicBoxSize.x+0.5f); \\\n"
              "delta.x -= scale1*periodicBoxVecX.x;}", defines["APPLY_PERIODIC_TO_DELTA(delta)"]);
    // A find() result of 0 means the macro begins with this text. The wrap into the box has no 0.5
    // here either, while the centred variant below keeps it.
    EXPECT_EQ(0u, defines["APPLY_PERIODIC_TO_POS(pos)"].find("{real scale3 = floor(pos.z*invPeriodicBoxSize.z); \\\n"));
    EXPECT_EQ(0u, defines["APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)"].find("{real scale3 = floor((pos.z-center.z)*invPeriodicBoxSize.z+0.5f); \\\n"));
    // A NaN off-diagonal component, here in the first vector, counts as nonzero and selects the
    // triclinic macros.
    const double nan[3] = {2, std::nan(""), 0};
    EXPECT_TRUE(VarnDeviceRules::addPeriodicDefines(nan, b, c, defines));
}

TEST(DeviceRules, NativeMathChoice) {
    // Records (v, sqrt, rsqrt, recip, exp, log, 0, 0) built in double from v,
    // then one function at a time is made inaccurate.
    auto record = [](float v) {
        // Evaluating in double and rounding once to float keeps the reference errors near float
        // precision, far below the 1e-3 that is injected later.
        double d = v;
        return std::vector<float>({v, (float) std::sqrt(d), (float) (1/std::sqrt(d)), (float) (1/d), (float) std::exp(d), (float) std::log(d), 0, 0});
    };
    std::vector<float> exact;
    for (float v : {1e-4f, 0.5f, 2.0f, 30.0f})
        for (float x : record(v))
            exact.push_back(x);
    std::map<std::string, std::string> defines;
    // The count is in records of eight floats, not in floats.
    VarnDeviceRules::addNativeMathDefines(exact.data(), 4, defines);
    EXPECT_EQ("native_sqrt", defines["SQRT"]);
    EXPECT_EQ("native_rsqrt", defines["RSQRT"]);
    EXPECT_EQ("native_recip", defines["RECIP"]);
    EXPECT_EQ("native_exp", defines["EXP"]);
    EXPECT_EQ("native_log", defines["LOG"]);
    const char* names[5] = {"SQRT", "RSQRT", "RECIP", "EXP", "LOG"};
    // The fallback for the reciprocal is a prefix, not a function name: RECIP(x) then expands to
    // 1.0f/(x).
    const char* fallbacks[5] = {"sqrt", "rsqrt", "1.0f/", "exp", "log"};
    for (int f = 0; f < 5; f++) {
        // Starting again from the exact table keeps the inaccuracy confined to one function per
        // pass.
        std::vector<float> values = exact;
        // Record 2 starts at index 16 and its first slot is v itself, so f = 0 changes index 17,
        // the square root, and f = 4 changes index 21, the logarithm.
        values[8*2+1+f] *= 1.001f;        // v = 2: error 1e-3 (log(2) > 0, so its ratio is positive)
        VarnDeviceRules::addNativeMathDefines(values.data(), 4, defines);
        EXPECT_EQ(fallbacks[f], defines[names[f]]);
    }
    // Below 1 the log is negative, so an error there gives a ratio <= 0; an
    // infinite exponential gives a NaN ratio. Neither counts.
    std::vector<float> values = exact;
    // Index 13 is log(0.5). Its error is ten times the one that caused a fallback at v = 2.
    values[8*1+5] *= 1.01f;
    values[8*3+4] = INFINITY;
    // The last pass of the loop left LOG set to its fallback, so this call has to switch it back
    // to the native function.
    VarnDeviceRules::addNativeMathDefines(values.data(), 4, defines);
    EXPECT_EQ("native_log", defines["LOG"]);
    EXPECT_EQ("native_exp", defines["EXP"]);
}

TEST(DeviceRules, WorkSizes) {
    struct Launch { int units, block, cap, groups; };
    // Units are divided by the block size, rounded up, then capped: 640 units fill 10 groups and
    // 641 need 11, while 10000 would need 157 and stop at 120. Zero units launch no groups.
    const Launch launches[] = {{20, 64, 90, 1}, {10000, 64, 120, 120}, {640, 64, 120, 10}, {641, 64, 120, 11}, {0, 64, 120, 0}};
    for (const Launch& l : launches)
        EXPECT_EQ(l.groups, VarnDeviceRules::launchWorkGroups(l.units, l.block, l.cap)) << l.units;
    struct Memory { int local; double perItem; int size; };
    // The sizes fit a budget of half the local memory, rounded down to a multiple of 64:
    // 32768/2/48 is about 341, giving 320. An exact multiple is not used up, so 256 bytes (128
    // items) give 64 and 258 bytes (129 items) give 128. When the budget is under 64 items, as
    // with 300 bytes each, the size is 32.
    const Memory memories[] = {{32768, 100, 128}, {32768, 200, 64}, {32768, 300, 32}, {32768, 48, 320}, {256, 1, 64}, {258, 1, 128}};
    for (const Memory& m : memories)
        EXPECT_EQ(m.size, VarnDeviceRules::threadBlockSizeForMemory(m.local, m.perItem)) << m.perItem;
    // Buffers are cleared in groups of at most six, with the remainder last. An exact multiple
    // such as 12 must not leave an empty trailing group, and zero buffers give no groups.
    EXPECT_EQ(std::vector<int>({6, 1}), VarnDeviceRules::autoclearGroups(7));
    EXPECT_EQ(std::vector<int>({6}), VarnDeviceRules::autoclearGroups(6));
    EXPECT_EQ(std::vector<int>({6, 6}), VarnDeviceRules::autoclearGroups(12));
    EXPECT_EQ(std::vector<int>({3}), VarnDeviceRules::autoclearGroups(3));
    EXPECT_TRUE(VarnDeviceRules::autoclearGroups(0).empty());
}

TEST(DeviceRules, VendorStrings) {
    for (const char* vendor : {"NVIDIA Corporation", "AMD", "Advanced Micro Devices, Inc.", "Apple", "Intel(R) Corporation"})
        EXPECT_TRUE(VarnDeviceRules::isSupportedPlatformVendor(vendor)) << vendor;
    // "My NVIDIA" contains a supported name, but not at the start, so it does not match.
    for (const char* vendor : {"The pocl project", "My NVIDIA", ""})
        EXPECT_FALSE(VarnDeviceRules::isSupportedPlatformVendor(vendor)) << vendor;
    EXPECT_EQ("", VarnDeviceRules::defaultOptimizationOptions("Intel(R) Corporation"));
    EXPECT_EQ("-cl-mad-enable -cl-no-signed-zeros", VarnDeviceRules::defaultOptimizationOptions("The pocl project"));
    // The notification filter compares the whole 40-character prefix.
    EXPECT_TRUE(VarnDeviceRules::isBuildWarningNotification("Varn Build Warning : Compiler build log:"));
    EXPECT_TRUE(VarnDeviceRules::isBuildWarningNotification("Varn Build Warning : Compiler build log: unused variable"));
    // One character short of the prefix, as the final colon is missing.
    EXPECT_FALSE(VarnDeviceRules::isBuildWarningNotification("Varn Build Warning : Compiler build log"));
    // The comparison is case-sensitive: a lower-case "warning" is enough to reject the message.
    EXPECT_FALSE(VarnDeviceRules::isBuildWarningNotification("Varn Build warning : Compiler build log: x"));
    EXPECT_FALSE(VarnDeviceRules::isBuildWarningNotification("CL_OUT_OF_RESOURCES"));
}
