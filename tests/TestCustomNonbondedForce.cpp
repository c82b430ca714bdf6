// The custom nonbonded force: pair expressions with cutoffs, switching,
// exclusions, tabulated functions, computed values and parameter
// derivatives, interaction groups, the long-range correction, parameter
// updates and particle identity, each against a direct double-precision
// reference written here.
//
// Parameters are chosen exactly representable in float (the device stores
// them as floats in every precision), so the tolerances are made only of
// the rounding of positions and arithmetic in the device type `real`:
// energy: 16 real units x sum over pairs of (|E| + |dE/dr| L), L the box size
// (the magnitude of rounded coordinates); force on an atom: 16 real units x
// sum over its pairs of |dE/dr| (1 + 14 L/r) (|d2E/dr2| <= 14 |dE/dr|/r for
// Lennard-Jones at these distances), plus one 2^-32 per pair term, the
// resolution of the fixed-point force accumulation.

#include "forces/CommonCalcCustomNonbondedForceKernel.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CustomNonbondedForceImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

const double PI = 3.14159265358979323846;
const char* LJ = "4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(sigma1+sigma2); eps=sqrt(epsilon1*epsilon2)";

struct Particle {
    double sigma, epsilon;
};

/** A jittered n x n x n lattice of spacing a: nearest neighbours stay at least a - 0.2 apart. */
std::vector<Vec3> lattice(int n, double a, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> jitter(-0.1, 0.1);
    std::vector<Vec3> pos;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                pos.push_back(Vec3((i+0.5)*a+jitter(gen), (j+0.5)*a+jitter(gen), (k+0.5)*a+jitter(gen)));
    return pos;
}

/** Float-exact Lennard-Jones parameters. */
std::vector<Particle> particles(int n) {
    std::vector<Particle> p;
    for (int i = 0; i < n; i++)
        p.push_back(Particle{0.25+0.015625*(i%5), 0.5+0.0625*(i%7)});
    return p;
}

/** Geometry of the reference: minimum image in a (possibly triclinic, reduced) box. */
struct Geometry {
    bool periodic;
    Vec3 a, b, c;
    Vec3 delta(const Vec3& p1, const Vec3& p2) const {
        Vec3 d(p2[0]-p1[0], p2[1]-p1[1], p2[2]-p1[2]);
        if (periodic) {
            double s3 = std::floor(d[2]/c[2]+0.5);
            d = Vec3(d[0]-s3*c[0], d[1]-s3*c[1], d[2]-s3*c[2]);
            double s2 = std::floor(d[1]/b[1]+0.5);
            d = Vec3(d[0]-s2*b[0], d[1]-s2*b[1], d[2]);
            double s1 = std::floor(d[0]/a[0]+0.5);
            d = Vec3(d[0]-s1*a[0], d[1], d[2]);
        }
        return d;
    }
};

struct Reference {
    double energy = 0, energyScale = 0;
    std::vector<Vec3> forces;
    std::vector<double> forceScale;
};

/** Pair energy and dE/dr of a pair at distance r. */
typedef std::function<void(int i, int j, double r, double& e, double& dedr)> PairFunction;

/**
 * Direct sum over the listed pairs (each as often as listed), with an
 * optional cutoff and switching function.
 */
Reference directSum(const std::vector<std::pair<int, int>>& pairs, const std::vector<Vec3>& pos, const Geometry& geometry,
        double cutoff, bool useSwitch, double rs, double boxSize, const PairFunction& pair) {
    Reference ref;
    ref.forces.assign(pos.size(), Vec3());
    ref.forceScale.assign(pos.size(), 0.0);
    for (auto& p : pairs) {
        const int i = p.first, j = p.second;
        Vec3 d = geometry.delta(pos[i], pos[j]);
        const double r = std::sqrt(d[0]*d[0]+d[1]*d[1]+d[2]*d[2]);
        if (cutoff > 0 && r >= cutoff)
            continue;
        double e, dedr;
        pair(i, j, r, e, dedr);
        if (useSwitch && r > rs) {
            const double t = (r-rs)/(cutoff-rs);
            const double s = 1-t*t*t*(10-t*(15-6*t)), ds = -30*t*t*(1-t)*(1-t)/(cutoff-rs);
            dedr = dedr*s+e*ds;
            e *= s;
        }
        ref.energy += e;
        ref.energyScale += std::fabs(e)+std::fabs(dedr)*boxSize;
        for (int k = 0; k < 3; k++) {
            const double f = dedr*d[k]/r;   // force on i; -f on j
            ref.forces[i][k] += f;
            ref.forces[j][k] -= f;
        }
        const double scale = std::fabs(dedr)*(1+14*boxSize/r);
        ref.forceScale[i] += scale;
        ref.forceScale[j] += scale;
    }
    return ref;
}

PairFunction ljPair(const std::vector<Particle>& p) {
    return [p](int i, int j, double r, double& e, double& dedr) {
        const double sigma = 0.5*(p[i].sigma+p[j].sigma), eps = std::sqrt(p[i].epsilon*p[j].epsilon);
        const double s6 = std::pow(sigma/r, 6);
        e = 4*eps*(s6*s6-s6);
        dedr = 4*eps*(-12*s6*s6+6*s6)/r;
    };
}

std::vector<std::pair<int, int>> allPairs(int n, const std::set<std::pair<int, int>>& excluded) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++)
            if (excluded.count(std::make_pair(i, j)) == 0)
                pairs.emplace_back(i, j);
    return pairs;
}

CommonCalcCustomNonbondedForceKernel& kernelOf(Context& context, int forceIndex) {
    ForceImpl* impl = Platform::getContextImpl(context).getForceImpls().at(forceIndex);
    return dynamic_cast<CustomNonbondedForceImpl&>(*impl).getKernel().getAs<CommonCalcCustomNonbondedForceKernel>();
}

void expectMessage(const std::function<void()>& f, const std::string& message) {
    EXPECT_EQ(message, VarnTest::messageOf(f));
}

/** The rounding of n additions in the fixed-point force buffer. */
double fixedPoint(size_t n) {
    return n*std::ldexp(1.0, -32);
}

class CustomNonbondedTest : public VarnTest::PrecisionTest {
protected:
    void compare(Context& context, const Reference& ref, const std::string& label) {
        SCOPED_TRACE(label);
        const double energy = context.getPotentialEnergy();
        EXPECT_NEAR(ref.energy, energy, tolerance(16, ref.energyScale));
        const std::vector<Vec3> forces = context.getForces();
        int failures = 0;
        for (size_t i = 0; i < forces.size() && failures < 5; i++)
            for (int k = 0; k < 3; k++)
                if (!(std::fabs(forces[i][k]-ref.forces[i][k]) <= tolerance(16, ref.forceScale[i])+fixedPoint(forces.size()))) {
                    ADD_FAILURE() << "atom " << i << " component " << k << ": " << forces[i][k] << " vs " << ref.forces[i][k];
                    failures++;
                }
    }
};

} // namespace

// Lennard-Jones with Lorentz-Berthelot rules as an energy expression, over
// the nonbonded methods, a triclinic box, switching and exclusions: energies
// and forces against the direct sum, energies against the standard force.
TEST_P(CustomNonbondedTest, LennardJonesMatchesDirectSumAndStandardForce) {
    struct Case {
        const char* label;
        CustomNonbondedForce::NonbondedMethod method;
        bool triclinic, useSwitch, exclusions;
    };
    const Case cases[] = {
        {"no cutoff", CustomNonbondedForce::NoCutoff, false, false, true},
        {"cutoff", CustomNonbondedForce::CutoffNonPeriodic, false, false, false},
        {"periodic", CustomNonbondedForce::CutoffPeriodic, false, false, true},
        {"triclinic, switched", CustomNonbondedForce::CutoffPeriodic, true, true, false},
    };
    const int n = 4;
    const double spacing = 0.8, box = n*spacing, cutoff = 1.2, rs = 0.9;
    const std::vector<Vec3> pos = lattice(n, spacing, 7);
    const std::vector<Particle> p = particles((int) pos.size());
    for (const Case& c : cases) {
        System system;
        Geometry geometry{c.method == CustomNonbondedForce::CutoffPeriodic, Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box)};
        if (c.triclinic) {
            geometry.b = Vec3(0.4, box, 0);
            geometry.c = Vec3(-0.5, 0.6, box);
        }
        system.setDefaultPeriodicBoxVectors(geometry.a, geometry.b, geometry.c);
        auto* force = new CustomNonbondedForce(LJ);
        force->addPerParticleParameter("sigma");
        force->addPerParticleParameter("epsilon");
        auto* standard = new NonbondedForce();
        for (size_t i = 0; i < pos.size(); i++) {
            system.addParticle(1.0);
            force->addParticle({p[i].sigma, p[i].epsilon});
            standard->addParticle(0.0, p[i].sigma, p[i].epsilon);
        }
        std::set<std::pair<int, int>> excluded;
        if (c.exclusions)
            for (int i = 0; i+1 < (int) pos.size(); i += 3) {
                force->addExclusion(i+1, i);
                standard->addException(i, i+1, 0.0, 1.0, 0.0);
                excluded.insert(std::make_pair(i, i+1));
            }
        force->setNonbondedMethod(c.method);
        force->setCutoffDistance(cutoff);
        force->setUseSwitchingFunction(c.useSwitch);
        force->setSwitchingDistance(rs);
        standard->setNonbondedMethod((NonbondedForce::NonbondedMethod) c.method);
        standard->setCutoffDistance(cutoff);
        standard->setUseSwitchingFunction(c.useSwitch);
        standard->setSwitchingDistance(rs);
        standard->setUseDispersionCorrection(false);
        standard->setReactionFieldDielectric(1.0);
        standard->setForceGroup(1);
        system.addForce(force);
        system.addForce(standard);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        const double rcut = (c.method == CustomNonbondedForce::NoCutoff ? 0.0 : cutoff);
        Reference ref = directSum(allPairs((int) pos.size(), excluded), pos, geometry, rcut, c.useSwitch, rs, box, ljPair(p));
        SCOPED_TRACE(c.label);
        const double custom = context.getPotentialEnergy(1<<0);
        EXPECT_NEAR(ref.energy, custom, tolerance(16, ref.energyScale));
        // The standard force keeps derived parameters (sigma/2, 2 sqrt(epsilon)) as floats.
        EXPECT_NEAR(context.getPotentialEnergy(1<<1), custom, tolerance(32, ref.energyScale)+16*FLT_EPSILON*ref.energyScale);
        const std::vector<Vec3> forces = context.getForces(1<<0);
        for (size_t i = 0; i < forces.size(); i++)
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(ref.forces[i][k], forces[i][k], tolerance(16, ref.forceScale[i])+fixedPoint(pos.size())) << "atom " << i;

        // Central differences of the device energy: rounding of the energy over 2h
        // plus the h^2 |E'''|/6 truncation (|E'''| <= 300 |E'|/r^2 here).
        // Only where the energy is smooth: no cutoff, or switched.
        if (c.method != CustomNonbondedForce::NoCutoff && !c.useSwitch)
            continue;
        const double h = (precision() == "double" ? 1e-5 : 2e-3);
        for (int atom : {0, 21, 42}) {
            std::vector<Vec3> moved = pos;
            moved[atom][1] += h;
            context.setPositions(moved);
            const double plus = context.getPotentialEnergy(1<<0);
            moved[atom][1] -= 2*h;
            context.setPositions(moved);
            const double minus = context.getPotentialEnergy(1<<0);
            const double fd = -(plus-minus)/(2*h);
            const double tol = tolerance(32, ref.energyScale)/h+h*h*300*ref.forceScale[atom]/(0.6*0.6)/6;
            EXPECT_NEAR(fd, forces[atom][1], tol) << "atom " << atom;
        }
    }
}

