// The PILE thermostat on quantum harmonic oscillators (harmonic bonds to a
// massless anchor, hbar omega/kT = 4): the bead-averaged <x^2> against the
// P-bead value of the sampling scheme, computed here in double precision
// from the stationary covariance of each ring-polymer normal mode under the
// step's linear map, for P = 1, 4 and 32 in the three precision modes. That
// reference tends to (1/(beta m)) sum_k 1/(omega^2 + omega_k^2) as dt -> 0,
// which tends to the quantum hbar/(2 m omega) coth(beta hbar omega/2) as P
// grows; the test checks both limits of the reference as well.

#include "RpmdTestSupport.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <tuple>

using namespace RaduVO;
using RpmdTest::BOLTZ;
using RpmdTest::HBAR;

namespace {

const double temperature = 300, mass = 1.0, friction = 100, dt = 0.001;
const double kT = BOLTZ*temperature;
const double omega = 4*kT/HBAR;

/**
 * Stationary <q^2> of one real normal mode of ring frequency omegaK under
 * one step: half thermostat O (velocity damping c1 with noise restoring the
 * velocity variance sigma2), half kick B, exact free-ring rotation A over dt,
 * half kick B, half thermostat O. The covariance of (q, v) is iterated to
 * its fixed point.
 */
double modeVariance(double omegaK, double c1, double sigma2) {
    typedef std::array<std::array<double, 2>, 2> Matrix;
    auto multiply = [](const Matrix& a, const Matrix& b) {
        Matrix c{};
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 2; k++)
                    c[i][j] += a[i][k]*b[k][j];
        return c;
    };
    auto transpose = [](const Matrix& a) {
        Matrix t{};
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                t[i][j] = a[j][i];
        return t;
    };
    const Matrix kick = {{{1, 0}, {-omega*omega*dt/2, 1}}};
    Matrix rotate;
    if (omegaK == 0)
        rotate = {{{1, dt}, {0, 1}}};
    else
        rotate = {{{std::cos(omegaK*dt), std::sin(omegaK*dt)/omegaK}, {-omegaK*std::sin(omegaK*dt), std::cos(omegaK*dt)}}};
    const Matrix bab = multiply(kick, multiply(rotate, kick));
    const Matrix damp = {{{1, 0}, {0, c1}}};
    const double noise = (1-c1*c1)*sigma2;
    Matrix cov = {{{sigma2/(omega*omega+omegaK*omegaK), 0}, {0, sigma2}}};
    for (int iteration = 0; iteration < 20000; iteration++) {
        cov = multiply(damp, multiply(cov, damp));
        cov[1][1] += noise;
        cov = multiply(bab, multiply(cov, transpose(bab)));
        cov = multiply(damp, multiply(cov, damp));
        cov[1][1] += noise;
    }
    return cov[0][0];
}

/** Frequencies of the free ring polymer of P beads. */
double ringFrequency(int copies, int k) {
    return 2*copies*kT/HBAR*std::sin(k*M_PI/copies);
}

/** <x^2> per Cartesian component, averaged over beads, sampled by the step of size dt. */
double sampledReference(int copies) {
    // Unitary normal modes: each carries velocity variance P kT/m and mode
    // friction 2 omega_k (the centroid: the integrator's friction).
    const double sigma2 = copies*kT/mass;
    double sum = 0;
    for (int k = 0; k < copies; k++) {
        const double omegaK = ringFrequency(copies, k);
        const double c1 = (k == 0 ? std::exp(-0.5*dt*friction) : std::exp(-omegaK*dt));
        sum += modeVariance(omegaK, c1, sigma2);
    }
    return sum/copies;
}

/** The exact P-bead value, dt -> 0. */
double exactReference(int copies) {
    double sum = 0;
    for (int k = 0; k < copies; k++) {
        const double omegaK = ringFrequency(copies, k);
        sum += 1/(omega*omega+omegaK*omegaK);
    }
    return kT/mass*sum;
}

double quantumValue() {
    return HBAR/(2*mass*omega)/std::tanh(HBAR*omega/(2*kT));
}

