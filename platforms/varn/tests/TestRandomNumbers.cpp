// The device random-number stream of the integration utilities: hand-out
// order, statistics of the normal deviates, reproducibility from the seed,
// and the checkpoint section (round trip, damaged and foreign streams).

#include "CommonKernelSources.h"
#include "VarnArray.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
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

namespace {

/** The generator state of one work item: congruential x, xorshift y, multiply-with-carry z and w. */
struct GeneratorState {
    uint32_t x, y, z, w;
};

/** The two arrays of the random-number section of a checkpoint, which ends with them (values, then states). */
struct RandomSection {
    std::vector<mm_float4> values;
    std::vector<GeneratorState> states;
};

RandomSection readSection(IntegrationUtilities& utilities, size_t numStates) {
    std::stringstream stream;
    utilities.createCheckpoint(stream);
    const std::string bytes = stream.str();
    RandomSection section;
    section.values.resize(utilities.getRandom().getSize());
    section.states.resize(numStates);
    const size_t arrays = 16*(section.values.size()+numStates);
    EXPECT_GT(bytes.size(), arrays);
    const char* start = bytes.data()+bytes.size()-arrays;
    std::memcpy(section.values.data(), start, 16*section.values.size());
    std::memcpy(section.states.data(), start+16*section.values.size(), 16*numStates);
    return section;
}

/**
 * One generation launch as the host sees it, written from the recurrence:
 * work item g of G continues states[g] (carry from 0) over the values g, g+G,
 * ... below the count, each from four advances turned into two Box-Muller
 * pairs in single precision.
 */
std::vector<mm_float4> generate(std::vector<GeneratorState>& states, int numValues, int globalSize) {
    std::vector<mm_float4> values(numValues);
    for (int g = 0; g < globalSize; g++) {
        GeneratorState s = states[g];
        uint32_t carry = 0;
        for (int index = g; index < numValues; index += globalSize) {
            float u[4];
            for (int k = 0; k < 4; k++) {
                s.x = 69069u*s.x+1u;
                s.y ^= s.y << 13;
                s.y ^= s.y >> 17;
                s.y ^= s.y << 5;
                const uint32_t m = (s.z >> 2)+(s.w >> 3)+(carry >> 2);
                const uint32_t next = s.w+s.w+s.z+carry;
                s.z = s.w;
                s.w = next;
                carry = m >> 30;
                const uint32_t raw = s.x+s.y+s.w;
                u[k] = (float) (k%2 == 0 ? std::max(raw, 1u) : raw)/(float) 4294967295.0;
            }
            const float rho1 = std::sqrt(-2.0f*std::log(u[0])), phi1 = 2.0f*3.14159265f*u[1];
            const float rho2 = std::sqrt(-2.0f*std::log(u[2])), phi2 = 2.0f*3.14159265f*u[3];
            values[index] = mm_float4(rho1*std::cos(phi1), rho1*std::sin(phi1), rho2*std::cos(phi2), rho2*std::sin(phi2));
        }
        states[g] = s;
    }
    return values;
}

} // namespace