// A tabulated function of r, computed values, a global parameter and its
// energy derivative: E = scale*f(r)*w1*w2 with w = sqrt(q)+shift.
TEST_P(CustomNonbondedTest, TabulatedFunctionComputedValuesAndParameterDerivative) {
    // Through the nonbonded engine, and on the interaction-group path with its own program.
    for (bool useGroups : {false, true}) {
        SCOPED_TRACE(useGroups ? "groups" : "engine");
        const int n = 3;
        const double spacing = 0.7;
        const std::vector<Vec3> pos = lattice(n, spacing, 11);
        std::vector<double> table;
        for (int i = 0; i <= 40; i++) {
            const double x = 0.2+i*0.05;
            table.push_back(std::exp(-x)*std::cos(3*x));
        }
        System system;
        auto* force = new CustomNonbondedForce("scale*f(r)*w1*w2");
        force->addPerParticleParameter("q");
        force->addGlobalParameter("scale", 1.5);
        force->addGlobalParameter("shift", 0.25);
        force->addEnergyParameterDerivative("scale");
        force->addComputedValue("w", "sqrt(q)+shift");
        force->addTabulatedFunction("f", new Continuous1DFunction(table, 0.2, 2.2));
        std::vector<double> q;
        for (size_t i = 0; i < pos.size(); i++) {
            system.addParticle(1.0);
            q.push_back(0.5+0.125*(i%4));
            force->addParticle({q.back()});
        }
        std::vector<std::pair<int, int>> pairs = allPairs((int) pos.size(), {});
        if (useGroups) {
            std::set<int> set1, set2;
            for (int i = 0; i < 14; i++)
                set1.insert(i);
            for (int i = 10; i < 27; i++)
                set2.insert(i);
            force->addInteractionGroup(set1, set2);
            pairs.clear();
            for (int i = 0; i < 27; i++)
                for (int j = i+1; j < 27; j++)
                    if ((set1.count(i) != 0 && set2.count(j) != 0) || (set1.count(j) != 0 && set2.count(i) != 0))
                        pairs.emplace_back(i, j);
        }
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        std::unique_ptr<Dirado::CustomFunction> f(createReferenceTabulatedFunction(force->getTabulatedFunction(0)));
        auto reference = [&](double scale) {
            PairFunction pair = [&](int i, int j, double r, double& e, double& dedr) {
                const double w = (std::sqrt(q[i])+0.25)*(std::sqrt(q[j])+0.25);
                int order = 1;
                e = scale*f->evaluate(&r)*w;
                dedr = scale*f->evaluateDerivative(&r, &order)*w;
            };
            Geometry geometry{false, Vec3(), Vec3(), Vec3()};
            return directSum(pairs, pos, geometry, 0.0, false, 0.0, n*spacing, pair);
        };
        Reference ref = reference(1.5);
        // The table is evaluated from float coefficients: 64 float units of the table scale per pair.
        const double tableTol = 64*FLT_EPSILON*ref.energyScale;
        EXPECT_NEAR(ref.energy, context.getPotentialEnergy(), tolerance(16, ref.energyScale)+tableTol);
        std::vector<Vec3> forces = context.getForces();
        for (size_t i = 0; i < forces.size(); i++)
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(ref.forces[i][k], forces[i][k], tolerance(16, ref.forceScale[i])+640*FLT_EPSILON*ref.forceScale[i]+
                        fixedPoint(forces.size()));

        // The derivative in scale against central differences of the device energy
        // (exact: E is linear in scale), then a changed global changes the next energy.
        const double dE = context.getEnergyParameterDerivatives().at("scale");
        context.setParameter("scale", 1.5+0.25);
        const double plus = context.getPotentialEnergy();
        context.setParameter("scale", 1.5-0.25);
        const double minus = context.getPotentialEnergy();
        EXPECT_NEAR((plus-minus)/0.5, dE, tolerance(64, ref.energyScale)+tableTol);
        EXPECT_NEAR(ref.energy/1.5, dE, tolerance(16, ref.energyScale)+tableTol);
        EXPECT_NEAR(reference(1.25).energy, minus, tolerance(16, ref.energyScale)+tableTol);
    }
}

// The derivative sums of the interaction-group program use the context's
// final list of derivative names, also when a force added after it registers
// a name of its own.
TEST_P(CustomNonbondedTest, GroupDerivativesBesideALaterForce) {
    const std::vector<Vec3> pos = lattice(3, 0.7, 19);
    System system;
    auto* grouped = new CustomNonbondedForce("a*exp(-r)");
    auto* plain = new CustomNonbondedForce("b*exp(-2*r)");
    grouped->addGlobalParameter("a", 1.5);
    grouped->addEnergyParameterDerivative("a");
    plain->addGlobalParameter("b", 0.5);
    plain->addEnergyParameterDerivative("b");
    std::set<int> set1, set2;
    for (size_t i = 0; i < pos.size(); i++) {
        system.addParticle(1.0);
        grouped->addParticle({});
        plain->addParticle({});
        (i < 10 ? set1 : set2).insert((int) i);
    }
    grouped->addInteractionGroup(set1, set2);
    plain->setForceGroup(1);
    system.addForce(grouped);
    system.addForce(plain);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double groupedEnergy = context.getPotentialEnergy(1<<0), plainEnergy = context.getPotentialEnergy(1<<1);
    const std::map<std::string, double> derivs = context.getEnergyParameterDerivatives();
    const double scale = std::fabs(groupedEnergy)+std::fabs(plainEnergy)+pos.size()*pos.size();
    EXPECT_NEAR(groupedEnergy/1.5, derivs.at("a"), tolerance(64, scale));
    EXPECT_NEAR(plainEnergy/0.5, derivs.at("b"), tolerance(64, scale));
}

// Interaction groups against a direct sum over set 1 x set 2 of each group:
// disjoint sets of 40, atoms in both sets (no self pair, a shared pair once),
// a pair in two groups (twice), with exclusions; and sets of 1 and 1000.
TEST_P(CustomNonbondedTest, InteractionGroupsMatchDirectSum) {
    auto range = [](int first, int last) {
        std::set<int> s;
        for (int i = first; i <= last; i++)
            s.insert(i);
        return s;
    };
    struct Case {
        const char* label;
        int latticeSize;
        std::vector<std::pair<std::set<int>, std::set<int>>> groups;
    };
    const Case cases[] = {
        {"disjoint 40 and 40", 5, {{range(0, 39), range(40, 79)}}},
        {"atoms in both sets", 5, {{range(0, 29), range(20, 49)}}},
        {"a pair in two groups", 5, {{range(0, 9), range(10, 19)}, {range(5, 14), range(12, 25)}}},
        {"1 and 1000", 10, {{{1000}, range(0, 999)}}},
    };
    const double spacing = 0.8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Vec3> pos = lattice(c.latticeSize, spacing, 5);
        if (c.latticeSize == 10)
            pos.push_back(Vec3(4.0, 4.0, 4.0));
        const std::vector<Particle> p = particles((int) pos.size());
        System system;
        auto* force = new CustomNonbondedForce(LJ);
        force->addPerParticleParameter("sigma");
        force->addPerParticleParameter("epsilon");
        for (size_t i = 0; i < pos.size(); i++) {
            system.addParticle(1.0);
            force->addParticle({p[i].sigma, p[i].epsilon});
        }
        std::set<std::pair<int, int>> excluded;
        for (int i = 0; i+1 < 60; i += 7) {
            force->addExclusion(i, i+1);
            excluded.insert(std::make_pair(i, i+1));
        }
        std::vector<std::pair<int, int>> pairs;
        for (auto& g : c.groups) {
            force->addInteractionGroup(g.first, g.second);
            std::set<std::pair<int, int>> groupPairs;
            for (int i : g.first)
                for (int j : g.second)
                    if (i != j && excluded.count(std::make_pair(std::min(i, j), std::max(i, j))) == 0)
                        groupPairs.insert(std::make_pair(std::min(i, j), std::max(i, j)));
            pairs.insert(pairs.end(), groupPairs.begin(), groupPairs.end());
        }
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        Geometry geometry{false, Vec3(), Vec3(), Vec3()};
        compare(context, directSum(pairs, pos, geometry, 0.0, false, 0.0, c.latticeSize*spacing, ljPair(p)), "no cutoff");
    }
}

