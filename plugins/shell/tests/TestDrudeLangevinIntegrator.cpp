// The two-temperature Drude Langevin integrator on a Context of "VUD" in the
// three precision modes: in a box of polarizable particles the centre-of-mass
// motion of the Drude pairs and the other particles hold the temperature T
// and the motion inside the pairs the Drude temperature, each within its
// statistical error; the hard wall keeps every Drude particle within its
// distance; a pair with a massless parent stays finite with the parent in
// place; the noise of normal particles is not that of a pair; and without
// Drude particles a step is an ordinary Langevin step.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

const double BOLTZ = 0.00831446261815324;   // kJ/(mol K)
const double COULOMB = 138.93545764438198;  // kJ nm/(mol e^2)

using VarnTest::dot;

/**
 * A periodic box of n^3 polarizable atoms (parent 15.6 amu, Drude particle
 * 0.4 amu, q = -1 e, alpha = 0.004 nm^3) and n^3 plain atoms (20 amu) on two
 * interleaved cubic lattices, with weak Lennard-Jones forces between parents
 * and plain atoms (the Drude particles feel only their springs). The weak
 * coupling keeps the heat that flows from the hot centres of mass into the
 * cold Drude motion well below the statistical error.
 */
struct PolarizableBox {
    System system;
    DrudeForce* drude;
    std::vector<Vec3> positions;
    std::vector<int> parents, drudes, normals;
    double springConstant = 0;

    explicit PolarizableBox(int n) {
        const double cell = 0.48, box = n*cell;
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        NonbondedForce* nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        nonbonded->setCutoffDistance(0.9);
        drude = new DrudeForce();
        const double q = -1.0, alpha = 0.004;
        springConstant = COULOMB*q*q/alpha;
        std::mt19937 random(5);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int i = 0; i < n*n*n; i++) {
            const Vec3 corner(cell*(i%n), cell*((i/n)%n), cell*(i/(n*n)));
            const int parent = system.addParticle(15.6), particle = system.addParticle(0.4), plain = system.addParticle(20.0);
            positions.push_back(corner);
            positions.push_back(corner+Vec3(0.003*uniform(random), 0.003*uniform(random), 0.003*uniform(random)));
            positions.push_back(corner+Vec3(0.5*cell, 0.5*cell, 0.5*cell));
            nonbonded->addParticle(0.0, 0.3, 0.1);
            nonbonded->addParticle(0.0, 0.3, 0.0);
            nonbonded->addParticle(0.0, 0.3, 0.1);
            nonbonded->addException(parent, particle, 0.0, 1.0, 0.0);
            drude->addParticle(particle, parent, -1, -1, -1, q, alpha, 1.0, 1.0);
            parents.push_back(parent);
            drudes.push_back(particle);
            normals.push_back(plain);
        }
        system.addForce(nonbonded);
        system.addForce(drude);
    }
};

/**
 * The stationary mean square of the half-step velocities of the friction-
 * exact leapfrog step for a harmonic oscillator of angular frequency omega,
 * relative to kT/m: (1 + a)/((1 + a) - b dt omega^2/2) with a = exp(-gamma dt)
 * and b = (1 - a)/gamma (about 1/(1 - (omega dt/2)^2)). It follows from the
 * stationary second moments of x and v under v' = a v - b omega^2 x + noise,
 * x' = x + dt v'.
 */
double halfStepFactor(double omega, double friction, double dt) {
    const double a = std::exp(-friction*dt), b = (1-a)/friction;
    return (1+a)/((1+a)-0.5*b*dt*omega*omega);
}

/** Kinetic temperatures of a velocity snapshot: pair centres of mass, motion inside the pairs, other particles. */
struct Temperatures {
    double centre = 0, relative = 0, normal = 0;
};

Temperatures temperatures(const System& system, const std::vector<int>& parents, const std::vector<int>& drudes,
        const std::vector<int>& normals, const std::vector<Vec3>& v) {
    Temperatures t;
    for (size_t i = 0; i < parents.size(); i++) {
        const double ma = system.getParticleMass(drudes[i]), mb = system.getParticleMass(parents[i]);
        const double m = ma+mb, mu = ma*mb/m;
        const Vec3 cm = (v[drudes[i]]*ma+v[parents[i]]*mb)*(1/m);
        const Vec3 rel = v[parents[i]]-v[drudes[i]];
        t.centre += m*dot(cm, cm);
        t.relative += mu*dot(rel, rel);
    }
    for (int j : normals)
        t.normal += system.getParticleMass(j)*dot(v[j], v[j]);
    t.centre /= 3*parents.size()*BOLTZ;
    t.relative /= 3*parents.size()*BOLTZ;
    t.normal /= 3*normals.size()*BOLTZ;
    return t;
}

class DrudeLangevinTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(DrudeLangevinTest, BoxHoldsBothTemperatures) {
    PolarizableBox box(5);   // 125 pairs and 125 plain atoms
    const double temperature = 300, drudeTemperature = 100, friction = 20, drudeFriction = 20, dt = 0.0005;
    DrudeLangevinIntegrator integrator(temperature, friction, drudeTemperature, drudeFriction, dt);
    integrator.setRandomNumberSeed(1234);
    integrator.setMaxDrudeDistance(0.05);   // ten standard deviations of the Drude distance: present, never reached
    Context context(box.system, integrator, VarnTest::platform(), properties());
    context.setPositions(box.positions);
    integrator.step(1000);   // 0.5 ps from rest: ten friction times
    const int samples = 300, stepsPerSample = 20;
    Temperatures mean;
    for (int s = 0; s < samples; s++) {
        integrator.step(stepsPerSample);
        Temperatures t = temperatures(box.system, box.parents, box.drudes, box.normals, context.getVelocities());
        mean.centre += t.centre/samples;
        mean.relative += t.relative/samples;
        mean.normal += t.normal/samples;
    }
    // Each snapshot has 375 degrees of freedom per kind, so its temperature
    // fluctuates by T sqrt(2/375). Kinetic energies decorrelate as
    // exp(-2 gamma t), an integrated correlation time of 1/(2 gamma), so the
    // 3 ps of sampling hold about 3 ps x gamma = 60 independent snapshots. The half-step velocities of the stiff Drude
    // spring read high by the factor of the discretisation (0.56 % here),
    // which the expectation includes. Tolerance: four standard errors, plus
    // 0.5 % for what the discretisation does to the slower motions and for
    // the heat flowing between the two baths.
    const double window = samples*stepsPerSample*dt;
    const double relativeError = std::sqrt(2.0/375)/std::sqrt(window*friction);
    const double mu = 0.4*15.6/16.0;
    const double expectedDrude = drudeTemperature*halfStepFactor(std::sqrt(box.springConstant/mu), drudeFriction, dt);
    std::cout << precision() << ": centre of mass " << mean.centre << " K, plain atoms " << mean.normal << " K, Drude " << mean.relative
            << " K (expected " << expectedDrude << " K), relative standard error " << relativeError << std::endl;
    EXPECT_NEAR(temperature, mean.centre, temperature*(4*relativeError+0.005));
    EXPECT_NEAR(temperature, mean.normal, temperature*(4*relativeError+0.005));
    EXPECT_NEAR(expectedDrude, mean.relative, expectedDrude*(4*relativeError+0.005));
}

TEST_P(DrudeLangevinTest, HardWallHoldsEveryDrudeParticle) {
    // A hot Drude bath and a wall at about one standard deviation of the
    // distance, so that the wall acts on most pairs in most steps; plus one
    // pair whose parent is massless.
    PolarizableBox box(4);
    const int fixedParent = box.parents[0];
    box.system.setParticleMass(fixedParent, 0.0);
    const double wall = 0.006;
    DrudeLangevinIntegrator integrator(300, 20, 600, 20, 0.0005);
    integrator.setRandomNumberSeed(99);
    integrator.setMaxDrudeDistance(wall);
    Context context(box.system, integrator, VarnTest::platform(), properties());
    context.setPositions(box.positions);
    const Vec3 parentStart = context.getPositions()[fixedParent];
    int beyondSoftWall = 0;
    for (int step = 0; step < 200; step++) {
        integrator.step(1);
        const std::vector<Vec3> pos = context.getPositions();
        for (size_t i = 0; i < box.parents.size(); i++) {
            const Vec3 d = pos[box.drudes[i]]-pos[box.parents[i]];
            const double r = std::sqrt(dot(d, d));
            ASSERT_TRUE(std::isfinite(r)) << "pair " << i << ", step " << step;
            // Rounding of the positions (about 1 nm) in the distance.
            ASSERT_LE(r, wall+20*realEps()) << "pair " << i << ", step " << step;
            if (r > 0.9*wall)
                beyondSoftWall++;
        }
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(parentStart[k], pos[fixedParent][k]) << "step " << step;
    }
    // The wall was reached: without it most distances would exceed it.
    EXPECT_GT(beyondSoftWall, 200*(int) box.parents.size()/10);
}

