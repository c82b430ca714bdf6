// Device arrays on the OpenCL device: creation, resizing, views, sub-range
// uploads, typed transfers that narrow and widen between float and double,
// device copies between handles and arrays, and the exact refusals.

#include "ComputeArray.h"
#include "VarnArray.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/System.h"
#include "VarnTestSupport.h"
#include <gtest/gtest.h>
#include <functional>
#include <memory>

using namespace RaduVO;
using namespace std;

namespace {

using VarnTest::messageOf;

/** One single-precision device context on the default device. */
class VarnArrayTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture, so the tests share one context and must not
    // rely on a fresh one. The platform data is built from a reference to the System, so the
    // System is made first and stays allocated for as long as the data does.
    static void SetUpTestSuite() {
        system = new System();
        system->addParticle(1.0);
        data = new VarnPlatform::PlatformData(*system, "", "", "single", "false", "false", 1, nullptr);
    }
    // Reverse order of construction: the platform data goes first, while the System it was built
    // from still exists.
    static void TearDownTestSuite() {
        delete data;
        delete system;
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    static System* system;
    static VarnPlatform::PlatformData* data;
};

System* VarnArrayTest::system = nullptr;
VarnPlatform::PlatformData* VarnArrayTest::data = nullptr;

} // namespace

TEST_F(VarnArrayTest, CreateUploadDownloadAndResize) {
    VarnArray array(cc(), 5, 4, "values", CL_MEM_READ_WRITE);
    EXPECT_TRUE(array.isInitialized());
    EXPECT_EQ(&cc(), &array.getContext());
    // The upload matches the array's 5 elements of 4 bytes. The download starts from an empty
    // vector and must size it to the array, as it must again after the resize, when `result` still
    // has five entries.
    array.upload(vector<int>{1, 2, 3, 4, 5});
    vector<int> result;
    array.download(result);
    EXPECT_EQ((vector<int>{1, 2, 3, 4, 5}), result);

    // A resize changes the element count only; the element size and name stay. What the old
    // elements hold afterwards is not checked: nine new values are uploaded first.
    array.resize(9);
    EXPECT_TRUE(array.isInitialized());
    EXPECT_EQ(9u, array.getSize());
    EXPECT_EQ(4, array.getElementSize());
    EXPECT_EQ("values", array.getName());
    vector<int> nine = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    array.upload(nine);
    array.download(result);
    EXPECT_EQ(nine, result);
}

TEST_F(VarnArrayTest, UploadSubArrayChecksTheRange) {
    VarnArray array(cc(), 4, 4, "range", CL_MEM_READ_WRITE);
    array.upload(vector<float>{0, 0, 0, 0});
    const float values[] = {1, 2, 3, 4, 5};
    // The offset counts array elements, and the source is read from its own start: values[0] and
    // values[1] land in elements 2 and 3. The range 2+2 = 4 ends exactly at the array's end and is
    // still accepted.
    array.uploadSubArray(values, 2, 2, true);
    vector<float> result;
    array.download(result);
    EXPECT_EQ((vector<float>{0, 0, 1, 2}), result);
    const string refused = "uploadSubArray: data exceeds range of array";
    // One element too far: 2+3 = 5 exceeds the size of 4.
    EXPECT_EQ(refused, messageOf([&] { array.uploadSubArray(values, 2, 3, true); }));
    // The end, -1+2 = 1, lies inside the array, so the offset needs a check of its own.
    EXPECT_EQ(refused, messageOf([&] { array.uploadSubArray(values, -1, 2, true); }));
    EXPECT_EQ(refused, messageOf([&] { array.uploadSubArray(values, 0, 5, true); }));
}

TEST_F(VarnArrayTest, TypedTransfersNarrowAndWiden) {
    const double third = 1.0/3.0;
    ComputeArray floats, doubles, float4s;
    floats.initialize(cc(), 3, 4, "floats");
    doubles.initialize(cc(), 3, 8, "doubles");
    float4s.initialize(cc(), 1, 16, "float4s");
    // The second argument asks for conversion. 1e300 is beyond the float range, so the expected
    // value comes from the same host cast rather than from a literal.
    floats.upload(vector<double>{third, -2.5, 1e300}, true);
    vector<float> f;
    floats.download(f);
    EXPECT_EQ((vector<float>{(float) third, -2.5f, (float) 1e300}), f);
    // Widening cannot restore lost digits: the device must hold the double nearest to nothing but
    // the float itself, hence the expected (double) (float) third instead of third.
    doubles.upload(vector<float>{(float) third, 0.1f, -7.0f}, true);
    vector<double> d;
    doubles.download(d);
    EXPECT_EQ((vector<double>{(double) (float) third, (double) 0.1f, -7.0}), d);
    // One host element of 32 bytes becomes one device element of 16; each component is narrowed
    // separately.
    float4s.upload(vector<mm_double4>{mm_double4(third, -third, 2, 0.1)}, true);
    vector<mm_float4> f4;
    float4s.download(f4);
    EXPECT_EQ((float) third, f4[0].x);
    EXPECT_EQ((float) -third, f4[0].y);
    EXPECT_EQ(0.1f, f4[0].w);
    // A single float cannot fill a 16-byte element, and asking for conversion does not lift the
    // size check.
    EXPECT_EQ("Error uploading array float4s: The specified vector does not match the size of the array",
            messageOf([&] { float4s.upload(vector<float>(1), true); }));
}