// With a periodic cutoff and another force giving the engine a cutoff, the
// groups' tile sets go through their neighbour list; energies and forces
// equal the direct sum, also after moves that rebuild the list.
TEST_P(CustomNonbondedTest, InteractionGroupNeighborListMatchesDirectSum) {
    const int n = 10;
    const double spacing = 0.8, box = n*spacing, cutoff = 1.2;
    std::vector<Vec3> pos = lattice(n, spacing, 9);
    pos.push_back(Vec3(4.0, 4.0, 4.0));
    const std::vector<Particle> p = particles((int) pos.size());
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    auto* force = new CustomNonbondedForce(LJ);
    force->addPerParticleParameter("sigma");
    force->addPerParticleParameter("epsilon");
    auto* other = new CustomNonbondedForce("0");
    std::set<int> set1 = {1000}, set2;
    for (size_t i = 0; i < pos.size(); i++) {
        system.addParticle(1.0);
        force->addParticle({p[i].sigma, p[i].epsilon});
        other->addParticle({});
        if (i < 1000)
            set2.insert((int) i);
    }
    // Atom 1000 against all others, and the two halves of the others against
    // each other: reordering must not move an atom to another side.
    std::set<int> half1, half2;
    for (int i = 0; i < 1000; i++)
        (i%2 == 0 ? half1 : half2).insert(i);
    force->addInteractionGroup(set1, set2);
    force->addInteractionGroup(half1, half2);
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 1000; i++)
        pairs.emplace_back(i, 1000);
    for (int i : half1)
        for (int j : half2)
            pairs.emplace_back(std::min(i, j), std::max(i, j));
    for (CustomNonbondedForce* f : {force, other}) {
        f->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
        f->setCutoffDistance(cutoff);
        system.addForce(f);
    }
    other->setForceGroup(1);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    Geometry geometry{true, Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box)};
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> shift(-0.15, 0.15);
    for (int move = 0; move < 3; move++) {
        context.setPositions(pos);
        compare(context, directSum(pairs, pos, geometry, cutoff, false, 0.0, box, ljPair(p)), "move "+std::to_string(move));
        for (Vec3& v : pos)
            v = Vec3(v[0]+shift(gen), v[1]+shift(gen), v[2]+shift(gen));
    }
    // A step reorders the atoms (only within particles of equal parameters
    // on the same sides of the groups); the tile sets still see the right pairs.
    context.setPositions(pos);
    integrator.step(2);
    pos = context.getPositions();
    const std::vector<int>& order = VarnTest::deviceContext(context).getAtomIndex();
    bool permuted = false;
    for (size_t i = 0; i < order.size(); i++)
        permuted = permuted || (order[i] != (int) i);
    EXPECT_TRUE(permuted);
    compare(context, directSum(pairs, pos, geometry, cutoff, false, 0.0, box, ljPair(p)), "after reordering");
}

namespace {

/**
 * Eight atoms 1.5 nm apart in a 3 nm box with a 1 nm cutoff: no pair is in
 * range, so the energy is the long-range correction alone.
 */
struct CorrectionSystem {
    System system;
    CustomNonbondedForce* force;
    std::vector<Vec3> pos;
    CorrectionSystem(const std::string& energy, bool derivative) {
        system.setDefaultPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 3));
        force = new CustomNonbondedForce(energy);
        force->addPerParticleParameter("sigma");
        force->addGlobalParameter("eps", 0.5);
        if (derivative)
            force->addEnergyParameterDerivative("eps");
        force->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
        force->setCutoffDistance(1.0);
        force->setUseLongRangeCorrection(true);
        force->setForceGroup(1);
        for (int i = 0; i < 8; i++) {
            system.addParticle(1.0);
            force->addParticle({0.3125});
            pos.push_back(Vec3(0.25+1.5*(i&1), 0.25+1.5*((i>>1)&1), 0.25+1.5*((i>>2)&1)));
        }
        system.addForce(force);
    }
};

/** 2 pi N (N-1) 4 eps (sigma^12/(9 rc^9) - sigma^6/(3 rc^3)) for N identical particles. */
double closedForm(int n, double eps, double sigma, double rc) {
    return 2*PI*n*(n-1)*4*eps*(std::pow(sigma, 12)/(9*std::pow(rc, 9))-std::pow(sigma, 6)/(3*std::pow(rc, 3)));
}

} // namespace

// The long-range correction against the closed form over the volume; the
// coefficient is computed only when the energy is wanted, reused when the
// box changes, recomputed when a global changes, and its derivative / V
// reaches the parameter derivative. The correction is host double precision,
// computed to a relative 1e-10: 1e-9 relative in every precision.
TEST_P(CustomNonbondedTest, LongRangeCorrection) {
    const std::string energy = "4*eps*((sigma1/r)^12-(sigma1/r)^6)";
    const double c = closedForm(8, 0.5, 0.3125, 1.0);
    {
        // Without parameter derivatives a force-only evaluation never runs it.
        CorrectionSystem s(energy, false);
        VerletIntegrator integrator(0.001);
        Context context(s.system, integrator, VarnTest::platform(), properties());
        context.setPositions(s.pos);
        context.getForces();
        EXPECT_EQ(0.0, kernelOf(context, 0).getLongRangeCoefficient());
        EXPECT_NEAR(c/27, context.getPotentialEnergy(), 1e-9*std::fabs(c/27));
    }
    CorrectionSystem s(energy, true);
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.pos);
    CommonCalcCustomNonbondedForceKernel& kernel = kernelOf(context, 0);
    EXPECT_NEAR(c/27, context.getPotentialEnergy(), 1e-9*std::fabs(c/27));
    EXPECT_NEAR(c, kernel.getLongRangeCoefficient(), 1e-9*std::fabs(c));
    EXPECT_EQ(0.0, context.getPotentialEnergy(1<<0));          // its group left out
    context.setPeriodicBoxVectors(Vec3(6, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 3));
    EXPECT_NEAR(c/54, context.getPotentialEnergy(), 1e-9*std::fabs(c/54));
    context.setParameter("eps", 1.0);
    EXPECT_NEAR(2*c/54, context.getPotentialEnergy(), 1e-9*std::fabs(c/54));
    EXPECT_NEAR(2*c/54, context.getEnergyParameterDerivatives().at("eps"), 1e-9*std::fabs(c/54));
    EXPECT_NEAR(0.0, context.getEnergyParameterDerivatives(1<<0).at("eps"), 1e-9*std::fabs(c/54));

    // An update changes the coefficient at once.
    for (int i = 0; i < 8; i++)
        s.force->setParticleParameters(i, {0.25});
    s.force->updateParametersInContext(context);
    EXPECT_NEAR(closedForm(8, 1.0, 0.25, 1.0), kernel.getLongRangeCoefficient(), 1e-9*std::fabs(c));
    EXPECT_NEAR(closedForm(8, 1.0, 0.25, 1.0)/54, context.getPotentialEnergy(), 1e-9*std::fabs(c/54));
}

