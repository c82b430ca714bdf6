// The set-up of the HIPPO kernel that needs no device evaluation: the refusal
// of several device contexts, the electrostatic and dispersion Ewald
// parameters against the error estimates written here, the at-least-5-point
// grids, the zeros reported without PME, the coefficient sums of the
// extrapolated dipoles and which exceptions are evaluated.

#include "CommonCalcHippoNonbondedForceKernel.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const double Box = 2.4;

/** A System of n particles in a cubic box, with a force the context can run. */
std::unique_ptr<System> makeSystem(int n) {
    auto system = std::make_unique<System>();
    for (int i = 0; i < n; i++)
        system->addParticle(1.0);
    system->setDefaultPeriodicBoxVectors(Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
    system->addForce(new HarmonicBondForce());
    return system;
}

HippoNonbondedForce makeForce(int n) {
    HippoNonbondedForce force;
    for (int i = 0; i < n; i++)
        force.addParticle(0.1*i, {0, 0, 0}, std::vector<double>(9, 0.0), 1, 40, 0.5, 38, 1.2, 20, 2, 45, 0.001,
                          HippoNonbondedForce::NoAxisType, -1, -1, -1);
    return force;
}

struct KernelOnDevice {
    std::unique_ptr<System> system = makeSystem(2);
    VerletIntegrator integrator{0.001};
    Context context{*system, integrator, VarnTest::platform()};
    CommonCalcHippoNonbondedForceKernel kernel{"CalcHippoNonbondedForce", VarnTest::platform(),
                                               VarnTest::deviceContext(context), *system};
};

/** Bisection for the dispersion estimate (1 + x^2 + x^4/2) exp(-x^2) = delta, decreasing in x > 0. */
double dispersionAlphaTimesCutoff(double delta) {
    double lo = 0, hi = 20;
    for (int i = 0; i < 200; i++) {
        const double x = 0.5*(lo+hi);
        const double f = (1+x*x+0.5*x*x*x*x)*std::exp(-x*x);
        (f > delta ? lo : hi) = x;
    }
    return 0.5*(lo+hi);
}

bool isLegalFFTSize(int n) {
    for (int f : {2, 3, 5, 7})
        while (n%f == 0)
            n /= f;
    return n == 1;
}

} // namespace