TEST(RpmdThermostatReference, LimitsOfTheReference) {
    // The step's bias is below 1% at this dt; the P-bead value approaches
    // the quantum one (1.9% below at P = 32, 10% at P = 4; the classical
    // P = 1 value is half of it).
    for (int copies : {1, 4, 32})
        EXPECT_NEAR(exactReference(copies), sampledReference(copies), 0.01*exactReference(copies)) << "P = " << copies;
    const double quantum = quantumValue();
    EXPECT_NEAR(kT/(mass*omega*omega), exactReference(1), 1e-12*quantum);
    EXPECT_LT(std::fabs(exactReference(32)-quantum), 0.02*quantum);
    EXPECT_LT(std::fabs(exactReference(32)-quantum), std::fabs(exactReference(4)-quantum));
    EXPECT_LT(std::fabs(exactReference(4)-quantum), std::fabs(exactReference(1)-quantum));
}

class RpmdThermostat : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(RpmdThermostat, PositionVarianceOfHarmonicOscillators) {
    const std::string precision = std::get<0>(GetParam());
    const int copies = std::get<1>(GetParam());
    const int numOscillators = 128;
    System system;
    system.addParticle(0.0);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    const double k = mass*omega*omega;
    for (int i = 0; i < numOscillators; i++) {
        system.addParticle(mass);
        bonds->addBond(0, i+1, 0.0, k);
    }
    system.addForce(bonds);
    RPMDIntegrator integrator(copies, temperature, friction, dt);
    integrator.setRandomNumberSeed(101+copies);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", precision}});

    // Start every bead from the expected distribution, then equilibrate.
    const double expected = sampledReference(copies);
    std::mt19937 random(7+copies);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (int copy = 0; copy < copies; copy++) {
        std::vector<Vec3> x(numOscillators+1), v(numOscillators+1);
        for (int i = 1; i <= numOscillators; i++) {
            x[i] = Vec3(gauss(random), gauss(random), gauss(random))*std::sqrt(expected);
            v[i] = Vec3(gauss(random), gauss(random), gauss(random))*std::sqrt(copies*kT/mass);
        }
        integrator.setPositions(copy, x);
        integrator.setVelocities(copy, v);
    }
    integrator.step(200);

    // Per oscillator, the time average of x^2 over beads and components.
    // Oscillators are independent, so the spread of their averages gives the
    // statistical error of the mean.
    const int samples = 60, interval = 10;
    std::vector<double> perOscillator(numOscillators, 0.0);
    for (int sample = 0; sample < samples; sample++) {
        integrator.step(interval);
        for (int copy = 0; copy < copies; copy++) {
            integrator.copyToContext(copy);
            std::vector<Vec3> x = context.getPositions();
            for (int i = 1; i <= numOscillators; i++)
                perOscillator[i-1] += x[i].dot(x[i])/(3.0*copies*samples);
        }
    }
    double mean = 0, variance = 0;
    for (double value : perOscillator)
        mean += value/numOscillators;
    for (double value : perOscillator)
        variance += (value-mean)*(value-mean)/(numOscillators-1);
    const double error = std::sqrt(variance/numOscillators);
    std::cout << "P = " << copies << " (" << precision << "): <x^2> = " << mean << " +- " << error << " nm^2, expected " << expected
              << " (dt -> 0: " << exactReference(copies) << ", quantum " << quantumValue() << ")" << std::endl;
    // The test has power only while the error is well below the differences between bead counts.
    EXPECT_LT(error, 0.03*expected);
    EXPECT_NEAR(expected, mean, 4*error);
    // The massless anchor has not moved.
    integrator.copyToContext(0);
    EXPECT_EQ(Vec3(), context.getPositions()[0]);
}

INSTANTIATE_TEST_SUITE_P(Beads, RpmdThermostat,
        ::testing::Combine(::testing::Values(std::string("single"), std::string("mixed"), std::string("double")), ::testing::Values(1, 4, 32)),
        [](const ::testing::TestParamInfo<std::tuple<std::string, int>>& info) {
            return std::get<0>(info.param)+"_P"+std::to_string(std::get<1>(info.param));
        });

} // namespace
