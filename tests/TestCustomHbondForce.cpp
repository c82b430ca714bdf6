// The custom hydrogen-bond force against a direct double-precision sum over
// all donor-acceptor pairs written here (distance, angle and dihedral of the
// six points by plain vector algebra, the table through the host reference),
// and its forces against central differences of that sum.
#include "VarnTestSupport.h"

#include "dirado/CustomFunction.h"
#include "raduvo/Context.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/CustomHbondForceImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

// Builds small random sets of donor and acceptor groups, computes their energy in plain double
// precision, and holds the platform's results against it in each precision mode. One Model feeds
// both sides: makeGroups fills it along with the positions, makeForce turns it into the tested
// force, and referenceEnergy reads it afresh on each call. A test that edits the Model must
// therefore push the same edits into the force and context before comparing. The remaining tests
// cover one-atom groups with a closed-form answer, parameter updates and refused changes, an empty
// donor list, and how expression calls map to point slots.
double distance(const Vec3& p, const Vec3& q) {
    Vec3 d = p-q;
    return std::sqrt(d.dot(d));
}

/** The angle at q. */
double angle(const Vec3& p, const Vec3& q, const Vec3& r) {
    Vec3 a = p-q, b = r-q;
    // atan2 of the cross product's length and the dot product gives a value in [0, pi] and stays
    // accurate near 0 and pi, where acos of a normalized dot product loses digits. Perpendicular
    // unit vectors give atan2(1, 0) = pi/2.
    return std::atan2(std::sqrt(a.cross(b).dot(a.cross(b))), a.dot(b));
}

/** The angle between (p-q)x(r-q) and (r-q)x(r-s), negated when (p-q).n2 < 0. */
double dihedral(const Vec3& p, const Vec3& q, const Vec3& r, const Vec3& s) {
    Vec3 n1 = (p-q).cross(r-q), n2 = (r-q).cross(r-s);
    // This magnitude lies in [0, pi]; the next line supplies the sign. With p=(1,0,0), q=(0,0,0),
    // r=(0,0,1), s=(0,1,1), n1 is (0,-1,0) and n2 is (1,0,0), so the value is pi/2, and (p-q).n2 =
    // 1 keeps it positive.
    double value = std::atan2(std::sqrt(n1.cross(n2).dot(n1.cross(n2))), n1.dot(n2));
    return ((p-q).dot(n2) < 0 ? -value : value);
}

/** One donor-acceptor fixture with all its inputs. */
struct Model {
    // Particle indices of one group. p3 is -1 for a two-atom group, and the reference sum does not
    // read it because the energy uses no third point. The parameter is k for a donor and c for an
    // acceptor.
    struct Group {
        int p1, p2, p3;
        double parameter;
    };
    std::vector<Group> donors, acceptors;
    // Pairs of (donor index, acceptor index), counted in the two lists above, not particle
    // indices.
    std::vector<std::pair<int, int>> exclusions;
    CustomHbondForce::NonbondedMethod method = CustomHbondForce::NoCutoff;
    double cutoff = 0.8, box = 3.0, r0 = 0.25;
    std::vector<double> table;   // f on [0, 3]
};

// referenceEnergy writes these four terms out again by hand, so a change here needs the same
// change there.
const char* const energyText =
    "k*(distance(d1,a1)-r0)^2 + c*(angle(a1,d1,d2)-1.9)^2 + 0.3*cos(dihedral(a2,a1,d1,d2)) + f(distance(a1,d2))";

double referenceEnergy(const Model& model, const std::vector<Vec3>& pos) {
    // The table is rebuilt from the model on every call, so a test can edit model.table and get
    // the new reference at once. The range 0 to 3 must agree with the one given in makeForce.
    Continuous1DFunction table(model.table, 0.0, 3.0);
    std::unique_ptr<Dirado::CustomFunction> f(createReferenceTabulatedFunction(table));
    double energy = 0;
    for (size_t i = 0; i < model.donors.size(); i++)
        for (size_t j = 0; j < model.acceptors.size(); j++) {
            bool excluded = false;
            for (const auto& e : model.exclusions)
                excluded = excluded || (e.first == (int) i && e.second == (int) j);
            if (excluded)
                continue;
            const Model::Group& d = model.donors[i];
            const Model::Group& a = model.acceptors[j];
            Vec3 d1 = pos[d.p1], d2 = pos[d.p2], a1 = pos[a.p1], a2 = pos[a.p2];
            Vec3 offset;
            if (model.method == CustomHbondForce::CutoffPeriodic) {
                // Every other point follows d1 and a1 unwrapped; the pair distance d1-a1 is the nearest image.
                Vec3 delta = d1-a1;
                // floor(x+0.5) rounds to the nearest whole number of boxes. With a box of 3 and
                // delta 2.9, floor(0.967+0.5) = 1, so the acceptor moves by 3 and the separation
                // becomes -0.1. a2 takes the same offset, which keeps the acceptor's shape.
                for (int k = 0; k < 3; k++)
                    offset[k] = model.box*std::floor(delta[k]/model.box+0.5);
                a1 = a1+offset;
                a2 = a2+offset;
            }
            // A pair exactly at the cutoff is left out. Nothing smooths the energy there, so a
            // pair crossing the cutoff within the finite-difference step would spoil the numerical
            // force.
            if (model.method != CustomHbondForce::NoCutoff && distance(d1, a1) >= model.cutoff)
                continue;
            double x = distance(a1, d2);
            energy += d.parameter*std::pow(distance(d1, a1)-model.r0, 2) + a.parameter*std::pow(angle(a1, d1, d2)-1.9, 2)
                    + 0.3*std::cos(dihedral(a2, a1, d1, d2)) + f->evaluate(&x);
        }
    return energy;
}

// Returns a heap object that the callers pass to System::addForce and do not delete themselves.
CustomHbondForce* makeForce(const Model& model) {
    CustomHbondForce* force = new CustomHbondForce(energyText);
    force->addPerDonorParameter("k");
    force->addPerAcceptorParameter("c");
    force->addGlobalParameter("r0", model.r0);
    for (const auto& d : model.donors)
        force->addDonor(d.p1, d.p2, d.p3, {d.parameter});
    for (const auto& a : model.acceptors)
        force->addAcceptor(a.p1, a.p2, a.p3, {a.parameter});
    for (const auto& e : model.exclusions)
        force->addExclusion(e.first, e.second);
    force->addTabulatedFunction("f", new Continuous1DFunction(model.table, 0.0, 3.0));
    force->setNonbondedMethod(model.method);
    force->setCutoffDistance(model.cutoff);
    return force;
}

/**
 * Donors of three and two atoms and acceptors of two and three atoms at
 * random, each group compact (atoms within 0.15 nm of its first).
 */
void makeGroups(Model& model, std::vector<Vec3>& pos, int numDonors, int numAcceptors, double spread, unsigned seed) {
    // A fixed seed lets a test ask for the same kind of layout on every run. Groups are appended
    // to both arguments, so the callers start with an empty model and an empty position list.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0, spread), small(-0.12, 0.12), parameter(0.5, 2.0);
    auto group = [&](int size) {
        Vec3 c(uniform(rng), uniform(rng), uniform(rng));
        // Taken before the points are pushed, so it is the index of the group's first atom and the
        // others follow consecutively. The periodic test relies on this when it addresses atoms as
        // p1+k.
        int first = (int) pos.size();
        for (int k = 0; k < size; k++)
            pos.push_back(c+(k == 0 ? Vec3() : Vec3(small(rng), small(rng), small(rng))+Vec3(0.1, 0, 0)));
        // Parameters exact in float, as the device stores them.
        return Model::Group{first, first+1, size > 2 ? first+2 : -1, (double) (float) parameter(rng)};
    };
    for (int i = 0; i < numDonors; i++)
        model.donors.push_back(group(i%2 == 0 ? 3 : 2));
    for (int i = 0; i < numAcceptors; i++)
        model.acceptors.push_back(group(i%2 == 0 ? 2 : 3));
    // 31 samples over [0, 3] lie 0.1 apart, so sample i is exp(-x)*sin(7x) at x = 0.1*i; i = 10
    // holds the value at x = 1.
    for (int i = 0; i <= 30; i++)
        model.table.push_back(std::exp(-0.1*i)*std::sin(0.7*i));
}

/**
 * Errors every precision shares: tables are stored as float coefficients
 * (about 1e-7 of the table's magnitude, here 1, per pair), and the device's
 * SQRT/RSQRT/EXP are its native functions wherever those are accurate to
 * 1e-6, double precision included.
 */
const double tableError = 2e-7, nativeError = 1e-6;

// Fixture for the tests that run once per precision mode; it adds the shared comparison of energy
// and forces against the reference sum.
class CustomHbond : public VarnTest::PrecisionTest {
protected:
    // pos must be the positions already set in the context, since the reference is evaluated from
    // pos alone. The numerical forces take six reference sums per atom, which is why the models
    // passed in are small.
    void expectMatches(const Model& model, const std::vector<Vec3>& pos, Context& context) {
        const double expected = referenceEnergy(model, pos);
        const double pairs = (double) model.donors.size()*model.acceptors.size();
        EXPECT_NEAR(expected, context.getPotentialEnergy(),
                    tolerance(2000, std::fabs(expected))+tableError*pairs+nativeError*std::fabs(expected));
        std::vector<Vec3> forces = context.getForces();
        // The truncation error of a central difference grows with h squared, while the rounding
        // error grows as 1/h, so changing h in either direction trades one for the other.
        const double h = 1e-5;
        double largest = 0;
        std::vector<Vec3> numerical(pos.size());
        for (size_t i = 0; i < pos.size(); i++)
            for (int k = 0; k < 3; k++) {
                std::vector<Vec3> plus = pos, minus = pos;
                plus[i][k] += h;
                minus[i][k] -= h;
                // The minus sign turns the energy slope into a force.
                numerical[i][k] = -(referenceEnergy(model, plus)-referenceEnergy(model, minus))/(2*h);
                // The largest component sets the scale for all the force checks, because a
                // component near zero has no useful relative error. The loop must finish before
                // any force is compared.
                largest = std::max(largest, std::fabs(numerical[i][k]));
            }
        // Float parameters and the float table; central differences good to ~1e-7 of the largest force.
        for (size_t i = 0; i < pos.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(numerical[i][k], forces[i][k], tolerance(5000, largest)+1e-5*largest) << i << " " << k;
    }
};

TEST_P(CustomHbond, MatchesDirectSumForEachMethod) {
    for (CustomHbondForce::NonbondedMethod method : {CustomHbondForce::NoCutoff, CustomHbondForce::CutoffNonPeriodic,
                                                     CustomHbondForce::CutoffPeriodic}) {
        SCOPED_TRACE(method);
        Model model;
        std::vector<Vec3> pos;
        // Seven donors use 4*3+3*2 = 18 atoms and six acceptors use 3*2+3*3 = 15, so the system
        // has 33 particles.
        makeGroups(model, pos, 7, 6, 1.6, 11);
        model.method = method;
        model.exclusions = {{0, 1}, {3, 0}, {3, 5}};
        // Donor 2 has an even index and so has three atoms, which makes p1 to p1+2 the whole
        // group. Moving all three by one box edge keeps its shape and leaves the periodic energy
        // unchanged.
        if (method == CustomHbondForce::CutoffPeriodic) {
            // A donor one box length away interacts through its nearest image.
            for (int k = 0; k < 3; k++)
                pos[model.donors[2].p1+k] += Vec3(model.box, 0, 0);
        }
        System system;
        for (size_t i = 0; i < pos.size(); i++)
            system.addParticle(1.0);
        // The box is set for all three methods, but the reference uses it only in the periodic
        // one. The cutoff of 0.8 is below half the edge, 1.5, so at most one image of a pair can
        // be in range.
        system.setDefaultPeriodicBoxVectors(Vec3(model.box, 0, 0), Vec3(0, model.box, 0), Vec3(0, 0, model.box));
        system.addForce(makeForce(model));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        expectMatches(model, pos, context);
    }
}

TEST_P(CustomHbond, ManyDonorsAndOneAtomGroups) {
    // More donors than the launch has work items, and one-atom donors and
    // acceptors with an expression of d1 and a1 only.
    const int numDonors = 2500;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> uniform(0, 4);
    std::vector<Vec3> pos;
    System system;
    CustomHbondForce* force = new CustomHbondForce("k*exp(-distance(d1,a1))");
    force->addPerDonorParameter("k");
    // Atoms 0 to 2499 become the donors and the last three the acceptors.
    for (int i = 0; i < numDonors+3; i++) {
        pos.push_back(Vec3(uniform(rng), uniform(rng), uniform(rng)));
        system.addParticle(1.0);
    }
    for (int i = 0; i < numDonors; i++)
        force->addDonor(i, -1, -1, {1.0+0.001*i});
    for (int j = 0; j < 3; j++)
        force->addAcceptor(numDonors+j, -1, -1);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    double expected = 0;
    std::vector<Vec3> expectedForces(pos.size());
    for (int i = 0; i < numDonors; i++)
        for (int j = 0; j < 3; j++) {
            Vec3 d = pos[i]-pos[numDonors+j];
            // The parameter is rounded to float to match what the device stores; without this the
            // double modes would show a difference that is only storage rounding.
            double r = std::sqrt(d.dot(d)), k = (float) (1.0+0.001*i);
            double e = k*std::exp(-r);
            expected += e;
            // The energy falls with distance at the rate e, so the donor is pushed along d, away
            // from the acceptor, with magnitude e, and the acceptor gets the opposite.
            expectedForces[i] += d*(e/r);
            expectedForces[numDonors+j] -= d*(e/r);
        }
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(20000, expected)+nativeError*expected);
    std::vector<Vec3> forces = context.getForces();
    // Samples every 97th atom. The scale of 10 in the tolerance fits a donor's force: three pairs,
    // each below 3.5 in magnitude.
    for (size_t i = 0; i < pos.size(); i += 97)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expectedForces[i][k], forces[i][k], tolerance(20000, 10.0)+nativeError*10.0) << i;
}

TEST_P(CustomHbond, UpdatesAndMessages) {
    Model model;
    std::vector<Vec3> pos;
    makeGroups(model, pos, 4, 5, 1.2, 3);
    System system;
    for (size_t i = 0; i < pos.size(); i++)
        system.addParticle(1.0);
    CustomHbondForce* force = makeForce(model);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    // Evaluates once with the old values, so the update below has to replace data already in use.
    context.getPotentialEnergy();
    // New donor and acceptor parameters, a new table and a global.
    model.donors[1].parameter = 3.5;
    model.acceptors[2].parameter = 0.25;
    // The table is stored as float: double it exactly.
    for (double& v : model.table)
        v *= 2;
    model.r0 = 0.3;
    // The setters take the points along with the parameter, so the unchanged points are passed
    // again. These calls and the table change only alter the force object until
    // updateParametersInContext carries them over.
    force->setDonorParameters(1, model.donors[1].p1, model.donors[1].p2, model.donors[1].p3, {3.5});
    force->setAcceptorParameters(2, model.acceptors[2].p1, model.acceptors[2].p2, model.acceptors[2].p3, {0.25});
    dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(0)).setFunctionParameters(model.table, 0.0, 3.0);
    force->updateParametersInContext(context);
    // The global parameter belongs to the context and is set there, separately from the update of
    // the force.
    context.setParameter("r0", 0.3);
    const double energy = context.getPotentialEnergy();
    // The 20 is the number of pairs, 4 donors times 5 acceptors.
    EXPECT_NEAR(referenceEnergy(model, pos), energy, tolerance(2000, std::fabs(energy))+tableError*20+nativeError*std::fabs(energy));

    // Changed counts are refused and leave the energy as it was.
    for (bool donors : {true, false}) {
        SCOPED_TRACE(donors);
        System other;
        for (size_t i = 0; i < pos.size(); i++)
            other.addParticle(1.0);
        CustomHbondForce* otherForce = makeForce(model);
        other.addForce(otherForce);
        VerletIntegrator otherIntegrator(0.001);
        Context otherContext(other, otherIntegrator, VarnTest::platform(), properties());
        otherContext.setPositions(pos);
        const double before = otherContext.getPotentialEnergy();
        // One extra group makes the force disagree with the counts the context was built from,
        // five donors against four or six acceptors against five.
        if (donors)
            otherForce->addDonor(0, 1, -1, {1.0});
        else
            otherForce->addAcceptor(0, 1, -1, {1.0});
        try {
            otherForce->updateParametersInContext(otherContext);
            ADD_FAILURE() << "accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string("updateParametersInContext: The number of ")+(donors ? "donors" : "acceptors")+
                      " has changed", e.what());
        }
        // Compared exactly: a refused update must not have altered any stored value, and repeating
        // the evaluation must give the same bits.
        EXPECT_EQ(before, otherContext.getPotentialEnergy());
    }

    // Five exclusions on one donor, or on one acceptor, are refused when the context is made.
    for (bool onDonor : {true, false}) {
        System other;
        for (size_t i = 0; i < pos.size(); i++)
            other.addParticle(1.0);
        Model crowded = model;
        // Padding both lists to six with copies of the first group makes indices 0 to 4 valid on
        // either side.
        crowded.donors.resize(6, model.donors[0]);
        crowded.acceptors.resize(6, model.acceptors[0]);
        crowded.exclusions.clear();
        // Only one side goes over the limit. Donor 0 paired with acceptors 0 to 4 has five
        // exclusions while each of those acceptors has one, so the message must name the donor;
        // the other case mirrors it.
        for (int k = 0; k < 5; k++)
            crowded.exclusions.push_back(onDonor ? std::make_pair(0, k) : std::make_pair(k, 0));
        other.addForce(makeForce(crowded));
        VerletIntegrator otherIntegrator(0.001);
        try {
            Context otherContext(other, otherIntegrator, VarnTest::platform(), properties());
            ADD_FAILURE() << "accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string("CustomHbondForce: this platform does not support more than four exclusions per ")+
                      (onDonor ? "donor" : "acceptor"), e.what());
        }
    }
}

TEST_P(CustomHbond, EmptyDonorListDoesNothing) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    CustomHbondForce* force = new CustomHbondForce("distance(d1,a1)");
    // One acceptor and no donor leave no pairs, so the energies below must be exactly zero even
    // though the atoms are 1 apart.
    force->addAcceptor(0, -1, -1);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions({Vec3(0, 0, 0), Vec3(1, 0, 0)});
    EXPECT_EQ(0.0, context.getPotentialEnergy());
    force->updateParametersInContext(context);   // the counts agree: accepted, nothing to upload
    EXPECT_EQ(0.0, context.getPotentialEnergy());
}

TEST(CustomHbondExpression, CallsBecomeVariablesWithTheirSlots) {
    // Slots number a1, a2, a3 as 0 to 2 and d1, d2, d3 as 3 to 5. Spaces are dropped, so the third
    // call shares the key of the second, but argument order is kept, so distance(a1,d1) stays a
    // separate entry with slots {0, 3}.
    CustomHbondForce force("distance(a1,d1)+distance(d1,a1)+distance( d1 , a1 )*angle(a1,d1,d2)+dihedral(a3,a2,d3,d2)");
    std::map<std::string, std::vector<int>> distances, angles, dihedrals;
    CustomHbondForceImpl::prepareExpression(force, {}, distances, angles, dihedrals);
    EXPECT_EQ((std::map<std::string, std::vector<int>>{{"distance(a1,d1)", {0, 3}}, {"distance(d1,a1)", {3, 0}}}), distances);
    EXPECT_EQ((std::map<std::string, std::vector<int>>{{"angle(a1,d1,d2)", {0, 3, 4}}}), angles);
    EXPECT_EQ((std::map<std::string, std::vector<int>>{{"dihedral(a3,a2,d3,d2)", {2, 1, 5, 4}}}), dihedrals);
    // x names none of the six points, so preparing the expression must throw.
    CustomHbondForce bad("distance(a1,x)");
    try {
        CustomHbondForceImpl::prepareExpression(bad, {}, distances, angles, dihedrals);
        ADD_FAILURE() << "accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("CustomHbondForce: invalid argument to distance"), e.what());
    }
}

// Without this instantiation the TEST_P cases above would not run. The plain TEST on expressions
// needs no precision mode and runs once.
VARN_INSTANTIATE_PRECISIONS(CustomHbond);

} // namespace
