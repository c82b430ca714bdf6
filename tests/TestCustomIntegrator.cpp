// CustomIntegrator on a Context of "VUD" in the three precision modes: step
// lists that must reproduce the built-in Verlet integrator, an r-RESPA
// splitting against a double-precision reference with analytic spring
// forces and the force cache it relies on, if/while blocks and comparisons,
// global values reaching the host, per-DOF values following reordered atoms
// and checkpoints, a Langevin thermostat written as steps, sums and uniform
// random numbers, energy-parameter derivatives, and the messages of bad
// step lists.

#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/CustomCVForce.h"
#include "raduvo/CustomIntegrator.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomIntegratorUtilities.h"
#include "dirado/Operation.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

struct Spring {
    int p1, p2;
    double r0, k;
    int group;
};

struct Model {
    System system;
    std::vector<Spring> springs;
    std::vector<Vec3> positions, velocities;

    HarmonicBondForce* springForce(int group) {
        HarmonicBondForce* force = new HarmonicBondForce();
        force->setForceGroup(group);
        for (const Spring& s : springs)
            if (s.group == group)
                force->addBond(s.p1, s.p2, s.r0, s.k);
        system.addForce(force);
        return force;
    }
    /** Analytic spring forces of one group (all groups when group < 0), with the float parameters the device holds. */
    std::vector<Vec3> forces(const std::vector<Vec3>& pos, int group) const {
        std::vector<Vec3> f(pos.size());
        for (const Spring& s : springs) {
            if (group >= 0 && s.group != group)
                continue;
            Vec3 d = pos[s.p1]-pos[s.p2];
            double r = std::sqrt(d.dot(d));
            Vec3 g = d*(-VarnTest::toFloat(s.k)*(r-VarnTest::toFloat(s.r0))/r);
            f[s.p1] += g;
            f[s.p2] -= g;
        }
        return f;
    }
};

std::vector<Vec3> randomVelocities(const System& system, double temperature, unsigned int seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Vec3> v(system.getNumParticles());
    for (int i = 0; i < system.getNumParticles(); i++) {
        double m = system.getParticleMass(i);
        double s = (m == 0 ? 0.0 : std::sqrt(BOLTZ*temperature/m));
        v[i] = Vec3(normal(gen), normal(gen), normal(gen))*s;
    }
    return v;
}

/** 16 pairs joined by stiff springs (group 0), neighbouring pairs joined by soft ones (group 1). */
Model springModel() {
    Model m;
    std::mt19937 gen(2);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    for (int i = 0; i < 32; i++) {
        m.system.addParticle(4.0+i%5);
        m.positions.push_back(Vec3(0.3*(i/2)+u(gen), 0.15*(i%2)+u(gen), u(gen)));
    }
    for (int i = 0; i < 16; i++) {
        m.springs.push_back({2*i, 2*i+1, 0.15, 2000.0, 0});
        if (i > 0)
            m.springs.push_back({2*i-1, 2*i, 0.32, 500.0, 1});
    }
    m.springForce(0);
    m.springForce(1);
    m.velocities = randomVelocities(m.system, 300, 3);
    return m;
}

/** Rigid waters on a grid, tied by springs, with charges and Lennard-Jones (no cutoff, or a periodic box). */
Model waterModel(int nx, int ny, int nz, bool periodic) {
    Model m;
    const double r = 0.09572, theta = 104.52*M_PI/180, spacing = 0.31;
    NonbondedForce* nonbonded = new NonbondedForce();
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    for (int i = 0; i < nx*ny*nz; i++) {
        Vec3 o(spacing*(i%nx)+u(gen), spacing*((i/nx)%ny)+u(gen), spacing*(i/(nx*ny))+u(gen));
        int a = m.system.addParticle(15.999);
        int b = m.system.addParticle(1.008);
        int c = m.system.addParticle(1.008);
        m.positions.push_back(o);
        m.positions.push_back(o+Vec3(r, 0, 0));
        m.positions.push_back(o+Vec3(r*std::cos(theta), r*std::sin(theta), 0));
        m.system.addConstraint(a, b, r);
        m.system.addConstraint(a, c, r);
        m.system.addConstraint(b, c, 2*r*std::sin(theta/2));
        nonbonded->addParticle(-0.8476, 0.3166, 0.65);
        nonbonded->addParticle(0.4238, 1.0, 0.0);
        nonbonded->addParticle(0.4238, 1.0, 0.0);
        for (int p = 0; p < 3; p++)
            for (int q = p+1; q < 3; q++)
                nonbonded->addException(3*i+p, 3*i+q, 0, 1, 0);
    }
    if (periodic) {
        nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        nonbonded->setCutoffDistance(0.45);
        m.system.setDefaultPeriodicBoxVectors(Vec3(spacing*nx, 0, 0), Vec3(0, spacing*ny, 0), Vec3(0, 0, spacing*nz));
    }
    else
        for (int i = 0; i+1 < nx*ny*nz; i++)
            m.springs.push_back({3*i, 3*(i+1), 0.3, 300.0, 0});
    m.system.addForce(nonbonded);
    if (!m.springs.empty())
        m.springForce(0);
    m.velocities = randomVelocities(m.system, 300, 4);
    return m;
}

