// Whole simulations through the host on "VUD" in the three precision modes,
// with four-site rigid waters (a massless charge site placed from O, H, H):
// constraints and virtual sites applied by the host, a Langevin run read back
// and continued identically from a checkpoint, and a Verlet run whose energy
// is conserved while the site forces are spread to their parents.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/VirtualSite.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

const double SiteWeightO = 0.786646, SiteWeightH = 0.106677;

/** Four-site waters (O, H, H, M) on a grid; periodic with a cutoff, or a cluster without one. */
struct Waters {
    System system;
    std::vector<Vec3> positions;
    int count;

    Waters(int perSide, bool periodic) : count(perSide*perSide*perSide) {
        const double spacing = 0.3107, r = 0.09572, theta = 104.52*M_PI/180;
        const double box = perSide*spacing;
        NonbondedForce* nonbonded = new NonbondedForce();
        if (periodic) {
            system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
            nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
            nonbonded->setCutoffDistance(0.6);
        }
        else
            nonbonded->setNonbondedMethod(NonbondedForce::NoCutoff);
        system.addForce(nonbonded);
        std::mt19937 gen(21);
        std::uniform_real_distribution<double> angle(0, 2*M_PI);
        for (int i = 0; i < count; i++) {
            Vec3 o(spacing*(i%perSide+0.5), spacing*((i/perSide)%perSide+0.5), spacing*(i/(perSide*perSide)+0.5));
            double phi = angle(gen);
            Vec3 u(std::cos(phi), std::sin(phi), 0), w(-std::sin(phi)*0.6, std::cos(phi)*0.6, 0.8);
            int a = system.addParticle(15.999), b = system.addParticle(1.008), c = system.addParticle(1.008);
            int m = system.addParticle(0.0);
            system.setVirtualSite(m, new ThreeParticleAverageSite(a, b, c, SiteWeightO, SiteWeightH, SiteWeightH));
            Vec3 pb = o+u*r, pc = o+(u*std::cos(theta)+w*std::sin(theta))*r;
            positions.push_back(o);
            positions.push_back(pb);
            positions.push_back(pc);
            positions.push_back(Vec3());    // placed by computeVirtualSites
            system.addConstraint(a, b, r);
            system.addConstraint(a, c, r);
            system.addConstraint(b, c, 2*r*std::sin(theta/2));
            nonbonded->addParticle(0.0, 0.315365, 0.6363);
            nonbonded->addParticle(0.52, 1.0, 0.0);
            nonbonded->addParticle(0.52, 1.0, 0.0);
            nonbonded->addParticle(-1.04, 1.0, 0.0);
            const int atoms[4] = {a, b, c, m};
            for (int x = 0; x < 4; x++)
                for (int y = x+1; y < 4; y++)
                    nonbonded->addException(atoms[x], atoms[y], 0.0, 1.0, 0.0);
        }
    }
    /** Largest constraint error and largest site misplacement of a set of positions. */
    void errors(const std::vector<Vec3>& pos, double& constraint, double& site) const {
        constraint = 0;
        site = 0;
        for (int i = 0; i < system.getNumConstraints(); i++) {
            int a, b;
            double d;
            system.getConstraintParameters(i, a, b, d);
            Vec3 delta = pos[a]-pos[b];
            constraint = std::max(constraint, std::fabs(std::sqrt(delta.dot(delta))-d)/d);
        }
        for (int i = 0; i < count; i++) {
            Vec3 expected = pos[4*i]*SiteWeightO+pos[4*i+1]*SiteWeightH+pos[4*i+2]*SiteWeightH;
            Vec3 delta = pos[4*i+3]-expected;
            site = std::max(site, std::sqrt(delta.dot(delta)));
        }
    }
};

class SimulationTest : public VarnTest::PrecisionTest {
protected:
    static void expectSame(const std::vector<Vec3>& a, const std::vector<Vec3>& b, const char* what) {
        ASSERT_EQ(a.size(), b.size());
        int differing = 0;
        for (size_t i = 0; i < a.size(); i++)
            for (int k = 0; k < 3; k++)
                if (a[i][k] != b[i][k])
                    differing++;
        EXPECT_EQ(0, differing) << what << " differ";
    }
};

} // namespace