TEST(HippoNonbondedSetup, RefusesMultipleDevices) {
    auto system = makeSystem(2);
    VerletIntegrator integrator(0.001);
    Context context(*system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    CommonCalcHippoNonbondedForceKernel kernel("CalcHippoNonbondedForce", VarnTest::platform(),
                                               VarnTest::deviceContext(context), *system);
    HippoNonbondedForce force = makeForce(2);
    EXPECT_EQ("HippoNonbondedForce does not support using multiple devices",
              VarnTest::messageOf([&] { kernel.initialize(*system, force); }));
    double alpha;
    int nx, ny, nz;
    kernel.getPMEParameters(alpha, nx, ny, nz);
    EXPECT_EQ(0, alpha);
    EXPECT_EQ(0, nx);
}

// Without PME both queries report zeros, whatever the force's explicit values.
TEST(HippoNonbondedSetup, NoPmeReportsZeros) {
    KernelOnDevice s;
    HippoNonbondedForce force = makeForce(2);
    force.setPMEParameters(3.0, 20, 20, 20);
    force.setDPMEParameters(2.0, 10, 10, 10);
    s.kernel.initialize(*s.system, force);
    double alpha = -1;
    int n[3] = {-1, -1, -1};
    s.kernel.getPMEParameters(alpha, n[0], n[1], n[2]);
    EXPECT_EQ(0, alpha);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(0, n[k]);
    alpha = -1;
    s.kernel.getDPMEParameters(alpha, n[0], n[1], n[2]);
    EXPECT_EQ(0, alpha);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(0, n[k]);
}

// Explicit parameters are kept when alpha and nx are both set, each grid
// dimension raised to at least 5 points and to the next size with factors
// 2, 3, 5 and 7 only.
TEST(HippoNonbondedSetup, ExplicitPmeParametersGiveGridsOfAtLeastFivePoints) {
    struct Case {
        double alpha;
        int n[3];
        int expected[3];
    };
    const Case cases[] = {
        {3.0, {3, 4, 11}, {5, 5, 12}},
        {2.5, {1, 7, 26}, {5, 7, 27}},
    };
    for (const Case& electrostatic : cases)
        for (const Case& dispersion : cases) {
            KernelOnDevice s;
            HippoNonbondedForce force = makeForce(2);
            force.setNonbondedMethod(HippoNonbondedForce::PME);
            force.setCutoffDistance(0.8);
            force.setSwitchingDistance(0.7);
            force.setPMEParameters(electrostatic.alpha, electrostatic.n[0], electrostatic.n[1], electrostatic.n[2]);
            force.setDPMEParameters(dispersion.alpha, dispersion.n[0], dispersion.n[1], dispersion.n[2]);
            s.kernel.initialize(*s.system, force);
            double alpha;
            int n[3];
            s.kernel.getPMEParameters(alpha, n[0], n[1], n[2]);
            EXPECT_EQ(electrostatic.alpha, alpha);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(electrostatic.expected[k], n[k]) << k;
            s.kernel.getDPMEParameters(alpha, n[0], n[1], n[2]);
            EXPECT_EQ(dispersion.alpha, alpha);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(dispersion.expected[k], n[k]) << k;
        }
}

// Automatic parameters (alpha or nx zero) follow the error estimates:
// electrostatic erfc(alpha rc) ~ 2 delta, so alpha = sqrt(-ln(2 delta))/rc,
// n >= 2 alpha L/(3 delta^(1/5)); dispersion (1 + x^2 + x^4/2) exp(-x^2) =
// delta with x = alpha rc, n >= alpha L/(3 delta^(1/5)); at least 6 points.
TEST(HippoNonbondedSetup, AutomaticPmeParametersFollowTheErrorEstimates) {
    const double rc = 0.8;
    struct Case {
        double tolerance, alpha;
        int nx;   // alpha or nx zero: automatic
    };
    const Case cases[] = {{5e-4, 0, 0}, {1e-4, 0, 30}, {2e-3, 3.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tolerance);
        KernelOnDevice s;
        HippoNonbondedForce force = makeForce(2);
        force.setNonbondedMethod(HippoNonbondedForce::PME);
        force.setCutoffDistance(rc);
        force.setSwitchingDistance(0.7);
        force.setEwaldErrorTolerance(c.tolerance);
        force.setPMEParameters(c.alpha, c.nx, c.nx, c.nx);
        force.setDPMEParameters(c.alpha, c.nx, c.nx, c.nx);
        s.kernel.initialize(*s.system, force);
        const double root = std::pow(c.tolerance, 0.2);
        const double expectedAlpha = std::sqrt(-std::log(2*c.tolerance))/rc;
        const double expectedDispersionAlpha = dispersionAlphaTimesCutoff(c.tolerance)/rc;
        const int minimum = std::max(6, (int) std::ceil(2*expectedAlpha*Box/(3*root)));
        const int dispersionMinimum = std::max(6, (int) std::ceil(expectedDispersionAlpha*Box/(3*root)));
        double alpha;
        int n[3];
        s.kernel.getPMEParameters(alpha, n[0], n[1], n[2]);
        EXPECT_NEAR(expectedAlpha, alpha, 1e-12*expectedAlpha);
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(isLegalFFTSize(n[k])) << n[k];
            EXPECT_GE(n[k], minimum);
            EXPECT_LT(n[k], minimum+minimum/4+2);
        }
        s.kernel.getDPMEParameters(alpha, n[0], n[1], n[2]);
        EXPECT_NEAR(expectedDispersionAlpha, alpha, 1e-8*expectedDispersionAlpha);
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(isLegalFFTSize(n[k])) << n[k];
            EXPECT_GE(n[k], dispersionMinimum);
            EXPECT_LT(n[k], dispersionMinimum+dispersionMinimum/4+2);
        }
    }
}