TEST_F(VarnArrayTest, CopyBetweenHandlesAndArrays) {
    ComputeArray handle;
    handle.initialize(cc(), 3, 8, "handle");
    VarnArray array(cc(), 3, 8, "array", CL_MEM_READ_WRITE);
    VarnArray other(cc(), 3, 8, "other", CL_MEM_READ_WRITE);
    handle.upload(vector<double>{1.5, 2.5, 3.5});
    handle.copyTo(array);
    array.copyTo(other);
    // Zeroing `other` after the copy shows that copyTo duplicates contents: if the two arrays
    // shared a buffer, the zeros would travel back to the handle.
    other.upload(vector<double>{0, 0, 0});
    array.copyTo(handle);
    vector<double> result;
    handle.download(result);
    EXPECT_EQ((vector<double>{1.5, 2.5, 3.5}), result);

    // One destination differs in element count (2 against 3), the other only in element size (16
    // bytes against 8). Both are refused, from an array and from a handle, and the message names
    // source, then destination.
    VarnArray shorter(cc(), 2, 8, "shorter", CL_MEM_READ_WRITE);
    VarnArray wider(cc(), 3, 16, "wider", CL_MEM_READ_WRITE);
    EXPECT_EQ("Error copying array array to shorter: The destination array does not match the size of the array",
            messageOf([&] { array.copyTo(shorter); }));
    EXPECT_EQ("Error copying array handle to wider: The destination array does not match the size of the array",
            messageOf([&] { handle.copyTo(wider); }));
}

TEST_F(VarnArrayTest, ViewsShareTheBufferAndLeaveItAlive) {
    VarnArray owner(cc(), 4, 4, "owner", CL_MEM_READ_WRITE);
    owner.upload(vector<int>{1, 2, 3, 4});
    {
        // The inner scope ends the view's life before the owner is read again, so the last
        // download checks both that the view's upload reached the owner's buffer and that
        // destroying the view did not release it.
        VarnArray view(cc(), &owner.getDeviceBuffer(), 4, 4, "view");
        vector<int> seen;
        view.download(seen);
        EXPECT_EQ((vector<int>{1, 2, 3, 4}), seen);
        EXPECT_EQ("Cannot resize an array that does not own its storage", messageOf([&] { view.resize(8); }));
        view.upload(vector<int>{5, 6, 7, 8});
    }
    vector<int> result;
    owner.download(result);
    EXPECT_EQ((vector<int>{5, 6, 7, 8}), result);
}

TEST_F(VarnArrayTest, RefusalsCarryTheirMessages) {
    VarnArray empty;
    EXPECT_FALSE(empty.isInitialized());
    char buffer[16];
    VarnArray target(cc(), 1, 4, "target", CL_MEM_READ_WRITE);
    // The target of the copy is a valid array, so the refusal can only concern the uninitialized
    // source.
    const function<void()> uninitialized[] = {
        [&] { empty.resize(2); }, [&] { empty.uploadSubArray(buffer, 0, 1, true); },
        [&] { empty.download(buffer, true); }, [&] { empty.copyTo(target); }};
    for (auto& call : uninitialized)
        EXPECT_EQ("VarnArray has not been initialized", messageOf(call));
    EXPECT_EQ("VarnArray has already been initialized",
            messageOf([&] { target.initialize(cc(), 1, 4, "again", CL_MEM_READ_WRITE); }));
    EXPECT_EQ("VarnArray has already been initialized",
            messageOf([&] { target.initialize(cc(), &target.getDeviceBuffer(), 1, 4, "again"); }));
    // OpenCL refuses a buffer of no bytes; the array stays without a buffer.
    VarnArray none;
    // The message carries the OpenCL code as a number; CL_INVALID_BUFFER_SIZE is -61, so it ends
    // in "(-61)".
    EXPECT_EQ("Error creating array none: clCreateBuffer (" + to_string(CL_INVALID_BUFFER_SIZE) + ")",
            messageOf([&] { none.initialize(cc(), 0, 4, "none", CL_MEM_READ_WRITE); }));
    EXPECT_FALSE(none.isInitialized());
    ComputeArray emptyHandle;
    EXPECT_EQ("ComputeArray has not been initialized", messageOf([&] { cc().unwrap(emptyHandle); }));
}
