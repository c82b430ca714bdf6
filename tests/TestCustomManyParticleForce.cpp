// The custom many-particle force against a brute-force double-precision sum
// over every set of particles written here (the same set rules: permutation
// mode, cutoff with or without the nearest image, type filters choosing the
// first fitting order, exclusions), and its forces against central
// differences of that sum.
#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

/** Everything the reference needs about a force. */
struct Model {
    int n = 3;
    CustomManyParticleForce::PermutationMode mode = CustomManyParticleForce::SinglePermutation;
    CustomManyParticleForce::NonbondedMethod method = CustomManyParticleForce::NoCutoff;
    double cutoff = 0.9, box = 2.0;
    std::vector<int> types;
    std::vector<double> charges;                 // per-particle parameter "c"
    std::vector<std::set<int>> filters;          // per position; empty accepts all
    std::set<std::pair<int, int>> exclusions;    // (lower, higher)
    std::string energy;
    /** The energy of one set, the members in expression order, with the delta function the force uses. */
    std::function<double(const std::vector<Vec3>&, const std::vector<int>&, const std::function<Vec3(Vec3, Vec3)>&)> term;
};

Vec3 nearestImage(const Model& model, Vec3 d) {
    if (model.method == CustomManyParticleForce::CutoffPeriodic)
        for (int k = 0; k < 3; k++)
            d[k] -= model.box*std::floor(d[k]/model.box+0.5);
    return d;
}

double length(Vec3 d) {
    return std::sqrt(d.dot(d));
}

/** The angle at q of p-q and r-q, the deltas from `delta`. */
double angleOf(Vec3 a, Vec3 b) {
    return std::atan2(length(a.cross(b)), a.dot(b));
}

/** The order of the set's members by the filters (first fitting permutation), empty when none fits. */
std::vector<int> orderSet(const Model& model, const std::vector<int>& set) {
    std::vector<int> order(set.size());
    std::iota(order.begin(), order.end(), 0);
    do {
        if (model.mode == CustomManyParticleForce::UniqueCentralParticle && order[0] != 0)
            break;
        bool fits = true;
        for (size_t i = 0; i < set.size() && fits; i++)
            fits = model.filters.empty() || model.filters[i].empty() || model.filters[i].count(model.types[set[order[i]]]) > 0;
        if (fits) {
            std::vector<int> members;
            for (int k : order)
                members.push_back(set[k]);
            return members;
        }
    } while (std::next_permutation(order.begin(), order.end()));
    return {};
}

double referenceEnergy(const Model& model, const std::vector<Vec3>& pos) {
    const int numParticles = (int) pos.size();
    auto delta = [&](Vec3 a, Vec3 b) { return nearestImage(model, a-b); };
    const bool cutoff = (model.method != CustomManyParticleForce::NoCutoff);
    const bool central = (model.mode == CustomManyParticleForce::UniqueCentralParticle);
    auto within = [&](int i, int j) { return !cutoff || length(delta(pos[i], pos[j])) < model.cutoff; };
    double energy = 0;
    // Every combination of N-1 others (ascending) of each first member p1.
    std::vector<int> others;
    std::function<void(int, int)> visit = [&](int p1, int next) {
        if ((int) others.size() == model.n-1) {
            std::vector<int> set = {p1};
            set.insert(set.end(), others.begin(), others.end());
            for (size_t i = 0; i < set.size(); i++)
                for (size_t j = i+1; j < set.size(); j++) {
                    if (model.exclusions.count(std::make_pair(std::min(set[i], set[j]), std::max(set[i], set[j]))))
                        return;
                    // Central mode: the others near p1; single mode: every pair near.
                    if ((i == 0 || !central) && !within(set[i], set[j]))
                        return;
                }
            std::vector<int> members = orderSet(model, set);
            if (!members.empty())
                energy += model.term(pos, members, delta);
            return;
        }
        for (int q = next; q < numParticles; q++)
            if (q != p1) {
                others.push_back(q);
                visit(p1, q+1);
                others.pop_back();
            }
    };
    for (int p1 = 0; p1 < numParticles; p1++)
        visit(p1, central ? 0 : p1+1);
    return energy;
}

