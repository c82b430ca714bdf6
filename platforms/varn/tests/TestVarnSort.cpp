// VarnSort on the OpenCL device: every path (bitonic short list, ranking
// short list, bucket sort with uniform and with sampled key maps) against
// std::stable_sort, the sizes derived from device limits, and the errors.

#include "VarnContext.h"
#include "VarnSort.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

// int2 records sorted by y, the description of the PME atom/grid-index pairs.
class Int2Trait : public VarnSort::SortTrait {
public:
    int getDataSize() override { return sizeof(mm_int2); }
    int getKeySize() override { return sizeof(int); }
    const char* getDataType() override { return "int2"; }
    const char* getKeyType() override { return "int"; }
    const char* getMinKey() override { return "INT_MIN"; }
    const char* getMaxKey() override { return "INT_MAX"; }
    const char* getMaxValue() override { return "(int2) (INT_MAX, INT_MAX)"; }
    const char* getSortKey() override { return "value.y"; }
};

// float2 records sorted by x, the description of the atom-block sort in
// single precision.
class Float2Trait : public VarnSort::SortTrait {
public:
    int getDataSize() override { return sizeof(mm_float2); }
    int getKeySize() override { return sizeof(float); }
    const char* getDataType() override { return "float2"; }
    const char* getKeyType() override { return "float"; }
    const char* getMinKey() override { return "-MAXFLOAT"; }
    const char* getMaxKey() override { return "MAXFLOAT"; }
    const char* getMaxValue() override { return "(float2) (MAXFLOAT, MAXFLOAT)"; }
    const char* getSortKey() override { return "value.x"; }
};

enum class Path { Natural, ShortList, ShortList2, Buckets };

// A VarnSort pinned to one path, as a device with other limits would choose.
class PinnedSort : public VarnSort {
public:
    PinnedSort(VarnContext& context, SortTrait* trait, unsigned int length, bool uniform, Path path) :
            VarnSort(context, trait, length, uniform) {
        if (path != Path::Natural) {
            isShortList = (path != Path::Buckets);
            useShortList2 = (path == Path::ShortList2);
        }
    }
    bool usesShortList() const { return isShortList; }
    // Makes every short-list attempt fail, as a list too large for the
    // device's work groups would: the kernel's first argument is refused.
    void breakShortList() { shortListKernel = cl::Kernel(); }
};

enum class Keys { Uniform, Skewed, FewValues, Extremes, Outliers };
const Keys AllKeys[] = {Keys::Uniform, Keys::Skewed, Keys::FewValues, Keys::Extremes, Keys::Outliers};

const char* keysName(Keys keys) {
    switch (keys) {
        case Keys::Uniform: return "uniform";
        case Keys::Skewed: return "skewed";
        case Keys::FewValues: return "few values";
        case Keys::Extremes: return "extremes";
        default: return "outliers";
    }
}

// Keys of the given distribution as doubles; the caller converts them.
// Skewed keys crowd near 0 with a long tail (exponential of a uniform value);
// extremes mix the smallest and largest keys of the type with ordinary ones;
// outliers are rare keys far below and above a narrow band, which the 64
// samples of the sampled key map most likely miss.
std::vector<double> makeKeys(Keys keys, int length, double lowest, double highest, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> result(length);
    for (int i = 0; i < length; i++) {
        double u = unit(random);
        switch (keys) {
            case Keys::Uniform: result[i] = std::floor(-1e6+2e6*u); break;
            case Keys::Skewed: result[i] = std::floor(std::exp(20*u*u*u)); break;
            case Keys::FewValues: result[i] = std::floor(3*u); break;
            case Keys::Extremes: result[i] = (u < 0.2 ? lowest : u < 0.4 ? highest : std::floor(1000*u)); break;
            case Keys::Outliers: result[i] = (u < 0.002 ? std::floor(lowest/2) : u > 0.998 ? std::floor(highest/2) : std::floor(1000*u)); break;
        }
    }
    return result;
}

