// BrownianIntegrator on a Context of "VUD" in the three precision modes:
// free particles spread by 2 kT dt/(m gamma) per step and component; at
// T = 0 a step moves a particle by dt F/(m gamma); particles in harmonic
// wells reach the stationary variance of the discrete scheme; friction 0
// leaves particles in place with zero velocity; the velocity is the
// displacement over the step and the kinetic energy is reported without a
// time shift; massless particles keep position and velocity.

#include "IntegratorTestSystems.h"
#include "VarnTestSupport.h"
#include "raduvo/BrownianIntegrator.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace RaduVO;

namespace {

class BrownianTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(BrownianTest, FreeParticlesSpreadByTheDiffusionLaw) {
    // 400 free particles of four masses and one massless particle; each step
    // is an independent Gaussian displacement of variance 2 kT dt/(m gamma)
    // per component.
    const double temperature = 300, friction = 20, dt = 0.01;
    const double masses[] = {1.0, 4.0, 12.0, 40.0};
    System system;
    std::vector<Vec3> positions;
    for (int i = 0; i < 400; i++) {
        system.addParticle(masses[i%4]);
        positions.push_back(Vec3(0.3*(i%10), 0.3*((i/10)%10), 0.3*(i/100)));
    }
    const int massless = system.addParticle(0.0);
    positions.push_back(Vec3(-1, -1, -1));
    BrownianIntegrator integrator(temperature, friction, dt);
    integrator.setRandomNumberSeed(31);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    std::vector<Vec3> velocities(positions.size());
    velocities[massless] = Vec3(1, 2, 3);
    context.setVelocities(velocities);
    const int steps = 25;
    const double kT = BOLTZ*temperature;
    double sum = 0, sumSquares = 0;
    long count = 0;
    std::vector<Vec3> before = context.getPositions();
    const Vec3 masslessStart = before[massless];
    for (int s = 0; s < steps; s++) {
        integrator.step(1);
        const std::vector<Vec3> after = context.getPositions(), vel = context.getVelocities();
        double kinetic = 0;
        for (int i = 0; i < 400; i++) {
            const double m = masses[i%4];
            const double scale = std::sqrt(m*friction/(2*kT*dt));    // unit variance when correct
            for (int c = 0; c < 3; c++) {
                const double delta = after[i][c]-before[i][c];
                sum += delta*scale;
                sumSquares += delta*delta*scale*scale;
                count++;
                // The velocity is the displacement over the step.
                EXPECT_NEAR(delta/dt, vel[i][c], (4*realEps()*(3+std::fabs(after[i][c]))+20*mixedEps()*std::fabs(delta))/dt);
            }
            kinetic += 0.5*m*vel[i].dot(vel[i]);
        }
        // No time shift: the kinetic energy of the velocities read back.
        EXPECT_NEAR(kinetic, context.getKineticEnergy(), 20*mixedEps()*kinetic);
        before = after;
    }
    // Unit-variance deviates: the mean has standard error 1/sqrt(n), the
    // mean square 1 with standard error sqrt(2/n). Five standard errors.
    const double mean = sum/count, meanSquare = sumSquares/count;
    std::cout << precision() << ": scaled displacement mean " << mean << ", mean square " << meanSquare << " over " << count << std::endl;
    EXPECT_NEAR(0.0, mean, 5/std::sqrt((double) count));
    EXPECT_NEAR(1.0, meanSquare, 5*std::sqrt(2.0/count));
    const std::vector<Vec3> pos = context.getPositions(), vel = context.getVelocities();
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(masslessStart[c], pos[massless][c]);
        EXPECT_EQ(velocities[massless][c], vel[massless][c]);
    }
    EXPECT_NEAR(steps*dt, context.getTime(), 1e-14);
    EXPECT_EQ(steps, context.getStepCount());
}

