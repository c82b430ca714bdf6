// The set-up of the HIPPO kernel, through a Context on the platform: the
// refusal of several device contexts, the electrostatic and dispersion Ewald
// parameters against the error estimates written here, the at-least-5-point
// grids, the zeros reported without PME, the coefficient sums of the
// extrapolated dipoles, which exceptions are evaluated, the dispersion
// moduli, particle identity, and updates (refused ones change nothing).

#include "AmoebaMultipolePmeModuli.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "HippoReference.h"
#include "NonbondedUtilities.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/HippoNonbondedForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const double Box = 2.4;

/** n particles in a line along x, 0.3 nm apart, in a cubic box. */
std::vector<Vec3> linePositions(int n) {
    std::vector<Vec3> positions;
    for (int i = 0; i < n; i++)
        positions.push_back(Vec3(0.3*i, 0.05*i, 0));
    return positions;
}

HippoNonbondedForce makeForce(int n) {
    HippoNonbondedForce force;
    for (int i = 0; i < n; i++)
        force.addParticle(0.1*i, {0, 0, 0}, std::vector<double>(9, 0.0), 1, 40, 0.5, 38, 1.2, 20, 2, 45, 0.001,
                          HippoNonbondedForce::NoAxisType, -1, -1, -1);
    return force;
}

/** A force with PME at the given cutoff (switching 0.1 nm below it). */
HippoNonbondedForce makePmeForce(int n, double cutoff = 0.8) {
    HippoNonbondedForce force = makeForce(n);
    force.setNonbondedMethod(HippoNonbondedForce::PME);
    force.setCutoffDistance(cutoff);
    force.setSwitchingDistance(cutoff-0.1);
    return force;
}

/**
 * A System of the force's particles in a cubic box holding a copy of the
 * force, and a Context on the platform, which creates and initialises the
 * kernel through the plug-in's factory.
 */
struct HippoContext {
    System system;
    HippoNonbondedForce* force;
    VerletIntegrator integrator{0.001};
    std::unique_ptr<Context> context;

