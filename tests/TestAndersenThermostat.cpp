// AndersenThermostat on a Context of "VUD" in the three precision modes:
// each particle group collides per application with probability
// p = 1 - exp(-nu dt) within its binomial error, rigid waters collide whole,
// reassigned velocities follow the Maxwell-Boltzmann distribution at T,
// parameter changes act at the next application, massless particles end at
// rest, and a second random seed is refused. The thermostat is applied
// through the context's state update, without integration steps, so the
// velocities change only by collisions.

#include "VarnTestSupport.h"
#include "integrators/CommonApplyAndersenThermostatKernel.h"
#include "raduvo/AndersenThermostat.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AndersenThermostatImpl.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <vector>

using namespace RaduVO;

namespace {

const double BOLTZ = 0.00831446261815324;   // kJ/(mol K)
const double StepSize = 0.002;              // ps

/** Free particles of four masses followed by rigid three-site waters (the System has no forces). */
struct Particles {
    System system;
    std::vector<Vec3> positions;
    std::vector<std::vector<int>> groups;   // the collision groups, as the host forms them

    Particles(int freeParticles, int waters, double temperature, double collisionFrequency, bool massless = false) {
        const double masses[] = {1.0, 4.0, 16.0, 64.0};
        for (int i = 0; i < freeParticles; i++) {
            system.addParticle(masses[i%4]);
            positions.push_back(Vec3(0.3*i, 0, 0));
        }
        for (int i = 0; i < waters; i++) {
            int o = system.addParticle(15.999), h1 = system.addParticle(1.008), h2 = system.addParticle(1.008);
            positions.push_back(Vec3(0.3*i, 1, 0));
            positions.push_back(Vec3(0.3*i+0.1, 1, 0));
            positions.push_back(Vec3(0.3*i, 1.1, 0));
            system.addConstraint(o, h1, 0.1);
            system.addConstraint(o, h2, 0.1);
            system.addConstraint(h1, h2, 0.1*std::sqrt(2.0));
        }
        if (massless) {
            system.addParticle(0.0);
            positions.push_back(Vec3(0, -1, 0));
        }
        // A fixed seed keeps the statistical checks below (4 standard errors)
        // from failing at random on a rare draw.
        AndersenThermostat* thermostat = new AndersenThermostat(temperature, collisionFrequency);
        thermostat->setRandomNumberSeed(20261226);
        system.addForce(thermostat);
        groups = AndersenThermostatImpl::calcParticleGroups(system);
    }
};

/** The collision frequency that gives collision probability p per step of StepSize. */
double frequencyFor(double p) {
    return -std::log1p(-p)/StepSize;
}

/** A collision frequency for which p rounds to 1: every group collides at every application. */
const double AlwaysCollide = 40/StepSize;

class AndersenTest : public VarnTest::PrecisionTest {
protected:
    /** Apply the thermostat once (the state update of one step, nothing else). */
    static void apply(Context& context) {
        Platform::getContextImpl(context).updateContextState();
    }
};

bool changed(const Vec3& a, const Vec3& b) {
    return a.x != b.x || a.y != b.y || a.z != b.z;
}

} // namespace

TEST(AndersenThreshold, InverseErrorFunctionAndThreshold) {
    // erf(erfinv(y)) = y to a few rounding units of y, and in the upper range,
    // where erf is flat, erfc(erfinv(y)) = 1 - y to a few units of 1 - y.
    const double values[] = {1e-300, 1e-12, 1e-6, 0.05, 0.3, 0.5, 0.7, 0.95, 0.999, 1-1e-9, 1-1e-15};
    for (double y : values) {
        SCOPED_TRACE(y);
        for (double sign : {1.0, -1.0}) {
            const double x = CommonApplyAndersenThermostatKernel::inverseErf(sign*y);
            EXPECT_EQ(sign > 0, x > 0);
            if (y <= 0.5)
                EXPECT_NEAR(sign*y, std::erf(x), 4*DBL_EPSILON*y);
            else
                EXPECT_NEAR(1-y, std::erfc(sign*x), 8*DBL_EPSILON*(1-y)+DBL_EPSILON);
        }
    }
    EXPECT_NEAR(0.4769362762044699, CommonApplyAndersenThermostatKernel::inverseErf(0.5), 4e-16);
    EXPECT_EQ(0.0, CommonApplyAndersenThermostatKernel::inverseErf(0.0));
    EXPECT_TRUE(std::isinf(CommonApplyAndersenThermostatKernel::inverseErf(1.0)));
    EXPECT_TRUE(std::isnan(CommonApplyAndersenThermostatKernel::inverseErf(1.5)));
    // A standard normal deviate falls inside (-t, t) with probability erf(t/sqrt 2) = p.
    for (double p : {1e-7, 0.05, 0.5, 0.9}) {
        SCOPED_TRACE(p);
        const double t = CommonApplyAndersenThermostatKernel::collisionThreshold(frequencyFor(p), StepSize);
        EXPECT_NEAR(p, std::erf(t/std::sqrt(2.0)), 8*DBL_EPSILON);
    }
    EXPECT_EQ(0.0, CommonApplyAndersenThermostatKernel::collisionThreshold(0.0, StepSize));
    EXPECT_EQ((double) FLT_MAX, CommonApplyAndersenThermostatKernel::collisionThreshold(AlwaysCollide, StepSize));
}

TEST(AndersenThreshold, ParticleGroupsAreTheConstraintComponents) {
    Particles particles(3, 2, 300, 1);
    const std::vector<std::vector<int>> expected = {{0}, {1}, {2}, {3, 4, 5}, {6, 7, 8}};
    EXPECT_EQ(expected, particles.groups);
    // A chain built out of order is one group, in ascending order.
    System chain;
    for (int i = 0; i < 5; i++)
        chain.addParticle(1.0);
    chain.addConstraint(4, 2, 0.1);
    chain.addConstraint(0, 4, 0.1);
    EXPECT_EQ((std::vector<std::vector<int>>{{0, 2, 4}, {1}, {3}}), AndersenThermostatImpl::calcParticleGroups(chain));
}

TEST_P(AndersenTest, GroupsCollideWithTheStatedProbabilityAndWhole) {
    const int freeParticles = 400, waters = 100;
    for (double p : {0.05, 0.5}) {
        SCOPED_TRACE(p);
        Particles particles(freeParticles, waters, 300, frequencyFor(p));
        VerletIntegrator integrator(StepSize);
        Context context(particles.system, integrator, VarnTest::platform(), properties());
        context.setPositions(particles.positions);
        context.setVelocities(std::vector<Vec3>(particles.positions.size(), Vec3(3, -2, 1)));
        const int applications = 60;
        long long collisions = 0, trials = 0;
        int partial = 0;
        std::vector<Vec3> before = context.getVelocities();
        for (int n = 0; n < applications; n++) {
            apply(context);
            std::vector<Vec3> after = context.getVelocities();
            for (const std::vector<int>& group : particles.groups) {
                int moved = 0;
                for (int atom : group)
                    moved += changed(before[atom], after[atom]);
                if (moved != 0 && moved != (int) group.size())
                    partial++;
                collisions += (moved != 0);
                trials++;
            }
            before = after;
        }
        EXPECT_EQ(0, partial) << "groups that collided in part";
        // Binomial: standard error sqrt(p(1-p)/trials); four of them. The
        // threshold erf(p/sqrt 2) that a normal deviate would be compared with
        // instead gives a fraction of about 0.64 p, many errors away.
        const double fraction = collisions/(double) trials;
        const double standardError = std::sqrt(p*(1-p)/trials);
        std::cout << precision() << ": p " << p << ", collided fraction " << fraction << ", standard error " << standardError << std::endl;
        EXPECT_NEAR(p, fraction, 4*standardError);
    }
}

TEST_P(AndersenTest, ReassignedVelocitiesAreMaxwellBoltzmann) {
    // p = 1: every application replaces every velocity, so the samples of
    // successive applications are independent.
    const int numParticles = 1000, applications = 200;
    const double temperature = 300, kT = BOLTZ*temperature;
    Particles particles(numParticles, 0, temperature, AlwaysCollide);
    VerletIntegrator integrator(StepSize);
    Context context(particles.system, integrator, VarnTest::platform(), properties());
    context.setPositions(particles.positions);
    double sum[4] = {0}, sumSquares[4] = {0};
    long long count[4] = {0};
    std::vector<double> kinetic;
    for (int n = 0; n < applications; n++) {
        apply(context);
        std::vector<Vec3> v = context.getVelocities();
        double energy = 0;
        for (int i = 0; i < numParticles; i++) {
            const double mass = particles.system.getParticleMass(i);
            for (int k = 0; k < 3; k++) {
                sum[i%4] += v[i][k];
                sumSquares[i%4] += v[i][k]*v[i][k];
            }
            count[i%4] += 3;
            energy += 0.5*mass*v[i].dot(v[i]);
        }
        kinetic.push_back(energy);
    }
    // Each component is normal with variance kT/m: the sample mean has
    // standard error sqrt(kT/m/n), the sample variance a relative standard
    // error sqrt(2/n). Rounding of the float deviates is far below both.
    for (int m = 0; m < 4; m++) {
        const double mass = particles.system.getParticleMass(m);
        const double n = (double) count[m];
        const double mean = sum[m]/n, variance = sumSquares[m]/n-mean*mean;
        SCOPED_TRACE(mass);
        EXPECT_NEAR(0.0, mean, 4*std::sqrt(kT/mass/n));
        EXPECT_NEAR(kT/mass, variance, 4*std::sqrt(2/n)*kT/mass);
    }
    // The kinetic energy of 3N degrees of freedom: mean 3N kT/2, variance
    // 3N kT^2/2. Over K independent samples the mean has standard error
    // sqrt(variance/K), the sample variance a relative one of sqrt(2/(K-1)).
    double mean = 0, variance = 0;
    for (double e : kinetic)
        mean += e/applications;
    for (double e : kinetic)
        variance += (e-mean)*(e-mean)/(applications-1);
    const double expectedMean = 1.5*numParticles*kT, expectedVariance = 1.5*numParticles*kT*kT;
    EXPECT_NEAR(expectedMean, mean, 4*std::sqrt(expectedVariance/applications));
    EXPECT_NEAR(expectedVariance, variance, 4*std::sqrt(2.0/(applications-1))*expectedVariance);
}

TEST_P(AndersenTest, ParameterChangesActAtTheNextApplication) {
    const int numParticles = 400;
    Particles particles(numParticles, 0, 300, AlwaysCollide, true);
    const int massless = numParticles;
    VerletIntegrator integrator(StepSize);
    Context context(particles.system, integrator, VarnTest::platform(), properties());
    context.setPositions(particles.positions);
    context.setVelocities(std::vector<Vec3>(numParticles+1, Vec3(1, 2, 3)));
    // Every group collides; the massless particle ends at rest.
    apply(context);
    std::vector<Vec3> v = context.getVelocities();
    EXPECT_EQ(Vec3(0, 0, 0), v[massless]);
    for (int i = 0; i < numParticles; i++)
        EXPECT_TRUE(changed(Vec3(1, 2, 3), v[i])) << i;
    // At 0 K a collision leaves every particle at rest.
    context.setParameter(AndersenThermostat::Temperature(), 0.0);
    apply(context);
    for (const Vec3& velocity : context.getVelocities())
        EXPECT_EQ(Vec3(0, 0, 0), velocity);
    // A new temperature gives velocities of its scale: the mean of m v^2 over
    // 3N components is kT, with relative standard error sqrt(2/(3N)).
    const double temperature = 50, kT = BOLTZ*temperature;
    context.setParameter(AndersenThermostat::Temperature(), temperature);
    apply(context);
    v = context.getVelocities();
    double sum = 0;
    for (int i = 0; i < numParticles; i++)
        sum += particles.system.getParticleMass(i)*v[i].dot(v[i]);
    EXPECT_NEAR(kT, sum/(3*numParticles), 4*std::sqrt(2.0/(3*numParticles))*kT);
    // Collision frequency 0: nothing collides, velocities are left exactly.
    context.setParameter(AndersenThermostat::CollisionFrequency(), 0.0);
    for (int n = 0; n < 3; n++)
        apply(context);
    std::vector<Vec3> unchanged = context.getVelocities();
    for (int i = 0; i <= numParticles; i++)
        EXPECT_EQ(v[i], unchanged[i]) << i;
    // Parameters that would give no valid velocities are refused, and nothing changes.
    context.setParameter(AndersenThermostat::CollisionFrequency(), AlwaysCollide);
    context.setParameter(AndersenThermostat::Temperature(), -1.0);
    EXPECT_THROW(apply(context), RaduVOException);
    context.setParameter(AndersenThermostat::Temperature(), temperature);
    context.setParameter(AndersenThermostat::CollisionFrequency(), -1.0);
    EXPECT_THROW(apply(context), RaduVOException);
    unchanged = context.getVelocities();
    for (int i = 0; i <= numParticles; i++)
        EXPECT_EQ(v[i], unchanged[i]) << i;
}

TEST_P(AndersenTest, ASecondRandomSeedIsRefused) {
    for (int integratorSeed : {11, 12}) {
        SCOPED_TRACE(integratorSeed);
        Particles particles(4, 1, 300, 1);
        dynamic_cast<AndersenThermostat&>(particles.system.getForce(0)).setRandomNumberSeed(11);
        LangevinMiddleIntegrator integrator(300, 1, StepSize);
        integrator.setRandomNumberSeed(integratorSeed);
        if (integratorSeed == 11) {
            Context context(particles.system, integrator, VarnTest::platform(), properties());
            context.setPositions(particles.positions);
            integrator.step(2);
            continue;
        }
        try {
            Context context(particles.system, integrator, VarnTest::platform(), properties());
            ADD_FAILURE() << "a second seed was accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ("IntegrationUtilities::initRandomNumberGenerator(): Requested two different values for the random number seed",
                      std::string(e.what()));
        }
    }
}

VARN_INSTANTIATE_PRECISIONS(AndersenTest);
