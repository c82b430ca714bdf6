// Step size, kinetic energy and time-shifted velocities of the integration
// utilities on a device context, in each precision, against host sums in
// double precision.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

// A force of 1.5 is stored as 1.5 * 4294967296 = 6442450944, and dividing by the same factor gives
// 1.5 back.
const double FixedScale = 4294967296.0;   // 2^32, the fixed-point force unit

/**
 * 40 particles (particle 3 massless), particles 10 and 11 joined by a
 * constraint, random velocities and fixed-point forces.
 */
class UtilitiesTest : public testing::TestWithParam<std::string> {
protected:
    // The order matters: the System is completed first because the contexts are built from it, and
    // the buffers are filled last because their padded length comes from the context.
    void SetUp() override {
        for (int i = 0; i < 40; i++)
            system.addParticle(i == 3 ? 0.0 : 0.5*(i+1));
        system.addConstraint(10, 11, 0.1);
        data.reset(new VarnPlatform::PlatformData(system, "", "", GetParam(), "false", "false", 1, nullptr));
        data->initializeContexts(system);
        const int padded = cc().getPaddedNumAtoms();
        // The fixed seed gives all three precisions the same velocities and forces.
        std::mt19937 gen(3);
        std::normal_distribution<double> normal(0.0, 1.0);
        velocities.resize(40);
        forces.resize(40);
        // Forces lie in three planes, all x, then all y, then all z, each of the padded length, so
        // component k of particle i is at i+k*padded. Padding entries stay zero.
        std::vector<long long> fixed(3*padded, 0);
        for (int i = 0; i < 40; i++)
            for (int k = 0; k < 3; k++) {
                velocities[i][k] = normal(gen);
                fixed[i+k*padded] = std::llround(100*normal(gen)*FixedScale);
                // The host force is taken back from the rounded integer, so host and device start
                // from the same value and the rounding cannot show up as a difference.
                forces[i][k] = fixed[i+k*padded]/FixedScale;
            }
        // The constrained pair moves rigidly along x, apart along y.
        velocities[10] = Vec3(1, 0, 0);
        // Equal velocities mean the constraint holds before any shift. The random forces on the
        // two still differ, so a shift breaks it and the solver has work to do.
        velocities[11] = Vec3(1, 0, 0);
        cc().getLongForceBuffer().upload(fixed);
        // Each particle has four values: the velocity and, in the fourth, the inverse mass. The
        // massless particle gets 0 there instead of a division by zero.
        std::vector<double> v(4*padded, 0.0);
        for (int i = 0; i < 40; i++) {
            for (int k = 0; k < 3; k++)
                v[4*i+k] = velocities[i][k];
            v[4*i+3] = (i == 3 ? 0.0 : 1/system.getParticleMass(i));
        }
        // The velocity buffer holds doubles in both mixed and double precision, so only single
        // precision narrows the values first.
        if (mixedIsDouble())
            cc().getVelm().upload(v.data(), true);
        else {
            std::vector<float> narrow(v.begin(), v.end());
            cc().getVelm().upload(narrow.data(), true);
        }
        // Positions: the pair along y.
        std::vector<mm_float4> posq(padded);
        std::vector<mm_double4> posqDouble(padded);
        posq[11].y = 0.1f;
        posqDouble[11].y = 0.1;
        // Mixed precision takes the float branch here although its velocities are double, which is
        // why this does not ask mixedIsDouble().
        if (cc().getUseDoublePrecision())
            cc().getPosq().upload(posqDouble);
        else
            cc().getPosq().upload(posq);
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    bool mixedIsDouble() {
        return cc().getUseDoublePrecision() || cc().getUseMixedPrecision();
    }
    // Mixed precision gets the double epsilon, since the quantities compared here are held in the
    // wider type.
    double eps() const {
        return GetParam() == "single" ? FLT_EPSILON : DBL_EPSILON;
    }
    // Widening float to double is exact, so two downloads can be compared with EXPECT_EQ to show
    // that no stored value changed.
    std::vector<double> downloadVelm() {
        std::vector<double> v(4*cc().getPaddedNumAtoms());
        if (mixedIsDouble())
            cc().getVelm().download(v.data(), true);
        else {
            std::vector<float> narrow(v.size());
            cc().getVelm().download(narrow.data(), true);
            v.assign(narrow.begin(), narrow.end());
        }
        return v;
    }
    /** Velocities shifted by t F/m on the host; the constrained pair gets its constraint applied. */
    std::vector<Vec3> shifted(double t) {
        // Works on a copy, so the fixture's velocities stay those that were uploaded. Particle 3
        // is skipped because its zero mass would be a divisor.
        std::vector<Vec3> v = velocities;
        for (int i = 0; i < 40; i++)
            if (i != 3)
                for (int k = 0; k < 3; k++)
                    v[i][k] += t*forces[i][k]/system.getParticleMass(i);
        // Remove the relative velocity along y of the pair, conserving momentum.
        double m10 = system.getParticleMass(10), m11 = system.getParticleMass(11);
        // With masses 5.5 and 6.0 both particles get (5.5*y10 + 6.0*y11)/11.5. Only y is touched
        // because the constraint lies along y; x and z keep their shifted values.
        double vcm = (m10*v[10][1]+m11*v[11][1])/(m10+m11);
        v[10][1] = vcm;
        v[11][1] = vcm;
        return v;
    }
    double kinetic(const std::vector<Vec3>& v) {
        double e = 0;
        for (int i = 0; i < 40; i++)
            e += 0.5*system.getParticleMass(i)*(v[i][0]*v[i][0]+v[i][1]*v[i][1]+v[i][2]*v[i][2]);
        return e;
    }
    // Declared before data, so it is destroyed after it.
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
    std::vector<Vec3> velocities, forces;
};

} // namespace

