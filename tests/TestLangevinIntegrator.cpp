// LangevinIntegrator on a Context of "VUD" in the three precision modes:
// harmonic oscillators reach and hold the stationary distribution of the
// discretised scheme (mean and variance of the kinetic energy, position
// variance), computed exactly in the test from the scheme's linear update;
// a box of rigid waters holds the bath temperature with consistent
// constrained velocities; friction 0 follows the Verlet trajectory;
// velocities decay by exp(-gamma dt) per step without forces at T = 0; the
// reported kinetic energy is taken half a step ahead; massless particles do
// not move.

#include "IntegratorTestSystems.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinIntegrator.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <vector>

using namespace RaduVO;

namespace {

typedef std::array<double, 4> Mat2;   // row-major 2x2

Mat2 multiply(const Mat2& a, const Mat2& b) {
    return {a[0]*b[0]+a[1]*b[2], a[0]*b[1]+a[1]*b[3], a[2]*b[0]+a[3]*b[2], a[2]*b[1]+a[3]*b[3]};
}

Mat2 transpose(const Mat2& a) {
    return {a[0], a[2], a[1], a[3]};
}

/**
 * One Cartesian component of a harmonic oscillator (omega^2 = k/m) under the
 * leapfrog Langevin step, which is linear in the state s = (x, v):
 *   v' = vscale v - fscale omega^2 x + noise R,   x' = x + dt v',
 * so s' = A s + B R. The stationary covariance solves S = A S A^T + B B^T;
 * the covariance at a lag of j steps is A^j S. The reported velocity is
 * shifted half a step ahead: u = v - dt/2 omega^2 x.
 */
struct DiscreteOscillator {
    Mat2 A, S;
    double dt, omega2;

    DiscreteOscillator(double k, double m, double friction, double temperature, double dt) : dt(dt), omega2(k/m) {
        const double vscale = std::exp(-friction*dt);
        const double fscale = (1-vscale)/friction;
        const double noise = std::sqrt(BOLTZ*temperature*(1-vscale*vscale)/m);
        A = {1-dt*fscale*omega2, dt*vscale, -fscale*omega2, vscale};
        // Doubling: S = sum_j A^j B B^T (A^T)^j.
        Mat2 power = A;
        S = {dt*dt*noise*noise, dt*noise*noise, dt*noise*noise, noise*noise};
        for (int i = 0; i < 60; i++) {
            Mat2 term = multiply(multiply(power, S), transpose(power));
            for (int j = 0; j < 4; j++)
                S[j] += term[j];
            power = multiply(power, power);
        }
    }
    double positionVariance() const {
        return S[0];
    }
    /** c C c^T for c = (-dt/2 omega^2, 1). */
    double velocityForm(const Mat2& C) const {
        const double c0 = -0.5*dt*omega2;
        return c0*c0*C[0]+c0*(C[1]+C[2])+C[3];
    }
    double velocityVariance() const {
        return velocityForm(S);
    }
    /**
     * Statistical inefficiencies of samples taken every `lag` steps:
     * 1 + 2 sum_j rho(j)^2 for x^2 (gx) and for u^2 (gu2), and
     * 1 + 2 sum_j rho(j)^4 for the variance of u^2 sums (gu4).
     */
    void inefficiencies(int lag, double& gx, double& gu2, double& gu4) const {
        Mat2 step = {1, 0, 0, 1};
        for (int i = 0; i < lag; i++)
            step = multiply(step, A);
        gx = gu2 = gu4 = 1;
        Mat2 C = S;
        for (int j = 1; j < 100000; j++) {
            C = multiply(step, C);
            const double rx = C[0]/S[0], ru = velocityForm(C)/velocityVariance();
            gx += 2*rx*rx;
            gu2 += 2*ru*ru;
            gu4 += 2*ru*ru*ru*ru;
            if (std::fabs(rx)+std::fabs(ru) < 1e-9)
                break;
        }
    }
};

class LangevinTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(LangevinTest, OscillatorsReachTheStationaryDistribution) {
    // 64 identical oscillators, critically damped (gamma = 2 omega),
    // omega dt = 0.047.
    const double mass = 4, k = 4000, temperature = 300, dt = 0.0015;
    const double omega = std::sqrt(k/mass), friction = 2*omega;
    VarnTest::Oscillators osc(64, {mass}, {k}, 0.01, 11);
    LangevinIntegrator integrator(temperature, friction, dt);
    integrator.setRandomNumberSeed(97);
    Context context(osc.system, integrator, VarnTest::platform(), properties());
    context.setPositions(osc.positions);
    const std::vector<Vec3> start = context.getPositions();
    integrator.step(400);                  // 19 / omega from a cold start

    const int samples = 1500, lag = 10;
    const int dof = osc.degreesOfFreedom();
    double sumKE = 0, sumKE2 = 0, sumX2 = 0, shiftChecked = 0;
    for (int s = 0; s < samples; s++) {
        integrator.step(lag);
        const std::vector<Vec3> pos = context.getPositions();
        const std::vector<Vec3> force = context.getForces();   // at the current positions, for the half-step shift
        const double ke = context.getKineticEnergy();
        sumKE += ke;
        sumKE2 += ke*ke;
        for (size_t i = 0; i < osc.particle.size(); i++) {
            Vec3 d = osc.offset(pos, (int) i);
            sumX2 += d.dot(d);
        }
        if (s < 5) {
            // The kinetic energy is that of v + dt/2 F/m, from what the
            // context reports; the unshifted one differs by far more.
            const std::vector<Vec3> vel = context.getVelocities();
            double shifted = 0, unshifted = 0;
            for (int p : osc.particle) {
                Vec3 u = vel[p]+force[p]*(0.5*dt/mass);
                shifted += 0.5*mass*u.dot(u);
                unshifted += 0.5*mass*vel[p].dot(vel[p]);
            }
            const double tol = 50*realEps()*shifted;
            EXPECT_NEAR(shifted, ke, tol) << "sample " << s;
            EXPECT_GT(std::fabs(unshifted-shifted), 100*tol);
            shiftChecked++;
        }
    }
    EXPECT_EQ(5, shiftChecked);