TEST_P(SimulationTest, HostAppliesConstraintsAndPlacesVirtualSites) {
    Waters waters(2, false);
    VerletIntegrator integrator(0.001);
    Context context(waters.system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> perturbed = waters.positions;
    std::mt19937 gen(1);
    std::normal_distribution<double> normal(0.0, 0.005);
    for (Vec3& p : perturbed)
        p += Vec3(normal(gen), normal(gen), normal(gen));
    context.setPositions(perturbed);
    context.applyConstraints(1e-6);
    double constraint, site;
    waters.errors(context.getPositions(), constraint, site);
    EXPECT_LT(constraint, 2e-6+50*realEps());
    EXPECT_LT(site, 20*realEps());
    // Velocities along the bonds are removed.
    std::vector<Vec3> v(perturbed.size(), Vec3(0.3, -0.2, 0.1));
    for (size_t i = 0; i < v.size(); i += 3)
        v[i] = Vec3(-1, 2, 0.5);
    context.setVelocities(v);
    context.applyVelocityConstraints(1e-6);
    std::vector<Vec3> pos = context.getPositions(), vel = context.getVelocities();
    for (int i = 0; i < waters.system.getNumConstraints(); i++) {
        int a, b;
        double d;
        waters.system.getConstraintParameters(i, a, b, d);
        Vec3 dir = (pos[a]-pos[b])/d;
        EXPECT_NEAR(0.0, (vel[a]-vel[b]).dot(dir), 1e-5+100*mixedEps()) << "constraint " << i;
    }
    // Moving a parent and asking for the sites again moves the site with it.
    pos[0] += Vec3(0.01, 0, 0);
    context.setPositions(pos);
    context.computeVirtualSites();
    waters.errors(context.getPositions(), constraint, site);
    EXPECT_LT(site, 20*realEps());
}

TEST_P(SimulationTest, LangevinRunContinuesIdenticallyFromACheckpoint) {
    Waters waters(4, false);     // a cluster of 64 waters, 256 particles
    LangevinMiddleIntegrator integrator(300, 5, 0.002);
    integrator.setRandomNumberSeed(77);
    Context context(waters.system, integrator, VarnTest::platform(), properties());
    context.setPositions(waters.positions);
    context.applyConstraints(1e-5);
    integrator.step(100);
    std::stringstream checkpoint;
    context.createCheckpoint(checkpoint);
    const std::string saved = checkpoint.str();
    const double time = context.getTime();
    integrator.step(40);
    const std::vector<Vec3> pos1 = context.getPositions(), vel1 = context.getVelocities();
    const double energy1 = context.getPotentialEnergy(), kinetic1 = context.getKineticEnergy();
    EXPECT_TRUE(std::isfinite(energy1));
    EXPECT_GT(kinetic1, 0.0);
    double constraint, site;
    waters.errors(pos1, constraint, site);
    EXPECT_LT(constraint, 2e-5+50*realEps());
    EXPECT_LT(site, 20*realEps()*2);

    // Restored in the same context, and in a new one: the same 40 steps.
    LangevinMiddleIntegrator integrator2(300, 5, 0.002);
    integrator2.setRandomNumberSeed(77);
    Context fresh(waters.system, integrator2, VarnTest::platform(), properties());
    struct Target {
        Context& context;
        Integrator& integrator;
    };
    for (Target target : {Target{context, integrator}, Target{fresh, integrator2}}) {
        std::stringstream in(saved);
        target.context.loadCheckpoint(in);
        EXPECT_EQ(time, target.context.getTime());
        EXPECT_EQ(100, target.context.getStepCount());
        target.integrator.step(40);
        EXPECT_EQ(140, target.context.getStepCount());
        expectSame(pos1, target.context.getPositions(), "positions");
        expectSame(vel1, target.context.getVelocities(), "velocities");
        EXPECT_EQ(energy1, target.context.getPotentialEnergy());
        EXPECT_EQ(kinetic1, target.context.getKineticEnergy());
    }
}

TEST_P(SimulationTest, VerletConservesEnergyWithVirtualSiteForces) {
    Waters waters(2, false);     // a cluster of 8 waters, no cutoff
    VerletIntegrator integrator(0.0005);
    integrator.setConstraintTolerance(1e-6);
    Context context(waters.system, integrator, VarnTest::platform(), properties());
    context.setPositions(waters.positions);
    context.applyConstraints(1e-6);
    std::mt19937 gen(9);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Vec3> v(waters.positions.size());
    for (size_t i = 0; i < v.size(); i++)
        if (waters.system.getParticleMass(i) > 0)
            v[i] = Vec3(normal(gen), normal(gen), normal(gen))*std::sqrt(0.0083145*200/waters.system.getParticleMass(i));
    context.setVelocities(v);
    context.applyVelocityConstraints(1e-6);
    std::vector<double> energies;
    double kinetic = 0;
    for (int s = 0; s < 40; s++) {
        double potential = context.getPotentialEnergy();
        context.getForces();
        double ke = context.getKineticEnergy();
        kinetic += ke/40;
        energies.push_back(potential+ke);
        integrator.step(25);    // 0.5 ps in all
    }
    double mean = 0;
    for (double e : energies)
        mean += e/energies.size();
    double spread = 0;
    for (double e : energies)
        spread = std::max(spread, std::fabs(e-mean));
    const int dof = 6*waters.count;
    const double driftPerNsPerDof = (energies.back()-energies.front())/0.5*1000/dof;
    std::cout << precision() << ": total energy spread " << spread << " kJ/mol of KE " << kinetic << ", end-to-end drift "
            << driftPerNsPerDof << " kJ/mol/ns/dof" << std::endl;
    // Forces missing on the parents would leave the sites' Coulomb forces
    // unbalanced and heat or cool the cluster by far more than this.
    EXPECT_LT(spread, 0.01*kinetic);
}

TEST_P(SimulationTest, PeriodicRunFromACheckpointReordersLikeTheSavedRun) {
    // With a cutoff the atoms are reordered and the neighbour list decides on
    // extra reorderings; a context that starts from a checkpoint must not
    // reorder at other steps than the saved run did.
    Waters waters(4, true);      // 64 waters in a periodic box
    VerletIntegrator integrator(0.001);
    Context context(waters.system, integrator, VarnTest::platform(), properties());
    context.setPositions(waters.positions);
    context.applyConstraints(1e-5);
    context.setVelocities(std::vector<Vec3>(waters.positions.size(), Vec3(0.1, 0.2, -0.3)));
    integrator.step(30);
    std::stringstream checkpoint;
    context.createCheckpoint(checkpoint);
    integrator.step(30);
    const std::vector<Vec3> positions = context.getPositions();

    VerletIntegrator integrator2(0.001);
    Context fresh(waters.system, integrator2, VarnTest::platform(), properties());
    std::stringstream in(checkpoint.str());
    fresh.loadCheckpoint(in);
    integrator2.step(30);
    EXPECT_EQ(VarnTest::deviceContext(context).getAtomIndex(), VarnTest::deviceContext(fresh).getAtomIndex());
    // The neighbour list is rebuilt at another step than in the saved run, so
    // the pair sums are added in another order: the trajectories agree to the
    // rounding of the mode, grown over 30 steps, not bit for bit.
    const std::vector<Vec3> restored = fresh.getPositions();
    double largest = 0;
    for (size_t i = 0; i < positions.size(); i++)
        for (int k = 0; k < 3; k++)
            largest = std::max(largest, std::fabs(positions[i][k]-restored[i][k]));
    EXPECT_LT(largest, 1e4*realEps());
}

VARN_INSTANTIATE_PRECISIONS(SimulationTest);