TEST_P(UtilitiesTest, StepSizeIsStoredAndReadBack) {
    IntegrationUtilities& u = cc().getIntegrationUtilities();
    EXPECT_EQ(0.0, u.getLastStepSize());
    u.setNextStepSize(0.002);
    EXPECT_NEAR(0.002, u.getLastStepSize(), 0.002*eps());
    // The step size buffer has two entries, and setting the next step size must fill both.
    std::vector<double> both(2);
    if (mixedIsDouble())
        u.getStepSize().download(both.data(), true);
    else {
        std::vector<float> narrow(2);
        u.getStepSize().download(narrow.data(), true);
        both.assign(narrow.begin(), narrow.end());
    }
    EXPECT_NEAR(0.002, both[0], 0.002*eps());
    EXPECT_NEAR(0.002, both[1], 0.002*eps());
}

TEST_P(UtilitiesTest, KineticEnergyWithoutShiftSumsTheStoredVelocities) {
    std::vector<double> before = downloadVelm();
    double energy = cc().getIntegrationUtilities().computeKineticEnergy(0.0);
    double expected = kinetic(velocities);
    EXPECT_NEAR(expected, energy, 10*eps()*expected);
    EXPECT_EQ(before, downloadVelm());
}

TEST_P(UtilitiesTest, ShiftedKineticEnergyAndVelocitiesAreReconstrained) {
    const double t = 0.001;
    std::vector<double> before = downloadVelm();
    std::vector<Vec3> expected = shifted(t);
    double energy = cc().getIntegrationUtilities().computeKineticEnergy(t);
    // The constraint solver stops at tolerance 1e-4 on the corrections.
    const double budget = 1e-4*kinetic(expected)+1e3*eps()*kinetic(expected);
    EXPECT_NEAR(kinetic(expected), energy, budget);
    EXPECT_EQ(before, downloadVelm()) << "velm is restored";

    // Starts empty: the call must size it to the 40 real particles, without the padding. The
    // ASSERT keeps the loop from indexing a shorter vector.
    std::vector<Vec3> v;
    cc().getIntegrationUtilities().computeShiftedVelocities(t, v);
    ASSERT_EQ(40u, v.size());
    // The absolute 2e-4 leaves room for the solver's tolerance, the relative term for rounding.
    for (int i = 0; i < 40; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expected[i][k], v[i][k], 2e-4+100*eps()*std::fabs(expected[i][k])) << "particle " << i << " component " << k;
    EXPECT_EQ(before[4*3], v[3][0]) << "a massless particle is not shifted";
    EXPECT_EQ(before, downloadVelm());

    // Reuses the filled vector, so stale shifted values would show. For particles 10 and 11 the y
    // velocity is 0, which makes the tolerance 0 and demands an exact match.
    cc().getIntegrationUtilities().computeShiftedVelocities(0.0, v);
    for (int i = 0; i < 40; i++)
        EXPECT_NEAR(velocities[i][1], v[i][1], 4*eps()*std::fabs(velocities[i][1])) << "no shift, no constraint: particle " << i;
}

// The lambda names each instance after its precision string instead of a running index.
INSTANTIATE_TEST_SUITE_P(Precisions, UtilitiesTest, testing::Values(std::string("single"), std::string("mixed"), std::string("double")),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });
