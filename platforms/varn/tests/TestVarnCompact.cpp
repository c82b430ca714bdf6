// VarnCompact on the OpenCL device: the valid elements of a stream, in
// order, and their count, against a filter written here.

#include "VarnCompact.h"
#include "VarnContext.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

// Which elements of a stream are valid.
enum class Flags { None, All, Random, Alternate, LastOnly };

const char* flagsName(Flags flags) {
    switch (flags) {
        case Flags::None: return "none";
        case Flags::All: return "all";
        case Flags::Random: return "random";
        case Flags::Alternate: return "alternate";
        default: return "last only";
    }
}

// Written to dOut before each call: entries the call must not touch keep it.
const unsigned int Untouched = 0xDEADBEEFu;

class CompactTest : public testing::Test {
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

// Lengths below, at and above one work group of 128 and above one chunk per
// thread block, each with every flag pattern. Valid flags are arbitrary
// nonzero values, not only 1.
TEST_F(CompactTest, KeepsValidElementsInOrder) {
    VarnCompact compact(context());
    std::mt19937 random(2024);
    VarnArray numValid(context(), 1, sizeof(unsigned int), "numValid");
    for (int length : {1, 127, 128, 129, 1000, 100000}) {
        for (Flags flags : {Flags::None, Flags::All, Flags::Random, Flags::Alternate, Flags::LastOnly}) {
            SCOPED_TRACE(std::string("length ")+std::to_string(length)+", "+flagsName(flags)+" valid");
            std::vector<unsigned int> in(length), valid(length);
            std::vector<unsigned int> expected;
            for (int i = 0; i < length; i++) {
                in[i] = (unsigned int) random();
                bool isValid = (flags == Flags::All || (flags == Flags::Random && random()%10 < 3) ||
                                (flags == Flags::Alternate && i%2 == 1) || (flags == Flags::LastOnly && i == length-1));
                valid[i] = (isValid ? 1+random()%1000 : 0);
                if (isValid)
                    expected.push_back(in[i]);
            }
            VarnArray dIn(context(), length, sizeof(unsigned int), "dIn");
            VarnArray dValid(context(), length, sizeof(unsigned int), "dValid");
            VarnArray dOut(context(), length, sizeof(unsigned int), "dOut");
            dIn.upload(in);
            dValid.upload(valid);
            dOut.upload(std::vector<unsigned int>(length, Untouched));
            numValid.upload(std::vector<unsigned int>(1, Untouched));
            compact.compactStream(dOut, dIn, dValid, numValid);
            std::vector<unsigned int> out, count;
            dOut.download(out);
            numValid.download(count);
            ASSERT_EQ(expected.size(), count[0]);
            for (size_t i = 0; i < expected.size(); i++)
                ASSERT_EQ(expected[i], out[i]) << "element " << i;
            for (size_t i = expected.size(); i < out.size(); i++)
                ASSERT_EQ(Untouched, out[i]) << "element " << i << " was written";
        }
    }
}

TEST_F(CompactTest, EmptyStreamCountsZero) {
    VarnCompact compact(context());
    // OpenCL has no empty buffers: view one-element buffers as empty streams.
    cl::Buffer inBuffer(context().getContext(), CL_MEM_READ_WRITE, sizeof(unsigned int));
    cl::Buffer validBuffer(context().getContext(), CL_MEM_READ_WRITE, sizeof(unsigned int));
    VarnArray dIn(context(), &inBuffer, 0, sizeof(unsigned int), "dIn");
    VarnArray dValid(context(), &validBuffer, 0, sizeof(unsigned int), "dValid");
    VarnArray dOut(context(), 1, sizeof(unsigned int), "dOut");
    VarnArray numValid(context(), 1, sizeof(unsigned int), "numValid");
    dOut.upload(std::vector<unsigned int>(1, Untouched));
    numValid.upload(std::vector<unsigned int>(1, Untouched));
    compact.compactStream(dOut, dIn, dValid, numValid);
    std::vector<unsigned int> out, count;
    dOut.download(out);
    numValid.download(count);
    EXPECT_EQ(0u, count[0]);
    EXPECT_EQ(Untouched, out[0]);
}

} // namespace