TEST(HippoNonbondedSetup, CoefficientSumsWeightEachIterate) {
    struct Case {
        std::vector<double> coefficients, sums;
    };
    const Case cases[] = {
        {{0.042, 0.635, 0.414}, {0.042+0.635+0.414, 0.635+0.414, 0.414}},
        {{-0.154, 0.017, 0.658, 0.474}, {-0.154+0.017+0.658+0.474, 0.017+0.658+0.474, 0.658+0.474, 0.474}},
        {{1.0}, {1.0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<double> sums = CommonCalcHippoNonbondedForceKernel::coefficientSums(c.coefficients);
        ASSERT_EQ(c.sums.size(), sums.size());
        for (size_t i = 0; i < sums.size(); i++)
            EXPECT_NEAR(c.sums[i], sums[i], 1e-15) << i;
    }
    // The text: the context's numbers joined by commas, without blanks.
    KernelOnDevice s;
    HippoNonbondedForce force = makeForce(2);
    force.setExtrapolationCoefficients({0.042, 0.635, 0.414});
    s.kernel.initialize(*s.system, force);
    ComputeContext& cc = VarnTest::deviceContext(s.context);
    const std::vector<double> sums = CommonCalcHippoNonbondedForceKernel::coefficientSums({0.042, 0.635, 0.414});
    EXPECT_EQ(cc.doubleToString(sums[0])+","+cc.doubleToString(sums[1])+","+cc.doubleToString(sums[2]),
              s.kernel.coefficientSumText());
}

// Without PME an exception is evaluated only when a scale is not zero (NaN
// counts as not zero, so it is not silently dropped); with PME always.
TEST(HippoNonbondedSetup, ExceptionsEvaluatedOnlyWhenTheyContribute) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < 6; k++)
        for (double value : {0.5, -1.0, nan}) {
            double scales[6] = {0, 0, 0, 0, 0, 0};
            scales[k] = value;
            EXPECT_TRUE(CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(false, scales)) << k << " " << value;
            EXPECT_TRUE(CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(true, scales)) << k << " " << value;
        }
    const double zeros[6] = {0, -0.0, 0, 0, 0, 0};
    EXPECT_FALSE(CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(false, zeros));
    EXPECT_TRUE(CommonCalcHippoNonbondedForceKernel::isExceptionRecorded(true, zeros));
}