/** Velocity Verlet with constraints: half kick, drift, constrain (v corrected by the constraint's displacement), half kick. */
void addVelocityVerlet(CustomIntegrator& integrator, const std::string& force = "f") {
    integrator.addPerDofVariable("x1", 0);
    integrator.addComputePerDof("v", "v+0.5*dt*"+force+"/m");
    integrator.addComputePerDof("x", "x+dt*v");
    integrator.addComputePerDof("x1", "x");
    integrator.addConstrainPositions();
    integrator.addComputePerDof("v", "v+0.5*dt*"+force+"/m+(x-x1)/dt");
    integrator.addConstrainVelocities();
}

double maxNorm(const std::vector<Vec3>& a) {
    double m = 0;
    for (const Vec3& v : a)
        m = std::max(m, std::sqrt(v.dot(v)));
    return m;
}

double maxDifference(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); i++) {
        Vec3 d = a[i]-b[i];
        m = std::max(m, std::sqrt(d.dot(d)));
    }
    return m;
}

class CustomIntegratorTest : public VarnTest::PrecisionTest {
protected:
    /** Constraint tolerance each precision can reach. */
    double constraintTolerance() const {
        return (precision() == "double" ? 1e-10 : precision() == "mixed" ? 1e-9 : 1e-6);
    }
    /** Rounding unit of stored positions: float in "single", double in the other modes. */
    double positionEps() const {
        return mixedEps();
    }
};