// The generator and its seeding, bit for bit. The seeds are four successive
// values of r <- 1664525 r + 1013904223 (mod 2^32) per element, from r = the
// seed; each generation launch continues every state by the recurrence, and
// the states after two launches equal those of the host's recurrence exactly.
// The deviates themselves come from single-precision log, sqrt, cos and sin,
// which OpenCL allows a few ulp (3, 3, 4, 4) and the division making u 2.5:
// at most about 30 ulp of the pair's radius, against the host's functions.
// The requests exceed one value per work item, so items continue their
// streams within a launch too.
TEST_P(RandomTest, GeneratorMatchesTheRecurrence) {
    for (const unsigned int seed : {1u, 12345u}) {
        SCOPED_TRACE(seed);
        std::unique_ptr<VarnPlatform::PlatformData> d = makeContext();
        IntegrationUtilities& u = utilities(*d);
        const int numBlocks = d->contexts[0]->getNumThreadBlocks();
        const size_t numStates = 64*numBlocks;
        u.initRandomNumberGenerator(seed);
        RandomSection section = readSection(u, numStates);
        uint32_t r = seed;
        for (size_t i = 0; i < numStates; i++) {
            uint32_t expected[4];
            for (uint32_t& e : expected)
                e = r = 1664525u*r+1013904223u;
            ASSERT_EQ(expected[0], section.states[i].x) << i;
            ASSERT_EQ(expected[1], section.states[i].y) << i;
            ASSERT_EQ(expected[2], section.states[i].z) << i;
            ASSERT_EQ(expected[3], section.states[i].w) << i;
        }
        if (seed == 1) {
            EXPECT_EQ(1664525u+1013904223u, section.states[0].x);
            EXPECT_EQ(1664525u*(1664525u+1013904223u)+1013904223u, section.states[0].y);
        }

        std::vector<GeneratorState> states = section.states;
        const int numValues = 3*(int) numStates+17;
        const int globalSize = 64*std::min((numValues+63)/64, numBlocks);
        for (int launch = 0; launch < 2; launch++) {
            SCOPED_TRACE(launch);
            // The first request grows the array and generates; the second, not fitting behind it, generates again.
            ASSERT_EQ(0, u.prepareRandomNumbers(numValues));
            const std::vector<mm_float4> expected = generate(states, numValues, globalSize);
            section = readSection(u, numStates);
            ASSERT_EQ((size_t) numValues, section.values.size());
            for (size_t i = 0; i < numStates; i++) {
                ASSERT_EQ(states[i].x, section.states[i].x) << i;
                ASSERT_EQ(states[i].y, section.states[i].y) << i;
                ASSERT_EQ(states[i].z, section.states[i].z) << i;
                ASSERT_EQ(states[i].w, section.states[i].w) << i;
            }
            for (int i = 0; i < numValues; i++) {
                const mm_float4& e = expected[i];
                const mm_float4& a = section.values[i];
                const double rho1 = std::sqrt((double) e.x*e.x+(double) e.y*e.y);
                const double rho2 = std::sqrt((double) e.z*e.z+(double) e.w*e.w);
                ASSERT_NEAR(e.x, a.x, 32*FLT_EPSILON*rho1) << i;
                ASSERT_NEAR(e.y, a.y, 32*FLT_EPSILON*rho1) << i;
                ASSERT_NEAR(e.z, a.z, 32*FLT_EPSILON*rho2) << i;
                ASSERT_NEAR(e.w, a.w, 32*FLT_EPSILON*rho2) << i;
            }
        }
    }
}

