// The self-consistent Drude integrator on a Context of "VUD" in the three
// precision modes: after every step the force on the Drude particles meets
// the scaled tolerance; a cluster of polarizable molecules conserves energy;
// a minimisation that cannot converge fails the step with a clear message;
// and a System without Drude particles steps exactly as Verlet does.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeSCFIntegrator.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

const double BOLTZ = 0.00831446261815324;   // kJ/(mol K)

using VarnTest::dot;

/**
 * A cluster (no periodic box, no cutoff) of n^3 polar diatomics on a cubic
 * grid: atom A (16 amu, core charge +1.5 e, polarizable: a massless Drude
 * particle of -1 e and alpha = 0.001 nm^3) bonded to atom B (16 amu, -0.5 e).
 * Coulomb and Lennard-Jones act between molecules; inside a molecule only
 * the bond and the Drude spring. The charges of the other molecules polarize
 * each A.
 */
struct PolarCluster {
    System system;
    DrudeForce* drude;
    std::vector<Vec3> positions;
    std::vector<int> drudes;
    int dof = 0;

    explicit PolarCluster(int n) {
        NonbondedForce* nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(NonbondedForce::NoCutoff);
        HarmonicBondForce* bonds = new HarmonicBondForce();
        drude = new DrudeForce();
        std::mt19937 random(3);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        const double spacing = 0.5, length = 0.2;
        for (int i = 0; i < n*n*n; i++) {
            const Vec3 centre(spacing*(i%n), spacing*((i/n)%n), spacing*(i/(n*n)));
            Vec3 axis;
            do {
                axis = Vec3(uniform(random), uniform(random), uniform(random));
            } while (dot(axis, axis) > 1 || dot(axis, axis) < 0.1);
            axis = axis*(1/std::sqrt(dot(axis, axis)));
            const int a = system.addParticle(16.0), b = system.addParticle(16.0), d = system.addParticle(0.0);
            positions.push_back(centre-axis*(0.5*length));
            positions.push_back(centre+axis*(0.5*length));
            positions.push_back(centre-axis*(0.5*length));
            nonbonded->addParticle(1.5, 0.3, 0.5);
            nonbonded->addParticle(-0.5, 0.3, 0.5);
            nonbonded->addParticle(-1.0, 1.0, 0.0);
            nonbonded->addException(a, b, 0.0, 1.0, 0.0);
            nonbonded->addException(a, d, 0.0, 1.0, 0.0);
            nonbonded->addException(b, d, 0.0, 1.0, 0.0);
            bonds->addBond(a, b, length, 2e5);
            drude->addParticle(d, a, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
            drudes.push_back(d);
            dof += 6;
        }
        system.addForce(nonbonded);
        system.addForce(bonds);
        system.addForce(drude);
    }
    /** Maxwell-Boltzmann velocities at temperature T for the massive particles. */
    std::vector<Vec3> velocities(double temperature, unsigned int seed) const {
        std::mt19937 random(seed);
        std::normal_distribution<double> normal(0.0, 1.0);
        std::vector<Vec3> v(system.getNumParticles());
        for (int i = 0; i < system.getNumParticles(); i++) {
            const double m = system.getParticleMass(i);
            if (m > 0) {
                const double s = std::sqrt(BOLTZ*temperature/m);
                v[i] = Vec3(s*normal(random), s*normal(random), s*normal(random));
            }
        }
        return v;
    }
};

/**
 * Whether the force on the Drude particles meets the minimiser's criterion:
 * |g| <= epsilon max(1, |x|) with epsilon = tolerance/scale and scale the
 * root-mean-square Drude position vector length when that is at least 1.
 * Returns |g| / (epsilon max(1, |x|)), which must not exceed 1.
 */
double convergenceRatio(const std::vector<int>& drudes, const std::vector<Vec3>& pos, const std::vector<Vec3>& forces, double tolerance) {
    double xx = 0, gg = 0;
    for (int d : drudes) {
        xx += dot(pos[d], pos[d]);
        gg += dot(forces[d], forces[d]);
    }
    const double ratio = xx/drudes.size();
    const double scale = (ratio >= 1 ? std::sqrt(ratio) : 1.0);
    return std::sqrt(gg)/(tolerance/scale*std::max(1.0, std::sqrt(xx)));
}

class DrudeSCFTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(DrudeSCFTest, DrudeForcesMeetTheToleranceAfterEveryStep) {
    // The same cluster about the origin (mean squared Drude position below
    // 1 nm^2: the tolerance is used unscaled) and shifted 5 nm away (the
    // tolerance is divided by the root-mean-square position, about 8.7).
    // In "single" and "mixed" the line search's energies carry float
    // rounding, which stalls the relaxation at a few kJ/mol/nm (see below).
    const double tolerance = (precision() == "double" ? 0.1 : 5.0);
    for (double offset : {-0.5, 5.0}) {
        PolarCluster cluster(3);
        std::vector<Vec3> positions = cluster.positions;
        for (Vec3& p : positions)
            p = p+Vec3(offset, offset, offset);
        DrudeSCFIntegrator integrator(0.001);
        integrator.setMinimizationErrorTolerance(tolerance);
        Context context(cluster.system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        context.setVelocities(cluster.velocities(300, 21));
        double meanSquare = 0;
        for (int d : cluster.drudes)
            meanSquare += dot(positions[d], positions[d])/cluster.drudes.size();
        ASSERT_EQ(offset > 0, meanSquare >= 1) << "offset " << offset;
        // At the start the Drude particles sit on their parents, far from the
        // minimum: the criterion fails by more than an order of magnitude.
        EXPECT_GT(convergenceRatio(cluster.drudes, context.getPositions(), context.getForces(), tolerance), 10.0) << "offset " << offset;
        for (int step = 0; step < 20; step++) {
            integrator.step(1);
            const double ratio = convergenceRatio(cluster.drudes, context.getPositions(), context.getForces(), tolerance);
            EXPECT_LE(ratio, 1.0) << "offset " << offset << ", step " << step;
        }
        EXPECT_EQ(20, context.getStepCount());
        EXPECT_NEAR(0.02, context.getTime(), 1e-15);
    }
}

TEST_P(DrudeSCFTest, PolarizableClusterConservesEnergy) {
    PolarCluster cluster(3);   // 27 molecules, 162 degrees of freedom
    // The minimiser's line search compares energies, which float rounding
    // blurs at about 1e-7 of the energy terms (some 1e-3 kJ/mol here); the
    // decrease a step near the minimum offers, g^2/2k, falls below that at a
    // few kJ/mol/nm per Drude particle, where the minimiser stops with a line
    // search error in "single" and "mixed".
    const double tolerance = (precision() == "double" ? 0.01 : 5.0);
    DrudeSCFIntegrator integrator(0.001);
    integrator.setMinimizationErrorTolerance(tolerance);
    Context context(cluster.system, integrator, VarnTest::platform(), properties());
    context.setPositions(cluster.positions);
    context.setVelocities(cluster.velocities(300, 5));
    integrator.step(1);
    const int samples = 40, stepsPerSample = 15;   // 0.6 ps
    std::vector<double> t, e;
    double kinetic = 0;
    for (int s = 0; s < samples; s++) {
        context.getForces();   // forces of the current positions for the half-step shift of the kinetic energy
        const double ke = context.getKineticEnergy();
        t.push_back(context.getTime());
        e.push_back(context.getPotentialEnergy()+ke);
        kinetic += ke/samples;
        integrator.step(stepsPerSample);
    }
    double fluctuation;
    const double slope = VarnTest::fitLine(t, e, fluctuation);
    const double drift = slope*1000/cluster.dof;   // kJ/mol/ns per degree of freedom
    std::cout << precision() << ": drift " << drift << " kJ/mol/ns/dof, fluctuation " << fluctuation << " kJ/mol of a kinetic energy of "
            << kinetic << " kJ/mol" << std::endl;
    // Budget: a floor for the rounding of forces and positions and for the
    // incomplete relaxation accumulating over the run (0.5 kJ/mol/ns/dof in
    // "single" and "mixed", 0.05 in "double"), plus the slope that the
    // energy's own oscillation can fake over the 0.6 ps window, four
    // fluctuations over its length. Without the relaxation the Drude springs
    // are never in equilibrium and the energy is not conserved at all.
    const double window = 0.6;
    EXPECT_LT(std::fabs(drift), (precision() == "double" ? 0.05 : 0.5)+4*fluctuation/window*1000/cluster.dof);
    // Leapfrog energy fluctuates at order (omega dt)^2 of the kinetic energy.
    EXPECT_LT(fluctuation, 0.02*kinetic);
    EXPECT_GT(kinetic, 0.25*0.5*cluster.dof*BOLTZ*300);
}

TEST_P(DrudeSCFTest, MinimizationThatCannotConvergeFailsTheStep) {
    PolarCluster cluster(2);
    DrudeSCFIntegrator integrator(0.001);
    integrator.setMinimizationErrorTolerance(0.0);
    Context context(cluster.system, integrator, VarnTest::platform(), properties());
    context.setPositions(cluster.positions);
    try {
        integrator.step(1);
        ADD_FAILURE() << "no exception";
    }
    catch (const RaduVOException& e) {
        const std::string message = e.what();
        const std::string prefix = "DrudeSCFIntegrator: the minimization of the Drude positions failed (L-BFGS result code -";
        EXPECT_EQ(0u, message.find(prefix)) << message;
        EXPECT_EQ(')', message.back()) << message;
    }
    // The device holds the point the minimiser returned, with its forces:
    // finite, and the Drude particles have moved off their parents.
    const std::vector<Vec3> pos = context.getPositions();
    for (size_t i = 0; i < cluster.drudes.size(); i++) {
        const Vec3 d = pos[cluster.drudes[i]]-pos[cluster.drudes[i]-2];
        EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]));
        EXPECT_GT(dot(d, d), 1e-8);
    }
}

