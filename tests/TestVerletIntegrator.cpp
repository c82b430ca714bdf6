// VerletIntegrator on a Context of "VUD" in the three precision modes:
// energy conservation of harmonic springs and of a box of rigid waters held
// together by springs (potential energy from a double-precision reference
// written here), the clock, massless particles and the per-step reordering
// call.

#include "IntegratorTestSystems.h"
#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

/** Springs (p1, p2, r0, k) with their reference energy. */
struct Springs {
    struct Spring {
        int p1, p2;
        double r0, k;
    };
    std::vector<Spring> springs;
    HarmonicBondForce* force = nullptr;

    void add(System& system, int p1, int p2, double r0, double k) {
        if (force == nullptr) {
            force = new HarmonicBondForce();
            system.addForce(force);
        }
        force->addBond(p1, p2, r0, k);
        springs.push_back({p1, p2, r0, k});
    }
    double energy(const std::vector<Vec3>& pos) const {
        double e = 0;
        for (const Spring& s : springs) {
            Vec3 d = pos[s.p1]-pos[s.p2];
            double r = std::sqrt(d.dot(d));
            e += 0.5*s.k*(r-s.r0)*(r-s.r0);
        }
        return e;
    }
};

struct Model {
    System system;
    Springs springs;
    std::vector<Vec3> positions, velocities;
    int dof = 0;
};

/** 16 pairs of particles joined by springs, with cross springs between neighbouring pairs. */
Model springModel() {
    Model m;
    std::mt19937 gen(2);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    for (int i = 0; i < 32; i++) {
        m.system.addParticle(4.0+i%5);
        m.positions.push_back(Vec3(0.3*(i/2)+u(gen), 0.15*(i%2)+u(gen), u(gen)));
    }
    for (int i = 0; i < 16; i++) {
        m.springs.add(m.system, 2*i, 2*i+1, 0.15, 2000.0);
        if (i > 0)
            m.springs.add(m.system, 2*i-1, 2*i, 0.32, 500.0);
    }
    m.velocities = VarnTest::thermalVelocities(m.system, 300, 3);
    m.dof = 3*32;
    return m;
}

/** Rigid waters in a row, their oxygens and hydrogens tied to the next water by springs. */
Model waterModel(int count) {
    Model m;
    const double r = 0.09572, theta = 104.52*M_PI/180;
    for (int i = 0; i < count; i++) {
        Vec3 o(0.3*(i%4), 0.3*(i/4), 0.02*(i%3));
        int a = m.system.addParticle(15.999);
        int b = m.system.addParticle(1.008);
        int c = m.system.addParticle(1.008);
        m.positions.push_back(o);
        m.positions.push_back(o+Vec3(r, 0, 0));
        m.positions.push_back(o+Vec3(r*std::cos(theta), r*std::sin(theta), 0));
        m.system.addConstraint(a, b, r);
        m.system.addConstraint(a, c, r);
        m.system.addConstraint(b, c, 2*r*std::sin(theta/2));
    }
    for (int i = 0; i+1 < count; i++) {
        m.springs.add(m.system, 3*i, 3*(i+1), 0.3, 300.0);
        m.springs.add(m.system, 3*i+1, 3*(i+1)+2, 0.3, 100.0);
    }
    m.velocities = VarnTest::thermalVelocities(m.system, 300, 4);
    m.dof = 6*count;
    return m;
}

class VerletTest : public VarnTest::PrecisionTest {
protected:
    /**
     * Integrate and return the total-energy drift in kJ/mol per ns per
     * degree of freedom (slope of a least-squares line), with the standard
     * deviation of the energy about that line in `fluctuation`.
     */
    double drift(Model& m, double dt, int samples, int stepsPerSample, double& fluctuation, double& kinetic) {
        VerletIntegrator integrator(dt);
        integrator.setConstraintTolerance(1e-6);
        Context context(m.system, integrator, VarnTest::platform(), properties());
        context.setPositions(m.positions);
        context.setVelocities(m.velocities);
        context.applyConstraints(1e-6);
        context.applyVelocityConstraints(1e-6);
        std::vector<double> t, e;
        kinetic = 0;
        for (int s = 0; s < samples; s++) {
            context.getForces();      // forces of the current positions for the half-step shift
            double ke = context.getKineticEnergy();
            t.push_back(context.getTime());
            e.push_back(m.springs.energy(context.getPositions())+ke);
            kinetic += ke/samples;
            integrator.step(stepsPerSample);
        }
        return VarnTest::fitLine(t, e, fluctuation)*1000/m.dof;
    }
    /**
     * The drift budget, kJ/mol/ns/dof: a floor for the rounding of `real`
     * forces and positions and `mixed` velocities accumulating over the run
     * (0.5 in "single", 0.01 otherwise), plus the slope that the energy's
     * own oscillation can fake over a short window: 4 fluctuations over the
     * window length. A faulty step (wrong kick, unconstrained velocities)
     * drifts by orders of magnitude more.
     */
    double driftBudget(double fluctuation, double window, int dof) const {
        return (precision() == "single" ? 0.5 : 0.01)+4*fluctuation/window*1000/dof;
    }
};

} // namespace