    explicit HippoContext(const HippoNonbondedForce& f, const std::map<std::string, std::string>& properties = {}) {
        for (int i = 0; i < f.getNumParticles(); i++)
            system.addParticle(1.0);
        system.setDefaultPeriodicBoxVectors(Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
        force = new HippoNonbondedForce(f);
        system.addForce(force);
        context = std::make_unique<Context>(system, integrator, VarnTest::platform(), properties);
        context->setPositions(linePositions(f.getNumParticles()));
    }
    CommonCalcHippoNonbondedForceKernel& kernel() {
        for (ForceImpl* impl : Platform::getContextImpl(*context).getForceImpls()) {
            auto* hippo = dynamic_cast<HippoNonbondedForceImpl*>(impl);
            if (hippo != nullptr)
                return dynamic_cast<CommonCalcHippoNonbondedForceKernel&>(hippo->getKernel().getImpl());
        }
        throw RaduVOException("no HIPPO force in the context");
    }
    double energy() {
        return context->getPotentialEnergy();
    }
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

// The pair kernel runs in device context 0's engine only: two device
// contexts are refused when the Context is created.
TEST(HippoNonbondedSetup, RefusesMultipleDevices) {
    EXPECT_EQ("HippoNonbondedForce does not support using multiple devices",
              VarnTest::messageOf([&] { HippoContext s(makeForce(2), {{"DeviceIndex", "0,0"}}); }));
}

// Without PME both queries report zeros, whatever the force's explicit values.
TEST(HippoNonbondedSetup, NoPmeReportsZeros) {
    HippoNonbondedForce force = makeForce(2);
    force.setPMEParameters(3.0, 20, 20, 20);
    force.setDPMEParameters(2.0, 10, 10, 10);
    HippoContext s(force);
    double alpha = -1;
    int n[3] = {-1, -1, -1};
    s.force->getPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
    EXPECT_EQ(0, alpha);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(0, n[k]);
    alpha = -1;
    s.force->getDPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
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
            HippoNonbondedForce force = makePmeForce(2);
            force.setPMEParameters(electrostatic.alpha, electrostatic.n[0], electrostatic.n[1], electrostatic.n[2]);
            force.setDPMEParameters(dispersion.alpha, dispersion.n[0], dispersion.n[1], dispersion.n[2]);
            HippoContext s(force);
            double alpha;
            int n[3];
            s.force->getPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
            EXPECT_EQ(electrostatic.alpha, alpha);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(electrostatic.expected[k], n[k]) << k;
            s.force->getDPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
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
        HippoNonbondedForce force = makePmeForce(2, rc);
        force.setEwaldErrorTolerance(c.tolerance);
        force.setPMEParameters(c.alpha, c.nx, c.nx, c.nx);
        force.setDPMEParameters(c.alpha, c.nx, c.nx, c.nx);
        HippoContext s(force);
        const double root = std::pow(c.tolerance, 0.2);
        const double expectedAlpha = std::sqrt(-std::log(2*c.tolerance))/rc;
        const double expectedDispersionAlpha = dispersionAlphaTimesCutoff(c.tolerance)/rc;
        const int minimum = std::max(6, (int) std::ceil(2*expectedAlpha*Box/(3*root)));
        const int dispersionMinimum = std::max(6, (int) std::ceil(expectedDispersionAlpha*Box/(3*root)));
        double alpha;
        int n[3];
        s.force->getPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
        EXPECT_NEAR(expectedAlpha, alpha, 1e-12*expectedAlpha);
        for (int k = 0; k < 3; k++) {
            EXPECT_TRUE(isLegalFFTSize(n[k])) << n[k];
            EXPECT_GE(n[k], minimum);
            EXPECT_LT(n[k], minimum+minimum/4+2);
        }
        s.force->getDPMEParametersInContext(*s.context, alpha, n[0], n[1], n[2]);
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
    HippoNonbondedForce force = makeForce(2);
    force.setExtrapolationCoefficients({0.042, 0.635, 0.414});
    HippoContext s(force);
    ComputeContext& cc = VarnTest::deviceContext(*s.context);
    const std::vector<double> sums = CommonCalcHippoNonbondedForceKernel::coefficientSums({0.042, 0.635, 0.414});
    EXPECT_EQ(cc.doubleToString(sums[0])+","+cc.doubleToString(sums[1])+","+cc.doubleToString(sums[2]),
              s.kernel().coefficientSumText());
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

/** The force with particle i's charge changed by dq (core charge kept). */
HippoNonbondedForce withCharge(const HippoNonbondedForce& f, int i, double dq) {
    HippoNonbondedForce force = f;
    double charge, coreCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
    std::vector<double> dipole, quadrupole;
    int axisType, atomZ, atomX, atomY;
    force.getParticleParameters(i, charge, dipole, quadrupole, coreCharge, alpha, epsilon, damping, c6, pauliK,
                                pauliQ, pauliAlpha, polarizability, axisType, atomZ, atomX, atomY);
    force.setParticleParameters(i, charge+dq, dipole, quadrupole, coreCharge, alpha, epsilon, damping, c6, pauliK,
                                pauliQ, pauliAlpha, polarizability, axisType, atomZ, atomX, atomY);
    return force;
}

// A changed particle count, a changed number of exceptions or an exception
// moved to other particles is refused with its message, and a refused
// update changes nothing: the
// refused forces also carry a changed charge, which would change the energy
// had it been uploaded. With PME every exception counts, without PME only
// those with a scale that is not zero.
TEST(HippoNonbondedSetup, UpdatesRefuseChangedCountsAndChangeNothing) {
    const std::string particles = "updateParametersInContext: The number of particles has changed";
    const std::string exceptions = "updateParametersInContext: The number of exceptions has changed";
    const std::string accepted = VarnTest::messageOf([] {});
    for (bool pme : {false, true}) {
        SCOPED_TRACE(pme);
        HippoNonbondedForce force = (pme ? makePmeForce(3) : makeForce(3));
        force.addException(0, 1, 0, 0, 0, 0, 0, 0);
        HippoContext s(force);
        ContextImpl& impl = Platform::getContextImpl(*s.context);
        CommonCalcHippoNonbondedForceKernel& kernel = s.kernel();
        const double energy = s.energy();
        ASSERT_TRUE(std::isfinite(energy));
        if (!pme) {
            // Without PME the exception with all scales 0 only excludes its
            // pair: the energy is the reference's with that pair left out.
            // Single precision: a few float pair terms, each rounded to
            // ~1e-6 of its magnitude, against the sum of the magnitudes.
            const HippoReference::System reference = HippoReference::buildSystem(force, linePositions(3));
            double magnitude = 0;
            for (int i = 0; i < 3; i++)
                for (int k = i+1; k < 3; k++) {
                    const HippoReference::PairTerms t = HippoReference::pairEnergy(reference.sites[i],
                            reference.sites[k], reference.scales(i, k));
                    magnitude += std::fabs(t.multipole)+std::fabs(t.repulsion)+std::fabs(t.dispersion)+
                                 std::fabs(t.chargeTransfer);
                }
            EXPECT_EQ(0.0, HippoReference::pairEnergy(reference.sites[0], reference.sites[1],
                                                      reference.scales(0, 1)).total());
            ASSERT_GT(magnitude, 1.0);
            EXPECT_NEAR(HippoReference::totalEnergy(force, linePositions(3)), energy, 1e-5*magnitude);
        }

        HippoNonbondedForce more = withCharge(force, 2, 0.3);
        more.addParticle(0, {0, 0, 0}, std::vector<double>(9, 0.0), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         HippoNonbondedForce::NoAxisType, -1, -1, -1);
        EXPECT_EQ(particles, VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, more); }));
        EXPECT_EQ(energy, s.energy());

        // Every exception's pair has been excluded from the pair loop since
        // set-up: an exception moved to other particles, or one more
        // exception (without PME one that is not evaluated, so the number
        // evaluated stays the same), would make the pair sums wrong.
        HippoNonbondedForce moved = withCharge(force, 2, 0.3);
        moved.setExceptionParameters(0, 0, 2, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ("updateParametersInContext: The particles of exception 0 have changed",
                  VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, moved); }));
        EXPECT_EQ(energy, s.energy());
        HippoNonbondedForce added = withCharge(force, 2, 0.3);
        added.addException(1, 2, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(exceptions, VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, added); }));
        EXPECT_EQ(energy, s.energy());
        // The same pair in the other order is the same exception.
        HippoNonbondedForce reversed = force;
        reversed.setExceptionParameters(0, 1, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(accepted, VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, reversed); }));
        EXPECT_EQ(energy, s.energy());

        // The same exception with a scale switched on: recorded now, and
        // without PME not at set-up.
        HippoNonbondedForce switched = withCharge(force, 2, 0.3);
        switched.setExceptionParameters(0, 0, 1, 0, 0, 0, 0.5, 0, 0);
        const std::string switchedMessage = VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, switched); });
        double current = energy;
        if (pme) {
            EXPECT_EQ(accepted, switchedMessage);
            current = s.energy();
            EXPECT_NE(energy, current);
        }
        else {
            EXPECT_EQ(exceptions, switchedMessage);
            EXPECT_EQ(energy, s.energy());
        }

        // No exceptions at all: with PME the evaluated ones are missing, and
        // without PME the pair excluded since set-up would stay excluded.
        HippoNonbondedForce none = withCharge(pme ? makePmeForce(3) : makeForce(3), 2, -0.2);
        EXPECT_EQ(exceptions, VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, none); }));
        EXPECT_EQ(current, s.energy());
    }
}