// A custom velocity Verlet started at v0 gives the positions of the built-in
// Verlet started at v0 - dt F0/(2m); a custom leapfrog whose last step reads
// the energy after the drift gives the Verlet trajectory itself (positions
// and velocities). The energy read makes the next step's kick need forces
// after an energy-only evaluation.
TEST_P(CustomIntegratorTest, VerletFormsMatchTheBuiltInVerlet) {
    const double dt = 0.001;
    const int numSteps = 20;
    for (int model = 0; model < 2; model++) {
        SCOPED_TRACE(model == 0 ? "springs" : "rigid waters with nonbonded forces");
        Model m = (model == 0 ? springModel() : waterModel(3, 2, 2, false));
        const double tol = constraintTolerance();
        VerletIntegrator verlet(dt);
        verlet.setConstraintTolerance(tol);
        Context reference(m.system, verlet, VarnTest::platform(), properties());
        reference.setPositions(m.positions);
        reference.applyConstraints(tol);
        reference.setVelocities(m.velocities);
        reference.applyVelocityConstraints(tol);
        const std::vector<Vec3> x0 = reference.getPositions(), v0 = reference.getVelocities();
        const std::vector<Vec3> f0 = reference.getForces();
        std::vector<Vec3> shifted(v0.size());
        double maxAcceleration = 0, minMass = 1e10;
        for (size_t i = 0; i < v0.size(); i++) {
            const double mass = m.system.getParticleMass(i);
            shifted[i] = v0[i]-f0[i]*(0.5*dt/mass);
            maxAcceleration = std::max(maxAcceleration, std::sqrt(f0[i].dot(f0[i]))/mass);
            minMass = std::min(minMass, mass);
        }

        CustomIntegrator vv(dt);
        vv.setConstraintTolerance(tol);
        addVelocityVerlet(vv);
        Context velocityVerlet(m.system, vv, VarnTest::platform(), properties());
        velocityVerlet.setPositions(x0);
        velocityVerlet.setVelocities(v0);

        CustomIntegrator lf(dt);
        lf.setConstraintTolerance(tol);
        lf.addGlobalVariable("e", 0);
        lf.addPerDofVariable("x1", 0);
        lf.addComputePerDof("v", "v+dt*f/m");
        lf.addComputePerDof("x1", "x");
        lf.addComputePerDof("x", "x+dt*v");
        lf.addConstrainPositions();
        lf.addComputePerDof("v", "(x-x1)/dt");
        lf.addComputeGlobal("e", "energy");
        Context leapfrog(m.system, lf, VarnTest::platform(), properties());
        leapfrog.setPositions(x0);
        leapfrog.setVelocities(v0);

        reference.setVelocities(shifted);
        std::vector<Vec3> verletPositions, verletVelocities;
        VarnContext& lfDevice = VarnTest::deviceContext(leapfrog);
        for (int step = 0; step < numSteps; step++) {
            reference.getIntegrator().step(1);
            velocityVerlet.getIntegrator().step(1);
            const int before = lfDevice.getComputeForceCount();
            leapfrog.getIntegrator().step(1);
            // The energy read after the drift is an energy-only evaluation: the
            // next kick must evaluate the forces again instead of trusting it.
            if (step > 0) {
                EXPECT_EQ(2, lfDevice.getComputeForceCount()-before) << "step " << step;
            }
        }
        verletPositions = reference.getPositions();
        // The reference trajectory for the leapfrog starts from v0 itself.
        VerletIntegrator verlet2(dt);
        verlet2.setConstraintTolerance(tol);
        Context reference2(m.system, verlet2, VarnTest::platform(), properties());
        reference2.setPositions(x0);
        reference2.setVelocities(v0);
        verlet2.step(numSteps);
        const std::vector<Vec3> lfPositions = reference2.getPositions();
        const std::vector<Vec3> lfVelocities = reference2.getVelocities();
        const double energy = reference2.getPotentialEnergy();

        // Per step: rounding of the stored positions, the rounding of `real`
        // forces propagated through one step (|a| dt^2), and a displacement
        // of the constraint tolerance times the bond length; summed over the steps.
        const double scale = std::max(1.0, maxNorm(x0));
        const double perStep = 64*positionEps()*scale+64*realEps()*maxAcceleration*dt*dt+8*tol*0.1;
        const double positionTolerance = numSteps*perStep;
        EXPECT_LT(maxDifference(velocityVerlet.getPositions(), verletPositions), positionTolerance);
        EXPECT_LT(maxDifference(leapfrog.getPositions(), lfPositions), positionTolerance);
        EXPECT_LT(maxDifference(leapfrog.getVelocities(), lfVelocities), 2*positionTolerance/dt);
        EXPECT_NEAR(energy, lf.getGlobalVariableByName("e"), tolerance(1000, std::fabs(energy)));
        (void) minMass;
    }
}

// A per-DOF copy of f equals the forces the context reports (the same
// fixed-point scale, 2^-32); only the storage of the copy rounds.
TEST_P(CustomIntegratorTest, PerDofForceEqualsGetForces) {
    Model m = waterModel(3, 2, 2, false);
    CustomIntegrator integrator(0.001);
    integrator.addPerDofVariable("fc", 0);
    integrator.addComputePerDof("fc", "f");
    Context context(m.system, integrator, VarnTest::platform(), properties());
    context.setPositions(m.positions);
    integrator.step(1);
    std::vector<Vec3> copy;
    integrator.getPerDofVariable(0, copy);
    const std::vector<Vec3> forces = context.getForces();
    const double storeEps = (precision() == "single" ? FLT_EPSILON : 4*DBL_EPSILON);
    for (size_t i = 0; i < forces.size(); i++)
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR(forces[i][c], copy[i][c], storeEps*std::fabs(forces[i][c])) << i << " " << c;
}

// r-RESPA: soft springs (group 1) kick at the outer step, stiff springs
// (group 0) drive four inner velocity-Verlet steps in a while block. The
// reference is the same splitting in double precision with analytic forces.
// After the first steps, each step evaluates forces n + 1 times: the group-0
// forces of the last inner step are restored from their saved copy when the
// next step switches back from group 1.
TEST_P(CustomIntegratorTest, MultipleTimeSteppingMatchesReference) {
    Model m = springModel();
    const double dt = 0.004;
    const int n = 4, numSteps = 25;
    CustomIntegrator integrator(dt);
    integrator.addGlobalVariable("n", n);
    integrator.addGlobalVariable("i", 0);
    integrator.addComputePerDof("v", "v+0.5*dt*f1/m");
    integrator.addComputeGlobal("i", "0");
    integrator.beginWhileBlock("i < n");
    integrator.addComputePerDof("v", "v+0.5*(dt/n)*f0/m");
    integrator.addComputePerDof("x", "x+(dt/n)*v");
    integrator.addComputePerDof("v", "v+0.5*(dt/n)*f0/m");
    integrator.addComputeGlobal("i", "i+1");
    integrator.endBlock();
    integrator.addComputePerDof("v", "v+0.5*dt*f1/m");
    Context context(m.system, integrator, VarnTest::platform(), properties());
    context.setPositions(m.positions);
    context.setVelocities(m.velocities);

    std::vector<Vec3> x = m.positions, v = m.velocities;
    std::vector<double> mass(x.size());
    for (size_t i = 0; i < x.size(); i++)
        mass[i] = m.system.getParticleMass(i);
    auto kick = [&](double h, int group) {
        std::vector<Vec3> f = m.forces(x, group);
        for (size_t i = 0; i < x.size(); i++)
            v[i] += f[i]*(h/mass[i]);
    };
    VarnContext& cc = VarnTest::deviceContext(context);
    for (int step = 0; step < numSteps; step++) {
        const int before = cc.getComputeForceCount();
        integrator.step(1);
        if (step >= 2) {
            EXPECT_EQ(n+1, cc.getComputeForceCount()-before) << "step " << step;
        }
        kick(0.5*dt, 1);
        for (int j = 0; j < n; j++) {
            kick(0.5*dt/n, 0);
            for (size_t i = 0; i < x.size(); i++)
                x[i] += v[i]*(dt/n);
            kick(0.5*dt/n, 0);
        }
        kick(0.5*dt, 1);
    }
    // Rounding of positions and of `real` forces per inner step, summed.
    double maxAcceleration = 0;
    std::vector<Vec3> f = m.forces(m.positions, -1);
    for (size_t i = 0; i < x.size(); i++)
        maxAcceleration = std::max(maxAcceleration, std::sqrt(f[i].dot(f[i]))/mass[i]);
    const double h = dt/n;
    const double tol = numSteps*n*(64*positionEps()*maxNorm(x)+64*realEps()*(maxAcceleration+1e3)*h*h);
    EXPECT_LT(maxDifference(context.getPositions(), x), tol);
    EXPECT_LT(maxDifference(context.getVelocities(), v), tol/h);
}

// Blocks and comparisons, dt, and global values reaching the host both ways.
TEST_P(CustomIntegratorTest, BlocksComparisonsAndGlobalValues) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1000.0);
    CustomCVForce* cv = new CustomCVForce("k*b");
    cv->addCollectiveVariable("b", bond);
    cv->addGlobalParameter("k", 1.0);
    system.addForce(cv);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CustomIntegrator integrator(0.001);
    const char* names[] = {"eq", "eq2", "lt", "gt", "ne", "le", "ge"};
    const char* ops[] = {"=", "==", "<", ">", "!=", "<=", ">="};
    for (const char* name : {"i", "count", "skipped", "kk", "e", "eq", "eq2", "lt", "gt", "ne", "le", "ge"})
        integrator.addGlobalVariable(name, 0);
    integrator.addGlobalVariable("nan", nan);
    integrator.addPerDofVariable("dtseen", 0);
    integrator.addComputeGlobal("i", "0");
    integrator.beginWhileBlock("i < 5");
    integrator.addComputeGlobal("i", "i+1");
    integrator.addComputeGlobal("count", "count+1");
    integrator.endBlock();
    integrator.beginIfBlock("i > 100");
    integrator.addComputeGlobal("skipped", "1");
    integrator.endBlock();
    for (int c = 0; c < 7; c++) {
        integrator.beginIfBlock(std::string("nan")+ops[c]+"1");
        integrator.addComputeGlobal(names[c], "1");
        integrator.endBlock();
    }
    integrator.addComputeGlobal("dt", "0.003");
    integrator.addComputePerDof("dtseen", "dt");
    integrator.addComputeGlobal("kk", "k");
    integrator.addComputeGlobal("k", "k+1");
    integrator.addComputeGlobal("e", "energy");
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0, 0, 0), Vec3(0.13, 0, 0)});
    // The device holds the bond parameters as floats.
    const double stretch = 0.13-VarnTest::toFloat(0.1);
    const double bondEnergy = 0.5*1000.0*stretch*stretch;
    integrator.step(1);
    EXPECT_EQ(5, integrator.getGlobalVariableByName("count"));
    EXPECT_EQ(0, integrator.getGlobalVariableByName("skipped"));
    for (int c = 0; c < 7; c++)
        EXPECT_EQ(std::string(names[c]) == "ne" ? 1.0 : 0.0, integrator.getGlobalVariableByName(names[c])) << ops[c];
    EXPECT_DOUBLE_EQ(0.003, context.getTime());
    EXPECT_DOUBLE_EQ(0.003, integrator.getStepSize());
    std::vector<Vec3> dtseen;
    integrator.getPerDofVariable(0, dtseen);
    EXPECT_NEAR(0.003, dtseen[1][2], 0.003*mixedEps());
    EXPECT_EQ(1.0, integrator.getGlobalVariableByName("kk"));
    EXPECT_EQ(2.0, context.getParameter("k"));
    EXPECT_NEAR(2*bondEnergy, integrator.getGlobalVariableByName("e"), tolerance(64, 2*bondEnergy));
    // A parameter set between steps reaches the host expressions.
    context.setParameter("k", 10.0);
    integrator.step(1);
    EXPECT_EQ(10.0, integrator.getGlobalVariableByName("kk"));
    EXPECT_EQ(11.0, context.getParameter("k"));
    EXPECT_NEAR(11*bondEnergy, integrator.getGlobalVariableByName("e"), tolerance(64, 11*bondEnergy));
    EXPECT_DOUBLE_EQ(0.006, context.getTime());
}