TEST_P(VerletTest, HarmonicSpringsConserveEnergy) {
    Model m = springModel();
    double fluctuation, kinetic;
    double d = drift(m, 0.001, 50, 40, fluctuation, kinetic);   // 2 ps
    std::cout << precision() << ": springs drift " << d << " kJ/mol/ns/dof, fluctuation " << fluctuation << " of KE " << kinetic << std::endl;
    EXPECT_LT(std::fabs(d), driftBudget(fluctuation, 2.0, m.dof));
    // Leapfrog energy fluctuates at order (omega dt)^2 of the kinetic energy.
    EXPECT_LT(fluctuation, 0.01*kinetic);
}

TEST_P(VerletTest, RigidWaterBoxConservesEnergy) {
    Model m = waterModel(12);
    double fluctuation, kinetic;
    double d = drift(m, 0.001, 50, 40, fluctuation, kinetic);   // 2 ps
    std::cout << precision() << ": water drift " << d << " kJ/mol/ns/dof, fluctuation " << fluctuation << " of KE " << kinetic << std::endl;
    EXPECT_LT(std::fabs(d), driftBudget(fluctuation, 2.0, m.dof));
    EXPECT_LT(fluctuation, 0.01*kinetic);
}

TEST_P(VerletTest, RigidWatersInteractingByLennardJonesConserveEnergy) {
    // 64 rigid waters on a lattice at liquid density, Lennard-Jones between
    // the oxygens only and no cutoff: a smooth force, so the energy keeps a
    // nearly flat line. The drift must stay below 2e-3 kJ/mol/ns/dof ("mixed",
    // "double") or 0.5 ("single") beyond the slope the oscillation can fake.
    const int n = 4;
    const double r = 0.1, theta = 109.47*M_PI/180, spacing = 0.31;
    System system;
    NonbondedForce* lj = new NonbondedForce();
    lj->setNonbondedMethod(NonbondedForce::NoCutoff);
    system.addForce(lj);
    std::vector<Vec3> positions;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0.0, 2*M_PI);
    for (int i = 0; i < n*n*n; i++) {
        Vec3 o(spacing*(i%n), spacing*((i/n)%n), spacing*(i/(n*n)));
        double phi = u(gen);
        Vec3 h1(r*std::cos(phi), r*std::sin(phi), 0), h2(r*std::cos(phi+theta), r*std::sin(phi+theta), 0);
        int a = system.addParticle(15.9994), b = system.addParticle(1.008), c = system.addParticle(1.008);
        positions.push_back(o);
        positions.push_back(o+h1);
        positions.push_back(o+h2);
        lj->addParticle(0.0, 0.316557, 0.650194);
        lj->addParticle(0.0, 1.0, 0.0);
        lj->addParticle(0.0, 1.0, 0.0);
        lj->addException(a, b, 0, 1, 0);
        lj->addException(a, c, 0, 1, 0);
        lj->addException(b, c, 0, 1, 0);
        system.addConstraint(a, b, r);
        system.addConstraint(a, c, r);
        system.addConstraint(b, c, 2*r*std::sin(theta/2));
    }
    const int dof = 6*n*n*n;
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(VarnTest::thermalVelocities(system, 300, 6));
    context.applyConstraints(1e-6);
    context.applyVelocityConstraints(1e-6);
    const int samples = 50;
    std::vector<double> t, e;
    for (int s = 0; s < samples; s++) {
        t.push_back(context.getTime());
        e.push_back(context.getPotentialEnergy()+context.getKineticEnergy());
        integrator.step(40);
    }
    double fluctuation;
    const double d = VarnTest::fitLine(t, e, fluctuation)*1000/dof;
    std::cout << precision() << ": Lennard-Jones water drift " << d << " kJ/mol/ns/dof, fluctuation " << fluctuation << std::endl;
    const double window = t.back()-t.front();
    const double floor = (precision() == "single" ? 0.5 : 2e-3);
    EXPECT_LT(std::fabs(d), floor+4*fluctuation/window*1000/dof);
    // The rigid-body step rebuilds every molecule in the precision of the
    // velocities: each kind of distance (the two O-H, the H-H) agrees
    // between all molecules to 1e-10 relative in "mixed" and "double"
    // (float square roots scatter it by 1e-8 and the energy bleeds away
    // over longer runs), to 1e-5 in "single".
    const std::vector<Vec3> final = context.getPositions();
    const double tol = (precision() == "single" ? 1e-5 : 1e-10);
    for (int kind = 0; kind < 3; kind++) {
        double lowest = 2, highest = 0;
        for (int i = kind; i < system.getNumConstraints(); i += 3) {
            int p1, p2;
            double length;
            system.getConstraintParameters(i, p1, p2, length);
            Vec3 delta = final[p1]-final[p2];
            double ratio = std::sqrt(delta.dot(delta))/length;
            lowest = std::min(lowest, ratio);
            highest = std::max(highest, ratio);
        }
        EXPECT_LT(highest-lowest, tol) << "constraint kind " << kind;
    }
}