/** Particles at random, at least `minDistance` apart, in a cube of side `size`. */
std::vector<Vec3> randomPositions(int count, double size, double minDistance, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0, size);
    std::vector<Vec3> pos;
    while ((int) pos.size() < count) {
        Vec3 p(uniform(rng), uniform(rng), uniform(rng));
        bool free = true;
        for (const Vec3& q : pos)
            free = free && length(p-q) >= minDistance;
        if (free)
            pos.push_back(p);
    }
    return pos;
}

CustomManyParticleForce* makeForce(const Model& model) {
    CustomManyParticleForce* force = new CustomManyParticleForce(model.n, model.energy);
    force->addPerParticleParameter("c");
    force->addGlobalParameter("scale", 1.0);
    for (size_t i = 0; i < model.types.size(); i++)
        force->addParticle({model.charges[i]}, model.types[i]);
    for (size_t i = 0; i < model.filters.size(); i++)
        force->setTypeFilter((int) i, model.filters[i]);
    for (const auto& e : model.exclusions)
        force->addExclusion(e.first, e.second);
    force->setPermutationMode(model.mode);
    force->setNonbondedMethod(model.method);
    force->setCutoffDistance(model.cutoff);
    return force;
}

void fillParticles(Model& model, int count, int numTypes, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> charge(0.5, 1.5);
    for (int i = 0; i < count; i++) {
        model.types.push_back(i%numTypes);
        model.charges.push_back((double) (float) charge(rng));    // exact in float, as the device stores it
    }
}

// Axilrod-Teller with a per-particle strength: symmetric in the three members.
const char* const axilrodTeller =
    "scale*c1*c2*c3*(1+3*cos(angle(p1,p2,p3))*cos(angle(p2,p3,p1))*cos(angle(p3,p1,p2)))"
    "/(distance(p1,p2)*distance(p2,p3)*distance(p1,p3))^3";

double axilrodTellerTerm(const Model& model, const std::vector<Vec3>& pos, const std::vector<int>& m,
                         const std::function<Vec3(Vec3, Vec3)>& delta) {
    Vec3 d12 = delta(pos[m[0]], pos[m[1]]), d23 = delta(pos[m[1]], pos[m[2]]), d13 = delta(pos[m[0]], pos[m[2]]);
    double a2 = angleOf(delta(pos[m[0]], pos[m[1]]), delta(pos[m[2]], pos[m[1]]));
    double a3 = angleOf(delta(pos[m[1]], pos[m[2]]), delta(pos[m[0]], pos[m[2]]));
    double a1 = angleOf(delta(pos[m[2]], pos[m[0]]), delta(pos[m[1]], pos[m[0]]));
    double c = model.charges[m[0]]*model.charges[m[1]]*model.charges[m[2]];
    return c*(1+3*std::cos(a1)*std::cos(a2)*std::cos(a3))/std::pow(length(d12)*length(d23)*length(d13), 3);
}