// deriv(energy, k) in a global and a per-DOF step equals a central difference of the energy in k.
TEST_P(CustomIntegratorTest, EnergyParameterDerivatives) {
    System system;
    for (int i = 0; i < 3; i++)
        system.addParticle(2.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1000.0);
    bond->addBond(1, 2, 0.12, 800.0);
    CustomCVForce* cv = new CustomCVForce("k*k*b+sin(k)");
    cv->addCollectiveVariable("b", bond);
    cv->addGlobalParameter("k", 1.3);
    cv->addEnergyParameterDerivative("k");
    system.addForce(cv);
    CustomIntegrator integrator(0.001);
    integrator.addGlobalVariable("dg", 0);
    integrator.addPerDofVariable("dp", 0);
    integrator.addComputeGlobal("dg", "deriv(energy, k)");
    integrator.addComputePerDof("dp", "deriv(energy, k)");
    Context context(system, integrator, VarnTest::platform(), properties());
    const std::vector<Vec3> positions = {Vec3(0, 0, 0), Vec3(0.13, 0, 0), Vec3(0.13, 0.1, 0.02)};
    context.setPositions(positions);
    const double k = 1.3, h = 1e-3;
    context.setParameter("k", k+h);
    const double ePlus = context.getPotentialEnergy();
    context.setParameter("k", k-h);
    const double eMinus = context.getPotentialEnergy();
    context.setParameter("k", k);
    const double difference = (ePlus-eMinus)/(2*h);
    integrator.step(1);
    std::vector<Vec3> dp;
    integrator.getPerDofVariable(0, dp);
    // The difference carries the energy's rounding divided by h, and the
    // truncation h^2/6 |d3E/dk3| (|d3E/dk3| = |cos k| < 1).
    const double tol = 4*realEps()*std::max(1.0, std::fabs(ePlus))/h+h*h/6+tolerance(64, std::fabs(difference));
    EXPECT_NEAR(difference, integrator.getGlobalVariableByName("dg"), tol);
    for (const Vec3& d : dp)
        EXPECT_NEAR(difference, d[0], tol);
}

