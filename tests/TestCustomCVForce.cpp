// The collective-variable force: E(v1 ... vn) over the energies of inner
// forces, against direct double-precision formulas of those energies here and
// central differences of E.
#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/CustomCVForce.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RMSDForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <random>

using namespace RaduVO;

namespace {

/** Bond energy of the test's bonds: 0.5 k (r - r0)^2 between consecutive pairs (0,1), (2,3), ... */
struct Bonds {
    // Values exact in float: the platform stores bonded parameters as float.
    double r0 = 0.125, k = 256;
    // Bond b joins particles 2b and 2b+1, so pos must hold at least 2*numBonds entries; further
    // entries are ignored. Distances are taken directly, with no periodic wrapping, and zero bonds
    // give zero energy.
    double energy(const std::vector<Vec3>& pos, int numBonds) const {
        double e = 0;
        for (int b = 0; b < numBonds; b++) {
            Vec3 d = pos[2*b]-pos[2*b+1];
            double r = std::sqrt(d.dot(d));
            e += 0.5*k*(r-r0)*(r-r0);
        }
        return e;
    }
};

/** Angle energy of the angle (0, 1, 2): 0.5 k (theta - theta0)^2. */
struct Angle {
    // Like the bond constants, both values are exact in float, so storing them in single precision
    // adds no difference from this reference.
    double theta0 = 1.875, k = 80;
    double energy(const std::vector<Vec3>& pos) const {
        Vec3 a = pos[0]-pos[1], b = pos[2]-pos[1];
        // Both arms start at particle 1, the vertex. An arm of zero length would make the quotient
        // 0/0 and the energy NaN, so the three positions must be distinct.
        double theta = std::acos(a.dot(b)/std::sqrt(a.dot(a)*b.dot(b)));
        return 0.5*k*(theta-theta0)*(theta-theta0);
    }
};

// Spreads particles along x at 0.2 spacing, alternates y by 0.05 and adds up to 0.3 of noise per
// component. The generator is seeded on each call, so a test gets the same geometry for every
// precision, and different seeds give unrelated geometries.
std::vector<Vec3> randomPositions(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-0.3, 0.3);
    std::vector<Vec3> pos(n);
    for (int i = 0; i < n; i++)
        pos[i] = Vec3(0.2*i, 0.05*(i%2), 0)+Vec3(uniform(rng), uniform(rng), uniform(rng));
    return pos;
}

/** Central differences of energy(pos) as forces. */
std::vector<Vec3> numericalForces(const std::function<double(const std::vector<Vec3>&)>& energy, std::vector<Vec3> pos) {
    // Truncation error shrinks with h squared while rounding in ep-em grows as 1/h. A change in
    // either direction can use up the allowance expectForces makes for the differences.
    const double h = 1e-6;
    std::vector<Vec3> forces(pos.size());
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++) {
            // The saved coordinate is put back by assignment, since adding and subtracting h could
            // leave a rounding residue that shifts all later evaluations. pos is a by-value copy,
            // so the caller's positions stay as they were.
            double x = pos[i][k];
            pos[i][k] = x+h;
            double ep = energy(pos);
            pos[i][k] = x-h;
            double em = energy(pos);
            pos[i][k] = x;
            // A force is the negative gradient, hence the minus sign.
            forces[i][k] = -(ep-em)/(2*h);
        }
    return forces;
}

// Holds the bond and angle constants once, so that the forces built for the Context and the
// reference formulas cannot drift apart.
class CustomCV : public VarnTest::PrecisionTest {
protected:
    // Uses the same pairing as Bonds::energy: makeBonds(3) links (0,1), (2,3) and (4,5), so the
    // system needs at least 2*numBonds particles. The tests hand the returned pointer straight to
    // addCollectiveVariable and do not delete it.
    HarmonicBondForce* makeBonds(int numBonds) {
        HarmonicBondForce* f = new HarmonicBondForce();
        for (int b = 0; b < numBonds; b++)
            f->addBond(2*b, 2*b+1, bonds.r0, bonds.k);
        return f;
    }
    HarmonicAngleForce* makeAngle() {
        HarmonicAngleForce* f = new HarmonicAngleForce();
        f->addAngle(0, 1, 2, angle.theta0, angle.k);
        return f;
    }
    // Errors are measured against the largest force in the system, not against each component. A
    // component near zero, left over from cancelling larger terms, would otherwise be held to an
    // accuracy that rounding cannot give.
    void expectForces(const std::vector<Vec3>& expected, const std::vector<Vec3>& actual) {
        double largest = 0;
        for (const Vec3& f : expected)
            largest = std::max(largest, std::sqrt(f.dot(f)));
        // Float arithmetic of the inner forces and of the chain rule; the
        // central differences are good to about 1e-7 of the largest force.
        for (size_t i = 0; i < expected.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[i][k], actual[i][k], tolerance(500, largest)+1e-6*largest) << i << " " << k;
    }
    Bonds bonds;
    Angle angle;
};

TEST_P(CustomCV, TwiceAVariableGivesTwiceItsEnergyAndForces) {
    const int n = 6;
    std::vector<Vec3> pos = randomPositions(n, 1);
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    CustomCVForce* cv = new CustomCVForce("2*v");
    cv->addCollectiveVariable("v", makeBonds(3));
    system.addForce(cv);
    // The integrator is never stepped here; it is present because a Context is built from one.
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    auto reference = [&](const std::vector<Vec3>& p) { return 2*bonds.energy(p, 3); };
    // The reference is a sum of squares, so it can serve as its own error scale without fabs.
    EXPECT_NEAR(reference(pos), context.getPotentialEnergy(), tolerance(100, reference(pos)));
    expectForces(numericalForces(reference, pos), context.getForces());
}

TEST_P(CustomCV, ExpressionOfTwoVariablesGlobalsAndDerivatives) {
    // E = k*v1*v2 + sin(v1) over a bond (v1) and an angle (v2), with the
    // derivative by the global k requested.
    const int n = 4;
    // The bond and the angle share particles 0 and 1, whose forces therefore add contributions
    // from both variables: dE/dv1 = k*v2+cos(v1) and dE/dv2 = k*v1. Particle 3 is in neither, so
    // its expected force is zero.
    std::vector<Vec3> pos = randomPositions(n, 2);
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    CustomCVForce* cv = new CustomCVForce("k*v1*v2+sin(v1)");
    cv->addCollectiveVariable("v1", makeBonds(1));
    cv->addCollectiveVariable("v2", makeAngle());
    cv->addGlobalParameter("k", 0.7);
    cv->addEnergyParameterDerivative("k");
    system.addForce(cv);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    // k is an argument rather than a captured value, so the same formula serves the differences in
    // position and those in k.
    auto reference = [&](const std::vector<Vec3>& p, double k) {
        double v1 = bonds.energy(p, 1), v2 = angle.energy(p);
        return k*v1*v2+std::sin(v1);
    };
    // The first value equals the default; the second changes size and sign, so a kernel that kept
    // the default would fail. The energy may now be negative, hence the fabs in the tolerances.
    for (double k : {0.7, -1.3}) {
        SCOPED_TRACE(k);
        context.setParameter("k", k);
        double expected = reference(pos, k);
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(200, std::fabs(expected)));
        expectForces(numericalForces([&](const std::vector<Vec3>& p) { return reference(p, k); }, pos),
                     context.getForces());
        // E is linear in k, so the central difference has no truncation error and equals v1*v2 up
        // to rounding. That permits a much larger step than the one used for positions.
        const double h = 1e-4;
        double dEdk = (reference(pos, k+h)-reference(pos, k-h))/(2*h);
        std::map<std::string, double> derivatives = context.getEnergyParameterDerivatives();
        // This must come before derivatives["k"], because operator[] on a map would insert a zero
        // for a missing key and hide its absence.
        ASSERT_EQ(1u, derivatives.count("k"));
        EXPECT_NEAR(dEdk, derivatives["k"], tolerance(200, std::fabs(dEdk))+1e-7*std::fabs(dEdk));
    }
}

TEST_P(CustomCV, InnerParametersFollowTheOuterValueAndNoDerivativesUnlessAsked) {
    // Two charges whose inner Coulomb interaction depends on the outer value
    // of the inner force's global "lambda" (a charge offset); E = v.
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    NonbondedForce* nonbonded = new NonbondedForce();
    // Particle 0 has no charge of its own, so its whole charge comes from the offset:
    // 0.375*lambda, or 0.375, 0.09375 and -0.75 for the three values tested. Both epsilons are
    // zero, which leaves the Coulomb term alone in v.
    nonbonded->addParticle(0.0, 0.3, 0.0);
    nonbonded->addParticle(0.5, 0.3, 0.0);
    nonbonded->addGlobalParameter("lambda", 1.0);
    nonbonded->addParticleParameterOffset("lambda", 0, 0.375, 0.0, 0.0);
    CustomCVForce* cv = new CustomCVForce("v");
    cv->addCollectiveVariable("v", nonbonded);
    system.addForce(cv);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.4, 0.1, -0.2)};
    context.setPositions(pos);
    const double r = std::sqrt(0.16+0.01+0.04);
    for (double lambda : {1.0, 0.25, -2.0}) {
        SCOPED_TRACE(lambda);
        // lambda is declared on the inner force only, yet it is set through the outer context.
        context.setParameter("lambda", lambda);
        double expected = ONE_4PI_EPS0*(0.375*lambda)*0.5/r;
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(100, std::fabs(expected)));
    }
    // The energy does depend on lambda, but no force requested a derivative by it, so the map must
    // be empty.
    EXPECT_TRUE(context.getEnergyParameterDerivatives().empty());
}

TEST_P(CustomCV, UpdatedTabulatedFunctionIsUsedNextAndCountIsFixed) {
    // E = f(v) with a table f; replacing the table changes E and dE/dv.
    const int n = 2;
    std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.21, 0.03, 0)};
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    CustomCVForce* cv = new CustomCVForce("f(v)");
    cv->addCollectiveVariable("v", makeBonds(1));
    // Six points over 2.5 are 0.5 apart and rise by 1 each, which gives the slope of 2. Because
    // the points are collinear, the interpolated function is the straight line itself and the
    // reference needs no spline.
    std::vector<double> linear = {0, 1, 2, 3, 4, 5};           // f(v) = 2v on [0, 2.5]
    cv->addTabulatedFunction("f", new Continuous1DFunction(linear, 0.0, 2.5));
    system.addForce(cv);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    auto v = [&](const std::vector<Vec3>& p) { return bonds.energy(p, 1); };
    // The table describes 2v only inside its range. Here r is about 0.212, so v =
    // 128*(0.212-0.125)^2 is about 0.97, well within it.
    ASSERT_LT(v(pos), 2.5);
    EXPECT_NEAR(2*v(pos), context.getPotentialEnergy(), tolerance(100, 2*v(pos))+1e-9);
    std::vector<double> steeper = {0, 3, 6, 9, 12, 15};       // f(v) = 6v
    // This changes only the host object; the context takes up the new values through
    // updateParametersInContext. Size and range stay the same, so only the values differ.
    dynamic_cast<Continuous1DFunction&>(cv->getTabulatedFunction(0)).setFunctionParameters(steeper, 0.0, 2.5);
    cv->updateParametersInContext(context);
    EXPECT_NEAR(6*v(pos), context.getPotentialEnergy(), tolerance(100, 6*v(pos))+1e-9);
    expectForces(numericalForces([&](const std::vector<Vec3>& p) { return 6*v(p); }, pos), context.getForces());

    // A force that gained a table since the context was made is refused, and nothing changes.
    const double energy = context.getPotentialEnergy();
    // The expression never uses g; its presence alone changes the count and must cause the
    // refusal.
    cv->addTabulatedFunction("g", new Continuous1DFunction(linear, 0.0, 2.5));
    try {
        cv->updateParametersInContext(context);
        // Without this line the test would pass silently if no exception were thrown.
        ADD_FAILURE() << "accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("updateParametersInContext: The number of tabulated functions has changed"), e.what());
    }
    // Exact equality is intended, as a refused update must leave the energy bit for bit the same.
    EXPECT_EQ(energy, context.getPotentialEnergy());
}

TEST_P(CustomCV, ForcesLandOnTheRightAtomsAfterReordering) {
    // Identical molecules in a periodic box with a cutoff nonbonded force, so
    // the outer context reorders atoms; E = v*v over their bonds.
    const int numMolecules = 40, n = 2*numMolecules;
    const double box = 2.6;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> uniform(0.3, box-0.3);
    std::vector<Vec3> pos;
    for (int m = 0; m < numMolecules; m++) {
        Vec3 c(uniform(rng), uniform(rng), uniform(rng));
        pos.push_back(c);
        // Bond lengths run from about 0.13 to 0.17, all above r0, so every bond carries energy and
        // force. Centres keep 0.3 from the walls, so both atoms of each molecule start inside the
        // box and the unwrapped reference distances apply.
        pos.push_back(c+Vec3(0.13+0.01*(m%5), 0.02, -0.01*(m%3)));
    }
    System system;
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(1.0);
    // Zero charge and zero epsilon make this force contribute no energy, so v*v remains the whole
    // reference.
    for (int i = 0; i < n; i++)
        nonbonded->addParticle(0, 0.3, 0);
    system.addForce(nonbonded);
    CustomCVForce* cv = new CustomCVForce("v*v");
    cv->addCollectiveVariable("v", makeBonds(numMolecules));
    system.addForce(cv);
    // The step is tiny because integration is wanted only to trigger the reordering, not to move
    // the atoms noticeably.
    VerletIntegrator integrator(1e-9);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    integrator.step(1);
    const std::vector<int>& order = VarnTest::deviceContext(context).getAtomIndex();
    bool moved = false;
    // Entry i names the atom held in slot i, so any entry that differs from its index shows a
    // reordering.
    for (int i = 0; i < n; i++)
        moved = moved || order[i] != i;
    // In the original order, a mistake in mapping forces back to atoms would go unseen, so the
    // test stops here instead of passing without proof.
    ASSERT_TRUE(moved) << "the atoms were not reordered";
    // Restores the exact coordinates after the step, so that the context and the reference are
    // evaluated at the same positions.
    context.setPositions(pos);
    auto reference = [&](const std::vector<Vec3>& p) {
        double e = bonds.energy(p, numMolecules);
        return e*e;
    };
    EXPECT_NEAR(reference(pos), context.getPotentialEnergy(), tolerance(500, reference(pos)));
    expectForces(numericalForces(reference, pos), context.getForces());
}

// Compares two contexts instead of using a formula: with E = r the chain-rule factor is 1, so
// wrapping must change neither energy nor forces. The two seeds differ, so pos does not coincide
// with the reference structure.
TEST_P(CustomCV, WrappedRMSDForceGivesItsEnergyAndForces) {
    const int n = 12;
    std::vector<Vec3> ref = randomPositions(n, 5), pos = randomPositions(n, 6);
    auto makeSystem = [&](System& system, bool wrapped) {
        for (int i = 0; i < n; i++)
            system.addParticle(1.0);
        if (wrapped) {
            CustomCVForce* cv = new CustomCVForce("r");
            cv->addCollectiveVariable("r", new RMSDForce(ref));
            system.addForce(cv);
        }
        else
            system.addForce(new RMSDForce(ref));
    };
    System direct, wrapped;
    makeSystem(direct, false);
    makeSystem(wrapped, true);
    // Each context is given its own integrator.
    VerletIntegrator integrator1(0.001), integrator2(0.001);
    Context context1(direct, integrator1, VarnTest::platform(), properties());
    Context context2(wrapped, integrator2, VarnTest::platform(), properties());
    context1.setPositions(pos);
    context2.setPositions(pos);
    const double energy = context1.getPotentialEnergy();
    EXPECT_NEAR(energy, context2.getPotentialEnergy(), tolerance(100, energy));
    std::vector<Vec3> f1 = context1.getForces(), f2 = context2.getForces();
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(f1[i][k], f2[i][k], tolerance(100, 1.0));
}

// Parameterised tests run only once their suite is instantiated.
VARN_INSTANTIATE_PRECISIONS(CustomCV);

} // namespace
