// LangevinMiddleIntegrator on a Context of "VUD" in the three precision
// modes: a periodic box of rigid waters with the standard nonbonded force
// reaches and holds the bath temperature within its statistical error, the
// friction scale follows exp(-gamma dt) exactly at zero temperature, a change
// of temperature takes effect at the next step, and massless particles do not
// move.

#include "IntegratorTestSystems.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

class LangevinMiddleTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(LangevinMiddleTest, RigidWaterBoxReachesAndHoldsTheTemperature) {
    VarnTest::RigidWaterBox water(6);    // 216 waters
    const double temperature = 300, friction = 10, dt = 0.002;
    LangevinMiddleIntegrator integrator(temperature, friction, dt);
    integrator.setRandomNumberSeed(4321);
    Context context(water.system, integrator, VarnTest::platform(), properties());
    VarnTest::WaterBoxThermometer thermometer(water, context, integrator);
    thermometer.start(500);                // 1 ps, ten friction times
    const std::vector<Vec3>& velocities = thermometer.startVelocities;
    const Vec3 masslessStart = thermometer.masslessStart;
    double standardError;
    const double mean = thermometer.sample(100, 10, temperature, friction, standardError);   // 2 ps
    // Four standard errors, plus 0.5 % for the finite step.
    std::cout << precision() << ": mean temperature " << mean << " K, standard error " << standardError << " K" << std::endl;
    EXPECT_NEAR(temperature, mean, 4*standardError+0.005*temperature);
    std::vector<Vec3> pos = context.getPositions(), vel = context.getVelocities();
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(masslessStart[k], pos[water.massless][k]);
        EXPECT_EQ(velocities[water.massless][k], vel[water.massless][k]);
    }
    // Constraints hold after the run.
    for (int i = 0; i < water.system.getNumConstraints(); i++) {
        int a, b;
        double d;
        water.system.getConstraintParameters(i, a, b, d);
        Vec3 delta = pos[a]-pos[b];
        EXPECT_NEAR(d, std::sqrt(delta.dot(delta)), 2e-5*d+20*realEps()*2) << "constraint " << i;
    }
}

TEST_P(LangevinMiddleTest, FrictionScaleAndTemperatureChanges) {
    // Free particles: no force, so at T = 0 each step scales v by exp(-gamma dt).
    VarnTest::FreeParticles free(10, 4);
    const System& system = free.system;
    const std::vector<Vec3>& positions = free.positions;
    const std::vector<Vec3>& velocities = free.velocities;
    const double friction = 5, dt = 0.004;
    LangevinMiddleIntegrator integrator(0.0, friction, dt);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(velocities);
    const Vec3 masslessStart = context.getPositions()[4];
    integrator.step(10);
    const double scale = std::exp(-10*friction*dt);
    std::vector<Vec3> v = context.getVelocities();
    for (int i = 0; i < 10; i++)
        for (int k = 0; k < 3; k++) {
            double expected = (i == 4 ? velocities[i][k] : velocities[i][k]*scale);
            EXPECT_NEAR(expected, v[i][k], 20*mixedEps()*std::fabs(velocities[i][k])) << "particle " << i;
        }
    EXPECT_NEAR(10*dt, context.getTime(), 1e-15);
    EXPECT_EQ(10, context.getStepCount());
    // A new temperature reaches the device before the next step.
    integrator.setTemperature(300);
    integrator.step(1);
    v = context.getVelocities();
    double change = 0;
    for (int i = 0; i < 10; i++)
        if (i != 4)
            change += std::fabs(v[i][0]-velocities[i][0]*scale*std::exp(-friction*dt));
    EXPECT_GT(change, 0.1);
    EXPECT_EQ(velocities[4][0], v[4][0]);
    std::vector<Vec3> pos = context.getPositions();
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(masslessStart[k], pos[4][k]);
}

VARN_INSTANTIATE_PRECISIONS(LangevinMiddleTest);