class CustomManyParticle : public VarnTest::PrecisionTest {
protected:
    /** Builds a context for the model at `pos` and compares energy and forces with the reference. */
    void expectMatches(const Model& model, const std::vector<Vec3>& pos) {
        System system;
        for (size_t i = 0; i < pos.size(); i++)
            system.addParticle(1.0);
        system.setDefaultPeriodicBoxVectors(Vec3(model.box, 0, 0), Vec3(0, model.box, 0), Vec3(0, 0, model.box));
        system.addForce(makeForce(model));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        expectMatches(model, pos, context);
    }
    void expectMatches(const Model& model, const std::vector<Vec3>& pos, Context& context) {
        const double expected = referenceEnergy(model, pos);
        // The size of the terms: the sum of their magnitudes bounds the rounding of the sum.
        Model magnitudeModel = model;
        magnitudeModel.term = [&](const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
            return std::fabs(model.term(p, m, d));
        };
        const double magnitude = referenceEnergy(magnitudeModel, pos);
        // Each term: a few dozen operations, each within a few rounding units;
        // the device's native square roots add 1e-6 relative where they are used.
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(500, magnitude)+1e-6*magnitude);
        std::vector<Vec3> forces = context.getForces();
        const double h = 1e-5;
        double largest = 0;
        // Central differences of the sum for about eight particles spread over the list (the sum is costly).
        const size_t step = std::max<size_t>(1, pos.size()/8);
        std::vector<Vec3> numerical(pos.size());
        for (size_t i = 0; i < pos.size(); i += step)
            for (int k = 0; k < 3; k++) {
                std::vector<Vec3> plus = pos, minus = pos;
                plus[i][k] += h;
                minus[i][k] -= h;
                numerical[i][k] = -(referenceEnergy(model, plus)-referenceEnergy(model, minus))/(2*h);
                largest = std::max(largest, std::fabs(numerical[i][k]));
            }
        // Central differences good to ~1e-7 of the largest force; the device's rounding as for the energy.
        for (size_t i = 0; i < pos.size(); i += step)
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(numerical[i][k], forces[i][k], tolerance(2000, largest)+1e-5*largest) << i << " " << k;
    }
};

TEST_P(CustomManyParticle, AxilrodTellerMatchesBruteForceSum) {
    struct Case {
        CustomManyParticleForce::PermutationMode mode;
        CustomManyParticleForce::NonbondedMethod method;
    };
    const Case cases[] = {
        {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::NoCutoff},
        {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::CutoffNonPeriodic},
        {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::CutoffPeriodic},
        {CustomManyParticleForce::UniqueCentralParticle, CustomManyParticleForce::NoCutoff},
        {CustomManyParticleForce::UniqueCentralParticle, CustomManyParticleForce::CutoffNonPeriodic},
        {CustomManyParticleForce::UniqueCentralParticle, CustomManyParticleForce::CutoffPeriodic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode)+" "+std::to_string(c.method));
        Model model;
        model.mode = c.mode;
        model.method = c.method;
        model.energy = axilrodTeller;
        model.term = [&model](const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
            return axilrodTellerTerm(model, p, m, d);
        };
        fillParticles(model, 24, 1, 3);
        std::vector<Vec3> pos = randomPositions(24, model.box, 0.3, 7);
        if (c.method == CustomManyParticleForce::CutoffPeriodic)
            for (int i = 0; i < 24; i += 5)
                pos[i] += Vec3(model.box, -model.box, 2*model.box);   // images one and two boxes away
        expectMatches(model, pos);
    }
}

TEST_P(CustomManyParticle, FiltersAndExclusionsChooseSetsAndRoles) {
    // Position 1 takes a type-0 particle, positions 2 and 3 type-1 particles;
    // the expression is not symmetric, so a wrong role changes the energy.
    // Sets without exactly one type 0 and two type 1 add nothing.
    for (auto mode : {CustomManyParticleForce::SinglePermutation, CustomManyParticleForce::UniqueCentralParticle}) {
        SCOPED_TRACE(mode);
        Model model;
        model.mode = mode;
        model.method = (mode == CustomManyParticleForce::SinglePermutation ? CustomManyParticleForce::NoCutoff
                                                                           : CustomManyParticleForce::CutoffNonPeriodic);
        model.energy = "scale*(c1*distance(p1,p2)^2+c2*c3*distance(p1,p3)+0.5*distance(p2,p3)*(1+cos(angle(p2,p1,p3))))";
        model.term = [&model](const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
            double r12 = length(d(p[m[0]], p[m[1]])), r13 = length(d(p[m[0]], p[m[2]])), r23 = length(d(p[m[1]], p[m[2]]));
            double theta = angleOf(d(p[m[1]], p[m[0]]), d(p[m[2]], p[m[0]]));
            return model.charges[m[0]]*r12*r12+model.charges[m[1]]*model.charges[m[2]]*r13+0.5*r23*(1+std::cos(theta));
        };
        fillParticles(model, 24, 3, 5);   // types 0, 1, 2: type 2 never fits
        model.filters = {{0}, {1}, {1}};
        model.exclusions = {{0, 1}, {3, 4}, {6, 22}, {2, 9}};
        std::vector<Vec3> pos = randomPositions(24, 1.5, 0.2, 9);
        expectMatches(model, pos);
    }
}