TEST_P(DrudeSCFTest, WithoutDrudeParticlesItStepsAsVerlet) {
    auto build = [](System& system) {
        HarmonicBondForce* bonds = new HarmonicBondForce();
        for (int i = 0; i < 6; i++)
            system.addParticle(2.0+i);
        for (int i = 0; i+1 < 6; i++)
            bonds->addBond(i, i+1, 0.15, 1e4);
        system.addForce(bonds);
    };
    System withDrude, plain;
    build(withDrude);
    build(plain);
    withDrude.addForce(new DrudeForce());
    std::vector<Vec3> positions, velocities;
    for (int i = 0; i < 6; i++) {
        positions.push_back(Vec3(0.16*i, 0.01*(i%2), 0.02*i));
        velocities.push_back(Vec3(0.1*i, -0.2, 0.3-0.05*i));
    }
    DrudeSCFIntegrator scf(0.002);
    VerletIntegrator verlet(0.002);
    Context scfContext(withDrude, scf, VarnTest::platform(), properties());
    Context verletContext(plain, verlet, VarnTest::platform(), properties());
    for (Context* c : {&scfContext, &verletContext}) {
        c->setPositions(positions);
        c->setVelocities(velocities);
    }
    scf.step(25);
    verlet.step(25);
    const std::vector<Vec3> p1 = scfContext.getPositions(), p2 = verletContext.getPositions();
    const std::vector<Vec3> v1 = scfContext.getVelocities(), v2 = verletContext.getVelocities();
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(p2[i][k], p1[i][k]) << "particle " << i;
            EXPECT_EQ(v2[i][k], v1[i][k]) << "particle " << i;
        }
    EXPECT_EQ(scfContext.getTime(), verletContext.getTime());
    EXPECT_NE(positions[0][0], p1[0][0]);
}

TEST_P(DrudeSCFTest, StepSizeMustBePositiveAndFinite) {
    System system;
    system.addParticle(1.0);
    system.addForce(new DrudeForce());
    DrudeSCFIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0.125, 0.25, 0.375)});   // exact in float
    integrator.setStepSize(0.0);
    EXPECT_EQ("DrudeSCFIntegrator: the step size must be positive and finite, not 0",
              VarnTest::messageOf([&] { integrator.step(1); }));
    EXPECT_EQ(0.0, context.getTime());
    EXPECT_EQ(Vec3(0.125, 0.25, 0.375), context.getPositions()[0]);
}

TEST_P(DrudeSCFTest, NeedsADrudeForce) {
    System system;
    system.addParticle(1.0);
    DrudeSCFIntegrator integrator(0.001);
    EXPECT_EQ("DrudeSCFIntegrator: the System has no DrudeForce",
            VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform(), properties()); }));
}

VARN_INSTANTIATE_PRECISIONS(DrudeSCFTest);