// On CPU devices the generator runs 16 states per vector item. Its stream must
// be the one-state-per-item form's bit for bit (deviates and states), since
// trajectories and checkpoints depend on it: both forms run side by side from
// the same states, for requests below, at and past the group count times 64
// (the last with lanes that stop before the others), twice each.
TEST_P(RandomTest, CpuFormGivesTheOneStatePerItemStreamBitForBit) {
    VarnContext& c = *data->contexts[0];
    if (!c.getIsCPU())
        GTEST_SKIP() << "the vector form runs on CPU devices only";
    IntegrationUtilities& u = utilities(*data);
    const size_t numStates = 64*(size_t) c.getNumThreadBlocks();
    u.initRandomNumberGenerator(4242);
    std::vector<GeneratorState> states = readSection(u, numStates).states;

    std::map<std::string, std::string> defines;
    for (const char* name : {"NUM_CCMA_ATOMS", "NUM_CCMA_CONSTRAINTS", "NUM_ATOMS", "NUM_2_AVERAGE", "NUM_3_AVERAGE", "NUM_OUT_OF_PLANE",
            "NUM_LOCAL_COORDS"})
        defines[name] = "0";
    defines["PADDED_NUM_ATOMS"] = c.intToString(c.getPaddedNumAtoms());
    ComputeProgram program = c.compileProgram(CommonKernelSources::integrationUtilities, defines);
    VarnArray seeds(c, numStates, 16, "seeds");
    seeds.upload(states.data());
    const int padded = c.getPaddedNumAtoms();
    for (const int numValues : {4*padded, (int) numStates, 3*(int) numStates+17}) {
        SCOPED_TRACE(numValues);
        VarnArray values(c, numValues, 16, "values");
        ComputeKernel generic = program->createKernel("generateRandomNumbers");
        generic->addPrimitiveArg(numValues);
        generic->addArrayArg(values);
        generic->addArrayArg(seeds);
        for (int launch = 0; launch < 2; launch++) {
            SCOPED_TRACE(launch);
            // Grow the array to the request, or use it up, so that the next request generates.
            if ((int) u.getRandom().getSize() != numValues)
                u.prepareRandomNumbers(numValues);
            else
                ASSERT_EQ(0, u.prepareRandomNumbers(numValues));
            ASSERT_EQ((size_t) numValues, u.getRandom().getSize());
            generic->execute(numValues, 64);
            std::vector<mm_float4> expected(numValues);
            std::vector<GeneratorState> expectedStates(numStates);
            values.download(expected.data());
            seeds.download(expectedStates.data());
            RandomSection section = readSection(u, numStates);
            ASSERT_EQ(0, std::memcmp(expectedStates.data(), section.states.data(), 16*numStates));
            for (int i = 0; i < numValues; i++)
                ASSERT_EQ(0, std::memcmp(&expected[i], &section.values[i], 16)) << "value " << i << ": " << expected[i].x << " "
                        << section.values[i].x;
        }
    }
}