// The per-atom data: the valence charge is the charge minus the core charge
// (so a charge change moves into it), the frame record is (X, Y, Z, type),
// the quadrupole keeps XX, XY, XZ, YY, YZ, and padding atoms are all zero.
TEST(HippoNonbondedSetup, ParticleDataSplitsTheChargeAndPacksTheMoments) {
    HippoNonbondedForce force;
    const std::vector<double> quadrupole = {1, 2, 3, 2, 5, 6, 3, 6, -6};
    force.addParticle(-0.3, {0.1, 0.2, 0.3}, quadrupole, 6, 41, 0.7, 39, 1.3, 21, 2.5, 46, 0.0011,
                      HippoNonbondedForce::ZBisect, 1, 2, 3);
    force.addParticle(0.4, {0, 0, 0}, std::vector<double>(9, 0.0), 1, 42, 0.8, 40, 1.4, 22, 3.5, 47, 0.0012,
                      HippoNonbondedForce::NoAxisType, -1, -1, -1);
    const int padded = 4;
    auto data = CommonCalcHippoNonbondedForceKernel::collectParticleData(force, padded);
    const std::vector<double>* scalars[10] = {&data.coreCharge, &data.valenceCharge, &data.alpha, &data.epsilon,
                                              &data.damping, &data.c6, &data.pauliK, &data.pauliQ, &data.pauliAlpha,
                                              &data.polarizability};
    const double first[10] = {6, -6.3, 41, 0.7, 39, 1.3, 21, 2.5, 46, 0.0011};
    const double second[10] = {1, -0.6, 42, 0.8, 40, 1.4, 22, 3.5, 47, 0.0012};
    for (int k = 0; k < 10; k++) {
        ASSERT_EQ((size_t) padded, scalars[k]->size());
        EXPECT_NEAR(first[k], (*scalars[k])[0], 1e-15) << k;
        EXPECT_NEAR(second[k], (*scalars[k])[1], 1e-15) << k;
        EXPECT_EQ(0.0, (*scalars[k])[2]);
        EXPECT_EQ(0.0, (*scalars[k])[3]);
    }
    EXPECT_EQ(std::vector<int>({2, 3, 1, HippoNonbondedForce::ZBisect, -1, -1, -1, HippoNonbondedForce::NoAxisType,
                                0, 0, 0, 0, 0, 0, 0, 0}), data.frames);
    EXPECT_EQ(std::vector<double>({0.1, 0.2, 0.3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), data.dipoles);
    std::vector<double> quadrupoles(5*padded, 0.0);
    for (int k = 0; k < 5; k++)
        quadrupoles[k] = std::vector<double>({1, 2, 3, 5, 6})[k];
    EXPECT_EQ(quadrupoles, data.quadrupoles);

    // A new charge with the same core charge goes to the valence charge.
    force.setParticleParameters(1, 1.25, {0, 0, 0}, std::vector<double>(9, 0.0), 1, 42, 0.8, 40, 1.4, 22, 3.5, 47,
                                0.0012, HippoNonbondedForce::NoAxisType, -1, -1, -1);
    data = CommonCalcHippoNonbondedForceKernel::collectParticleData(force, padded);
    EXPECT_EQ(1.0, data.coreCharge[1]);
    EXPECT_NEAR(0.25, data.valenceCharge[1], 1e-15);
}

// A changed particle count or a changed number of evaluated exceptions is
// refused with its message before anything is uploaded; with PME every
// exception counts, without PME only those with a scale that is not zero.
TEST(HippoNonbondedSetup, UpdatesRefuseChangedCounts) {
    const std::string particles = "updateParametersInContext: The number of particles has changed";
    const std::string exceptions = "updateParametersInContext: The number of exceptions has changed";
    for (bool pme : {false, true}) {
        SCOPED_TRACE(pme);
        KernelOnDevice s;
        HippoNonbondedForce force = makeForce(2);
        if (pme) {
            force.setNonbondedMethod(HippoNonbondedForce::PME);
            force.setCutoffDistance(0.8);
            force.setSwitchingDistance(0.7);
        }
        force.addException(0, 1, 0, 0, 0, 0, 0, 0);
        s.kernel.initialize(*s.system, force);
        ContextImpl& impl = Platform::getContextImpl(s.context);

        HippoNonbondedForce more = force;
        more.addParticle(0, {0, 0, 0}, std::vector<double>(9, 0.0), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         HippoNonbondedForce::NoAxisType, -1, -1, -1);
        EXPECT_EQ(particles, VarnTest::messageOf([&] { s.kernel.copyParametersToContext(impl, more); }));

        // The same exception with a scale switched on: recorded now, and
        // without PME not at set-up.
        HippoNonbondedForce switched = force;
        switched.setExceptionParameters(0, 0, 1, 0, 0, 0, 0.5, 0, 0);
        const std::string switchedMessage = VarnTest::messageOf([&] { s.kernel.copyParametersToContext(impl, switched); });
        if (pme)
            EXPECT_NE(exceptions, switchedMessage);
        else
            EXPECT_EQ(exceptions, switchedMessage);
        EXPECT_NE(particles, switchedMessage);

        HippoNonbondedForce none = makeForce(2);
        if (pme) {
            none.setNonbondedMethod(HippoNonbondedForce::PME);
            EXPECT_EQ(exceptions, VarnTest::messageOf([&] { s.kernel.copyParametersToContext(impl, none); }));
        }
        else
            EXPECT_NE(exceptions, VarnTest::messageOf([&] { s.kernel.copyParametersToContext(impl, none); }));
    }
}