    // Reference: the exact stationary statistics of the discrete scheme,
    // with statistical errors from its exact correlations at the sampling lag.
    const DiscreteOscillator ref(k, mass, friction, temperature, dt);
    double gx, gu2, gu4;
    ref.inefficiencies(lag, gx, gu2, gu4);
    const double kT = BOLTZ*temperature;
    const double expectedKE = dof*0.5*mass*ref.velocityVariance();
    const double expectedVarKE = dof*0.5*std::pow(mass*ref.velocityVariance(), 2);
    const double expectedX2 = ref.positionVariance();
    const double meanKE = sumKE/samples;
    const double varKE = (sumKE2-samples*meanKE*meanKE)/(samples-1);
    const double meanX2 = sumX2/(dof*samples);
    const double sigmaKE = std::sqrt(expectedVarKE*gu2/samples);
    const double sigmaVarKE = expectedVarKE*std::sqrt((2*gu4+12.0/dof)/samples);
    const double sigmaX2 = expectedX2*std::sqrt(2*gx/(dof*samples));
    std::cout << precision() << ": <KE> " << meanKE << " expected " << expectedKE << " (N kT/2 = " << 0.5*dof*kT << ") +- " << sigmaKE
              << "; Var(KE) " << varKE << " expected " << expectedVarKE << " (N (kT)^2/2 = " << 0.5*dof*kT*kT << ") +- " << sigmaVarKE
              << "; <x^2> " << meanX2 << " expected " << expectedX2 << " (kT/k = " << kT/k << ") +- " << sigmaX2 << std::endl;
    // With omega dt << 1 the discrete values are those of the continuous
    // process to (omega dt)^2.
    const double od2 = omega*dt*omega*dt;
    EXPECT_NEAR(0.5*dof*kT, expectedKE, od2*0.5*dof*kT);
    EXPECT_NEAR(kT/k, expectedX2, od2*kT/k);
    // Five standard errors each.
    EXPECT_NEAR(expectedKE, meanKE, 5*sigmaKE);
    EXPECT_NEAR(expectedVarKE, varKE, 5*sigmaVarKE);
    EXPECT_NEAR(expectedX2, meanX2, 5*sigmaX2);
    // The anchors are massless and never move.
    const std::vector<Vec3> pos = context.getPositions();
    for (int a : osc.anchor)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(start[a][c], pos[a][c]);
}

TEST_P(LangevinTest, RigidWaterBoxHoldsTheTemperatureWithConstrainedVelocities) {
    VarnTest::RigidWaterBox water(6);    // 216 waters
    const double temperature = 300, friction = 10, dt = 0.002;
    LangevinIntegrator integrator(temperature, friction, dt);
    integrator.setRandomNumberSeed(4322);
    Context context(water.system, integrator, VarnTest::platform(), properties());
    VarnTest::WaterBoxThermometer thermometer(water, context, integrator);
    thermometer.start(500);                // ten friction times
    const std::vector<Vec3>& velocities = thermometer.startVelocities;
    const Vec3 masslessStart = thermometer.masslessStart;
    double standardError;
    const double mean = thermometer.sample(100, 10, temperature, friction, standardError);   // 2 ps
    // Four standard errors, plus 0.5 % for the finite step.
    std::cout << precision() << ": mean temperature " << mean << " K, standard error " << standardError << " K" << std::endl;
    EXPECT_NEAR(temperature, mean, 4*standardError+0.005*temperature);

    // One more step: each velocity is the constrained displacement over dt,
    // so across every constraint the relative velocity is perpendicular to
    // the bond at the middle of the step, (d + d')/2. Along the bond at the
    // end of the step it is not: that component is of order
    // |dv| |d| omega_rot dt / 2, which the bound below excludes.
    const std::vector<Vec3> before = context.getPositions();
    integrator.step(1);
    const std::vector<Vec3> after = context.getPositions(), vel = context.getVelocities();
    const double edge = 6*0.3107;
    for (size_t i = 0; i < after.size(); i++)
        for (int c = 0; c < 3; c++) {
            if ((int) i == water.massless)
                continue;
            const double expected = (after[i][c]-before[i][c])/dt;
            EXPECT_NEAR(expected, vel[i][c], 8*realEps()*(edge+std::fabs(after[i][c]))/dt+20*mixedEps()*std::fabs(expected)) << "particle " << i;
        }
    // Budget of the middle projection: the constraint tolerance over
    // omega_rot dt relative to |dv| d (SETTLE is exact to rounding), plus
    // the rounding of positions of magnitude edge, which enters each
    // velocity as an absolute error of order eps edge / dt whatever |dv| is.
    // The worst ratio of projection to budget must stay under one; a
    // velocity that is not the constrained displacement over dt fails
    // through the end-of-step projection, which is far larger.
    const double toleranceTerm = 1e-5/0.02, roundingTerm = 4*realEps()*edge/dt;
    double worstMiddle = 0, largestEnd = 0;
    for (int i = 0; i < water.system.getNumConstraints(); i++) {
        int a, b;
        double d;
        water.system.getConstraintParameters(i, a, b, d);
        const Vec3 d0 = before[a]-before[b], d1 = after[a]-after[b], dv = vel[a]-vel[b];
        const Vec3 middle = (d0+d1)*0.5;
        const double speed = std::sqrt(dv.dot(dv));
        const double budget = (toleranceTerm*speed+roundingTerm)*d;
        worstMiddle = std::max(worstMiddle, std::fabs(dv.dot(middle))/budget);
        largestEnd = std::max(largestEnd, std::fabs(dv.dot(d1))/budget);
        EXPECT_NEAR(d, std::sqrt(d1.dot(d1)), 2e-5*d+40*realEps()*edge) << "constraint " << i;
    }
    std::cout << precision() << ": velocity along the mid-step bond at most " << worstMiddle
              << " of its budget, along the end-of-step bond up to " << largestEnd << " of it" << std::endl;
    EXPECT_LT(worstMiddle, 1.0);
    EXPECT_GT(largestEnd, 2.0);
    const std::vector<Vec3> pos = context.getPositions();
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(masslessStart[c], pos[water.massless][c]);
        EXPECT_EQ(velocities[water.massless][c], vel[water.massless][c]);
    }
}

