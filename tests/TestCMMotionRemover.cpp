// CMMotionRemover on a Context of "VUD" in the three precision modes: the
// removal zeroes the total momentum of the massive particles to float
// rounding, lowers the kinetic energy by |P|^2/(2M), shifts massless particles
// like all others, acts on every k-th step only, and leaves an all-massless
// system alone. The reference momenta and energies are summed in double on
// the host from the velocities the context stores.

#include "VarnTestSupport.h"
#include "raduvo/CMMotionRemover.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

/** Particles of assorted masses (every tenth massless) with thermal velocities plus a common drift; no forces. */
struct DriftingParticles {
    System system;
    std::vector<Vec3> positions, velocities;

    DriftingParticles(int numParticles, int frequency) {
        std::mt19937 gen(17);
        std::uniform_real_distribution<double> mass(1.0, 20.0);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (int i = 0; i < numParticles; i++) {
            system.addParticle(i%10 == 3 ? 0.0 : mass(gen));
            positions.push_back(Vec3(0.2*i, 0.1*(i%7), 0));
            velocities.push_back(Vec3(2+normal(gen), -1+normal(gen), 0.5+normal(gen)));
        }
        system.addForce(new CMMotionRemover(frequency));
    }
};

/** Momentum, mass, kinetic energy and sum of |m v| components of the massive particles. */
struct Totals {
    Vec3 momentum;
    double mass = 0, kinetic = 0, absMomentum = 0;
    Totals(const System& system, const std::vector<Vec3>& v) {
        for (size_t i = 0; i < v.size(); i++) {
            const double m = system.getParticleMass((int) i);
            if (m == 0)
                continue;
            momentum += v[i]*m;
            mass += m;
            kinetic += 0.5*m*v[i].dot(v[i]);
            absMomentum += m*(std::fabs(v[i].x)+std::fabs(v[i].y)+std::fabs(v[i].z));
        }
    }
};

class CMMotionTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(CMMotionTest, RemovesTheMomentumAndItsKineticEnergy) {
    const int numParticles = 150;
    DriftingParticles particles(numParticles, 1);
    VerletIntegrator integrator(0.001);
    Context context(particles.system, integrator, VarnTest::platform(), properties());
    context.setPositions(particles.positions);
    context.setVelocities(particles.velocities);
    const std::vector<Vec3> v0 = context.getVelocities();
    const Totals before(particles.system, v0);
    Platform::getContextImpl(context).updateContextState();
    const std::vector<Vec3> v1 = context.getVelocities();
    const Totals after(particles.system, v1);
    // Momenta are summed in float on the device in every mode: a sum of N
    // terms errs by at most about N float rounding units of sum |m v|; the
    // float centre-of-mass velocity and, in "single", the rounding of each
    // new velocity add about one unit each.
    const double momentumTolerance = (numParticles+3)*FLT_EPSILON*before.absMomentum;
    std::cout << precision() << ": momentum before " << before.momentum << ", after " << after.momentum
              << ", tolerance " << momentumTolerance << std::endl;
    for (int k = 0; k < 3; k++) {
        EXPECT_GT(std::fabs(before.momentum[k]), 1e3*momentumTolerance);
        EXPECT_NEAR(0.0, after.momentum[k], momentumTolerance) << "component " << k;
    }
    // Subtracting the centre-of-mass velocity lowers the kinetic energy by
    // |P|^2/(2M) exactly; the stored velocities round by one unit of `mixed`
    // each (a few units of the energy), and the residual momentum adds
    // |dP|^2/(2M).
    const double drop = before.momentum.dot(before.momentum)/(2*before.mass);
    EXPECT_NEAR(drop, before.kinetic-after.kinetic,
                8*mixedEps()*before.kinetic+3*momentumTolerance*momentumTolerance/before.mass);
    // Every particle, massless or not, is shifted by the same velocity, -P/M.
    const Vec3 shift = v1[0]-v0[0];
    for (int i = 0; i < numParticles; i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(shift[k], v1[i][k]-v0[i][k], 4*mixedEps()*(std::fabs(v0[i][k])+std::fabs(shift[k])))
                    << "particle " << i << " (mass " << particles.system.getParticleMass(i) << ")";
            EXPECT_NEAR(-before.momentum[k]/before.mass, shift[k], momentumTolerance/before.mass);
        }
}

TEST_P(CMMotionTest, ActsOnEveryKthStep) {
    const int frequency = 3;
    DriftingParticles particles(40, frequency);
    VerletIntegrator integrator(0.001);
    Context context(particles.system, integrator, VarnTest::platform(), properties());
    context.setPositions(particles.positions);
    // Without forces a Verlet step keeps every velocity up to the rounding of
    // re-deriving it from the displacement, so only the remover changes the
    // momentum: it runs at the start of steps 3 and 6.
    for (int round = 0; round < 2; round++) {
        context.setVelocities(particles.velocities);
        const Totals before(particles.system, context.getVelocities());
        const double momentumTolerance = 50*FLT_EPSILON*before.absMomentum;
        for (int step = 1; step <= frequency; step++) {
            integrator.step(1);
            const Totals totals(particles.system, context.getVelocities());
            const Vec3 expected = (step < frequency ? before.momentum : Vec3());
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[k], totals.momentum[k], momentumTolerance) << "round " << round << ", step " << step;
        }
    }
    EXPECT_EQ(2*frequency, context.getStepCount());
}

TEST_P(CMMotionTest, AllMasslessSystemKeepsItsVelocities) {
    System system;
    std::vector<Vec3> positions, velocities;
    for (int i = 0; i < 10; i++) {
        system.addParticle(0.0);
        positions.push_back(Vec3(0.3*i, 0, 0));
        velocities.push_back(Vec3(1.0+i, -2.0, 0.5*i));
    }
    system.addForce(new CMMotionRemover());
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(velocities);
    const std::vector<Vec3> v0 = context.getVelocities();
    Platform::getContextImpl(context).updateContextState();
    EXPECT_EQ(v0, context.getVelocities());
    // A System without particles has nothing to remove.
    System empty;
    empty.addForce(new CMMotionRemover());
    VerletIntegrator integrator2(0.001);
    Context emptyContext(empty, integrator2, VarnTest::platform(), properties());
    integrator2.step(2);
    EXPECT_TRUE(emptyContext.getVelocities().empty());
}

VARN_INSTANTIATE_PRECISIONS(CMMotionTest);