// An energy falling only as 1/r^3 has no finite correction: the evaluation reports it.
TEST_P(CustomNonbondedTest, NonConvergingCorrectionSurfacesFromTheEvaluation) {
    CorrectionSystem s("eps*sigma1*sigma2/r^3", false);
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.pos);
    expectMessage([&] { context.getPotentialEnergy(); }, "CustomNonbondedForce: the long-range correction does not converge");
}

// An update changes the pair energies; a changed particle count is refused
// and leaves the energy as it was.
TEST_P(CustomNonbondedTest, ParameterUpdates) {
    const int n = 3;
    const std::vector<Vec3> pos = lattice(n, 0.8, 13);
    std::vector<Particle> p = particles((int) pos.size());
    System system;
    auto* force = new CustomNonbondedForce(LJ);
    force->addPerParticleParameter("sigma");
    force->addPerParticleParameter("epsilon");
    for (size_t i = 0; i < pos.size(); i++) {
        system.addParticle(1.0);
        force->addParticle({p[i].sigma, p[i].epsilon});
    }
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    Geometry geometry{false, Vec3(), Vec3(), Vec3()};
    for (size_t i = 0; i < pos.size(); i += 2) {
        p[i].epsilon *= 2;
        force->setParticleParameters((int) i, {p[i].sigma, p[i].epsilon});
    }
    force->updateParametersInContext(context);
    Reference ref = directSum(allPairs((int) pos.size(), {}), pos, geometry, 0.0, false, 0.0, n*0.8, ljPair(p));
    compare(context, ref, "updated");
    const double before = context.getPotentialEnergy();
    force->addParticle({1.0, 1.0});
    expectMessage([&] { force->updateParametersInContext(context); }, "updateParametersInContext: The number of particles has changed");
    EXPECT_EQ(before, context.getPotentialEnergy());
}

// Tabulated functions on update: a changed function of the same size is
// uploaded; a function whose size changed refuses the whole update before
// anything is uploaded, and a function changed in a refused update is still
// uploaded by the next update that succeeds.
TEST_P(CustomNonbondedTest, TabulatedFunctionUpdates) {
    const std::vector<Vec3> pos = lattice(2, 0.7, 17);
    auto values = [](int n, double k) {
        std::vector<double> v;
        for (int i = 0; i < n; i++)
            v.push_back(std::exp(-k*(0.2+2.0*i/(n-1))));
        return v;
    };
    System system;
    auto* force = new CustomNonbondedForce("f(r)+g(r)");
    force->addTabulatedFunction("f", new Continuous1DFunction(values(21, 1.0), 0.2, 2.2));
    force->addTabulatedFunction("g", new Continuous1DFunction(values(21, 2.0), 0.2, 2.2));
    for (size_t i = 0; i < pos.size(); i++) {
        system.addParticle(1.0);
        force->addParticle({});
    }
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    auto reference = [&]() {
        std::unique_ptr<Dirado::CustomFunction> f(createReferenceTabulatedFunction(force->getTabulatedFunction(0)));
        std::unique_ptr<Dirado::CustomFunction> g(createReferenceTabulatedFunction(force->getTabulatedFunction(1)));
        PairFunction pair = [&](int, int, double r, double& e, double& dedr) {
            int order = 1;
            e = f->evaluate(&r)+g->evaluate(&r);
            dedr = f->evaluateDerivative(&r, &order)+g->evaluateDerivative(&r, &order);
        };
        Geometry geometry{false, Vec3(), Vec3(), Vec3()};
        return directSum(allPairs((int) pos.size(), {}), pos, geometry, 0.0, false, 0.0, 1.4, pair);
    };
    // Float coefficients: 64 float units of the energy scale.
    auto tol = [&](const Reference& ref) {
        return tolerance(16, ref.energyScale)+64*FLT_EPSILON*ref.energyScale;
    };
    auto& f = dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(0));
    auto& g = dynamic_cast<Continuous1DFunction&>(force->getTabulatedFunction(1));
    f.setFunctionParameters(values(21, 1.5), 0.2, 2.2);
    force->updateParametersInContext(context);
    Reference ref = reference();
    EXPECT_NEAR(ref.energy, context.getPotentialEnergy(), tol(ref));

    const double before = context.getPotentialEnergy();
    f.setFunctionParameters(values(21, 0.5), 0.2, 2.2);
    g.setFunctionParameters(values(31, 2.0), 0.2, 2.2);
    expectMessage([&] { force->updateParametersInContext(context); },
            "updateParametersInContext: The number of coefficients of tabulated function g has changed");
    EXPECT_EQ(before, context.getPotentialEnergy());
    g.setFunctionParameters(values(21, 2.5), 0.2, 2.2);
    force->updateParametersInContext(context);
    ref = reference();
    EXPECT_NEAR(ref.energy, context.getPotentialEnergy(), tol(ref));
}

// An update, or the destruction of the context, right after an execute that
// queued the long-range task (as an evaluation that fails before its
// post-computation leaves it) waits for the task: the update's coefficient is
// the one that stays.
TEST_P(CustomNonbondedTest, UpdateAndDestructionWaitForTheLongRangeTask) {
    const std::string energy = "4*eps*((sigma1/r)^12-(sigma1/r)^6)";
    for (int repeat = 0; repeat < 3; repeat++) {
        CorrectionSystem s(energy, false);
        VerletIntegrator integrator(0.001);
        auto context = std::make_unique<Context>(s.system, integrator, VarnTest::platform(), properties());
        context->setPositions(s.pos);
        CommonCalcCustomNonbondedForceKernel& kernel = kernelOf(*context, 0);
        kernel.execute(Platform::getContextImpl(*context), true, true);
        for (int i = 0; i < 8; i++)
            s.force->setParticleParameters(i, {0.25});
        s.force->updateParametersInContext(*context);
        const double expected = closedForm(8, 0.5, 0.25, 1.0);
        EXPECT_NEAR(expected, kernel.getLongRangeCoefficient(), 1e-9*std::fabs(expected));
        EXPECT_NEAR(expected/27, context->getPotentialEnergy(), 1e-9*std::fabs(expected/27));
        kernel.execute(Platform::getContextImpl(*context), true, true);
        context.reset();
    }
}

