// LangevinMiddleIntegrator on a Context of "VUD" in the three precision
// modes: a periodic box of rigid waters with the standard nonbonded force
// reaches and holds the bath temperature within its statistical error, the
// friction scale follows exp(-gamma dt) exactly at zero temperature, a change
// of temperature takes effect at the next step, and massless particles do not
// move. One step at zero temperature of rigid waters, free atoms and a massless
// particle in a harmonic well (with and without a constraint of another kind,
// which changes how the device applies the constraints) matches a
// double-precision reference: kick, velocity constraints, the damped drift,
// position constraints solved to convergence, and the correction fed back.

#include "IntegratorTestSystems.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/CustomExternalForce.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

class LangevinMiddleTest : public VarnTest::PrecisionTest {
};

/** A distance constraint of the reference step. */
struct RefConstraint {
    int a, b;
    double length;
};

/** Remove the relative velocity along every constraint (old bond vectors), iterated to convergence. */
void referenceVelocityConstraints(const std::vector<Vec3>& pos, const std::vector<double>& invMass,
        const std::vector<RefConstraint>& constraints, std::vector<Vec3>& vel) {
    for (int iteration = 0; iteration < 10000; iteration++) {
        double worst = 0;
        for (const RefConstraint& c : constraints) {
            Vec3 r = pos[c.a]-pos[c.b];
            double along = (vel[c.a]-vel[c.b]).dot(r);
            double g = along/(r.dot(r)*(invMass[c.a]+invMass[c.b]));
            vel[c.a] -= r*(g*invMass[c.a]);
            vel[c.b] += r*(g*invMass[c.b]);
            worst = std::max(worst, std::fabs(along)/std::sqrt(r.dot(r)));
        }
        if (worst < 1e-13)
            return;
    }
    ADD_FAILURE() << "reference velocity constraints did not converge";
}

/**
 * Correct the displacements so that pos + delta satisfies every constraint,
 * moving along the old bond vectors (the solution SETTLE and SHAKE give),
 * iterated to convergence.
 */
void referencePositionConstraints(const std::vector<Vec3>& pos, const std::vector<double>& invMass,
        const std::vector<RefConstraint>& constraints, std::vector<Vec3>& delta) {
    for (int iteration = 0; iteration < 10000; iteration++) {
        double worst = 0;
        for (const RefConstraint& c : constraints) {
            Vec3 r = pos[c.a]-pos[c.b];
            Vec3 s = (pos[c.a]+delta[c.a])-(pos[c.b]+delta[c.b]);
            double diff = s.dot(s)-c.length*c.length;
            double g = diff/(2*s.dot(r)*(invMass[c.a]+invMass[c.b]));
            delta[c.a] -= r*(g*invMass[c.a]);
            delta[c.b] += r*(g*invMass[c.b]);
            worst = std::max(worst, std::fabs(diff)/(c.length*c.length));
        }
        if (worst < 1e-14)
            return;
    }
    ADD_FAILURE() << "reference position constraints did not converge";
}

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