// Per-DOF values follow their atoms through reorderings of a periodic water
// box, and a checkpoint taken mid-run continues identically.
TEST_P(CustomIntegratorTest, PerDofValuesFollowAtomsAndCheckpoints) {
    Model m = waterModel(4, 4, 3, true);
    CustomIntegrator integrator(0.002);
    integrator.setConstraintTolerance(constraintTolerance());
    integrator.addGlobalVariable("first", 1);
    integrator.addGlobalVariable("steps", 0);
    integrator.addPerDofVariable("x0", 0);
    integrator.beginIfBlock("first > 0.5");
    integrator.addComputePerDof("x0", "x");
    integrator.addComputeGlobal("first", "0");
    integrator.endBlock();
    addVelocityVerlet(integrator);
    integrator.addComputeGlobal("steps", "steps+1");
    Context context(m.system, integrator, VarnTest::platform(), properties());
    context.setPositions(m.positions);
    context.applyConstraints(constraintTolerance());
    context.setVelocities(m.velocities);
    const std::vector<Vec3> start = context.getPositions();
    VarnContext& cc = VarnTest::deviceContext(context);
    for (int i = 0; i < 4; i++) {
        integrator.step(2);
        cc.forceReorder();
    }
    std::vector<int> order = cc.getAtomIndex();
    int moved = 0;
    for (size_t i = 0; i < order.size(); i++)
        moved += (order[i] != (int) i);
    EXPECT_GT(moved, 0);
    std::vector<Vec3> x0;
    integrator.getPerDofVariable(0, x0);
    // x holds the stored positions, which the reordering wraps into the box:
    // each value is its atom's start position shifted by whole box edges.
    Vec3 box[3];
    context.getPeriodicBoxVectors(box[0], box[1], box[2]);
    for (size_t i = 0; i < start.size(); i++)
        for (int c = 0; c < 3; c++) {
            const double edge = box[c][c];
            const double shift = std::round((x0[i][c]-start[i][c])/edge)*edge;
            ASSERT_NEAR(start[i][c]+shift, x0[i][c], 4*mixedEps()*std::max(1.0, std::fabs(x0[i][c]))) << i;
        }

    std::stringstream checkpoint;
    context.createCheckpoint(checkpoint);
    for (int i = 0; i < 3; i++) {
        integrator.step(2);
        cc.forceReorder();
    }
    const std::vector<Vec3> x1 = context.getPositions(), v1 = context.getVelocities();
    std::vector<Vec3> p1, p2;
    integrator.getPerDofVariable(1, p1);
    const double steps1 = integrator.getGlobalVariableByName("steps");
    context.loadCheckpoint(checkpoint);
    for (int i = 0; i < 3; i++) {
        integrator.step(2);
        cc.forceReorder();
    }
    integrator.getPerDofVariable(1, p2);
    EXPECT_EQ(steps1, integrator.getGlobalVariableByName("steps"));
    EXPECT_EQ(14, steps1);
    EXPECT_EQ(0.0, maxDifference(x1, context.getPositions()));
    EXPECT_EQ(0.0, maxDifference(v1, context.getVelocities()));
    EXPECT_EQ(0.0, maxDifference(p1, p2));
}