// The long-range correction with two particle classes, an interaction group
// (pairs counted as the group's pairs) and switching, against the pair
// counts and integrals computed here (closed-form tail, Simpson's rule with
// 20 000 intervals over the switching region: error below 1e-12 relative).
TEST(CustomNonbondedLongRange, ClassesGroupsAndSwitching) {
    CorrectionSystem s("4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(sigma1+sigma2)", false);
    const double sigmas[] = {0.3125, 0.25};
    for (int i = 0; i < 8; i++)
        s.force->setParticleParameters(i, {sigmas[i%3 == 0 ? 1 : 0]});
    const std::set<int> set1 = {0, 1, 2, 3}, set2 = {2, 3, 4, 5, 6, 7};
    s.force->addInteractionGroup(set1, set2);
    const double rc = 1.0, rs = 0.8;
    s.force->setUseSwitchingFunction(true);
    s.force->setSwitchingDistance(rs);
    double expected = 0;
    std::set<std::pair<int, int>> pairs;
    for (int i : set1)
        for (int j : set2)
            if (i != j)
                pairs.insert(std::make_pair(std::min(i, j), std::max(i, j)));
    for (auto& pair : pairs) {
        const double sigma = 0.5*(sigmas[pair.first%3 == 0 ? 1 : 0]+sigmas[pair.second%3 == 0 ? 1 : 0]);
        const double eps = 0.5, s6 = std::pow(sigma, 6);
        auto u = [&](double r) {
            return 4*eps*(s6*s6*std::pow(r, -12)-s6*std::pow(r, -6));
        };
        double integral = 4*eps*(s6*s6/(9*std::pow(rc, 9))-s6/(3*std::pow(rc, 3)));
        const int m = 20000;
        const double h = (rc-rs)/m;
        double sum = 0;
        for (int k = 0; k <= m; k++) {
            const double r = rs+k*h, t = (r-rs)/(rc-rs);
            const double value = u(r)*t*t*t*(10-t*(15-6*t))*r*r;
            sum += (k == 0 || k == m ? 1 : (k%2 == 1 ? 4 : 2))*value;
        }
        integral += sum*h/3;
        expected += 4*PI*integral;
    }
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform());
    context.setPositions(s.pos);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(expected, kernelOf(context, 0).getLongRangeCoefficient(), 1e-9*std::fabs(expected));
    EXPECT_NEAR(expected/27, energy, 1e-9*std::fabs(expected/27));
}

// What the impl refuses when the context is created.
TEST(CustomNonbondedForceImpl, RefusesInconsistentForces) {
    struct Case {
        std::function<void(CustomNonbondedForce&)> change;
        std::string message;
    };
    const Case cases[] = {
        {[](CustomNonbondedForce& f) { f.setParticleParameters(2, {1.0, 2.0}); },
                "CustomNonbondedForce: Wrong number of parameters for particle 2"},
        {[](CustomNonbondedForce& f) { f.addExclusion(0, 4); }, "CustomNonbondedForce: Illegal particle index for an exclusion: 4"},
        {[](CustomNonbondedForce& f) { f.addInteractionGroup({0, 1}, {-1}); },
                "CustomNonbondedForce: Interaction group 0 contains an illegal particle index: -1"},
        {[](CustomNonbondedForce& f) { f.addEnergyParameterDerivative("b"); },
                "CustomNonbondedForce: Unknown global parameter in energy parameter derivative: b"},
        {[](CustomNonbondedForce& f) { f.setNonbondedMethod(CustomNonbondedForce::CutoffNonPeriodic);
                f.setUseSwitchingFunction(true); f.setSwitchingDistance(1.5); },
                "CustomNonbondedForce: Switching distance must satisfy 0 <= r_switch < r_cutoff"},
        {[](CustomNonbondedForce& f) { f.setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic); f.setCutoffDistance(1.6); },
                "CustomNonbondedForce: The cutoff distance cannot be greater than half the periodic box size."},
    };
    for (const Case& c : cases) {
        System system;
        system.setDefaultPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 3));
        auto* force = new CustomNonbondedForce("a*r");
        force->addPerParticleParameter("a");
        force->addGlobalParameter("g", 1.0);
        for (int i = 0; i < 4; i++) {
            system.addParticle(1.0);
            force->addParticle({1.0});
        }
        c.change(*force);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        expectMessage([&] { Context context(system, integrator, VarnTest::platform()); }, c.message);
    }
}

// Expressions with an element-wise form run, on CPU devices in single and
// mixed precision, as a vector pair fragment; the same expression plus a
// tabulated function that is zero everywhere has none and runs the scalar
// pair code. Both forces share one context (groups 0 and 1, the same
// settings) and each is compared with the direct sum: energies, forces and
// energy-parameter derivatives, over cutoff methods, exclusions, switching,
// a triclinic box, step/select/min/max/abs, globals and computed values.
TEST_P(CustomNonbondedTest, VectorAndScalarPairCodeMatchDirectSum) {
    typedef std::function<double(int i, int j, double r)> PairDerivative;
    struct Case {
        const char* label;
        std::string expression;
        CustomNonbondedForce::NonbondedMethod method;
        bool triclinic, useSwitch, exclusions, computedValue;
        std::vector<std::pair<std::string, double>> globals;
        std::vector<std::string> derivatives;
    };
    const std::vector<Particle> p = particles(125);
    const double spacing = 0.8, box = 5*spacing, cutoff = 1.2, rs = 0.9;
    const double lambda = 0.5, scale = 1.5, w = 0.375;
    auto lj = [&](int i, int j, double r, double& e, double& dedr) {
        ljPair(p)(i, j, r, e, dedr);
    };
    // 4 eps (u^-2 - u^-1) f(r) + 0.05 max(|sigma1-sigma2|, 0.01) exp(-r), u = lambda/2 + (r/sig)^6.
    auto softCore = [&](int i, int j, double r, double& e, double& dedr) {
        const double sig = p[i].sigma+p[j].sigma, eps = std::sqrt(p[i].epsilon*p[j].epsilon);
        const double u = 0.5*lambda+std::pow(r/sig, 6), dudr = 6*std::pow(r/sig, 5)/sig;
        const double f = (r-0.95 >= 0 ? 0.5 : 1.0);
        const double m = 0.05*std::max(std::fabs(p[i].sigma-p[j].sigma), 0.01);
        e = 4*eps*(1/(u*u)-1/u)*f+m*std::exp(-r);
        dedr = 4*eps*(-2/(u*u*u)+1/(u*u))*dudr*f-m*std::exp(-r);
    };
    // scale v1 v2 exp(-r/w), v = 2 epsilon + 1/8 a computed value (exact in
    // float: the device stores computed values as floats).
    auto value = [&](int i) {
        return 2*p[i].epsilon+0.125;
    };
    auto decay = [&](int i, int j, double r, double& e, double& dedr) {
        e = scale*value(i)*value(j)*std::exp(-r/w);
        dedr = -e/w;
    };
    const PairDerivative byScale = [&](int i, int j, double r) {
        return value(i)*value(j)*std::exp(-r/w);
    };
    const PairDerivative byW = [&](int i, int j, double r) {
        return scale*value(i)*value(j)*std::exp(-r/w)*r/(w*w);
    };
    const char* softCoreText = "4*eps*(1/u^2-1/u)*select(step(r-0.95), 0.5, 1)+0.05*max(abs(sigma1-sigma2), 0.01)*exp(-r); "
            "u = 0.5*lambda+(r/sig)^6; sig=sigma1+sigma2; eps=sqrt(epsilon1*epsilon2)";
    const Case cases[] = {
        {"Lennard-Jones, periodic, exclusions", LJ, CustomNonbondedForce::CutoffPeriodic, false, false, true, false, {}, {}},
        {"soft core with step and select, no cutoff, exclusions", softCoreText, CustomNonbondedForce::NoCutoff, false, false,
         true, false, {{"lambda", lambda}}, {}},
        {"Lennard-Jones switched, triclinic", LJ, CustomNonbondedForce::CutoffPeriodic, true, true, false, false, {}, {}},
        {"computed value, two derivatives, switched", "scale*v1*v2*exp(-r/w)", CustomNonbondedForce::CutoffNonPeriodic,
         false, true, false, true, {{"scale", scale}, {"w", w}}, {"scale", "w"}},
    };
    const PairFunction pairs[] = {lj, softCore, lj, decay};
    const std::vector<PairDerivative> derivatives[] = {{}, {}, {}, {byScale, byW}};
    const std::vector<Vec3> pos = lattice(5, spacing, 23);
    for (int c = 0; c < 4; c++) {
        const Case& k = cases[c];
        SCOPED_TRACE(k.label);
        System system;
        Geometry geometry{k.method == CustomNonbondedForce::CutoffPeriodic, Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box)};
        if (k.triclinic) {
            geometry.b = Vec3(0.6, box, 0);
            geometry.c = Vec3(-0.9, 1.1, box);
        }
        system.setDefaultPeriodicBoxVectors(geometry.a, geometry.b, geometry.c);
        std::set<std::pair<int, int>> excluded;
        for (int variant = 0; variant < 2; variant++) {
            // Variant 1 calls a tabulated function: no element-wise form.
            auto* force = new CustomNonbondedForce(variant == 0 ? k.expression : "zero(r)+"+k.expression);
            if (variant == 1)
                force->addTabulatedFunction("zero", new Continuous1DFunction(std::vector<double>(11, 0.0), 0.0, 5.0));
            force->addPerParticleParameter("sigma");
            force->addPerParticleParameter("epsilon");
            for (auto& g : k.globals)
                force->addGlobalParameter(g.first, g.second);
            for (auto& d : k.derivatives)
                force->addEnergyParameterDerivative(d);
            if (k.computedValue)
                force->addComputedValue("v", "2*epsilon+0.125");
            for (size_t i = 0; i < pos.size(); i++)
                force->addParticle({p[i].sigma, p[i].epsilon});
            if (k.exclusions)
                for (int i = 0; i+1 < (int) pos.size(); i += 4) {
                    force->addExclusion(i, i+1);
                    if (variant == 0)
                        excluded.insert(std::make_pair(i, i+1));
                }
            force->setNonbondedMethod(k.method);
            force->setCutoffDistance(cutoff);
            force->setUseSwitchingFunction(k.useSwitch);
            force->setSwitchingDistance(rs);
            force->setForceGroup(variant);
            system.addForce(force);
        }
        for (size_t i = 0; i < pos.size(); i++)
            system.addParticle(1.0);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        const double rcut = (k.method == CustomNonbondedForce::NoCutoff ? 0.0 : cutoff);
        const std::vector<std::pair<int, int>> pairList = allPairs((int) pos.size(), excluded);
        const Reference ref = directSum(pairList, pos, geometry, rcut, k.useSwitch, rs, box, pairs[c]);

        // Parameter derivatives: the switched sum of dE/dp, with a budget of
        // its terms and their r-derivatives times the coordinate magnitude.
        std::vector<double> derivative(k.derivatives.size(), 0.0), derivativeScale(k.derivatives.size(), 0.0);
        for (size_t d = 0; d < k.derivatives.size(); d++)
            for (auto& pair : pairList) {
                const Vec3 delta = geometry.delta(pos[pair.first], pos[pair.second]);
                const double r = std::sqrt(delta.dot(delta));
                if (rcut > 0 && r >= rcut)
                    continue;
                double sw = 1;
                if (k.useSwitch && r > rs) {
                    const double t = (r-rs)/(cutoff-rs);
                    sw = 1-t*t*t*(10-t*(15-6*t));
                }
                const PairDerivative& g = derivatives[c][d];
                const double h = 1e-6, slope = (g(pair.first, pair.second, r+h)-g(pair.first, pair.second, r-h))/(2*h);
                derivative[d] += sw*g(pair.first, pair.second, r);
                derivativeScale[d] += std::fabs(g(pair.first, pair.second, r))+std::fabs(slope)*box;
            }
        for (int variant = 0; variant < 2; variant++) {
            SCOPED_TRACE(variant == 0 ? "element-wise form" : "scalar form");
            const int groups = 1<<variant;
            EXPECT_NEAR(ref.energy, context.getPotentialEnergy(groups), tolerance(16, ref.energyScale));
            const std::vector<Vec3> forces = context.getForces(groups);
            int failures = 0;
            for (size_t i = 0; i < forces.size() && failures < 5; i++)
                for (int x = 0; x < 3; x++)
                    if (!(std::fabs(forces[i][x]-ref.forces[i][x]) <= tolerance(16, ref.forceScale[i])+fixedPoint(forces.size()))) {
                        ADD_FAILURE() << "atom " << i << " component " << x << ": " << forces[i][x] << " vs " << ref.forces[i][x];
                        failures++;
                    }
            const std::map<std::string, double> derivs = context.getEnergyParameterDerivatives(groups);
            for (size_t d = 0; d < k.derivatives.size(); d++)
                EXPECT_NEAR(derivative[d], derivs.at(k.derivatives[d]), tolerance(16, derivativeScale[d])) << k.derivatives[d];
        }
    }
}