TEST_P(LangevinMiddleTest, OneColdStepOfWatersAndFreeAtomsMatchesTheReference) {
    // Waters: O at the apex, two O-H of 0.1 nm and H-H of 0.16330 nm. Free atoms
    // of mass 12, one massless particle; a well k r^2 about the origin. The
    // starting velocities are not constrained, so the velocity constraints
    // matter. With withPair a diatomic with one constraint is added: the
    // constraints then take the general launches instead of one per water.
    // The waters sit on a grid of `grid`^3 sites; the grid of 10 gives CPU
    // devices' one-kernel step runs of several waters per work item.
    const double k = 20, friction = 200, dt = 0.002;
    const double dOH = 0.1, dHH = 0.16330;
    const double angle = 2*std::asin(0.5*dHH/dOH);
    struct Case {
        bool withPair;
        int grid;
    };
    for (const Case& testCase : {Case{false, 3}, Case{true, 3}, Case{false, 10}}) {
        const bool withPair = testCase.withPair;
        const int grid = testCase.grid;
        const double offset = 0.45*(grid-1)/2;
        SCOPED_TRACE(withPair ? "with a constrained pair" : "waters and free atoms only");
        SCOPED_TRACE("grid " + std::to_string(grid));
        System system;
        std::vector<Vec3> positions;
        std::vector<RefConstraint> constraints;
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int i = 0; i < grid; i++)
            for (int j = 0; j < grid; j++)
                for (int m = 0; m < grid; m++) {
                    Vec3 o(0.45*i-offset+0.05*uniform(rng), 0.45*j-offset, 0.45*m-offset);
                    int first = system.getNumParticles();
                    system.addParticle(15.9994);
                    system.addParticle(1.008);
                    system.addParticle(1.008);
                    double tilt = 0.7*uniform(rng);
                    positions.push_back(o);
                    positions.push_back(o+Vec3(dOH*std::cos(tilt), dOH*std::sin(tilt), 0));
                    positions.push_back(o+Vec3(dOH*std::cos(tilt+angle), dOH*std::sin(tilt+angle), 0));
                    constraints.push_back({first, first+1, dOH});
                    constraints.push_back({first, first+2, dOH});
                    constraints.push_back({first+1, first+2, dHH});
                }
        for (int i = 0; i < 5; i++) {
            system.addParticle(12.0);
            positions.push_back(Vec3(0.3*i-0.6, 0.9, 0.2*uniform(rng)));
        }
        system.addParticle(0.0);
        positions.push_back(Vec3(0.1, -0.9, 0.3));
        if (withPair) {
            int first = system.getNumParticles();
            system.addParticle(14.0);
            system.addParticle(14.0);
            positions.push_back(Vec3(-0.3, -0.9, -0.2));
            positions.push_back(Vec3(-0.3+0.11, -0.9, -0.2));
            constraints.push_back({first, first+1, 0.11});
        }
        for (const RefConstraint& c : constraints)
            system.addConstraint(c.a, c.b, c.length);
        const int n = system.getNumParticles();
        CustomExternalForce* well = new CustomExternalForce("k*(x^2+y^2+z^2)");
        well->addGlobalParameter("k", k);
        for (int i = 0; i < n; i++)
            well->addParticle(i);
        system.addForce(well);
        std::vector<Vec3> velocities(n);
        for (int i = 0; i < n; i++)
            velocities[i] = (system.getParticleMass(i) == 0 ? Vec3() : Vec3(uniform(rng), uniform(rng), uniform(rng))*2.0);

        LangevinMiddleIntegrator integrator(0.0, friction, dt);
        integrator.setConstraintTolerance(1e-9);   // SHAKE's convergence far below the tolerances
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        context.setVelocities(velocities);
        // The reference starts from the values as the device holds them.
        const std::vector<Vec3> x0 = context.getPositions(), v0 = context.getVelocities();
        integrator.step(1);
        const std::vector<Vec3> x1 = context.getPositions(), v1 = context.getVelocities();

        std::vector<double> invMass(n);
        for (int i = 0; i < n; i++)
            invMass[i] = (system.getParticleMass(i) == 0 ? 0.0 : 1/system.getParticleMass(i));
        std::vector<Vec3> v = v0, delta(n);
        for (int i = 0; i < n; i++)
            v[i] += x0[i]*(-2*k*dt*invMass[i]);
        referenceVelocityConstraints(x0, invMass, constraints, v);
        const double vscale = std::exp(-friction*dt);
        for (int i = 0; i < n; i++) {
            if (invMass[i] == 0)
                continue;
            delta[i] = v[i]*(0.5*dt*(1+vscale));
            v[i] *= vscale;
        }
        std::vector<Vec3> unconstrained = delta;
        referencePositionConstraints(x0, invMass, constraints, delta);
        for (int i = 0; i < n; i++)
            v[i] += (delta[i]-unconstrained[i])*(1/dt);

        // Budget: the force is rounded to `real` (relative realEps) and enters
        // the velocity as F dt/m; positions carry mixedEps relative to the
        // 1 nm scale of the box (or the distance from the origin, if larger); the constraint correction carries mixedEps
        // relative to the 0.1 nm bonds and becomes a velocity error through
        // 1/dt. 200 rounding units cover the few dozen operations of SETTLE
        // with its square roots. In every mode the device stores constraint
        // lengths (SETTLE), squared lengths and inverse masses (SHAKE) as
        // float: 20 float rounding units of a 0.1 nm bond more. Dropping the velocity constraints would
        // leave about (1-exp(-gamma dt))/2 = 16 % of the bond components of
        // the velocities (of order 1 nm/ps), far outside these tolerances.
        double worst = 0;
        for (int i = 0; i < n; i++) {
            const double kick = 2*k*std::sqrt(x0[i].dot(x0[i]))*dt*invMass[i];
            const double speed = std::sqrt(v0[i].dot(v0[i]));
            const double stored = 20*FLT_EPSILON*0.1;
            const double scale = std::max(1.0, std::sqrt(x0[i].dot(x0[i])));
            const double posTol = 200*(mixedEps()*scale+realEps()*kick*dt)+stored;
            const double velTol = 200*(realEps()*kick+mixedEps()*(speed+0.1/dt))+stored/dt;
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(x0[i][c]+delta[i][c], x1[i][c], posTol) << "particle " << i << " position " << c;
                EXPECT_NEAR(v[i][c], v1[i][c], velTol) << "particle " << i << " velocity " << c;
                worst = std::max(worst, std::max(std::fabs(x0[i][c]+delta[i][c]-x1[i][c])/posTol, std::fabs(v[i][c]-v1[i][c])/velTol));
            }
        }
        std::cout << precision() << (withPair ? " with pair" : "") << ", grid " << grid << ": largest error / tolerance " << worst << std::endl;
    }
}

VARN_INSTANTIATE_PRECISIONS(LangevinMiddleTest);