// Dispersion moduli against a direct evaluation here: |sum_k b_k e^(2 pi i m k/n)|^2
// with the order-5 B-spline weights at knots 1 ... 4; a zero (n/2 of an even
// n) becomes half the sum of its neighbours, and no exponential-spline
// factor is applied.
TEST(HippoNonbondedSetup, DispersionModuliReplaceZerosByHalfTheirNeighbours) {
    const double b[5] = {0, 1.0/24, 11.0/24, 11.0/24, 1.0/24};
    for (int n : {5, 8, 12, 27}) {
        SCOPED_TRACE(n);
        std::vector<double> raw(n);
        for (int m = 0; m < n; m++) {
            double re = 0, im = 0;
            for (int k = 0; k < 5 && k < n; k++) {
                re += b[k]*std::cos(2*M_PI*m*k/n);
                im += b[k]*std::sin(2*M_PI*m*k/n);
            }
            raw[m] = re*re+im*im;
        }
        const std::vector<double> moduli = computeDispersionBsplineModuli(n);
        ASSERT_EQ((size_t) n, moduli.size());
        EXPECT_NEAR(1.0, moduli[0], 1e-15);
        for (int m = 0; m < n; m++) {
            if (n%2 == 0 && m == n/2) {
                EXPECT_LT(raw[m], 1e-7);
                EXPECT_NEAR(0.5*(raw[m-1]+raw[m+1]), moduli[m], 1e-15);
            }
            else
                EXPECT_NEAR(raw[m], moduli[m], 1e-15) << m;
        }
    }
    EXPECT_THROW(computeDispersionBsplineModuli(4), RaduVOException);
}