// A BAOAB Langevin integrator written as steps holds the target temperature
// of free particles; a sum of m v^2/2 equals a direct sum and repeats bit
// for bit; uniform values lie in (0, 1] with mean 1/2 and variance 1/12.
TEST_P(CustomIntegratorTest, LangevinSumsAndRandomNumbers) {
    const int numParticles = 400;
    const double temperature = 300, friction = 20, dt = 0.002;
    System system;
    for (int i = 0; i < numParticles; i++)
        system.addParticle(1.0+i%7);
    CustomIntegrator integrator(dt);
    integrator.setRandomNumberSeed(17);
    integrator.addGlobalVariable("a", std::exp(-friction*dt));
    integrator.addGlobalVariable("b", std::sqrt(1-std::exp(-2*friction*dt)));
    integrator.addGlobalVariable("kT", BOLTZ*temperature);
    integrator.addGlobalVariable("ke", 0);
    integrator.addPerDofVariable("u", 0);
    integrator.addComputePerDof("v", "v+0.5*dt*f/m");
    integrator.addComputePerDof("x", "x+0.5*dt*v");
    integrator.addComputePerDof("v", "a*v+b*sqrt(kT/m)*gaussian");
    integrator.addComputePerDof("x", "x+0.5*dt*v");
    integrator.addComputePerDof("v", "v+0.5*dt*f/m");
    integrator.addComputePerDof("u", "uniform");
    integrator.addComputeSum("ke", "m*v*v/2");
    Context context(system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> positions(numParticles);
    for (int i = 0; i < numParticles; i++)
        positions[i] = Vec3(0.1*(i%10), 0.1*((i/10)%10), 0.1*(i/100));
    context.setPositions(positions);
    integrator.step(100);
    const int samples = 60, interval = 10;
    double meanKE = 0, sum = 0, sum2 = 0, minU = 1, maxU = 0;
    long count = 0;
    for (int s = 0; s < samples; s++) {
        integrator.step(interval);
        const double ke = integrator.getGlobalVariableByName("ke");
        meanKE += ke/samples;
        if (s == 0) {
            const std::vector<Vec3> v = context.getVelocities();
            double direct = 0;
            for (int i = 0; i < numParticles; i++)
                direct += 0.5*system.getParticleMass(i)*v[i].dot(v[i]);
            // Each term rounds in the sum type; the tree adds numParticles terms.
            EXPECT_NEAR(direct, ke, 4*numParticles*mixedEps()*direct);
            const double k1 = context.getKineticEnergy();
            const double k2 = context.getKineticEnergy();
            EXPECT_EQ(k1, k2);
            EXPECT_NEAR(direct, k1, 4*numParticles*mixedEps()*direct);
        }
        std::vector<Vec3> u;
        integrator.getPerDofVariable(0, u);
        for (const Vec3& value : u)
            for (int c = 0; c < 3; c++) {
                sum += value[c];
                sum2 += value[c]*value[c];
                minU = std::min(minU, value[c]);
                maxU = std::max(maxU, value[c]);
                count++;
            }
    }
    // <KE> = 3N kT/2; one sample has relative standard deviation
    // sqrt(2/(3N)), and samples 10 steps apart (velocity correlation time
    // 1/friction = 25 steps) count as at least samples/5 independent ones.
    const double expected = 1.5*numParticles*BOLTZ*temperature;
    const double sigma = expected*std::sqrt(2.0/(3*numParticles))/std::sqrt(samples/5.0);
    EXPECT_NEAR(expected, meanKE, 5*sigma);
    const double mean = sum/count, variance = sum2/count-mean*mean;
    EXPECT_GT(minU, 0.0);
    EXPECT_LE(maxU, 1.0);
    EXPECT_NEAR(0.5, mean, 5*std::sqrt(1.0/12/count));
    EXPECT_NEAR(1.0/12, variance, 5*std::sqrt(1.0/180/count));
}

// The kernel driven directly, without the starting values the host
// integrator always supplies: a per-DOF variable never given values holds
// zeros, a global without a starting value is 0.
TEST_P(CustomIntegratorTest, MissingStartingValuesAreZero) {
    System system;
    for (int i = 0; i < 5; i++)
        system.addParticle(1.0);
    VerletIntegrator verlet(0.001);
    Context context(system, verlet, VarnTest::platform(), properties());
    ContextImpl& impl = Platform::getContextImpl(context);
    CustomIntegrator custom(0.001);
    custom.addGlobalVariable("g", 5);
    custom.addGlobalVariable("h", 7);
    custom.addPerDofVariable("p", 3);
    custom.addComputeGlobal("g", "g+1");
    custom.addComputeGlobal("h", "h+1");
    custom.addComputePerDof("p", "p+1");
    Kernel kernel = VarnTest::platform().createKernel(IntegrateCustomStepKernel::Name(), impl);
    IntegrateCustomStepKernel& k = kernel.getAs<IntegrateCustomStepKernel>();
    k.initialize(system, custom);
    k.setGlobalVariables(impl, {2.0});
    bool valid = false;
    k.execute(impl, custom, valid);
    std::vector<double> globals;
    k.getGlobalVariables(impl, globals);
    EXPECT_EQ(std::vector<double>({3.0, 1.0}), globals);
    std::vector<Vec3> p;
    k.getPerDofVariable(impl, 0, p);
    ASSERT_EQ(5u, p.size());
    for (const Vec3& value : p)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(1.0, value[c]);
}

VARN_INSTANTIATE_PRECISIONS(CustomIntegratorTest);

/** The message of the first step of an integrator built by `setup` on two particles joined by a bond. */
std::string firstStepMessage(const std::function<void(CustomIntegrator&)>& setup, int steps = 1) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1000.0);
    bond->setForceGroup(1);
    system.addForce(bond);
    CustomIntegrator integrator(0.001);
    integrator.addGlobalVariable("g", 0);
    setup(integrator);
    Context context(system, integrator, VarnTest::platform());
    context.setPositions({Vec3(0, 0, 0), Vec3(0.12, 0, 0)});
    std::string message;
    for (int i = 0; i < steps; i++) {
        std::string m = VarnTest::messageOf([&] { integrator.step(1); });
        if (i > 0 && m != message)
            return "later step: "+m;
        message = m;
    }
    return message;
}

TEST(CustomIntegratorMessages, BadStepLists) {
    struct Case {
        const char* expected;
        std::function<void(CustomIntegrator&)> setup;
    };
    const Case cases[] = {
        {"CustomIntegrator: invalid condition: g+1", [](CustomIntegrator& i) { i.beginIfBlock("g+1"); i.endBlock(); }},
        {"CustomIntegrator: unmatched block", [](CustomIntegrator& i) { i.beginWhileBlock("g < 1"); }},
        {"CustomIntegrator: unmatched block", [](CustomIntegrator& i) { i.endBlock(); }},
        {"CustomIntegrator: invalid target variable x", [](CustomIntegrator& i) { i.addComputeGlobal("x", "1"); }},
        {"CustomIntegrator: invalid target variable dt", [](CustomIntegrator& i) { i.addComputePerDof("dt", "1"); }},
        {"CustomIntegrator: invalid target variable v", [](CustomIntegrator& i) { i.addComputeSum("v", "1"); }},
        {"CustomIntegrator: a step may use forces and energies of only one force group",
            [](CustomIntegrator& i) { i.addComputePerDof("v", "v+f0+f1"); }},
        {"CustomIntegrator: a step may use forces and energies of only one force group",
            [](CustomIntegrator& i) { i.addComputeGlobal("g", "energy+energy1"); }},
        {"The second argument to deriv() must be a context parameter",
            [](CustomIntegrator& i) { i.addComputePerDof("v", "v+deriv(energy, m)"); }},
        {"The second argument to deriv() must be a context parameter",
            [](CustomIntegrator& i) { i.addComputeGlobal("g", "deriv(energy, g)"); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, firstStepMessage(c.setup, 2));
    EXPECT_EQ("no exception", firstStepMessage([](CustomIntegrator& i) { i.addComputePerDof("v", "v+f1/m"); }));
}

// The analysis of a velocity-Verlet list: forces needed at the kicks, forces
// invalidated by the drift and the position constraint; f1 selects group 1;
// a condition splits into its two sides and its operator.
TEST(CustomIntegratorAnalysis, FlagsGroupsAndConditions) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    system.addConstraint(0, 1, 0.1);
    CustomIntegrator integrator(0.001);
    integrator.addGlobalVariable("g", 0);
    addVelocityVerlet(integrator);                        // steps 0-5
    integrator.addComputePerDof("v", "v+f1*dt/m");        // 6
    integrator.addComputeGlobal("g", "energy1");          // 7
    integrator.beginIfBlock("energy < 0");                // 8
    integrator.addComputeGlobal("g", "g+1");              // 9
    integrator.endBlock();                                // 10
    Context context(system, integrator, VarnTest::platform());
    std::vector<std::vector<Dirado::ParsedExpression>> expressions;
    std::vector<CustomIntegratorUtilities::Comparison> comparisons;
    std::vector<int> blockEnd, forceGroup;
    std::vector<bool> invalidates, needsForces, needsEnergy, both;
    CustomIntegratorUtilities::analyzeComputations(Platform::getContextImpl(context), integrator, expressions, comparisons,
            blockEnd, invalidates, needsForces, needsEnergy, both, forceGroup, {});
    const std::vector<bool> expectedForces = {true, false, false, false, true, false, true, false, false, false, false};
    const std::vector<bool> expectedEnergy = {false, false, false, false, false, false, false, true, true, false, false};
    const std::vector<bool> expectedInvalidates = {false, true, false, true, false, false, false, false, false, false, false};
    const std::vector<int> expectedGroups = {-1, -1, -1, -1, -1, -1, 1, 1, -1, -1, -1};
    const std::vector<int> expectedEnds = {-1, -1, -1, -1, -1, -1, -1, -1, 10, -1, -1};
    EXPECT_EQ(expectedForces, needsForces);
    EXPECT_EQ(expectedEnergy, needsEnergy);
    EXPECT_EQ(expectedInvalidates, invalidates);
    EXPECT_EQ(expectedGroups, forceGroup);
    EXPECT_EQ(expectedEnds, blockEnd);
    // Step 6 needs the forces of group 1 and step 7 its energy, with nothing invalidating between them.
    EXPECT_TRUE(both[6]);
    EXPECT_FALSE(both[0]);
    EXPECT_EQ(CustomIntegratorUtilities::LESS_THAN, comparisons[8]);
    ASSERT_EQ(2u, expressions[8].size());
    EXPECT_EQ("energy", expressions[8][0].getRootNode().getOperation().getName());
    EXPECT_EQ(0.0, expressions[8][1].evaluate());
    EXPECT_TRUE(expressions[3].empty());
}

TEST(CustomIntegratorMessages, ChangesWhileBound) {
    System system;
    system.addParticle(1.0);
    CustomIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform());
    const std::string expected = "CustomIntegrator: cannot be modified while bound to a Context";
    EXPECT_EQ(expected, VarnTest::messageOf([&] { integrator.addGlobalVariable("a", 0); }));
    EXPECT_EQ(expected, VarnTest::messageOf([&] { integrator.addPerDofVariable("a", 0); }));
    EXPECT_EQ(expected, VarnTest::messageOf([&] { integrator.addComputeGlobal("a", "1"); }));
    EXPECT_EQ(expected, VarnTest::messageOf([&] { integrator.endBlock(); }));
    EXPECT_EQ(0, integrator.getNumGlobalVariables());
    EXPECT_EQ(0, integrator.getNumComputations());
}

} // namespace