// CPU devices take the generator's logarithm, sine and cosine from the
// prelude's randomLog, randomSin and randomCos, in a scalar and a 16-lane
// form. Both forms must give the same bits (the two generator forms depend on
// it), and the functions float accuracy over every argument the generator
// makes, against the double functions of the same float:
// - log u, u in [2^-32, 1]: the final rounding and the rounding of f + y are
//   half a unit each and the polynomial's relative error is below 1e-7, so 2
//   units of FLT_EPSILON relative to the result bound it. The inputs sweep the
//   range geometrically, cover the ends of each reduction interval and every
//   float of [1-2^-12, 1], where log u is small and must stay relatively
//   accurate.
// - sin and cos of phi = 2 pi u as the generator rounds it, phi in [0, 2 pi]:
//   the reduced argument is within half a unit of 2^-24 of the exact one (fma),
//   the polynomials' errors are below 1e-7 and their last roundings half a
//   unit of a value below 1: 2 FLT_EPSILON absolute bounds them. The inputs
//   sweep [0, 2 pi] and take the floats around each multiple of pi/4.
TEST_P(RandomTest, CpuFunctionsAreFloatAccurateAndTheSameInBothForms) {
    VarnContext& c = *data->contexts[0];
    if (!c.getIsCPU())
        GTEST_SKIP() << "the own functions are used on CPU devices only";
    std::vector<float> logInputs, angles;
    for (int i = 0; i <= 1<<16; i++)
        logInputs.push_back((float) std::exp2(-32.0*i/(1<<16)));
    for (float x = 1.0f; x >= 1.0f-std::ldexp(1.0f, -12); x = std::nextafter(x, 0.0f))
        logInputs.push_back(x);
    for (int e = -32; e <= 0; e++)
        for (const float m : {0.70710677f, 0.70710683f, 0.99999994f, 1.0f, 1.0000001f, 1.4142134f, 1.4142137f})
            if (std::ldexp(m, e) <= 1.0f)
                logInputs.push_back(std::ldexp(m, e));
    logInputs.push_back(1.0f/4294967295.0f);
    for (int i = 0; i <= 1<<16; i++)
        angles.push_back(2.0f*3.14159265f*((float) i/(1<<16)));
    for (int k = 1; k <= 8; k++) {
        float x = (float) (k*M_PI/4);
        for (int step = 0; step < 4; step++)
            x = std::nextafter(x, 0.0f);
        for (int step = 0; step < 9; step++, x = std::nextafter(x, 10.0f))
            if (x <= 2.0f*3.14159265f)
                angles.push_back(x);
    }
    const int n = 16*(int) ((std::max(logInputs.size(), angles.size())+15)/16);
    logInputs.resize(n, 0.5f);
    angles.resize(n, 1.0f);
    const std::string source =
        "KERNEL void functions(GLOBAL const float* RESTRICT u, GLOBAL const float* RESTRICT phi, GLOBAL float4* RESTRICT scalar,\n"
        "        GLOBAL float* RESTRICT vectorLog, GLOBAL float* RESTRICT vectorSin, GLOBAL float* RESTRICT vectorCos, int n) {\n"
        "    for (int i = GLOBAL_ID; i < n; i += GLOBAL_SIZE)\n"
        "        scalar[i] = (float4) (randomLog(u[i]), randomSin(phi[i]), randomCos(phi[i]), 0);\n"
        "    for (int b = GLOBAL_ID; 16*b < n; b += GLOBAL_SIZE) {\n"
        "        vstore16(randomLog(vload16(b, u)), b, vectorLog);\n"
        "        vstore16(randomSin(vload16(b, phi)), b, vectorSin);\n"
        "        vstore16(randomCos(vload16(b, phi)), b, vectorCos);\n"
        "    }\n"
        "}\n";
    ComputeProgram program = c.compileProgram(source, std::map<std::string, std::string>());
    ComputeKernel kernel = program->createKernel("functions");
    VarnArray u(c, n, 4, "u"), phi(c, n, 4, "phi"), scalar(c, n, 16, "scalar");
    VarnArray vectorLog(c, n, 4, "vectorLog"), vectorSin(c, n, 4, "vectorSin"), vectorCos(c, n, 4, "vectorCos");
    u.upload(logInputs.data());
    phi.upload(angles.data());
    for (VarnArray* array : {&u, &phi, &scalar, &vectorLog, &vectorSin, &vectorCos})
        kernel->addArrayArg(*array);
    kernel->addPrimitiveArg(n);
    kernel->execute(n, 64);
    std::vector<mm_float4> scalarValues(n);
    std::vector<float> vectorValues[3] = {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    scalar.download(scalarValues.data());
    vectorLog.download(vectorValues[0].data());
    vectorSin.download(vectorValues[1].data());
    vectorCos.download(vectorValues[2].data());
    for (int i = 0; i < n; i++) {
        const float values[3] = {scalarValues[i].x, scalarValues[i].y, scalarValues[i].z};
        for (int f = 0; f < 3; f++)
            ASSERT_EQ(0, std::memcmp(&values[f], &vectorValues[f][i], 4)) << "function " << f << ", value " << i << ": " << values[f]
                    << " " << vectorValues[f][i];
        const double expectedLog = std::log((double) logInputs[i]);
        ASSERT_NEAR(expectedLog, values[0], 2*FLT_EPSILON*std::fabs(expectedLog)) << "u = " << logInputs[i];
        ASSERT_NEAR(std::sin((double) angles[i]), values[1], 2*FLT_EPSILON) << "phi = " << angles[i];
        ASSERT_NEAR(std::cos((double) angles[i]), values[2], 2*FLT_EPSILON) << "phi = " << angles[i];
    }
    EXPECT_EQ(0.0f, scalarValues[0].x);     // log 1, exactly: u = 1 gives a zero radius
}

INSTANTIATE_TEST_SUITE_P(Precisions, RandomTest, testing::Values(std::string("single"), std::string("mixed"), std::string("double")),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });
