// The host random generator: reproducible streams, moments, checkpoints, osrngseed.
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

// Alternating uniform and normal draws, so the cached deviate is exercised.
std::vector<double> draw(int n) {
    // The result holds 2n values, uniform ones at even indices and normal ones at odd. Callers
    // compare whole vectors, so equality means bit-identical doubles, with no tolerance.
    std::vector<double> values;
    for (int i = 0; i < n; i++) {
        values.push_back(RaduVOUtilities::getUniformlyDistributedRandomNumber());
        values.push_back(RaduVOUtilities::getNormallyDistributedRandomNumber());
    }
    return values;
}

} // namespace

TEST(Random, TheSameSeedGivesTheSameStream) {
    RaduVOUtilities::setRandomNumberSeed(12345);
    std::vector<double> first = draw(50);
    RaduVOUtilities::setRandomNumberSeed(12345);
    EXPECT_EQ(first, draw(50));
    // A different seed must change the stream; without this check a generator that ignored its
    // seed but restarted on each call would pass.
    RaduVOUtilities::setRandomNumberSeed(54321);
    EXPECT_NE(first, draw(50));
}

TEST(Random, DeviatesHaveTheirDistributions) {
    RaduVOUtilities::setRandomNumberSeed(7);
    const int n = 200000;
    double sumU = 0, sumU2 = 0, sumN = 0, sumN2 = 0, sumN4 = 0;
    for (int i = 0; i < n; i++) {
        double u = RaduVOUtilities::getUniformlyDistributedRandomNumber();
        // The interval is half-open: 0 may occur, 1 may not. ASSERT leaves the test at the first
        // bad draw instead of reporting up to 200000 of them.
        ASSERT_TRUE(u >= 0 && u < 1);
        sumU += u;
        sumU2 += u * u;
        double g = RaduVOUtilities::getNormallyDistributedRandomNumber();
        sumN += g;
        sumN2 += g * g;
        sumN4 += g * g * g * g;
    }
    // Standard errors: uniform mean 0.29/sqrt(n); normal mean 1/sqrt(n), variance sqrt(2/n), 4th moment sqrt(96/n). Bounds are 5 sigma.
    double s = 1.0 / std::sqrt(static_cast<double>(n));
    // 0.29 rounds 1/sqrt(12). With n = 200000, s is about 0.00224, so the mean may be off by about
    // 0.0032.
    EXPECT_NEAR(0.5, sumU / n, 5 * 0.29 * s);
    // The variance of u*u is 1/5 - 1/9 = 0.089, hence the deviation of 0.3.
    EXPECT_NEAR(1.0 / 3.0, sumU2 / n, 5 * 0.3 * s);
    EXPECT_NEAR(0.0, sumN / n, 5 * s);
    EXPECT_NEAR(1.0, sumN2 / n, 5 * std::sqrt(2.0) * s);
    EXPECT_NEAR(3.0, sumN4 / n, 5 * std::sqrt(96.0) * s);
}

TEST(Random, CheckpointRestoresTheExactContinuation) {
    RaduVOUtilities::setRandomNumberSeed(99);
    draw(3);
    // Leave a cached normal deviate pending.
    RaduVOUtilities::getNormallyDistributedRandomNumber();
    std::stringstream checkpoint;
    RaduVOUtilities::createCheckpoint(checkpoint);
    std::vector<double> expected = draw(20);
    // Moves the generator away from the saved state, so the final match can only come from the
    // load.
    RaduVOUtilities::setRandomNumberSeed(1);
    draw(5);
    RaduVOUtilities::loadCheckpoint(checkpoint);
    EXPECT_EQ(expected, draw(20));

    // Reading the stream does not shorten its buffer, so str() still returns the whole checkpoint;
    // its first ten bytes cannot hold a full state.
    std::istringstream truncated(checkpoint.str().substr(0, 10));
    EXPECT_THROW(RaduVOUtilities::loadCheckpoint(truncated), RaduVOException);
}

TEST(Random, OsSeedsAreInRangeAndZeroSeedsFromTheOs) {
    for (int i = 0; i < 100; i++) {
        int seed = osrngseed();
        // Zero must not come back, because as a seed it asks for another OS seed.
        EXPECT_GE(seed, 1);
        EXPECT_LE(seed, 2147483647);
    }
    RaduVOUtilities::setRandomNumberSeed(0);
    std::vector<double> first = draw(10);
    RaduVOUtilities::setRandomNumberSeed(0);
    EXPECT_NE(first, draw(10));   // two OS seeds coincide with probability 2^-31
}
