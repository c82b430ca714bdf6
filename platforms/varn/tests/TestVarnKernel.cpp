// Device kernels, programs and events on the OpenCL device: argument
// recording, arrays bound at launch (so a resize is followed), the index
// check, kernels outliving their program, and markers.

#include "ComputeArray.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/System.h"
#include <gtest/gtest.h>
#include <functional>

using namespace RaduVO;
using namespace std;

namespace {

// Plain OpenCL C, so the test depends on nothing but the program assembly.
const char* const source =
    "__kernel void fill(__global int* data, int n, int base) {\n"
    "    for (int i = get_global_id(0); i < n; i += get_global_size(0))\n"
    "        data[i] = base+i;\n"
    "}\n"
    "__kernel void scale(__global float* data, int n, float factor) {\n"
    "    for (int i = get_global_id(0); i < n; i += get_global_size(0))\n"
    "        data[i] *= factor;\n"
    "}\n";

// Shares one system, platform data and compiled program among the tests of the suite, so the
// source is built once here. Each test creates its own kernels and arrays, so arguments recorded
// in one test do not reach another.
class VarnKernelTest : public ::testing::Test {
protected:
    // The order matters: the platform data is built from the system, and the program is compiled
    // on the first context of that data.
    static void SetUpTestSuite() {
        system = new System();
        system->addParticle(1.0);
        data = new VarnPlatform::PlatformData(*system, "", "", "single", "false", "false", 1, nullptr);
        program = new ComputeProgram(data->contexts[0]->compileProgram(source));
    }
    // Deletes in reverse order of creation, so the program goes while its context still exists and
    // the system outlives the data built from it.
    static void TearDownTestSuite() {
        delete program;
        delete data;
        delete system;
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    static System* system;
    static VarnPlatform::PlatformData* data;
    static ComputeProgram* program;
};

System* VarnKernelTest::system = nullptr;
VarnPlatform::PlatformData* VarnKernelTest::data = nullptr;
ComputeProgram* VarnKernelTest::program = nullptr;

// The expected output of the fill kernel: element i is base+i, so iota(3, 7) gives 7, 8, 9.
vector<int> iota(int n, int base) {
    vector<int> v(n);
    for (int i = 0; i < n; i++)
        v[i] = base+i;
    return v;
}

} // namespace

TEST_F(VarnKernelTest, ArgumentsAreRecordedAndLaunched) {
    ComputeKernel kernel = (*program)->createKernel("fill");
    EXPECT_EQ("fill", kernel->getName());
    EXPECT_GE(kernel->getMaxBlockSize(), 1);
    ComputeArray values;
    values.initialize<int>(cc(), 100, "values");
    kernel->addArrayArg(values);
    kernel->addPrimitiveArg(100);
    // Reserves index 2 for the base, which the next call fills. With base 7 the 100 elements
    // become 7 to 106.
    kernel->addEmptyArg();
    kernel->setPrimitiveArg(2, 7);
    kernel->execute(100);
    vector<int> result;
    values.download(result);
    EXPECT_EQ(iota(100, 7), result);

    // Three arguments: index 3 is out of range, index 2 is not.
    for (int index : {3, -1}) {
        try {
            kernel->setArrayArg(index, values);
            ADD_FAILURE() << "index " << index << " accepted";
        }
        catch (const RaduVOException& e) {
            string message = e.what();
            // Only the start and the end of the message are compared; whatever stands between the
            // path and the last colon is left open.
            EXPECT_EQ(0u, message.find("platforms/varn/src/VarnKernel.cpp:")) << message;
            EXPECT_EQ(": Index out of range", message.substr(message.rfind(':'))) << message;
        }
    }
    EXPECT_THROW(kernel->setPrimitiveArg(3, 1), RaduVOException);
    // The refused calls must leave the recorded arguments usable: only the base changes here, and
    // the launch with a block size of 32 has to give -3 to 96.
    kernel->setPrimitiveArg(2, -3);
    kernel->execute(100, 32);
    values.download(result);
    EXPECT_EQ(iota(100, -3), result);
}

TEST_F(VarnKernelTest, ArrayArgumentsFollowAResize) {
    ComputeKernel kernel = (*program)->createKernel("fill");
    ComputeArray values;
    values.initialize<int>(cc(), 10, "values");
    kernel->addArrayArg(values);
    kernel->addPrimitiveArg(10);
    kernel->addPrimitiveArg(0);
    kernel->execute(10);
    // The array is not passed to the kernel again. The count argument must grow too, since the
    // kernel loop stops at n and would leave elements 10 to 299 unwritten.
    values.resize(300);
    kernel->setPrimitiveArg(1, 300);
    kernel->execute(300);
    vector<int> result;
    values.download(result);
    EXPECT_EQ(iota(300, 0), result);

    // A primitive value set over an array entry (here the handle of another
    // buffer) is replaced by the recorded array at the next launch.
    ComputeArray other, decoy;
    other.initialize<int>(cc(), 300, "other");
    decoy.initialize<int>(cc(), 300, "decoy");
    // With base 5 the kernel writes 5 to 304, never -1, so a launch that used the decoy buffer
    // would show in its contents.
    decoy.upload(vector<int>(300, -1));
    kernel->setArrayArg(0, other);
    // OpenCL takes a buffer argument as the address and size of its cl_mem handle, which is how
    // this raw value can stand in an array's place.
    cl_mem decoyHandle = cc().unwrap(decoy).getDeviceBuffer()();
    kernel->setPrimitiveArg(0, &decoyHandle, (int) sizeof(cl_mem));
    kernel->setPrimitiveArg(2, 5);
    kernel->execute(300);
    other.download(result);
    EXPECT_EQ(iota(300, 5), result);
    decoy.download(result);
    EXPECT_EQ(vector<int>(300, -1), result);
}

TEST_F(VarnKernelTest, UnknownKernelNameRaisesTheOpenCLError) {
    try {
        (*program)->createKernel("missing");
        ADD_FAILURE() << "no error";
    }
    catch (const cl::Error& e) {
        // The OpenCL error reaches the caller as cl::Error, not as RaduVOException, and its text
        // is the name of the failing call.
        EXPECT_EQ(CL_INVALID_KERNEL_NAME, e.err());
        EXPECT_STREQ("clCreateKernel", e.what());
    }
}

TEST_F(VarnKernelTest, KernelOutlivesItsProgramAndEventsWait) {
    ComputeKernel kernel;
    {
        // The local program handle is gone before the kernel gets its first argument, so the
        // kernel must keep alive what it needs to run.
        ComputeProgram local = cc().compileProgram(source);
        kernel = local->createKernel("scale");
    }
    ComputeArray values;
    values.initialize<float>(cc(), 1000, "values");
    values.upload(vector<float>(1000, 1.5f));
    kernel->addArrayArg(values);
    kernel->addPrimitiveArg(1000);
    kernel->addPrimitiveArg(2.0f);
    ComputeEvent event = cc().createEvent();
    kernel->execute(1000);
    event->enqueue();
    kernel->execute(1000);
    event->enqueue();
    vector<float> result(1000);
    // This download does not wait, so the vector is sized beforehand and must stay in place until
    // the event has been waited for.
    values.download(result.data(), false);
    // The same event is enqueued again after each step; the wait has to cover this last marker,
    // which follows the read. Two launches turn 1.5 into 3 and then 6, exact in float, so plain
    // equality works.
    event->enqueue();
    event->wait();
    EXPECT_EQ(vector<float>(1000, 6.0f), result);

    // Waiting on an event that was never enqueued must raise the OpenCL error rather than return
    // at once.
    ComputeEvent never = cc().createEvent();
    try {
        never->wait();
        ADD_FAILURE() << "no error";
    }
    catch (const cl::Error& e) {
        EXPECT_STREQ("clWaitForEvents", e.what());
    }
}
