// The device random-number stream of the integration utilities: hand-out
// order, statistics of the normal deviates, reproducibility from the seed,
// and the checkpoint section (round trip, damaged and foreign streams).

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

using namespace RaduVO;

namespace {

/** A device context on 200 free particles (padded count 224), not seeded yet. */
class RandomTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        for (int i = 0; i < 200; i++)
            system.addParticle(1.0);
        data = makeContext();
    }
    std::unique_ptr<VarnPlatform::PlatformData> makeContext() {
        std::unique_ptr<VarnPlatform::PlatformData> d(new VarnPlatform::PlatformData(system, "", "", GetParam(), "false", "false", 1, nullptr));
        d->initializeContexts(system);
        return d;
    }
    static IntegrationUtilities& utilities(VarnPlatform::PlatformData& d) {
        return d.contexts[0]->getIntegrationUtilities();
    }
    /** The next block of n float4 values, as the integrators take them. */
    static std::vector<mm_float4> take(VarnPlatform::PlatformData& d, int n) {
        int start = utilities(d).prepareRandomNumbers(n);
        std::vector<mm_float4> all;
        utilities(d).getRandom().download(all);
        return std::vector<mm_float4>(all.begin()+start, all.begin()+start+n);
    }
    static bool same(const std::vector<mm_float4>& a, const std::vector<mm_float4>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), 16*a.size()) == 0;
    }
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

} // namespace

TEST_P(RandomTest, BlocksAreHandedOutInOrderAndRegeneratedWhenUsedUp) {
    IntegrationUtilities& u = utilities(*data);
    const int padded = data->contexts[0]->getPaddedNumAtoms();
    u.initRandomNumberGenerator(17);
    EXPECT_EQ((size_t) 4*padded, u.getRandom().getSize());
    std::vector<mm_float4> first;
    EXPECT_EQ(0, u.prepareRandomNumbers(padded));
    u.getRandom().download(first);
    EXPECT_EQ(padded, u.prepareRandomNumbers(padded));
    EXPECT_EQ(2*padded, u.prepareRandomNumbers(padded));
    EXPECT_EQ(3*padded, u.prepareRandomNumbers(padded));
    EXPECT_EQ(0, u.prepareRandomNumbers(padded));     // a new generation
    std::vector<mm_float4> second;
    u.getRandom().download(second);
    EXPECT_FALSE(same(first, second));
    // A request larger than the array grows it to exactly that size.
    EXPECT_EQ(0, u.prepareRandomNumbers(5*padded));
    EXPECT_EQ((size_t) 5*padded, u.getRandom().getSize());
    // The same seed again is accepted; another is refused and changes nothing.
    u.initRandomNumberGenerator(17);
    try {
        u.initRandomNumberGenerator(18);
        FAIL() << "a second seed was accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_STREQ("IntegrationUtilities::initRandomNumberGenerator(): Requested two different values for the random number seed", e.what());
    }
    EXPECT_EQ(5*padded, u.prepareRandomNumbers(0));
}

TEST_P(RandomTest, DeviatesAreStandardNormal) {
    utilities(*data).initRandomNumberGenerator(12345);
    const int padded = data->contexts[0]->getPaddedNumAtoms();
    double sum = 0, sum2 = 0, sum4 = 0, cross = 0;
    long n = 0;
    for (int block = 0; block < 40; block++) {
        for (const mm_float4& v : take(*data, 4*padded)) {
            const float c[4] = {v.x, v.y, v.z, v.w};
            for (float x : c) {
                ASSERT_TRUE(std::isfinite(x));
                sum += x;
                sum2 += x*x;
                sum4 += (double) x*x*x*x;
                n++;
            }
            cross += (double) v.x*v.y+(double) v.z*v.w;
        }
    }
    // Standard errors: mean 1/sqrt(n), variance sqrt(2/n), fourth moment sqrt(96/n); 5 sigma.
    const double mean = sum/n, variance = sum2/n-mean*mean;
    EXPECT_NEAR(0.0, mean, 5/std::sqrt((double) n));
    EXPECT_NEAR(1.0, variance, 5*std::sqrt(2.0/n));
    EXPECT_NEAR(3.0, sum4/n, 5*std::sqrt(96.0/n));
    EXPECT_NEAR(0.0, cross/(n/2), 5/std::sqrt(n/2.0));   // the two deviates of a pair are independent
}