TEST_P(DrudeLangevinTest, MasslessParentKeepsItsPlaceAndTheDrudeParticleItsBath) {
    // One pair with a massless parent among plain particles: the Drude
    // particle moves under the Drude bath with its own mass.
    System system;
    const int parent = system.addParticle(0.0), particle = system.addParticle(0.4);
    for (int i = 0; i < 4; i++)
        system.addParticle(12.0);
    DrudeForce* force = new DrudeForce();
    force->addParticle(particle, parent, -1, -1, -1, -1.0, 0.004, 1.0, 1.0);
    system.addForce(force);
    const double drudeTemperature = 200, drudeFriction = 50, dt = 0.0005;
    DrudeLangevinIntegrator integrator(300, 10, drudeTemperature, drudeFriction, dt);
    integrator.setRandomNumberSeed(7);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0.5, 0.5, 0.5), Vec3(0.505, 0.5, 0.5), Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(1, 1, 1)});
    context.setVelocities({Vec3(1, 2, 3), Vec3(), Vec3(), Vec3(), Vec3(), Vec3()});
    const Vec3 parentStart = context.getPositions()[parent];
    integrator.step(200);
    const int samples = 1000, stepsPerSample = 4;
    double sum = 0;
    for (int s = 0; s < samples; s++) {
        integrator.step(stepsPerSample);
        const std::vector<Vec3> v = context.getVelocities();
        const std::vector<Vec3> pos = context.getPositions();
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(std::isfinite(v[particle][k]) && std::isfinite(pos[particle][k])) << "sample " << s;
            ASSERT_EQ(parentStart[k], pos[parent][k]);
        }
        sum += 0.4*dot(v[particle], v[particle])/(3*BOLTZ);
    }
    // Three degrees of freedom, 2 ps of sampling and an integrated
    // correlation time of 1/(2 gamma_D): about 100 independent values, so the
    // mean temperature has a relative standard error of sqrt(2/3)/10 = 8 %;
    // four of them around the temperature the discretised spring gives
    // (1.6 % high).
    const double mean = sum/samples;
    const double relativeError = std::sqrt(2.0/3)/std::sqrt(samples*stepsPerSample*dt*drudeFriction);
    const double expected = drudeTemperature*halfStepFactor(std::sqrt(COULOMB/0.004/0.4), drudeFriction, dt);
    EXPECT_NEAR(expected, mean, expected*4*relativeError);
}

TEST_P(DrudeLangevinTest, NormalParticlesAndPairsDrawDifferentNoise) {
    // Pair (Drude 1, parent 0) and plain particles 2..5. The friction removes
    // almost all of the previous velocity in every step (exp(-gamma dt) =
    // 0.007), so each velocity is essentially that step's noise: the
    // velocities of plain particles must be uncorrelated with the pair's
    // centre-of-mass and relative velocities.
    System system;
    system.addParticle(10.0);
    system.addParticle(10.0);
    for (int i = 0; i < 4; i++)
        system.addParticle(10.0);
    DrudeForce* force = new DrudeForce();
    force->addParticle(1, 0, -1, -1, -1, -0.1, 0.004, 1.0, 1.0);
    system.addForce(force);
    DrudeLangevinIntegrator integrator(300, 1e4, 300, 1e4, 0.0005);
    integrator.setRandomNumberSeed(11);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0, 0, 0), Vec3(0.01, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(1, 1, 1)});
    const int steps = 300;
    std::vector<std::vector<double> > series(6);   // plain 2..5, pair centre, pair relative
    for (int s = 0; s < steps; s++) {
        integrator.step(1);
        const std::vector<Vec3> v = context.getVelocities();
        for (int k = 0; k < 3; k++) {
            for (int j = 2; j < 6; j++)
                series[j-2].push_back(v[j][k]);
            series[4].push_back(0.5*(v[0][k]+v[1][k]));
            series[5].push_back(v[0][k]-v[1][k]);
        }
    }
    auto correlation = [](const std::vector<double>& a, const std::vector<double>& b) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); i++) {
            ab += a[i]*b[i];
            aa += a[i]*a[i];
            bb += b[i]*b[i];
        }
        return ab/std::sqrt(aa*bb);
    };
    // 900 pairs of values: a correlation coefficient of independent series
    // has a standard deviation of 1/sqrt(900) = 0.033; 0.15 is 4.5 of them.
    for (int j = 0; j < 4; j++)
        for (int p = 4; p < 6; p++)
            EXPECT_LT(std::fabs(correlation(series[j], series[p])), 0.15) << "plain particle " << j+2 << (p == 4 ? ", centre" : ", relative");
    // The check can fail: a series is correlated with itself.
    EXPECT_GT(correlation(series[4], series[4]), 0.99);
}

TEST_P(DrudeLangevinTest, WithoutDrudeParticlesAStepIsALangevinStep) {
    // Free particles at T = 0: each step scales every velocity by exp(-gamma dt)
    // and moves the particle by dt times the new velocity; a massless one
    // stays; a changed step size takes effect at the next step.
    System system;
    std::vector<Vec3> positions, velocities;
    for (int i = 0; i < 6; i++) {
        system.addParticle(i == 3 ? 0.0 : 1.0+i);
        positions.push_back(Vec3(0.25*i, 0.5, 0.75));
        velocities.push_back(Vec3(1.0, -0.5*i, 0.25));
    }
    system.addForce(new DrudeForce());
    const double friction = 5, dt = 0.004;
    DrudeLangevinIntegrator integrator(0.0, friction, 0.0, 20, dt);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(velocities);
    const std::vector<Vec3> start = context.getPositions();
    integrator.step(10);
    const double scale = std::exp(-friction*dt);
    double sum = 0, factor = 1;
    for (int s = 0; s < 10; s++) {
        factor *= scale;
        sum += factor;
    }
    const std::vector<Vec3> v = context.getVelocities(), pos = context.getPositions();
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++) {
            const double expectedV = (i == 3 ? velocities[i][k] : velocities[i][k]*factor);
            const double expectedX = (i == 3 ? start[i][k] : start[i][k]+dt*sum*velocities[i][k]);
            EXPECT_NEAR(expectedV, v[i][k], 40*mixedEps()*std::fabs(velocities[i][k])) << "particle " << i;
            EXPECT_NEAR(expectedX, pos[i][k], 40*realEps()*(1+std::fabs(start[i][k]))) << "particle " << i;
        }
    EXPECT_NEAR(10*dt, context.getTime(), 1e-15);
    EXPECT_EQ(10, context.getStepCount());

    // A new step size reaches the device before the next step.
    const double dt2 = 0.001, scale2 = std::exp(-friction*dt2);
    integrator.setStepSize(dt2);
    integrator.step(5);
    double sum2 = 0, factor2 = 1;
    for (int s = 0; s < 5; s++) {
        factor2 *= scale2;
        sum2 += factor2;
    }
    const std::vector<Vec3> v2 = context.getVelocities(), pos2 = context.getPositions();
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++) {
            if (i == 3)
                continue;
            EXPECT_NEAR(v[i][k]*factor2, v2[i][k], 40*mixedEps()*std::fabs(velocities[i][k])) << "particle " << i;
            EXPECT_NEAR(pos[i][k]+dt2*sum2*v[i][k], pos2[i][k], 40*realEps()*(1+std::fabs(start[i][k]))) << "particle " << i;
        }
    EXPECT_NEAR(10*dt+5*dt2, context.getTime(), 1e-15);
}

TEST_P(DrudeLangevinTest, NeedsADrudeForce) {
    System system;
    system.addParticle(1.0);
    DrudeLangevinIntegrator integrator(300, 1, 1, 20, 0.001);
    EXPECT_EQ("DrudeLangevinIntegrator: the System has no DrudeForce",
            VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform(), properties()); }));
}

VARN_INSTANTIATE_PRECISIONS(DrudeLangevinTest);
