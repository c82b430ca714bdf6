// The Drude force on a Context of "VUD" in the three precision modes:
// isotropic and anisotropic springs and Thole-screened dipole pairs against
// double-precision references written here (the spring along and across
// its axes; the four screened charge pairs of each pair of dipoles), forces
// against central differences of the reference energy, parameter updates
// (count changes refused before anything is uploaded, molecules re-checked
// after an upload), and the particle groups of the force description.

#include "CommonDrudeForceInfo.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/DrudeForceImpl.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

const double COULOMB = 138.93545764438198;   // kJ nm/(mol e^2)

using VarnTest::dot;
using VarnTest::norm;
using VarnTest::toFloat;

/**
 * A reference energy and its error scale: the sum over terms of |E| plus
 * |dE/dr| r, which bounds how relative rounding of the terms and of the
 * distances moves the energy.
 */
struct Reference {
    double energy = 0, scale = 0;
};

/**
 * The reference of a DrudeForce. A spring of constant K = COULOMB q^2/alpha
 * is K/A12 along the unit axis parent-particle2, K/A34 along particle3-
 * particle4 and K/(3 - A12 - A34) across them (an absent axis has A = 1).
 * A screened pair sums COULOMB qA qB S(a r)/r over the Drude charges q and
 * the opposite charges -q on the parents, S(u) = 1 - (1 + u/2) exp(-u),
 * a = thole/(alpha1 alpha2)^(1/6).
 */
Reference drudeReference(const DrudeForce& force, const std::vector<Vec3>& pos, bool screened = true) {
    Reference ref;
    for (int i = 0; i < force.getNumParticles(); i++) {
        int p, p1, p2, p3, p4;
        double q, alpha, a12, a34;
        force.getParticleParameters(i, p, p1, p2, p3, p4, q, alpha, a12, a34);
        const Vec3 d = pos[p]-pos[p1];
        const double k = COULOMB*q*q/alpha;
        const double A12 = (p2 != -1 ? a12 : 1.0), A34 = (p3 != -1 && p4 != -1 ? a34 : 1.0);
        double r1 = 0, r2 = 0;
        if (p2 != -1) {
            Vec3 u = pos[p1]-pos[p2];
            r1 = dot(u, d)/norm(u);
        }
        if (p3 != -1 && p4 != -1) {
            Vec3 u = pos[p3]-pos[p4];
            r2 = dot(u, d)/norm(u);
        }
        const double along = 0.5*(k/A12)*r1*r1 + 0.5*(k/A34)*r2*r2;
        const double across = 0.5*k/(3-A12-A34)*(dot(d, d)-r1*r1-r2*r2);
        ref.energy += along+across;
        ref.scale += 3*(std::fabs(along)+std::fabs(across)) + 3*0.5*k/std::fabs(3-A12-A34)*(r1*r1+r2*r2);
    }
    for (int j = 0; j < force.getNumScreenedPairs(); j++) {
        int d1, d2;
        double thole;
        force.getScreenedPairParameters(j, d1, d2, thole);
        int atoms[2][2];
        double q[2], alpha[2];
        for (int m = 0; m < 2; m++) {
            int p2, p3, p4;
            double a12, a34;
            force.getParticleParameters(m == 0 ? d1 : d2, atoms[m][0], atoms[m][1], p2, p3, p4, q[m], alpha[m], a12, a34);
        }
        const double a = thole/std::pow(alpha[0]*alpha[1], 1.0/6.0);
        for (int s = 0; s < 2; s++)
            for (int t = 0; t < 2; t++) {
                const double charges = (s == 0 ? q[0] : -q[0])*(t == 0 ? q[1] : -q[1]);
                const double r = norm(pos[atoms[0][s]]-pos[atoms[1][t]]);
                const double u = a*r;
                const double term = COULOMB*charges*(screened ? 1-(1+0.5*u)*std::exp(-u) : 1.0)/r;
                ref.energy += term;
                ref.scale += 3*std::fabs(term);
            }
    }
    return ref;
}

/**
 * Four polarizable atoms (parent, Drude particle) with springs of every
 * kind: isotropic, both axes, only the 1-2 axis, only the 3-4 axis (the
 * anisotropy atoms are further particles), and screened pairs between
 * three of the dipole pairs. Positions and parameters are float-representable.
 */
struct DrudeModel {
    System system;
    DrudeForce* force;
    std::vector<Vec3> positions;
    DrudeModel() {
        std::mt19937 random(97);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        auto add = [&](const Vec3& p, double mass) {
            system.addParticle(mass);
            positions.push_back(Vec3(toFloat(p[0]), toFloat(p[1]), toFloat(p[2])));
            return (int) positions.size()-1;
        };
        auto jitter = [&](double size) {
            return Vec3(size*uniform(random), size*uniform(random), size*uniform(random));
        };
        force = new DrudeForce();
        // Dipoles 0.15-0.2 nm apart, as bonded neighbours are, where the
        // screening changes the pair energy by tens of percent.
        const Vec3 centres[4] = {Vec3(0.5, 0.5, 0.5), Vec3(0.68, 0.55, 0.45), Vec3(0.55, 0.68, 0.6), Vec3(0.52, 0.55, 0.32)};
        int parents[4], drudes[4];
        for (int m = 0; m < 4; m++) {
            parents[m] = add(centres[m], 15.6);
            drudes[m] = add(centres[m]+jitter(0.02), 0.4);
        }
        // Anisotropy atoms about 0.1 nm from their parents.
        const int b1 = add(centres[1]+Vec3(0.1, 0.02, 0.0)+jitter(0.01), 12.0);
        const int b2 = add(centres[1]+Vec3(0.0, 0.1, 0.03)+jitter(0.01), 12.0);
        const int b3 = add(centres[1]+Vec3(-0.02, 0.0, 0.1)+jitter(0.01), 12.0);
        const int c1 = add(centres[2]+Vec3(0.0, 0.0, 0.1)+jitter(0.01), 12.0);
        const int d1 = add(centres[3]+Vec3(0.1, 0.0, 0.0)+jitter(0.01), 12.0);
        const int d2 = add(centres[3]+Vec3(0.0, -0.1, 0.0)+jitter(0.01), 12.0);
        force->addParticle(drudes[0], parents[0], -1, -1, -1, -1.25, 0.00125, 1.0, 1.0);
        force->addParticle(drudes[1], parents[1], b1, b2, b3, -1.5, 0.0015, 0.875, 1.125);
        force->addParticle(drudes[2], parents[2], c1, -1, -1, -1.75, 0.001, 1.25, 0.5);
        force->addParticle(drudes[3], parents[3], -1, d1, d2, -1.0, 0.002, 0.75, 0.8125);
        force->addScreenedPair(0, 1, 1.0);
        force->addScreenedPair(1, 2, 1.25);
        force->addScreenedPair(0, 3, 0.75);
        system.addForce(force);
    }
};

/** One Context per precision on the model, shared by the tests of that precision (one bonded program each). */
class DrudeForceTest : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        DrudeModel model;
        VerletIntegrator integrator = VerletIntegrator(0.001);
        std::unique_ptr<Context> context;
    };
    static std::map<std::string, std::unique_ptr<Shared> > shared;
    Shared& get() {
        std::unique_ptr<Shared>& s = shared[precision()];
        if (!s) {
            s.reset(new Shared());
            s->context.reset(new Context(s->model.system, s->integrator, VarnTest::platform(), properties()));
            s->context->setPositions(s->model.positions);
        }
        return *s;
    }
};

std::map<std::string, std::unique_ptr<DrudeForceTest::Shared> > DrudeForceTest::shared;

/** The kernel of a DrudeForce in a Context, for updates with another force object. */
CalcDrudeForceKernel& drudeKernel(Context& context, const DrudeForce& force) {
    ContextImpl& impl = Platform::getContextImpl(context);
    return dynamic_cast<DrudeForceImpl&>(impl.getForceImpl(force)).getKernel().getAs<CalcDrudeForceKernel>();
}

} // namespace

TEST_P(DrudeForceTest, IsotropicSpringIsHalfKRSquared) {
    // One Drude pair displaced by r: E = 1/2 k r^2 with k = COULOMB q^2/alpha,
    // and the force k r pulls the two together.
    System system;
    system.addParticle(16.0);
    system.addParticle(0.4);
    DrudeForce* force = new DrudeForce();
    const double q = -1.5, alpha = 0.00125;
    force->addParticle(1, 0, -1, -1, -1, q, alpha, 1.0, 1.0);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    const Vec3 displacement(0.0125, -0.0075, 0.005);
    // Float-representable positions: every mode holds them exactly.
    const Vec3 parent(0.25, 0.5, 0.75), drude = parent+displacement;
    context.setPositions({parent, Vec3(toFloat(drude[0]), toFloat(drude[1]), toFloat(drude[2]))});
    const std::vector<Vec3> pos = context.getPositions();
    const Vec3 d = pos[1]-pos[0];
    const double k = COULOMB*q*q/alpha;
    const double expected = 0.5*k*dot(d, d);
    // Budget: k is stored as float in every mode (half a float rounding
    // unit), then the squares and the sum of three terms take a few rounding
    // units of the mode; the displacement is exact.
    const double budget = 0.5*FLT_EPSILON+8*realEps();
    EXPECT_NEAR(expected, context.getPotentialEnergy(), budget*expected);
    std::vector<Vec3> forces = context.getForces();
    for (int j = 0; j < 3; j++) {
        EXPECT_NEAR(-k*d[j], forces[1][j], budget*k*norm(d));
        EXPECT_NEAR(k*d[j], forces[0][j], budget*k*norm(d));
    }
}

TEST_P(DrudeForceTest, AnisotropicSpringsAndScreenedPairsMatchTheReference) {
    Shared& s = get();
    const std::vector<Vec3>& pos = s.model.positions;
    const double energy = s.context->getPotentialEnergy();
    const std::vector<Vec3> forces = s.context->getForces();
    const Reference ref = drudeReference(*s.model.force, pos);
    // Parameters are stored as float in every mode: each of the spring
    // constants and pair factors is off by up to half a float rounding unit,
    // two float units of the error scale in all. Energy: that plus 10
    // rounding units of the mode.
    const double parameterRounding = 2*FLT_EPSILON;
    EXPECT_NEAR(ref.energy, energy, (parameterRounding+realEps()*10)*ref.scale);
    // Forces: 20 rounding units of the largest force plus the error scale over
    // the shortest length of the model (0.005 nm, a Drude displacement
    // component), and 1e-7 of that for the finite-difference error.
    std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
        return drudeReference(*s.model.force, p).energy;
    }, pos, 1e-4);
    double maxForce = 0;
    for (const Vec3& f : expected)
        maxForce = std::max(maxForce, norm(f));
    const double forceScale = maxForce+ref.scale/0.005;
    for (size_t i = 0; i < pos.size(); i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(expected[i][j], forces[i][j], (parameterRounding+realEps()*20+1e-7)*forceScale) << "atom " << i << ", component " << j;
    // The test is sensitive to the screening: without it the energy moves by
    // far more than the tolerance.
    EXPECT_GT(std::fabs(drudeReference(*s.model.force, pos, false).energy-ref.energy), 100*(parameterRounding+realEps()*10)*ref.scale);
}

TEST_P(DrudeForceTest, CountChangesAreRefusedAndLeaveTheEnergy) {
    Shared& s = get();
    const double before = s.context->getPotentialEnergy();
    const DrudeForce& original = *s.model.force;
    CalcDrudeForceKernel& kernel = drudeKernel(*s.context, original);
    ContextImpl& impl = Platform::getContextImpl(*s.context);

    // Copies of the force with new charges (so an upload would show) and a count changed.
    auto changed = [&](int particles, int pairs) {
        DrudeForce f;
        for (int i = 0; i < particles; i++) {
            int p, p1, p2, p3, p4;
            double q, alpha, a12, a34;
            original.getParticleParameters(i % original.getNumParticles(), p, p1, p2, p3, p4, q, alpha, a12, a34);
            f.addParticle(p, p1, p2, p3, p4, 2*q, alpha, a12, a34);
        }
        for (int j = 0; j < pairs; j++)
            f.addScreenedPair(0, 1, 3.0);
        return f;
    };
    const int n = original.getNumParticles(), m = original.getNumScreenedPairs();
    const std::string particleMessage = "updateParametersInContext: The number of Drude particles has changed";
    const std::string pairMessage = "updateParametersInContext: The number of screened pairs has changed";
    const struct {
        int particles, pairs;
        const std::string& message;
    } cases[] = {{n-1, m, particleMessage}, {n+1, m, particleMessage}, {0, m, particleMessage}, {n, m+1, pairMessage},
            {n, m-1, pairMessage}, {n, 0, pairMessage}, {0, 0, particleMessage}};
    for (const auto& c : cases) {
        DrudeForce f = changed(c.particles, c.pairs);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { kernel.copyParametersToContext(impl, f); }))
                << c.particles << " particles, " << c.pairs << " pairs";
        s.context->setPositions(s.model.positions);
        EXPECT_EQ(before, s.context->getPotentialEnergy()) << c.particles << " particles, " << c.pairs << " pairs";
    }
}

TEST_P(DrudeForceTest, UpdateUploadsTheParametersAndRegroupsTheMolecules) {
    // Two identical polarizable molecules in a periodic box with a cutoff (a
    // nonbonded force without charges or dispersion), so that the context
    // groups them as identical and may swap them.
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(2, 0, 0), Vec3(0, 2, 0), Vec3(0, 0, 2));
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(0.9);
    DrudeForce* force = new DrudeForce();
    std::vector<Vec3> positions;
    for (int m = 0; m < 2; m++) {
        const int parent = system.addParticle(15.6), drude = system.addParticle(0.4);
        nonbonded->addParticle(0.0, 0.3, 0.0);
        nonbonded->addParticle(0.0, 0.3, 0.0);
        nonbonded->addException(parent, drude, 0.0, 1.0, 0.0);
        force->addParticle(drude, parent, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
        positions.push_back(Vec3(0.5+m, 0.5, 0.5));
        positions.push_back(Vec3(0.5+m+0.01, 0.5+0.005*m, 0.5));
    }
    system.addForce(nonbonded);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    VarnContext& cc = VarnTest::deviceContext(context);
    auto groupOf = [&](int atom) {
        for (size_t g = 0; g < cc.getMoleculeGroups().size(); g++)
            for (int instance : cc.getMoleculeGroups()[g].instances)
                for (int a : cc.getMolecules()[instance].atoms)
                    if (a == atom)
                        return (int) g;
        return -1;
    };
    ASSERT_NE(groupOf(0), -1);
    ASSERT_EQ(groupOf(0), groupOf(2));
    ASSERT_NE(cc.getMolecules().size(), 1u);

    // A new charge and polarizability for the second Drude particle.
    force->setParticleParameters(1, 3, 2, -1, -1, -1, -1.5, 0.00075, 1.0, 1.0);
    force->updateParametersInContext(context);
    EXPECT_NE(groupOf(0), groupOf(2));
    const std::vector<Vec3> pos = context.getPositions();
    const Reference ref = drudeReference(*force, pos);
    EXPECT_NEAR(ref.energy, context.getPotentialEnergy(), (2*FLT_EPSILON+realEps()*10)*ref.scale);
}

VARN_INSTANTIATE_PRECISIONS(DrudeForceTest);

TEST(DrudeForceInfo, ParticleGroupsAndIdentity) {
    DrudeForce force;
    force.addParticle(1, 0, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);   // isotropic
    force.addParticle(3, 2, 4, 5, 6, -1.0, 0.001, 1.0, 1.0);      // both axes
    force.addParticle(8, 7, 9, -1, -1, -1.0, 0.001, 1.0, 0.5);    // differs from 0 only in a34
    force.addParticle(11, 10, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
    force.addScreenedPair(0, 1, 2.5);
    force.addScreenedPair(2, 3, 2.5);   // the same Thole factor, other charges
    force.addScreenedPair(0, 3, 2.0);
    CommonDrudeForceInfo info(force);
    ASSERT_EQ(7, info.getNumParticleGroups());
    const std::vector<std::vector<int> > expected = {{1, 0}, {3, 2, 4, 5, 6}, {8, 7, 9}, {11, 10}, {1, 0, 3, 2}, {8, 7, 11, 10}, {1, 0, 11, 10}};
    for (int g = 0; g < 7; g++) {
        std::vector<int> particles = {99};
        info.getParticlesInGroup(g, particles);
        EXPECT_EQ(expected[g], particles) << "group " << g;
    }
    const struct {
        int group1, group2;
        bool identical;
    } cases[] = {{0, 3, true}, {0, 1, true}, {0, 2, false}, {4, 5, true}, {4, 6, false}, {0, 4, false}, {5, 3, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.identical, info.areGroupsIdentical(c.group1, c.group2)) << c.group1 << ", " << c.group2;
}

TEST(DrudeForceInput, BadParametersAreRefusedWhenTheContextIsCreated) {
    const struct {
        int particle, parent, axis;
        double polarizability;
        int drude1, drude2;
        const char* message;
    } cases[] = {
        {2, 0, -1, 0.001, 0, 1, "DrudeForce: Drude particle 0 has a particle index out of range"},
        {1, 0, 5, 0.001, 0, 1, "DrudeForce: Drude particle 0 has a particle index out of range"},
        {1, 0, -1, 0.0, 0, 1, "DrudeForce: Drude particle 0 has a polarizability that is not positive"},
        {1, 0, -1, 0.001, 0, 2, "DrudeForce: screened pair 0 refers to a Drude particle out of range"},
        {1, 0, -1, 0.001, 1, 1, "DrudeForce: screened pair 0 joins a Drude particle to itself"},
    };
    for (const auto& c : cases) {
        System system;
        system.addParticle(16.0);
        system.addParticle(0.4);
        DrudeForce* force = new DrudeForce();
        force->addParticle(c.particle, c.parent, c.axis, -1, -1, -1.0, c.polarizability, 1.0, 1.0);
        force->addParticle(1, 0, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
        force->addScreenedPair(c.drude1, c.drude2, 2.6);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
    }
}