TEST_P(BrownianTest, DeterministicDriftAndZeroFriction) {
    // Oscillators of three masses and two stiffnesses. At T = 0 one step
    // moves each particle by dt F/(m gamma) exactly; with friction 0 (at any
    // temperature) nothing moves and the velocities become 0.
    struct Case {
        double temperature, friction;
    };
    const Case cases[] = {{0.0, 50.0}, {300.0, 0.0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.friction);
        VarnTest::Oscillators osc(12, {1.0, 2.0, 5.0}, {2000.0, 500.0}, 0.05, 3);
        const double dt = 0.002;
        BrownianIntegrator integrator(tc.temperature, tc.friction, dt);
        Context context(osc.system, integrator, VarnTest::platform(), properties());
        context.setPositions(osc.positions);
        context.setVelocities(VarnTest::thermalVelocities(osc.system, 300, 4));
        for (int s = 0; s < 3; s++) {
            const std::vector<Vec3> x0 = context.getPositions(), f = context.getForces();
            integrator.step(1);
            const std::vector<Vec3> x1 = context.getPositions(), v1 = context.getVelocities();
            for (size_t n = 0; n < osc.particle.size(); n++) {
                const int i = osc.particle[n];
                for (int c = 0; c < 3; c++) {
                    if (tc.friction == 0) {
                        EXPECT_EQ(x0[i][c], x1[i][c]);
                        EXPECT_EQ(0.0, v1[i][c]);
                        continue;
                    }
                    const double drift = dt*f[i][c]/(osc.mass[n]*tc.friction);
                    EXPECT_NEAR(x0[i][c]+drift, x1[i][c], 4*realEps()*(2+std::fabs(x1[i][c]))+20*realEps()*std::fabs(drift)) << "particle " << i;
                    EXPECT_NEAR(drift/dt, v1[i][c], (4*realEps()*(2+std::fabs(x1[i][c]))+20*realEps()*std::fabs(drift))/dt) << "particle " << i;
                }
            }
            for (int a : osc.anchor)
                for (int c = 0; c < 3; c++)
                    EXPECT_EQ(x0[a][c], x1[a][c]);
        }
        // A changed temperature or friction reaches the device before the
        // next step: the displacement now carries noise of about
        // sqrt(2 kT dt/(m gamma)) = 0.014/sqrt(m) nm per component.
        integrator.setTemperature(300);
        integrator.setFriction(50);
        const std::vector<Vec3> x0 = context.getPositions(), f = context.getForces();
        integrator.step(1);
        const std::vector<Vec3> x1 = context.getPositions();
        double noise = 0;
        for (size_t n = 0; n < osc.particle.size(); n++)
            for (int c = 0; c < 3; c++) {
                const int i = osc.particle[n];
                noise += std::fabs(x1[i][c]-x0[i][c]-0.002*f[i][c]/(osc.mass[n]*50));
            }
        EXPECT_GT(noise/(3*osc.particle.size()), 1e-3);
    }
}

TEST_P(BrownianTest, HarmonicWellsReachTheDiscreteStationaryVariance) {
    // x' = (1 - a) x + sqrt(2 kT dt/(m gamma)) R with a = k dt/(m gamma):
    // the stationary variance is (kT/k)/(1 - a/2), here 11 % above the
    // continuous kT/k, and samples every `lag` steps correlate as
    // (1 - a)^lag, so the mean of x^2 over n samples of N components has
    // the relative standard error sqrt(2 g/(N n)), g = (1 + r^2)/(1 - r^2).
    const double mass = 2, k = 1000, temperature = 300, friction = 50, dt = 0.02;
    const double a = k*dt/(mass*friction);    // 0.2
    VarnTest::Oscillators osc(100, {mass}, {k}, 0.01, 17);
    BrownianIntegrator integrator(temperature, friction, dt);
    integrator.setRandomNumberSeed(57);
    Context context(osc.system, integrator, VarnTest::platform(), properties());
    context.setPositions(osc.positions);
    integrator.step(60);
    const int samples = 800, lag = 5;
    double sum = 0;
    for (int s = 0; s < samples; s++) {
        integrator.step(lag);
        const std::vector<Vec3> pos = context.getPositions();
        for (size_t i = 0; i < osc.particle.size(); i++) {
            Vec3 d = osc.offset(pos, (int) i);
            sum += d.dot(d);
        }
    }
    const int dof = osc.degreesOfFreedom();
    const double kT = BOLTZ*temperature;
    const double expected = (kT/k)/(1-0.5*a);
    const double r = std::pow(1-a, lag);
    const double g = (1+r*r)/(1-r*r);
    const double sigma = expected*std::sqrt(2*g/((double) dof*samples));
    const double measured = sum/((double) dof*samples);
    std::cout << precision() << ": <x^2> " << measured << " expected " << expected << " +- " << sigma << " (kT/k = " << kT/k << ")" << std::endl;
    EXPECT_NEAR(expected, measured, 5*sigma);
}

VARN_INSTANTIATE_PRECISIONS(BrownianTest);