// Particles are identical when every parameter and the axis type are equal
// (not the axis atoms; NaN is never equal); a group is one exception, and
// two groups are identical when their six scales are, whatever the pairs.
TEST(HippoNonbondedSetup, ForceInfoComparesParametersAndExceptionScales) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> dipole = {0.01, 0.02, 0.03}, quadrupole = {1, 2, 3, 2, 5, 6, 3, 6, -6};
    auto add = [&](HippoNonbondedForce& force, int changed, double value, int axisType, int z, int x) {
        double p[10] = {-0.3, 6, 41, 0.7, 39, 1.3, 21, 2.5, 46, 0.0011};
        std::vector<double> d = dipole, q = quadrupole;
        if (changed >= 0 && changed < 10)
            p[changed] = value;
        else if (changed == 10)
            d[1] = value;
        else if (changed == 11)
            q[5] = value;
        force.addParticle(p[0], d, q, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], axisType, z, x, -1);
    };
    HippoNonbondedForce force;
    add(force, -1, 0, HippoNonbondedForce::ZThenX, 1, 2);   // 0: the reference
    add(force, -1, 0, HippoNonbondedForce::ZThenX, 3, 4);   // 1: other axis atoms only
    add(force, -1, 0, HippoNonbondedForce::ZOnly, 1, 2);    // 2: other axis type
    for (int k = 0; k < 12; k++)
        add(force, k, 0.123, HippoNonbondedForce::ZThenX, 1, 2);   // 3 + k: one parameter changed
    add(force, 0, nan, HippoNonbondedForce::ZThenX, 1, 2);         // 15: NaN charge
    CommonCalcHippoNonbondedForceKernel::ForceInfo info(force);
    EXPECT_TRUE(info.areParticlesIdentical(0, 1));
    EXPECT_TRUE(info.areParticlesIdentical(1, 0));
    EXPECT_TRUE(info.areParticlesIdentical(0, 0));
    EXPECT_FALSE(info.areParticlesIdentical(0, 2));
    for (int k = 0; k < 12; k++)
        EXPECT_FALSE(info.areParticlesIdentical(0, 3+k)) << k;
    EXPECT_FALSE(info.areParticlesIdentical(15, 15));

    force.addException(0, 1, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
    force.addException(2, 3, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
    for (int k = 0; k < 6; k++) {
        double scales[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        scales[k] = 0.7;
        force.addException(4+k, 10+k, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
    }
    force.addException(5, 12, nan, 0.2, 0.3, 0.4, 0.5, 0.6);
    EXPECT_EQ(9, info.getNumParticleGroups());
    std::vector<int> particles = {7, 7, 7};
    info.getParticlesInGroup(1, particles);
    EXPECT_EQ(std::vector<int>({2, 3}), particles);
    EXPECT_TRUE(info.areGroupsIdentical(0, 1));
    for (int k = 0; k < 6; k++)
        EXPECT_FALSE(info.areGroupsIdentical(0, 2+k)) << k;
    EXPECT_FALSE(info.areGroupsIdentical(8, 8));
}

// The evaluation a dipole query runs includes this force's own group even
// when the integrator leaves that group out; after the atoms moved the query
// evaluates again; with a single extrapolation coefficient c0 the induced
// dipoles are c0 times the direct ones. References: the double-precision
// lab-frame sums of HippoReference.h.
TEST(HippoNonbondedSetup, DipoleQueriesEvaluateThisForcesGroupAndFollowTheAtoms) {
    HippoNonbondedForce force;
    const double charges[4] = {-0.4, 0.3, 0.25, -0.15};
    for (int i = 0; i < 4; i++)
        force.addParticle(charges[i], {0.002*(i+1), -0.001, 0.003}, std::vector<double>(9, 0.0), 1+i, 35+3*i, 0, 0,
                          0, 0, 0, 0, 0.0008+0.0002*i,
                          (i == 0 ? HippoNonbondedForce::ZOnly : HippoNonbondedForce::NoAxisType), (i == 0 ? 1 : -1),
                          -1, -1);
    force.setForceGroup(2);
    force.setExtrapolationCoefficients({0.8});
    HippoContext s(force);
    s.integrator.setIntegrationForceGroups(1);
    std::vector<Vec3> positions = linePositions(4);
    for (int step = 0; step < 2; step++) {
        SCOPED_TRACE(step);
        if (step == 1) {
            // Atom 1 moves: atom 0's frame turns and every field changes.
            positions[1] = positions[1]+Vec3(0.02, 0.11, -0.07);
            s.context->setPositions(positions);
        }
        const HippoReference::System reference = HippoReference::buildSystem(force, positions);
        const HippoReference::Polarization polarization = HippoReference::polarizationOf(reference);
        std::vector<Vec3> induced, permanent;
        s.force->getInducedDipoles(*s.context, induced);
        s.force->getLabFramePermanentDipoles(*s.context, permanent);
        ASSERT_EQ(4u, induced.size());
        ASSERT_EQ(4u, permanent.size());
        double scale = 0;
        for (int i = 0; i < 4; i++)
            scale = std::max(scale, std::sqrt(polarization.induced[i].dot(polarization.induced[i])));
        ASSERT_GT(scale, 1e-6);
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 3; k++) {
                // Single precision: fields summed from a few float pair terms.
                EXPECT_NEAR(0.8*polarization.iterates[0][i][k], induced[i][k], 1e-4*scale) << i << " " << k;
                EXPECT_NEAR(polarization.induced[i][k], induced[i][k], 1e-4*scale) << i << " " << k;
                EXPECT_NEAR(reference.sites[i].dipole[k], permanent[i][k], 1e-6) << i << " " << k;
            }
    }
}

// The field kernels take the neighbour list's current capacity at every
// launch: when the list grows after the first evaluation (the box shrinks
// and every block pair comes within the cutoff), the fields, and with them
// energy and forces, equal those of a Context made at the final state
// (double precision, so that only a real difference shows). 48 blocks of 32 atoms, each block in a cell of a 4 x 4 x 3 grid:
// the list starts at 20 tiles per block (960), above the tiles of the
// spread state (neighbouring cells only) and below the 1128 block pairs
// that all come within the cutoff in the packed state.
TEST(HippoNonbondedSetup, NeighbourListGrowthReachesTheFieldKernels) {
    const int cells[3] = {4, 4, 3};
    const int n = 32*cells[0]*cells[1]*cells[2];
    const double box = 2.4, cutoff = 1.0;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<Vec3> packed;
    for (int cx = 0; cx < cells[0]; cx++)
        for (int cy = 0; cy < cells[1]; cy++)
            for (int cz = 0; cz < cells[2]; cz++)
                for (int i = 0; i < 32; i++)
                    while (true) {
                        const Vec3 trial(box*(cx+uniform(random))/cells[0], box*(cy+uniform(random))/cells[1],
                                         box*(cz+uniform(random))/cells[2]);
                        bool separated = true;
                        for (const Vec3& p : packed) {
                            Vec3 d = trial-p;
                            for (int k = 0; k < 3; k++)
                                d[k] -= box*std::floor(d[k]/box+0.5);
                            separated = separated && d.dot(d) >= 0.15*0.15;
                        }
                        if (separated) {
                            packed.push_back(trial);
                            break;
                        }
                    }
    HippoNonbondedForce force;
    for (int i = 0; i < n; i++) {
        const double q = (i%2 == 0 ? 0.3 : -0.3);
        force.addParticle(q, {0.001*(i%3), -0.002, 0.001}, std::vector<double>(9, 0.0), 1, 40+i%5, 0, 0, 0.05, 0,
                          0, 0, 0.0009, HippoNonbondedForce::NoAxisType, -1, -1, -1);
    }
    force.setNonbondedMethod(HippoNonbondedForce::PME);
    force.setCutoffDistance(cutoff);
    force.setSwitchingDistance(cutoff-0.1);
    force.setPMEParameters(3.5, 18, 18, 18);
    force.setDPMEParameters(3.0, 12, 12, 12);
    auto makeContext = [&](System& system, VerletIntegrator& integrator, double size) {
        for (int i = 0; i < n; i++)
            system.addParticle(1.0);
        system.setDefaultPeriodicBoxVectors(Vec3(size, 0, 0), Vec3(0, size, 0), Vec3(0, 0, size));
        system.addForce(new HippoNonbondedForce(force));
        return std::make_unique<Context>(system, integrator, VarnTest::platform(), std::map<std::string, std::string>{{"Precision", "double"}});
    };
    System system1, system2;
    VerletIntegrator integrator1(0.001), integrator2(0.001);
    std::unique_ptr<Context> growing = makeContext(system1, integrator1, 2*box);
    std::vector<Vec3> spread;
    for (const Vec3& p : packed)
        spread.push_back(p*2);
    growing->setPositions(spread);
    ASSERT_TRUE(std::isfinite(growing->getPotentialEnergy()));
    NonbondedUtilities& nb = VarnTest::deviceContext(*growing).getNonbondedUtilities();
    const size_t capacity = nb.getInteractingTiles().getSize();
    growing->setPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    growing->setPositions(packed);
    const double energy = growing->getPotentialEnergy();
    const std::vector<Vec3> forces = growing->getForces();
    ASSERT_GT(nb.getInteractingTiles().getSize(), capacity);

    std::unique_ptr<Context> fresh = makeContext(system2, integrator2, box);
    fresh->setPositions(packed);
    const double expected = fresh->getPotentialEnergy();
    const std::vector<Vec3> expectedForces = fresh->getForces();
    // The same arithmetic in another order of atoms and tiles: in double
    // precision the rounding of sums of ~1e4 terms, each up to ~1e3 times
    // the result, is below 1e-9 of the energy and of the RMS force (2.6e-10
    // measured). A tile left out by a stale capacity changes the fields by
    // whole pair terms, orders of magnitude more.
    double rms = 0;
    for (const Vec3& f : expectedForces)
        rms += f.dot(f);
    rms = std::sqrt(rms/n);
    EXPECT_NEAR(expected, energy, 1e-9*std::fabs(expected));
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(expectedForces[i][k], forces[i][k], 1e-8*rms) << i << " " << k;
}