TEST_P(CustomManyParticle, SetsOfOneTwoAndFour) {
    struct Case {
        int n;
        CustomManyParticleForce::NonbondedMethod method;
        const char* energy;
        std::function<double(const Model&, const std::vector<Vec3>&, const std::vector<int>&,
                             const std::function<Vec3(Vec3, Vec3)>&)> term;
    };
    auto dihedralOf = [](Vec3 a, Vec3 b, Vec3 c) {
        // a = p1-p2, b = p3-p2, c = p3-p4
        Vec3 n1 = a.cross(b), n2 = b.cross(c);
        double value = std::atan2(length(n1.cross(n2)), n1.dot(n2));
        return (a.dot(n2) < 0 ? -value : value);
    };
    const Case cases[] = {
        {1, CustomManyParticleForce::NoCutoff, "c1*(x1^2+y1*z1)",
         [](const Model& md, const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>&) {
             return md.charges[m[0]]*(p[m[0]][0]*p[m[0]][0]+p[m[0]][1]*p[m[0]][2]);
         }},
        {2, CustomManyParticleForce::NoCutoff, "c1*c2*(0.09/r^2-0.3/r); r=distance(p1,p2)",
         [](const Model& md, const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
             double r = length(d(p[m[0]], p[m[1]]));
             return md.charges[m[0]]*md.charges[m[1]]*(0.09/(r*r)-0.3/r);
         }},
        {2, CustomManyParticleForce::CutoffNonPeriodic, "c1*c2*(0.09/r^2-0.3/r); r=distance(p1,p2)",
         [](const Model& md, const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
             double r = length(d(p[m[0]], p[m[1]]));
             return md.charges[m[0]]*md.charges[m[1]]*(0.09/(r*r)-0.3/r);
         }},
        {4, CustomManyParticleForce::NoCutoff, "c1*c4*cos(dihedral(p1,p2,p3,p4))+0.1*distance(p1,p4)^2",
         [dihedralOf](const Model& md, const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
             double phi = dihedralOf(d(p[m[0]], p[m[1]]), d(p[m[2]], p[m[1]]), d(p[m[2]], p[m[3]]));
             double r = length(d(p[m[0]], p[m[3]]));
             return md.charges[m[0]]*md.charges[m[3]]*std::cos(phi)+0.1*r*r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Model model;
        model.n = c.n;
        model.method = c.method;
        model.energy = c.energy;
        model.term = [&model, &c](const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
            return c.term(model, p, m, d);
        };
        const int count = (c.n == 4 ? 12 : 30);
        fillParticles(model, count, 1, 11);
        expectMatches(model, randomPositions(count, 1.6, 0.25, 13));
    }
}

TEST_P(CustomManyParticle, OverflowingNeighbourListAndUpdates) {
    // 200 particles in a 0.6 nm cube, every pair within the cutoff: in the
    // central-particle mode that is 39 800 pairs, more than the list's first
    // capacity (150 per particle), so the first evaluation repeats with a
    // larger list; the result must be that of one complete pass.
    Model model;
    model.n = 2;
    model.mode = CustomManyParticleForce::UniqueCentralParticle;
    model.method = CustomManyParticleForce::CutoffNonPeriodic;
    model.cutoff = 1.2;
    model.energy = "scale*c1*(distance(p1,p2)-0.2)^2";
    model.term = [&model](const std::vector<Vec3>& p, const std::vector<int>& m, const std::function<Vec3(Vec3, Vec3)>& d) {
        return model.charges[m[0]]*std::pow(length(d(p[m[0]], p[m[1]]))-0.2, 2);
    };
    fillParticles(model, 200, 1, 17);
    std::vector<Vec3> pos = randomPositions(200, 0.6, 0.0, 19);
    System system;
    for (size_t i = 0; i < pos.size(); i++)
        system.addParticle(1.0);
    CustomManyParticleForce* force = makeForce(model);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double expected = referenceEnergy(model, pos);
    // About 40 000 terms of size ~0.1 summed: 500 rounding units of the total.
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(500, expected)+1e-6*expected);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(500, expected)+1e-6*expected);

    // A new parameter is taken up.
    model.charges[5] = 3.0;
    force->setParticleParameters(5, {3.0}, 0);
    force->updateParametersInContext(context);
    const double updated = referenceEnergy(model, pos);
    ASSERT_GT(std::fabs(updated-expected), 1.0);
    EXPECT_NEAR(updated, context.getPotentialEnergy(), tolerance(500, updated)+1e-6*updated);

    // A changed particle count is refused and changes nothing.
    force->setParticleParameters(5, {1.0}, 0);
    force->addParticle({1.0}, 0);
    try {
        force->updateParametersInContext(context);
        ADD_FAILURE() << "accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ("updateParametersInContext: The number of particles has changed", std::string(e.what()));
    }
    EXPECT_NEAR(updated, context.getPotentialEnergy(), tolerance(500, updated)+1e-6*updated);
}

TEST_P(CustomManyParticle, TableUpdatesAndARefusedUpdateChangesNothing) {
    // A pair force through a linear table f(r) = a*r on [0, 4] (exact in float
    // coefficients up to rounding), times a per-particle strength.
    const int count = 20;
    std::vector<Vec3> pos = randomPositions(count, 1.5, 0.25, 23);
    System system;
    CustomManyParticleForce* force = new CustomManyParticleForce(2, "c1*c2*f(distance(p1,p2))");
    force->addPerParticleParameter("c");
    std::vector<double> strength;
    for (int i = 0; i < count; i++) {
        system.addParticle(1.0);
        strength.push_back(1.0+0.25*(i%4));
        force->addParticle({strength.back()});
    }
    auto table = [](double a) { std::vector<double> v; for (int i = 0; i <= 8; i++) v.push_back(a*0.5*i); return v; };
    force->addTabulatedFunction("f", new Continuous1DFunction(table(1.0), 0.0, 4.0));
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    auto reference = [&](double a) {
        double e = 0;
        for (int i = 0; i < count; i++)
            for (int j = i+1; j < count; j++)
                e += strength[i]*strength[j]*a*length(pos[i]-pos[j]);
        return e;
    };
    // Float table coefficients: 1e-6 of each term, on top of the usual rounding.
    const double tol = tolerance(500, reference(2.0))+2e-6*reference(2.0);
    EXPECT_NEAR(reference(1.0), context.getPotentialEnergy(), tol);
    // A changed table is taken up.
    dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(0)).setFunctionParameters(table(2.0), 0.0, 4.0);
    force->updateParametersInContext(context);
    EXPECT_NEAR(reference(2.0), context.getPotentialEnergy(), tol);
    // A table with another number of points and a new strength in one update:
    // refused by the table's size, so the strength is not taken up either.
    std::vector<double> longer = table(3.0);
    longer.push_back(3.0*4.5);
    dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(0)).setFunctionParameters(longer, 0.0, 4.5);
    force->setParticleParameters(3, {5.0}, 0);
    EXPECT_THROW(force->updateParametersInContext(context), RaduVOException);
    EXPECT_NEAR(reference(2.0), context.getPotentialEnergy(), tol);
}

INSTANTIATE_TEST_SUITE_P(Precisions, CustomManyParticle, ::testing::Values("single", "mixed", "double"));

} // namespace