TEST_P(VerletTest, ClockAdvancesAndMasslessParticlesStayPut) {
    Model m = springModel();
    int massless = m.system.addParticle(0.0);
    m.positions.push_back(Vec3(5, 5, 5));
    m.velocities.push_back(Vec3(1, 2, 3));
    VerletIntegrator integrator(0.002);
    Context context(m.system, integrator, VarnTest::platform(), properties());
    context.setPositions(m.positions);
    context.setVelocities(m.velocities);
    VarnContext& cc = *static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData())->contexts[0];
    int reorderCount = cc.getStepsSinceReorder();
    integrator.step(7);
    EXPECT_NEAR(0.014, context.getTime(), 1e-15);
    EXPECT_EQ(7, context.getStepCount());
    // Without a cutoff the context never reorders; each step asks it once.
    EXPECT_EQ(reorderCount+7, cc.getStepsSinceReorder());
    EXPECT_FALSE(cc.getAtomsWereReordered());
    std::vector<Vec3> pos = context.getPositions();
    std::vector<Vec3> vel = context.getVelocities();
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(m.positions[massless][k], pos[massless][k]);
        EXPECT_EQ(m.velocities[massless][k], vel[massless][k]);
    }
    integrator.setStepSize(0.001);
    integrator.step(3);
    EXPECT_NEAR(0.017, context.getTime(), 1e-15);
    EXPECT_EQ(10, context.getStepCount());
}

TEST_P(VerletTest, ReorderingForCutoffsLeavesTheTrajectoryUnchanged) {
    // Free rigid waters, once without forces and once with a cutoff force of
    // zero strength, which makes the context reorder its atoms on the first
    // step. Reordering only exchanges identical waters, so the constraint
    // clusters stay valid and both runs follow the same trajectory.
    std::vector<std::vector<Vec3> > results;
    for (bool cutoff : {false, true}) {
        Model m = waterModel(12);
        System free;
        for (int i = 0; i < m.system.getNumParticles(); i++)
            free.addParticle(m.system.getParticleMass(i));
        for (int i = 0; i < m.system.getNumConstraints(); i++) {
            int a, b;
            double d;
            m.system.getConstraintParameters(i, a, b, d);
            free.addConstraint(a, b, d);
        }
        if (cutoff) {
            NonbondedForce* nonbonded = new NonbondedForce();
            nonbonded->setNonbondedMethod(NonbondedForce::CutoffNonPeriodic);
            nonbonded->setCutoffDistance(0.5);
            for (int i = 0; i < free.getNumParticles(); i++)
                nonbonded->addParticle(0.0, 0.3, 0.0);
            free.addForce(nonbonded);
        }
        VerletIntegrator integrator(0.002);
        Context context(free, integrator, VarnTest::platform(), properties());
        context.setPositions(m.positions);
        context.setVelocities(m.velocities);
        context.applyVelocityConstraints(1e-6);
        VarnContext& cc = *static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData())->contexts[0];
        // The context counts one reordering request per step ...
        const int before = cc.getStepsSinceReorder();
        integrator.step(2);
        EXPECT_EQ(before+2, cc.getStepsSinceReorder());
        EXPECT_FALSE(cc.getAtomsWereReordered());
        // ... and reorders at the request after a forced one.
        cc.forceReorder();
        integrator.step(1);
        EXPECT_EQ(cutoff, cc.getAtomsWereReordered());
        integrator.step(47);
        int moved = 0;
        for (int i = 0; i < cc.getNumAtoms(); i++)
            if (cc.getAtomIndex()[i] != i)
                moved++;
        // The comparison below is only meaningful when the waters were permuted.
        EXPECT_EQ(cutoff, moved > 0);
        results.push_back(context.getPositions());
    }
    for (size_t i = 0; i < results[0].size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(results[0][i][k], results[1][i][k], 1e3*mixedEps()*(1+std::fabs(results[0][i][k]))) << "particle " << i;
}

VARN_INSTANTIATE_PRECISIONS(VerletTest);