// One device context in single precision for the whole fixture.
class SortTest : public testing::Test {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(system, "", "", "single", "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

// Records are (id, key) for int2 and (key, id) for float2; the id is the
// input index, which makes every record distinct and stability visible.
struct Record {
    double key;
    int id;
};

// Sorts `records` on the device and checks the result: keys in order and
// the same records as the input (exactly std::stable_sort's result when the
// path is stable).
template <class Element>
void checkSort(VarnContext& context, VarnSort& sorter, const std::vector<Record>& records, bool isInt, bool stable) {
    std::vector<Element> input(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        if (isInt)
            input[i] = Element((int) records[i].id, (int) records[i].key);
        else
            input[i] = Element((float) records[i].key, (float) records[i].id);
    }
    VarnArray array(context, records.size(), sizeof(Element), "data");
    array.upload(input);
    sorter.sort(array);
    std::vector<Element> output;
    array.download(output);

    std::vector<Record> expected = records;
    std::stable_sort(expected.begin(), expected.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    std::vector<Record> actual(output.size());
    for (size_t i = 0; i < output.size(); i++)
        actual[i] = (isInt ? Record{(double) output[i].y, (int) output[i].x} : Record{(double) output[i].x, (int) output[i].y});
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(expected[i].key, actual[i].key) << "key at position " << i;
    if (!stable) {
        // Equal keys may come in any order: compare the ids within each key.
        auto byKeyAndId = [](const Record& a, const Record& b) { return a.key < b.key || (a.key == b.key && a.id < b.id); };
        std::sort(actual.begin(), actual.end(), byKeyAndId);
        std::sort(expected.begin(), expected.end(), byKeyAndId);
    }
    for (size_t i = 0; i < expected.size(); i++)
        ASSERT_EQ(expected[i].id, actual[i].id) << "record at position " << i;
}

// One combination of element description, key assumption and path; each
// case sorts every length and key distribution of its table.
struct SortCase {
    bool isInt;
    bool uniform;
    Path path;
};

std::string describe(const SortCase& c) {
    const char* path = (c.path == Path::Natural ? "Natural" : c.path == Path::ShortList ? "ShortList" :
                        c.path == Path::ShortList2 ? "ShortList2" : "Buckets");
    return std::string(c.isInt ? "Int2" : "Float2")+(c.uniform ? "Uniform" : "Sampled")+path;
}

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << describe(c);
}

std::string sortCaseName(const testing::TestParamInfo<SortCase>& info) {
    return describe(info.param);
}

class SortPathTest : public SortTest, public testing::WithParamInterface<SortCase> {
};

TEST_P(SortPathTest, OrdersRandomKeys) {
    const SortCase c = GetParam();
    // The short-list paths serve lists of up to 1024 elements.
    std::vector<int> lengths = {1, 2, 31, 1000};
    if (c.path == Path::Buckets || c.path == Path::Natural)
        lengths.push_back(100000);
    const double lowest = (c.isInt ? (double) INT_MIN : -(double) FLT_MAX);
    const double highest = (c.isInt ? (double) INT_MAX : (double) FLT_MAX);
    std::mt19937 random(12345);
    for (int length : lengths) {
        VarnSort::SortTrait* trait = (c.isInt ? (VarnSort::SortTrait*) new Int2Trait() : new Float2Trait());
        PinnedSort sorter(context(), trait, length, c.uniform, c.path);
        if (c.path == Path::Natural) {
            EXPECT_EQ(length <= 1000, sorter.usesShortList()) << "length " << length;
        }
        for (Keys keys : AllKeys) {
            SCOPED_TRACE(std::string("length ")+std::to_string(length)+", "+keysName(keys)+" keys");
            std::vector<double> values = makeKeys(keys, length, lowest, highest, random);
            std::vector<Record> records(length);
            for (int i = 0; i < length; i++)
                records[i] = Record{c.isInt ? values[i] : (double) (float) values[i], i};
            if (c.isInt)
                checkSort<mm_int2>(context(), sorter, records, true, c.path == Path::ShortList2);
            else
                checkSort<mm_float2>(context(), sorter, records, false, c.path == Path::ShortList2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SortPathTest, testing::Values(
        SortCase{true, true, Path::Natural},
        SortCase{true, true, Path::ShortList},
        SortCase{true, true, Path::ShortList2},
        SortCase{true, true, Path::Buckets},
        SortCase{true, false, Path::Natural},
        SortCase{true, false, Path::Buckets},
        SortCase{false, false, Path::Natural},
        SortCase{false, false, Path::Buckets}), sortCaseName);

// A failing short-list attempt makes the sort fall back to buckets, for this
// call and every later one.
TEST_F(SortTest, FailedShortListFallsBackToBuckets) {
    const int length = 1000;
    PinnedSort sorter(context(), new Int2Trait(), length, true, Path::ShortList);
    sorter.breakShortList();
    std::mt19937 random(7);
    for (int call = 0; call < 2; call++) {
        std::vector<double> values = makeKeys(Keys::Uniform, length, INT_MIN, INT_MAX, random);
        std::vector<Record> records(length);
        for (int i = 0; i < length; i++)
            records[i] = Record{values[i], i};
        checkSort<mm_int2>(context(), sorter, records, true, false);
        EXPECT_FALSE(sorter.usesShortList());
    }
}

std::string sortError(VarnSort& sorter, VarnArray& array) {
    try {
        sorter.sort(array);
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(SortTest, RefusesArraysOfAnotherShape) {
    VarnSort sorter(context(), new Int2Trait(), 10, true);
    VarnArray longer(context(), 11, sizeof(mm_int2), "longer");
    VarnArray otherType(context(), 10, sizeof(float), "otherType");
    EXPECT_EQ("VarnSort called with different data size", sortError(sorter, longer));
    EXPECT_EQ("VarnSort called with different data size", sortError(sorter, otherType));
}

TEST_F(SortTest, EmptyListSortsNothing) {
    VarnSort sorter(context(), new Int2Trait(), 0, false);
    // OpenCL has no empty buffers: view a one-element buffer as empty.
    cl::Buffer buffer(context().getContext(), CL_MEM_READ_WRITE, sizeof(mm_int2));
    VarnArray empty(context(), &buffer, 0, sizeof(mm_int2), "empty");
    EXPECT_EQ("", sortError(sorter, empty));
    context().getQueue().finish();
}

// Sizes for a table of devices; the expected values follow the sizing rules
// by hand. The last rows are devices so small that the sort group would
// have one work item (its half, the bucket size, would be 0).
struct SizeCase {
    const char* name;
    VarnSort::DeviceLimits limits;
    unsigned int length;
    int dataSize;
    VarnSort::Sizes expected;
};

const SizeCase SizeCases[] = {
    // range, positions, sort, buckets, short list, ranking
    {"cpu short", {4096, 2097152, 4096, 4096, 90, "GenuineIntel"}, 1000, 8, {256, 7, 256, 7, true, false}},
    {"cpu long", {4096, 2097152, 4096, 4096, 90, "GenuineIntel"}, 100000, 8, {256, 256, 128, 1562, false, false}},
    {"cpu tiny", {4096, 2097152, 4096, 4096, 90, "GenuineIntel"}, 31, 8, {31, 1, 256, 1, true, false}},
    {"cpu empty", {4096, 2097152, 4096, 4096, 90, "GenuineIntel"}, 0, 8, {1, 1, 256, 1, true, false}},
    {"nvidia ranking", {1024, 49152, 1024, 1024, 120, "NVIDIA Corporation"}, 2000, 8, {256, 15, 256, 15, true, true}},
    {"nvidia buckets", {1024, 49152, 1024, 1024, 120, "NVIDIA Corporation"}, 10000, 8, {256, 156, 128, 156, false, false}},
    {"amd limits", {256, 65536, 128, 64, 40, "Advanced Micro Devices, Inc."}, 3000, 16, {128, 64, 64, 93, false, false}},
    {"range group of one", {4096, 2097152, 1, 4096, 1, "Other"}, 5000, 8, {1, 1, 1, 5000, false, false}},
    {"three elements of local memory", {4096, 24, 256, 256, 1, "Other"}, 1000, 8, {256, 256, 1, 1000, false, false}},
};

TEST(SortSizes, FollowDeviceLimits) {
    for (const SizeCase& c : SizeCases) {
        SCOPED_TRACE(c.name);
        VarnSort::Sizes s = VarnSort::computeSizes(c.limits, c.length, c.dataSize);
        EXPECT_EQ(c.expected.rangeKernelSize, s.rangeKernelSize);
        EXPECT_EQ(c.expected.positionsKernelSize, s.positionsKernelSize);
        EXPECT_EQ(c.expected.sortKernelSize, s.sortKernelSize);
        EXPECT_EQ(c.expected.numBuckets, s.numBuckets);
        EXPECT_EQ(c.expected.isShortList, s.isShortList);
        EXPECT_EQ(c.expected.useShortList2, s.useShortList2);
    }
}

} // namespace