TEST_P(LangevinTest, FrictionZeroFollowsTheVerletTrajectory) {
    // Oscillators of three masses and two stiffnesses from thermal
    // velocities: friction 0 makes the Langevin step the leapfrog step,
    // whatever the temperature (the noise scale is sqrt(kT (1 - 1)) = 0).
    VarnTest::Oscillators osc(16, {1.0, 2.0, 3.0}, {1000.0, 3000.0}, 0.03, 5);
    const std::vector<Vec3> v0 = VarnTest::thermalVelocities(osc.system, 300, 6);
    const double dt = 0.001;
    const int steps = 200;
    std::vector<Vec3> pos[2], vel[2];
    for (int run = 0; run < 2; run++) {
        LangevinIntegrator langevin(300.0, 0.0, dt);
        VerletIntegrator verlet(dt);
        Integrator& integrator = (run == 0 ? (Integrator&) langevin : (Integrator&) verlet);
        Context context(osc.system, integrator, VarnTest::platform(), properties());
        context.setPositions(osc.positions);
        context.setVelocities(v0);
        integrator.step(steps);
        pos[run] = context.getPositions();
        vel[run] = context.getVelocities();
    }
    // The two differ only in the order of the rounded products of one kick:
    // a few rounding units of `mixed` per step, growing at most linearly
    // over the run for these stable oscillators. Positions ~ 1 nm,
    // velocities ~ 2 nm/ps.
    const double tol = steps*4*mixedEps();
    double moved = 0;
    for (size_t i = 0; i < pos[0].size(); i++)
        for (int c = 0; c < 3; c++) {
            EXPECT_NEAR(pos[1][i][c], pos[0][i][c], tol*(1+std::fabs(pos[1][i][c]))) << "particle " << i;
            EXPECT_NEAR(vel[1][i][c], vel[0][i][c], tol*(1+std::fabs(vel[1][i][c]))) << "particle " << i;
            moved += std::fabs(pos[1][i][c]-osc.positions[i][c]);
        }
    EXPECT_GT(moved, 0.1);
}

TEST_P(LangevinTest, VelocitiesDecayByTheFrictionFactorAtZeroTemperature) {
    // Free particles without forces: at T = 0 each step multiplies v by
    // exp(-gamma dt) and moves x by dt times the new v.
    VarnTest::FreeParticles free(10, 4);
    const System& system = free.system;
    const std::vector<Vec3>& positions = free.positions;
    const std::vector<Vec3>& velocities = free.velocities;
    const double friction = 5, dt = 0.004;
    const int steps = 10;
    LangevinIntegrator integrator(0.0, friction, dt);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(velocities);
    const std::vector<Vec3> start = context.getPositions();
    integrator.step(steps);
    const std::vector<Vec3> v = context.getVelocities(), x = context.getPositions();
    const double f = std::exp(-friction*dt);
    double travelled = 0;
    for (int n = 1; n <= steps; n++)
        travelled += dt*std::pow(f, n);
    for (int i = 0; i < 10; i++)
        for (int c = 0; c < 3; c++) {
            if (i == 4) {
                EXPECT_EQ(velocities[i][c], v[i][c]);
                EXPECT_EQ(start[i][c], x[i][c]);
                continue;
            }
            EXPECT_NEAR(velocities[i][c]*std::pow(f, steps), v[i][c], 4*steps*mixedEps()*std::fabs(velocities[i][c])) << "particle " << i;
            EXPECT_NEAR(start[i][c]+velocities[i][c]*travelled, x[i][c], 4*steps*realEps()*(1+std::fabs(x[i][c]))) << "particle " << i;
        }
    EXPECT_NEAR(steps*dt, context.getTime(), 1e-15);
    EXPECT_EQ(steps, context.getStepCount());
    // A new temperature reaches the device before the next step: the
    // velocities leave the deterministic decay by the noise, ~sqrt(kT/m)
    // sqrt(1 - f^2) = 0.3 nm/ps for these masses.
    integrator.setTemperature(300);
    integrator.step(1);
    const std::vector<Vec3> w = context.getVelocities();
    double change = 0;
    for (int i = 0; i < 10; i++)
        if (i != 4)
            change += std::fabs(w[i][0]-v[i][0]*f);
    EXPECT_GT(change, 0.3);
    EXPECT_EQ(velocities[4][0], w[4][0]);
}

VARN_INSTANTIATE_PRECISIONS(LangevinTest);