// Particles in compact blocks of 32 (bricks of a lattice, the last block
// partly filled) with the cutoff well inside the box, so that the blocks need
// a single periodic copy and the vector kernel's moved-position form is used.
// A pair energy of two per-particle parameters and a computed value, with an
// energy-parameter derivative, periodic and non-periodic, against the direct sum.
TEST_P(CustomNonbondedTest, CompactBlocksMatchDirectSum) {
    const int n = 8, numParticles = n*n*n-7;
    const double spacing = 0.6, box = n*spacing, cutoff = 1.2, rs = 0.9, scale = 1.5, w = 0.375;
    // The lattice in bricks of 2 x 4 x 4 sites, one brick after another.
    std::vector<Vec3> lat = lattice(n, spacing, 31), pos;
    for (int bi = 0; bi < n; bi += 2)
        for (int bj = 0; bj < n; bj += 4)
            for (int bk = 0; bk < n; bk += 4)
                for (int i = bi; i < bi+2; i++)
                    for (int j = bj; j < bj+4; j++)
                        for (int k = bk; k < bk+4; k++)
                            if ((int) pos.size() < numParticles)
                                pos.push_back(lat[(i*n+j)*n+k]);
    const std::vector<Particle> p = particles(numParticles);
    auto value = [&](int i) {
        return 2*p[i].epsilon+0.125;
    };
    auto pair = [&](int i, int j, double r, double& e, double& dedr) {
        ljPair(p)(i, j, r, e, dedr);
        const double d = scale*value(i)*value(j)*std::exp(-r/w);
        e += d;
        dedr -= d/w;
    };
    for (bool periodic : {true, false}) {
        SCOPED_TRACE(periodic ? "periodic" : "non-periodic");
        System system;
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        auto* force = new CustomNonbondedForce("4*eps*((sig/r)^12-(sig/r)^6)+scale*v1*v2*exp(-r/w); "
                "sig=0.5*(sigma1+sigma2); eps=sqrt(epsilon1*epsilon2)");
        force->addPerParticleParameter("sigma");
        force->addPerParticleParameter("epsilon");
        force->addGlobalParameter("scale", scale);
        force->addGlobalParameter("w", w);
        force->addEnergyParameterDerivative("scale");
        force->addComputedValue("v", "2*epsilon+0.125");
        for (int i = 0; i < numParticles; i++) {
            force->addParticle({p[i].sigma, p[i].epsilon});
            system.addParticle(1.0);
        }
        std::set<std::pair<int, int>> excluded;
        for (int i = 0; i+5 < numParticles; i += 7) {
            force->addExclusion(i, i+5);
            excluded.insert(std::make_pair(i, i+5));
        }
        force->setNonbondedMethod(periodic ? CustomNonbondedForce::CutoffPeriodic : CustomNonbondedForce::CutoffNonPeriodic);
        force->setCutoffDistance(cutoff);
        force->setUseSwitchingFunction(!periodic);
        force->setSwitchingDistance(rs);
        system.addForce(force);
        // Bonds of zero stiffness along the chain make the particles one
        // molecule, so the context keeps their order (and the blocks compact).
        auto* chain = new HarmonicBondForce();
        for (int i = 0; i+1 < numParticles; i++)
            chain->addBond(i, i+1, spacing, 0.0);
        system.addForce(chain);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        Geometry geometry{periodic, Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box)};
        const std::vector<std::pair<int, int>> pairList = allPairs(numParticles, excluded);
        const Reference ref = directSum(pairList, pos, geometry, cutoff, !periodic, rs, box, pair);
        compare(context, ref, "energy and forces");
        // d E / d scale: the switched sum of v1 v2 exp(-r/w), budgeted with its r-derivative times the box.
        double derivative = 0, derivativeScale = 0;
        for (auto& ij : pairList) {
            const Vec3 d = geometry.delta(pos[ij.first], pos[ij.second]);
            const double r = std::sqrt(d.dot(d));
            if (r >= cutoff)
                continue;
            double sw = 1;
            if (!periodic && r > rs) {
                const double t = (r-rs)/(cutoff-rs);
                sw = 1-t*t*t*(10-t*(15-6*t));
            }
            const double g = value(ij.first)*value(ij.second)*std::exp(-r/w);
            derivative += sw*g;
            derivativeScale += g*(1+box/w);
        }
        EXPECT_NEAR(derivative, context.getEnergyParameterDerivatives().at("scale"), tolerance(16, derivativeScale));
    }
}

VARN_INSTANTIATE_PRECISIONS(CustomNonbondedTest);

// Reordering may exchange only particles with equal parameters and, with
// interaction groups, on the same sides of the same groups.
TEST(CustomNonbondedForceInfo, IdenticalParticles) {
    CustomNonbondedForce force("a1*a2");
    force.addPerParticleParameter("a");
    for (double a : {1.0, 1.0, 1.0, 2.0, 1.0})
        force.addParticle({a});
    force.addExclusion(0, 4);
    CommonCalcCustomNonbondedForceKernel::ForceInfo plain(force);
    EXPECT_TRUE(plain.areParticlesIdentical(0, 1));
    EXPECT_FALSE(plain.areParticlesIdentical(0, 3));
    EXPECT_EQ(1, plain.getNumParticleGroups());
    std::vector<int> particles;
    plain.getParticlesInGroup(0, particles);
    EXPECT_EQ((std::vector<int>{0, 4}), particles);
    force.addInteractionGroup({0, 1}, {2, 3});
    CommonCalcCustomNonbondedForceKernel::ForceInfo grouped(force);
    EXPECT_TRUE(grouped.areParticlesIdentical(0, 1));
    EXPECT_FALSE(grouped.areParticlesIdentical(1, 2));   // set 1 and set 2 of group 0
    EXPECT_FALSE(grouped.areParticlesIdentical(0, 4));   // in a set and in none
}