TEST_P(RandomTest, TheSeedFixesTheStream) {
    std::unique_ptr<VarnPlatform::PlatformData> other = makeContext(), third = makeContext();
    utilities(*data).initRandomNumberGenerator(99);
    utilities(*other).initRandomNumberGenerator(99);
    utilities(*third).initRandomNumberGenerator(100);
    const int padded = data->contexts[0]->getPaddedNumAtoms();
    for (int step = 0; step < 6; step++) {
        std::vector<mm_float4> a = take(*data, padded), b = take(*other, padded), c = take(*third, padded);
        EXPECT_TRUE(same(a, b)) << "step " << step;
        EXPECT_FALSE(same(a, c)) << "step " << step;
    }
}

TEST_P(RandomTest, CheckpointContinuesTheSameStream) {
    utilities(*data).initRandomNumberGenerator(7);
    const int padded = data->contexts[0]->getPaddedNumAtoms();
    for (int i = 0; i < 3; i++)
        take(*data, padded);
    std::stringstream checkpoint;
    utilities(*data).createCheckpoint(checkpoint);
    const std::string bytes = checkpoint.str();
    std::vector<std::vector<mm_float4> > expected;
    for (int i = 0; i < 6; i++)
        expected.push_back(take(*data, padded));     // crosses a regeneration

    // Into the same context, and into a fresh one with the same seed.
    std::unique_ptr<VarnPlatform::PlatformData> fresh = makeContext();
    utilities(*fresh).initRandomNumberGenerator(7);
    for (VarnPlatform::PlatformData* d : {data.get(), fresh.get()}) {
        std::stringstream in(bytes);
        utilities(*d).loadCheckpoint(in);
        EXPECT_EQ((std::streamoff) bytes.size(), (std::streamoff) in.tellg());
        for (int i = 0; i < 6; i++)
            EXPECT_TRUE(same(expected[i], take(*d, padded))) << "block " << i;
    }
}

TEST_P(RandomTest, DamagedOrForeignSectionsAreRefusedWithoutChange) {
    utilities(*data).initRandomNumberGenerator(7);
    const int padded = data->contexts[0]->getPaddedNumAtoms();
    take(*data, padded);
    std::stringstream checkpoint;
    utilities(*data).createCheckpoint(checkpoint);
    const std::string good = checkpoint.str();
    int header[3];
    std::memcpy(header, good.data(), sizeof(header));

    std::string wrongSeedCount = good, badIndex = good;
    int seeds = header[1]+1, index = header[0]+1;
    std::memcpy(&wrongSeedCount[4], &seeds, 4);
    wrongSeedCount += std::string(16, '\0');          // complete, for one generator state more
    std::memcpy(&badIndex[8], &index, 4);
    const std::string incomplete = "Checkpoint is damaged: the random number section is incomplete";
    const std::string invalid = "Checkpoint is damaged: the random number section is invalid";
    const std::string mismatch = "Checkpoint does not match this Context: the random number state has a different size";
    struct Case {
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {good.substr(0, 6), incomplete},                   // ends inside the header
        {good.substr(0, good.size()-1), incomplete},       // ends one byte early
        {badIndex, invalid},                            // read position beyond the array
        {wrongSeedCount, mismatch},   // generator of another device
        {std::string(12, '\0'), mismatch},                 // a checkpoint without generator
    };
    // After each refusal the stream continues exactly as without the attempt.
    std::unique_ptr<VarnPlatform::PlatformData> twin = makeContext();
    utilities(*twin).initRandomNumberGenerator(7);
    take(*twin, padded);
    for (const Case& c : cases) {
        std::stringstream in(c.bytes);
        try {
            utilities(*data).loadCheckpoint(in);
            ADD_FAILURE() << "accepted a section of " << c.bytes.size() << " bytes";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(c.message, e.what());
        }
        EXPECT_TRUE(same(take(*twin, padded), take(*data, padded)));
    }
}

TEST_P(RandomTest, ContextsWithoutGeneratorWriteAnEmptySectionAndSkipStoredOnes) {
    std::stringstream empty;
    utilities(*data).createCheckpoint(empty);
    EXPECT_EQ(12u, empty.str().size());
    std::unique_ptr<VarnPlatform::PlatformData> seeded = makeContext();
    utilities(*seeded).initRandomNumberGenerator(3);
    std::stringstream full;
    utilities(*seeded).createCheckpoint(full);
    full << "tail";
    utilities(*data).loadCheckpoint(full);      // not needed here: read past and ignored
    std::string rest;
    full >> rest;
    EXPECT_EQ("tail", rest);
    EXPECT_FALSE(utilities(*data).findArray("random") != nullptr);
}

INSTANTIATE_TEST_SUITE_P(Precisions, RandomTest, testing::Values(std::string("single"), std::string("mixed"), std::string("double")),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });
