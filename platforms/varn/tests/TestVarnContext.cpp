// The device context on PoCL: device selection and set-up in each precision,
// arrays, kernels and launches, and the errors of construction and arrays.

#include "ComputeArray.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <CL/opencl.hpp>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

using namespace RaduVO;

namespace {

// Masses are 1, 2, 3 and so on, so no particle is massless and no two are alike.
std::unique_ptr<System> makeSystem(int numParticles) {
    std::unique_ptr<System> system(new System());
    for (int i = 0; i < numParticles; i++)
        system->addParticle(1.0+i);
    return system;
}

// Builds platform data only to see whether that throws. Success gives an empty string, which
// matches no expected message, so a setting that is wrongly accepted fails the caller's
// comparison.
std::string constructionError(const System& system, const std::string& platformIndex, const std::string& deviceIndex, const std::string& precision) {
    try {
        VarnPlatform::PlatformData data(system, platformIndex, deviceIndex, precision, "false", "false", 1, nullptr);
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

/** An array that is not an OpenCL array. */
class ForeignArray : public ArrayInterface {
public:
    void initialize(ComputeContext&, size_t, int, const std::string&) override {}
    void resize(size_t) override {}
    // Claims to be initialized, so that a refusal of this array can only come from its type.
    bool isInitialized() const override { return true; }
    size_t getSize() const override { return 1; }
    int getElementSize() const override { return 4; }
    const std::string& getName() const override { return name; }
    // There is no context to return a reference to, so throwing is the only way out.
    ComputeContext& getContext() override { throw RaduVOException("no context"); }
    void upload(const void*, bool) override {}
    void uploadSubArray(const void*, int, int, bool) override {}
    void download(void*, bool) const override {}
    void copyTo(ArrayInterface&) const override {}
    std::string name = "foreign";
};

/** One device context per test case on a System of 33 particles, in the precision of the parameter. */
class VarnContextTest : public testing::TestWithParam<std::string> {
protected:
    // Runs before each test in each precision. The 2 is the thread count that SetUp reads back
    // from the thread pool.
    void SetUp() override {
        system = makeSystem(33);
        data.reset(new VarnPlatform::PlatformData(*system, "", "", GetParam(), "false", "false", 2, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    // Declared before `data` so that it is destroyed after it: members go in reverse order, and
    // the platform data was built from this System.
    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

} // namespace

TEST_P(VarnContextTest, SetUp) {
    VarnContext& c = context();
    const std::string precision = GetParam();
    const bool isDouble = (precision == "double"), isMixed = (precision == "mixed");
    EXPECT_EQ(isDouble, c.getUseDoublePrecision());
    EXPECT_EQ(isMixed, c.getUseMixedPrecision());
    // These expectations describe the machine as well as the code: one context on the first device
    // of the first platform, a CPU with 64-bit atomics and double precision. On a GPU several of
    // them would fail.
    EXPECT_EQ(0, c.getContextIndex());
    EXPECT_EQ(1, c.getNumContexts());
    EXPECT_EQ(0, c.getPlatformIndex());
    EXPECT_EQ(0, c.getDeviceIndex());
    EXPECT_TRUE(c.getIsCPU());
    EXPECT_TRUE(c.getSupportsDoublePrecision());
    EXPECT_TRUE(c.getSupports64BitGlobalAtomics());
    EXPECT_EQ(1, c.getSIMDWidth());
    int computeUnits = (int) c.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
    // Six blocks per compute unit: a device with 8 units gives 48.
    EXPECT_EQ(6*computeUnits, c.getNumThreadBlocks());
    EXPECT_EQ((int) c.getDevice().getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>(), c.getMaxThreadBlockSize());
    EXPECT_FALSE(c.getBoxIsTriclinic());

    // 33 particles: padded to 64, two blocks, identity order.
    EXPECT_EQ(33, c.getNumAtoms());
    EXPECT_EQ(64, c.getPaddedNumAtoms());
    EXPECT_EQ(2, c.getNumAtomBlocks());
    ASSERT_EQ(64u, c.getAtomIndex().size());
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(i, c.getAtomIndex()[i]);
    std::vector<int> deviceOrder;
    c.getAtomIndexArray().download(deviceOrder);
    EXPECT_EQ(c.getAtomIndex(), deviceOrder);
    EXPECT_EQ(64u, c.getPosCellOffsets().size());
    // Three force components for each of the 64 padded atoms, 3*64 = 192, in 8-byte elements
    // whatever the precision.
    EXPECT_EQ(192u, c.getLongForceBuffer().getSize());
    EXPECT_EQ(8, c.getLongForceBuffer().getElementSize());
    EXPECT_EQ(64u, c.getPosq().getSize());
    // Positions are four doubles (32 bytes) only in "double", while velocities are already so in
    // "mixed". "mixed" keeps its positions in floats and is the only mode with a correction array
    // beside them.
    EXPECT_EQ(isDouble ? 32 : 16, c.getPosq().getElementSize());
    EXPECT_EQ(isDouble || isMixed ? 32 : 16, c.getVelm().getElementSize());
    EXPECT_EQ(isMixed, c.getPosqCorrection().isInitialized());
    // Construction alone does not create these two buffers.
    EXPECT_FALSE(c.getForceBuffers().isInitialized());
    EXPECT_FALSE(c.getEnergyBuffer().isInitialized());

    // Context defines.
    const std::map<std::string, std::string>& defines = c.getCompilationDefines();
    // Tells a macro that is missing from one defined as empty text: SUPPORTS_64_BIT_ATOMICS must
    // be present with the value "", which a plain lookup with a default of "" could not show.
    auto define = [&](const std::string& name) {
        auto entry = defines.find(name);
        return (entry == defines.end() ? std::string("<absent>") : entry->second);
    };
    EXPECT_EQ("64", define("WORK_GROUP_SIZE"));
    EXPECT_EQ(isDouble ? "1" : "<absent>", define("USE_DOUBLE_PRECISION"));
    EXPECT_EQ(isMixed ? "1" : "<absent>", define("USE_MIXED_PRECISION"));
    EXPECT_EQ(isDouble ? "make_double4" : "make_float4", define("make_real4"));
    EXPECT_EQ(isDouble || isMixed ? "convert_double4" : "convert_float4", define("convert_mixed4"));
    EXPECT_EQ("", define("SUPPORTS_64_BIT_ATOMICS"));
    EXPECT_EQ("", define("SUPPORTS_DOUBLE_PRECISION"));
    EXPECT_EQ("barrier(CLK_LOCAL_MEM_FENCE)", define("SYNC_WARPS"));
    EXPECT_EQ("<absent>", define("VENDOR_APPLE"));
    EXPECT_EQ("<absent>", define("WARPS_ARE_ATOMIC"));
    EXPECT_EQ("erfc", define("ERFC"));
    if (isDouble) {
        EXPECT_EQ("sqrt", define("SQRT"));
        // The value is a prefix, not a function name: RECIP(x) expands to 1.0/(x).
        EXPECT_EQ("1.0/", define("RECIP"));
    }
    else {
        // The native functions are chosen where this device computes them to
        // a relative error below 1e-6 on the probe values (1e-4 times powers
        // of pi, as float): measure that here, with a program of the test's
        // own, and expect exactly the choice it implies.
        const int numValues = 20;
        // The probe values run from 1e-4 to about 2.8e5, each the float product of the one before
        // and pi.
        std::vector<float> inputs(numValues);
        float v = 1e-4f;
        for (int i = 0; i < numValues; i++, v *= 3.1415927f)
            inputs[i] = v;
        // Five results per input, at 5*i+f, with f counting sqrt, rsqrt, recip, exp, log. The
        // arrays `exact` and `worst` below use the same order and must change together with the
        // kernel.
        cl::Program program = c.createProgram(
            "KERNEL void probe(GLOBAL const float* in, GLOBAL float* out) {\n"
            "    int i = GLOBAL_ID;\n"
            "    float v = in[i];\n"
            "    out[5*i] = native_sqrt(v); out[5*i+1] = native_rsqrt(v); out[5*i+2] = native_recip(v);\n"
            "    out[5*i+3] = native_exp(v); out[5*i+4] = native_log(v);\n"
            "}\n");
        cl::Kernel probe(program, "probe");
        cl::Buffer in(c.getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, numValues*sizeof(float), inputs.data());
        cl::Buffer out(c.getContext(), CL_MEM_WRITE_ONLY, 5*numValues*sizeof(float));
        probe.setArg(0, in);
        probe.setArg(1, out);
        c.getQueue().enqueueNDRangeKernel(probe, cl::NullRange, cl::NDRange(numValues), cl::NullRange);
        std::vector<float> results(5*numValues);
        c.getQueue().enqueueReadBuffer(out, CL_TRUE, 0, results.size()*sizeof(float), results.data());
        double worst[5] = {0, 0, 0, 0, 0};
        for (int i = 0; i < numValues; i++) {
            const double x = inputs[i];
            // Computed in double from the float input, so that the input's own rounding does not
            // count as an error of the device. The exponential leaves the float range from i = 12
            // on, where x is about 92, so only the first twelve inputs judge native_exp.
            const double exact[5] = {std::sqrt(x), 1/std::sqrt(x), 1/x, std::exp(x), std::log(x)};
            // Values beyond the float range (large exponentials) say nothing about accuracy.
            for (int f = 0; f < 5; f++)
                if (std::fabs(exact[f]) <= FLT_MAX)
                    worst[f] = std::max(worst[f], std::fabs(results[5*i+f]-exact[f])/std::fabs(exact[f]));
        }
        // The limit is strict: an error of exactly 1e-6 selects the ordinary function. It equals
        // about eight float rounding units. The measured error is printed on failure, since the
        // right answer depends on the device.
        EXPECT_EQ(worst[0] < 1e-6 ? "native_sqrt" : "sqrt", define("SQRT")) << worst[0];
        EXPECT_EQ(worst[1] < 1e-6 ? "native_rsqrt" : "rsqrt", define("RSQRT")) << worst[1];
        EXPECT_EQ(worst[2] < 1e-6 ? "native_recip" : "1.0f/", define("RECIP")) << worst[2];
        EXPECT_EQ(worst[3] < 1e-6 ? "native_exp" : "exp", define("EXP")) << worst[3];
        EXPECT_EQ(worst[4] < 1e-6 ? "native_log" : "log", define("LOG")) << worst[4];
    }
    // find returns 0 only if the macro starts with this text; an absent macro gives npos and fails
    // too. The parameter list is part of the key. This is the form for the default box, which is
    // not triclinic.
    EXPECT_EQ(0u, define("APPLY_PERIODIC_TO_DELTA(delta)").find("delta.xyz -= floor("));

    // What the platform data reports.
    EXPECT_EQ("0", data->propertyValues["DeviceIndex"]);
    EXPECT_EQ("0", data->propertyValues["VarnPlatformIndex"]);
    // Expects the default OpenCL platform to be the one at index 0, which the context reported
    // above.
    EXPECT_EQ(cl::Platform::getDefault().getInfo<CL_PLATFORM_NAME>(), data->propertyValues["VarnPlatformName"]);
    EXPECT_EQ(c.getDevice().getInfo<CL_DEVICE_NAME>(), data->propertyValues["DeviceName"]);
    EXPECT_EQ(precision, data->propertyValues["Precision"]);
    EXPECT_EQ("false", data->propertyValues["UseCpuPme"]);
    EXPECT_EQ(2, c.getThreadPool().getNumThreads());

    // A triclinic box whose components are all exactly representable even as floats, so the
    // vectors can be compared for equality in each precision.
    Vec3 a(2, 0, 0), b(0.5, 3, 0), c3(0.25, 1, 4), ra, rb, rc;
    c.setPeriodicBoxVectors(a, b, c3);
    c.getPeriodicBoxVectors(ra, rb, rc);
    EXPECT_EQ(a, ra);
    EXPECT_EQ(b, rb);
    EXPECT_EQ(c3, rc);
}

TEST_P(VarnContextTest, ArraysNarrowAndWiden) {
    VarnContext& c = context();
    const bool realIsDouble = c.getUseDoublePrecision();
    // Host doubles into a real array: rounded to float unless "double".
    ComputeArray reals;
    reals.initialize(c, 4, realIsDouble ? 8 : 4, "reals");
    // 1e10+1 shows the rounding: floats near 1e10 are 1024 apart, so it narrows to 1e10, while in
    // "double" it must come back unchanged. 2.5 is exact in both.
    std::vector<double> input = {0.1, -1.0/3.0, 1e10+1, 2.5};
    reals.upload(input, true);
    if (realIsDouble) {
        std::vector<double> output;
        reals.download(output);
        EXPECT_EQ(input, output);
    }
    else {
        std::vector<float> output;
        reals.download(output);
        for (size_t i = 0; i < input.size(); i++)
            EXPECT_EQ((float) input[i], output[i]);
    }
    // Host floats into a mixed4 array: widened exactly in "mixed" and "double".
    std::vector<mm_float4> velocities(c.getPaddedNumAtoms());
    for (int i = 0; i < c.getPaddedNumAtoms(); i++)
        velocities[i] = mm_float4(0.1f*i, -0.2f, 1.0f/3.0f, (float) i);
    c.getVelm().upload(velocities, true);
    // The element size, not the name of the precision, says whether the array holds doubles: it is
    // 32 in "mixed" and "double". In "single" nothing is converted, and two samples, one of them
    // the last padded element, suffice.
    if (c.getVelm().getElementSize() == 32) {
        std::vector<mm_double4> output;
        c.getVelm().download(output);
        for (int i = 0; i < c.getPaddedNumAtoms(); i++) {
            EXPECT_EQ((double) velocities[i].x, output[i].x);
            EXPECT_EQ((double) velocities[i].z, output[i].z);
            EXPECT_EQ((double) velocities[i].w, output[i].w);
        }
    }
    else {
        std::vector<mm_float4> output;
        c.getVelm().download(output);
        EXPECT_EQ(velocities[5].x, output[5].x);
        EXPECT_EQ(velocities[63].w, output[63].w);
    }
    // A device copy between a handle and the context's own array.
    ComputeArray copy;
    copy.initialize(c, c.getVelm().getSize(), c.getVelm().getElementSize(), "copy");
    c.getVelm().copyTo(copy);
    // Comparing raw bytes serves both layouts: 64*32 = 2048 bytes with doubles, 64*16 = 1024 with
    // floats. It also demands a bit-exact copy.
    std::vector<char> original(c.getVelm().getSize()*c.getVelm().getElementSize()), copied(original.size());
    c.getVelm().download(original.data(), true);
    copy.download(copied.data(), true);
    EXPECT_EQ(original, copied);
}

TEST_P(VarnContextTest, KernelFollowsResizedArray) {
    VarnContext& c = context();
    // Each work item starts at its own index and advances by the launch size, so the elements are
    // all written however few items run. EXTRA is fixed at compile time; size and offset are
    // arguments.
    ComputeProgram program = c.compileProgram(
        "KERNEL void fill(GLOBAL int* RESTRICT values, int size, int offset) {\n"
        "    for (int i = GLOBAL_ID; i < size; i += GLOBAL_SIZE)\n"
        "        values[i] = i+offset+EXTRA;\n"
        "}\n", {{"EXTRA", "1000"}});
    ComputeKernel kernel = program->createKernel("fill");
    ComputeArray values;
    values.initialize(c, 10, 4, "values");
    // Arguments are numbered in the order they are added: 0 is the array, 1 the size, 2 the
    // offset. setPrimitiveArg below relies on this.
    kernel->addArrayArg(values);
    kernel->addPrimitiveArg(10);
    kernel->addPrimitiveArg(5);
    kernel->execute(10);
    std::vector<int> result;
    values.download(result);
    ASSERT_EQ(10u, result.size());
    // Element i holds i+5+1000, so the first is 1005 and the last 1014.
    EXPECT_EQ(1005, result[0]);
    EXPECT_EQ(1014, result[9]);

    // More work units than the launch covers: the kernel's loop does the rest.
    values.resize(20000);
    // The size is a plain number that does not follow the array: left at 10, the loop would stop
    // after ten elements.
    kernel->setPrimitiveArg(1, 20000);
    kernel->execute(20000);
    values.download(result);
    ASSERT_EQ(20000u, result.size());
    // Samples 21 elements, the last at 19940; the final element falls between strides and is
    // checked on its own.
    for (int i = 0; i < 20000; i += 997)
        EXPECT_EQ(i+1005, result[i]);
    EXPECT_EQ(19999+1005, result[19999]);

    // A work-group size beyond the device's limit makes the launch fail.
    try {
        kernel->execute(10, 8192);
        // Waits inside the try block, so that an error raised only when the queue is drained is
        // caught as well.
        c.getQueue().finish();
        FAIL() << "the launch succeeded";
    }
    catch (const RaduVOException& e) {
        // Only the start of the message is fixed; the error code after the parenthesis is left
        // open.
        EXPECT_EQ(0u, std::string(e.what()).find("Error invoking kernel fill: clEnqueueNDRangeKernel ("));
    }
}

// The names go unchanged to the platform data and are compared again in SetUp, so they must be the
// exact lower-case spellings; IllegalSettings shows that "Single" is refused.
INSTANTIATE_TEST_SUITE_P(Precisions, VarnContextTest, testing::Values("single", "mixed", "double"));

// The benchmarks' launch log: while set, kernel launches and transforms are
// recorded in order with events that bracket them; afterwards nothing is.
TEST(VarnContextLaunchLog, RecordsKernelsAndTransformsWhileSet) {
    std::unique_ptr<System> system = makeSystem(8);
    VarnPlatform::PlatformData data(*system, "", "", "single", "false", "false", 1, nullptr);
    VarnContext& c = *data.contexts[0];
    // The real grid has 64 floats. Its spectrum keeps 4/2+1 = 3 values along the last axis, hence
    // 4*4*3 complex elements of 8 bytes.
    VarnArray real(c, 4*4*4, 4, "real"), complex(c, 4*4*3, 8, "complex");
    VarnFFT3D fft(c, 4, 4, 4, true);
    // Reading event times needs a queue with profiling enabled. Without the out-of-order flag its
    // commands also run in sequence, which the comparison of times below depends on.
    cl::CommandQueue queue(c.getContext(), c.getDevice(), CL_QUEUE_PROFILING_ENABLE);
    std::vector<VarnContext::LaunchRecord> log;
    c.setQueue(queue);
    c.setLaunchLog(&log);
    c.clearBuffer(real);
    fft.execFFT(real, complex, true);
    // Profiling times are available only for completed commands, so the queue is drained before
    // the events are read.
    queue.finish();
    // The context holds a pointer to the local vector, which is destroyed before the context is,
    // so the log must be detached here. The clearBuffer that follows must then leave the log at
    // two entries.
    c.setLaunchLog(nullptr);
    c.clearBuffer(complex);
    c.restoreDefaultQueue();
    c.getQueue().finish();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("clearBuffer", log[0].name);
    EXPECT_EQ("fft forward", log[1].name);
    // Zero lets the first record pass the order check; each later one must start no earlier than
    // its predecessor ended.
    cl_ulong previousEnd = 0;
    for (const VarnContext::LaunchRecord& record : log) {
        const cl_ulong start = record.start.getProfilingInfo<CL_PROFILING_COMMAND_START>();
        const cl_ulong end = record.end.getProfilingInfo<CL_PROFILING_COMMAND_END>();
        EXPECT_LE(start, end) << record.name;
        EXPECT_LE(previousEnd, start) << record.name;   // an in-order queue
        previousEnd = end;
    }
}

TEST(VarnContextErrors, IllegalSettings) {
    std::unique_ptr<System> system = makeSystem(3);
    struct Case { const char* platform; const char* device; const char* precision; const char* message; };
    // Index 1 is illegal because the tests expect a single platform with a single device. An empty
    // string leaves the choice to the platform. In a list, the message names the offending piece,
    // not the whole list.
    const Case cases[] = {
        {"", "", "Single", "Illegal value for Precision: Single"},
        {"", "", "float", "Illegal value for Precision: float"},
        {"1", "", "single", "Illegal value for VarnPlatformIndex: 1"},
        {"-2", "", "single", "Illegal value for VarnPlatformIndex: -2"},
        {"", "1", "single", "Illegal value for DeviceIndex: 1"},
        {"0", "-2", "double", "Illegal value for DeviceIndex: -2"},
        {"", "0 1", "single", "Illegal value for DeviceIndex: 1"},      // the context made for 0 is deleted again
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, constructionError(*system, c.platform, c.device, c.precision));
}

TEST(VarnContextErrors, ArrayHandles) {
    std::unique_ptr<System> system = makeSystem(1);
    VarnPlatform::PlatformData data(*system, "0", "0", "single", "false", "false", 1, nullptr);
    VarnContext& c = *data.contexts[0];
    ForeignArray foreign;
    ComputeArray empty;
    struct Case { ArrayInterface* array; const char* message; };
    // The two refusals differ: the first array is initialized but of a foreign type, the second is
    // of a known type but has no storage yet.
    const Case cases[] = {{&foreign, "Array argument is not an VarnArray"}, {&empty, "ComputeArray has not been initialized"}};
    for (const Case& k : cases) {
        try {
            c.unwrap(*k.array);
            // Records the failure without leaving the loop, so the second case still runs.
            ADD_FAILURE() << "unwrapped " << k.message;
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string(k.message), e.what());
        }
    }
    // Compares addresses: an OpenCL array unwraps to itself, and a handle to the array it holds,
    // without a copy.
    EXPECT_EQ(&c.getPosq(), &c.unwrap(c.getPosq()));
    ComputeArray handle;
    handle.initialize(c, 2, 4, "handle");
    EXPECT_EQ(&handle.getArray(), &c.unwrap(handle));
    // createArray returns a raw pointer that the caller owns, hence the unique_ptr. The new array
    // has the OpenCL type but no storage until it is initialized.
    std::unique_ptr<ArrayInterface> created(c.createArray());
    EXPECT_FALSE(created->isInitialized());
    EXPECT_NE(nullptr, dynamic_cast<VarnArray*>(created.get()));
    ComputeEvent event = c.createEvent();
    event->enqueue();
    event->wait();
}

TEST(VarnContextErrors, TriclinicBoxAndWarning) {
    std::unique_ptr<System> system = makeSystem(2);
    // The third vector's y component of 0.5 is what makes the box triclinic.
    system->setDefaultPeriodicBoxVectors(Vec3(2, 0, 0), Vec3(0, 2, 0), Vec3(0, 0.5, 2));
    // Capturing must start before the construction, which prints the warning. The whole output is
    // compared, so any further line would fail the test.
    testing::internal::CaptureStdout();
    VarnPlatform::PlatformData data(*system, "", "", "single", "false", "false", 1, nullptr);
    // PoCL is not one of the supported vendors: one warning line, construction goes on.
    EXPECT_EQ("WARNING: Using an unsupported Varn implementation.  Results may be incorrect.\n", testing::internal::GetCapturedStdout());
    VarnContext& c = *data.contexts[0];
    EXPECT_TRUE(c.getBoxIsTriclinic());
    // The macro has to begin with z: a shift by the third vector also moves y, here by 0.5 per
    // box, so y can only be wrapped afterwards.
    EXPECT_EQ(0u, c.getCompilationDefines().at("APPLY_PERIODIC_TO_POS(pos)").find("{real scale3 = floor(pos.z*invPeriodicBoxSize.z); \\\n"));
    // The triclinic macros compile.
    c.compileProgram(
        "KERNEL void wrap(GLOBAL real4* pos, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ) {\n"
        "    real4 p = pos[0], center = pos[1], d = pos[2];\n"
        "    APPLY_PERIODIC_TO_POS(p)\n"
        "    APPLY_PERIODIC_TO_POS_WITH_CENTER(center, p)\n"
        "    APPLY_PERIODIC_TO_DELTA(d)\n"
        "    pos[0] = p+center+d;\n"
        "}\n");
}

TEST(VarnContextErrors, DeviceIndexPieces) {
    // Empty pieces of the list are skipped; an empty list chooses a device.
    std::unique_ptr<System> system = makeSystem(1);
    // Commas and spaces both separate pieces, so "0, " splits into "0" and empty ones. Each list
    // must give one context.
    for (const char* list : {"", "0,", "0, ", " 0", ",0"}) {
        VarnPlatform::PlatformData data(*system, "", list, "single", "false", "false", 1, nullptr);
        ASSERT_EQ(1u, data.contexts.size()) << "'" << list << "'";
        // The property reports the device in use, not the text passed in: "0, " comes back as "0",
        // and so does the empty list.
        EXPECT_EQ("0", data.propertyValues["DeviceIndex"]);
        // One energy entry per context. Construction alone does not mark the contexts as
        // initialized.
        EXPECT_EQ(1u, data.contextEnergy.size());
        EXPECT_FALSE(data.hasInitializedContexts);
    }
}
