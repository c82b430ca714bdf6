// The standard host force classes and their impls: input checks, exceptions
// of NonbondedForce, and how the impls drive their kernels (force groups,
// parameter updates, queries), on a fake platform that only records calls.

#include "ExpectMessage.h"
#include "HostForcesFakePlatform.h"

#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/internal/CMAPTorsionForceImpl.h"
#include "raduvo/internal/HarmonicAngleForceImpl.h"
#include "raduvo/internal/HarmonicBondForceImpl.h"
#include "raduvo/internal/NonbondedForceImpl.h"
#include "raduvo/internal/PeriodicTorsionForceImpl.h"
#include "raduvo/internal/RBTorsionForceImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

// The System starts without forces. Each test adds its own before it creates a Context, and the
// particle count fixes which indices are legal: 3 particles allow 0 to 2.
std::unique_ptr<System> makeSystem(int numParticles) {
    auto system = std::make_unique<System>();
    for (int i = 0; i < numParticles; i++)
        system->addParticle(1.0);
    return system;
}

// Returns a raw pointer because the tests hand the force to System::addForce. numParticles must
// equal the particle count of that System, or creating the Context throws. The first parameter is
// 0.1 * i, so the particles differ: 0, 0.1, 0.2 and so on.
NonbondedForce* makeNonbonded(int numParticles) {
    NonbondedForce* force = new NonbondedForce();
    for (int i = 0; i < numParticles; i++)
        force->addParticle(0.1 * i, 0.3, 0.5);
    return force;
}

// Counts whole lines that are equal to the given one, not lines that contain it, so a call with
// other flags is not counted. The result covers everything since the log was last cleared.
int count(const std::string& line) {
    return (int) std::count(callLog().begin(), callLog().end(), line);
}

} // namespace

// Most rows work on a fresh temporary with no terms in it, so even index 0 is out of range there.
TEST(HostForcesTest, IllegalArgumentsThrow) {
    struct Case {
        // The call is wrapped so that it throws inside expectMessage and not while the table is
        // being built.
        std::function<void()> action;
        std::string message;
    };
    // The getters need variables for their results. Nothing reads them afterwards, as the calls
    // are expected to throw.
    int i1, i2, i3, i4, i5, i6, i7, i8, i9;
    double d1, d2, d3, d4, d5, d6;
    std::string s;
    std::vector<double> values;
    // The values sit close to the limits. A map of size 3 needs 9 energies and gets 8. A map of
    // size 1 gets its one correct energy, so only the minimum size can reject it. Force group 32
    // is one above the highest legal group, and method 6 is one above the last value that
    // ParametersRoundTrip sets.
    const Case cases[] = {
        {[&] { HarmonicBondForce().getBondParameters(0, i1, i2, d1, d2); }, "HarmonicBondForce: index out of range"},
        {[&] { HarmonicAngleForce().setAngleParameters(-1, 0, 1, 2, 1.0, 1.0); }, "HarmonicAngleForce: index out of range"},
        {[&] { PeriodicTorsionForce().getTorsionParameters(0, i1, i2, i3, i4, i5, d1, d2); }, "PeriodicTorsionForce: index out of range"},
        {[&] { RBTorsionForce().getTorsionParameters(0, i1, i2, i3, i4, d1, d2, d3, d4, d5, d6); }, "RBTorsionForce: index out of range"},
        {[&] { CMAPTorsionForce().getTorsionParameters(0, i1, i2, i3, i4, i5, i6, i7, i8, i9); }, "CMAPTorsionForce: index out of range"},
        {[&] { CMAPTorsionForce().getMapParameters(0, i1, values); }, "CMAPTorsionForce: index out of range"},
        {[&] { CMAPTorsionForce().addMap(3, std::vector<double>(8)); }, "CMAPTorsionForce: a map of size S must have S*S energies"},
        {[&] { CMAPTorsionForce().addMap(1, {0.0}); }, "CMAPTorsionForce: a map must have at least 2 points per axis"},
        {[&] { NonbondedForce().getParticleParameters(0, d1, d2, d3); }, "NonbondedForce: index out of range"},
        {[&] { NonbondedForce().getExceptionParameters(0, i1, i2, d1, d2, d3); }, "NonbondedForce: index out of range"},
        {[&] { NonbondedForce().getGlobalParameterName(0); }, "NonbondedForce: index out of range"},
        {[&] { NonbondedForce().getParticleParameterOffset(0, s, i1, d1, d2, d3); }, "NonbondedForce: index out of range"},
        {[&] { NonbondedForce().getExceptionParameterOffset(0, s, i1, d1, d2, d3); }, "NonbondedForce: index out of range"},
        {[&] { NonbondedForce().setCutoffDistance(-1.0); }, "NonbondedForce: the cutoff distance must be positive"},
        {[&] { NonbondedForce().setReciprocalSpaceForceGroup(32); }, "NonbondedForce: the reciprocal space force group must be between -1 and 31"},
        {[&] { NonbondedForce().setNonbondedMethod(static_cast<NonbondedForce::NonbondedMethod>(6)); }, "NonbondedForce: illegal value for nonbonded method"},
        {[&] { CMMotionRemover remover(0); }, "CMMotionRemover: the frequency must be at least 1"},
        {[&] { CMMotionRemover().setFrequency(-2); }, "CMMotionRemover: the frequency must be at least 1"},
    };
    for (const Case& c : cases) {
        // All rows share one assertion, so the trace tells which row failed.
        SCOPED_TRACE(c.message);
        expectMessage(c.action, c.message);
    }
}

// An exception belongs to an unordered pair: a second one for the same pair
// (in either order) throws unless it replaces the first, keeping its index.
TEST(HostForcesTest, ExceptionsAreUniquePerPair) {
    // The steps below build on each other: the indices and free pairs expected later depend on
    // each earlier call, including the ones that must throw without changing anything.
    NonbondedForce force;
    for (int i = 0; i < 4; i++)
        force.addParticle(0.0, 0.3, 0.5);
    // The return value is the index of the exception, counted from 0 in the order of adding.
    EXPECT_EQ(force.addException(0, 1, 0.5, 0.3, 0.1), 0);
    EXPECT_EQ(force.addException(2, 3, 0.0, 0.3, 0.0), 1);
    // The stored pair is (0, 1). The message names the particles in the order of the rejected
    // call, so it says 1 and 0.
    expectMessage([&] { force.addException(1, 0, 0.0, 0.3, 0.0); },
                  "NonbondedForce: There is already an exception for particles 1 and 0");
    // With the last argument true the entry is overwritten in place: the index stays 0 and the
    // count stays 2, although this is the third pair offered.
    EXPECT_EQ(force.addException(1, 0, -0.25, 0.2, 0.05, true), 0);
    EXPECT_EQ(force.getNumExceptions(), 2);
    int p1, p2;
    double q, sigma, epsilon;
    // The replacement also takes over the particle order of the new call, so the pair now reads
    // (1, 0) and no longer (0, 1).
    force.getExceptionParameters(0, p1, p2, q, sigma, epsilon);
    EXPECT_EQ(p1, 1); EXPECT_EQ(p2, 0);
    EXPECT_EQ(q, -0.25); EXPECT_EQ(sigma, 0.2); EXPECT_EQ(epsilon, 0.05);
    // The setter keeps the same rule as addException. Exception 1 may not move to (0, 1), because
    // exception 0 holds that pair, even if stored the other way round.
    expectMessage([&] { force.setExceptionParameters(1, 0, 1, 0.0, 0.3, 0.0); },
                  "NonbondedForce: There is already an exception for particles 0 and 1");
    // Moving an exception to a new pair frees its old pair.
    force.setExceptionParameters(1, 0, 2, 0.0, 0.3, 0.0);
    // This succeeds only if the move of exception 1 released (2, 3). The new entry gets index 2,
    // since the two existing ones keep 0 and 1.
    EXPECT_EQ(force.addException(3, 2, 0.0, 0.3, 0.0), 2);
    // The moved exception must also be registered under its new pair (0, 2), or this reversed
    // duplicate would get through.
    expectMessage([&] { force.addException(2, 0, 0.0, 0.3, 0.0); },
                  "NonbondedForce: There is already an exception for particles 2 and 0");
}

// Getters return what the setters stored, field by field (distinct values,
// so a swapped or dropped field shows).
TEST(HostForcesTest, ParametersRoundTrip) {
    // The torsion is added with zeros and filled in afterwards, so the values read back can come
    // only from setTorsionParameters.
    RBTorsionForce rb;
    rb.addTorsion(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    rb.setTorsionParameters(0, 1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5);
    int p[9];
    double c[6];
    rb.getTorsionParameters(0, p[0], p[1], p[2], p[3], c[0], c[1], c[2], c[3], c[4], c[5]);
    // The inputs follow a pattern that the loops can compute: the atoms are i + 1, giving 1 to 4,
    // and the coefficients are i + 0.5, giving 0.5 to 5.5.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p[i], i + 1);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(c[i], i + 0.5);

    CMAPTorsionForce cmap;
    // Two maps of different size are stored, and the torsion uses map 1. Map 0 is read back last,
    // which shows that the second addMap left it as it was.
    cmap.addMap(2, {1, 2, 3, 4});
    cmap.addMap(3, std::vector<double>(9, 7.0));
    cmap.addTorsion(1, 10, 11, 12, 13, 14, 15, 16, 17);
    cmap.getTorsionParameters(0, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]);
    EXPECT_EQ(p[0], 1);
    // Entry 0 is the map index and the eight atoms follow it, so p[1] is 10 and p[8] is 17.
    for (int i = 1; i < 9; i++)
        EXPECT_EQ(p[i], 9 + i);
    int size;
    std::vector<double> energy;
    cmap.getMapParameters(0, size, energy);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(energy, std::vector<double>({1, 2, 3, 4}));

    PeriodicTorsionForce periodic;
    // The atoms run downwards to show that their order is kept and not sorted.
    periodic.addTorsion(3, 2, 1, 0, 3, 0.25, 1.75);
    double phase, k;
    periodic.getTorsionParameters(0, p[0], p[1], p[2], p[3], p[4], phase, k);
    EXPECT_EQ(p[0], 3); EXPECT_EQ(p[3], 0); EXPECT_EQ(p[4], 3);
    EXPECT_EQ(phase, 0.25); EXPECT_EQ(k, 1.75);

    NonbondedForce nb;
    nb.addGlobalParameter("lambda", 0.5);
    // The force has neither particles nor exceptions here, yet offsets for indices 3 and 4 are
    // accepted. An offset is stored as given, and its exception index is compared with the real
    // count only when a Context is created.
    nb.addParticleParameterOffset("lambda", 3, 0.1, 0.2, 0.3);
    nb.addExceptionParameterOffset("lambda", 4, 0.4, 0.5, 0.6);
    std::string name;
    int index;
    double scales[3];
    nb.getParticleParameterOffset(0, name, index, scales[0], scales[1], scales[2]);
    EXPECT_EQ(name, "lambda"); EXPECT_EQ(index, 3);
    EXPECT_EQ(scales[0], 0.1); EXPECT_EQ(scales[1], 0.2); EXPECT_EQ(scales[2], 0.3);
    nb.getExceptionParameterOffset(0, name, index, scales[0], scales[1], scales[2]);
    EXPECT_EQ(name, "lambda"); EXPECT_EQ(index, 4);
    EXPECT_EQ(scales[0], 0.4); EXPECT_EQ(scales[1], 0.5); EXPECT_EQ(scales[2], 0.6);
    double alpha;
    int n[3];
    // Both sets are written before either is read, so storage shared by the two would show as the
    // second set overwriting the first.
    nb.setPMEParameters(2.0, 10, 11, 12);
    nb.setLJPMEParameters(1.0, 5, 6, 7);
    nb.getPMEParameters(alpha, n[0], n[1], n[2]);
    EXPECT_EQ(alpha, 2.0); EXPECT_EQ(n[0], 10); EXPECT_EQ(n[1], 11); EXPECT_EQ(n[2], 12);
    nb.getLJPMEParameters(alpha, n[0], n[1], n[2]);
    EXPECT_EQ(alpha, 1.0); EXPECT_EQ(n[0], 5); EXPECT_EQ(n[1], 6); EXPECT_EQ(n[2], 7);

    // Defaults the platform relies on.
    NonbondedForce defaults;
    EXPECT_EQ(defaults.getNonbondedMethod(), NonbondedForce::NoCutoff);
    EXPECT_EQ(defaults.getCutoffDistance(), 1.0);
    EXPECT_EQ(defaults.getReactionFieldDielectric(), 78.3);
    EXPECT_EQ(defaults.getEwaldErrorTolerance(), 5e-4);
    EXPECT_FALSE(defaults.getUseSwitchingFunction());
    EXPECT_TRUE(defaults.getUseDispersionCorrection());
    EXPECT_EQ(defaults.getReciprocalSpaceForceGroup(), -1);
    EXPECT_TRUE(defaults.getIncludeDirectSpace());
    EXPECT_FALSE(defaults.getExceptionsUsePeriodicBoundaryConditions());
    // The variables still hold 1.0 and 5 from the LJPME query above, so zeros here prove that the
    // getter wrote them.
    defaults.getPMEParameters(alpha, n[0], n[1], n[2]);
    EXPECT_EQ(alpha, 0.0); EXPECT_EQ(n[0], 0);
    EXPECT_EQ(CMMotionRemover().getFrequency(), 1);
    EXPECT_FALSE(HarmonicBondForce().usesPeriodicBoundaryConditions());

    // The loop leans on the numeric order of the enum: values 0 and 1 are not periodic, and 2 to 5
    // are. Reordering the enum or inserting a value breaks this expectation.
    for (int m = 0; m <= 5; m++) {
        nb.setNonbondedMethod(static_cast<NonbondedForce::NonbondedMethod>(m));
        EXPECT_EQ(nb.usesPeriodicBoundaryConditions(), m >= 2) << "method " << m;
    }
}

// Bonded impls join consecutive atoms of each term; a cloned force is an
// independent copy.
TEST(HostForcesTest, BondedParticles) {
    using Pairs = std::vector<std::pair<int, int>>;
    HarmonicBondForce bond;
    // The larger index comes first so that a sorted result would show: the pair must come back as
    // (4, 2).
    bond.addBond(4, 2, 0.1, 1.0);
    HarmonicAngleForce angle;
    angle.addAngle(0, 1, 2, 1.0, 1.0);
    PeriodicTorsionForce periodic;
    periodic.addTorsion(0, 1, 2, 3, 1, 0.0, 1.0);
    RBTorsionForce rb;
    rb.addTorsion(5, 6, 7, 8, 1, 0, 0, 0, 0, 0);
    CMAPTorsionForce cmap;
    cmap.addMap(2, {0, 0, 0, 0});
    // The first argument is the map index, and two groups of four atoms follow, here 0 1 2 3 and 1
    // 2 3 9. Each group gives three pairs. The shared pairs (1, 2) and (2, 3) are listed twice,
    // because the impl does not remove duplicates.
    cmap.addTorsion(0, 0, 1, 2, 3, 1, 2, 3, 9);
    // The impls are built straight from the forces, without a Context or kernels, so
    // getBondedParticles has to get its answer from the force alone.
    EXPECT_EQ(HarmonicBondForceImpl(bond).getBondedParticles(), Pairs({{4, 2}}));
    EXPECT_EQ(HarmonicAngleForceImpl(angle).getBondedParticles(), Pairs({{0, 1}, {1, 2}}));
    EXPECT_EQ(PeriodicTorsionForceImpl(periodic).getBondedParticles(), Pairs({{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(RBTorsionForceImpl(rb).getBondedParticles(), Pairs({{5, 6}, {6, 7}, {7, 8}}));
    EXPECT_EQ(CMAPTorsionForceImpl(cmap).getBondedParticles(), Pairs({{0, 1}, {1, 2}, {2, 3}, {1, 2}, {2, 3}, {3, 9}}));
    NonbondedForce nb;
    nb.addParticle(0, 0.3, 0.5);
    nb.addParticle(0, 0.3, 0.5);
    // An exception links two particles for the nonbonded terms but does not count as a bond, so
    // the list stays empty.
    nb.addException(0, 1, 0, 0.3, 0);
    EXPECT_TRUE(NonbondedForceImpl(nb).getBondedParticles().empty());

    // The caller owns the clone. The cast to a reference throws std::bad_cast if the clone has
    // lost its concrete type, which fails the test.
    std::unique_ptr<Force> copy(bond.clone());
    dynamic_cast<HarmonicBondForce&>(*copy).setBondParameters(0, 1, 3, 0.2, 2.0);
    int p1, p2;
    double length, k;
    // The clone was changed to atoms 1 and 3 and length 0.2. The original must still hold 4 and
    // 0.1.
    bond.getBondParameters(0, p1, p2, length, k);
    EXPECT_EQ(p1, 4); EXPECT_EQ(length, 0.1);
}

// Creating a Context checks every index of every force against the System.
TEST(HostForcesTest, ContextCreationChecksForces) {
    FakePlatform platform;
    struct Case {
        // Each row builds its force only when it runs and passes it on to a System of its own.
        std::function<Force*()> make;
        std::string message;
    };
    // The System has 3 particles, so index 3 is the first illegal one. In the first row bond 0 is
    // legal and bond 1 is not, so the message must name the failing term and not just the first.
    // The last row depends on the default box, as none is set: half of it must be less than 1.01.
    const Case cases[] = {
        {[] { auto f = new HarmonicBondForce(); f->addBond(0, 1, 0.1, 1); f->addBond(1, 3, 0.1, 1); return f; },
         "HarmonicBondForce: bond 1 has a particle index out of range"},
        {[] { auto f = new HarmonicAngleForce(); f->addAngle(-1, 1, 2, 1, 1); return f; },
         "HarmonicAngleForce: angle 0 has a particle index out of range"},
        {[] { auto f = new PeriodicTorsionForce(); f->addTorsion(0, 1, 2, 3, 1, 0, 1); return f; },
         "PeriodicTorsionForce: torsion 0 has a particle index out of range"},
        {[] { auto f = new RBTorsionForce(); f->addTorsion(0, 1, 2, 7, 0, 0, 0, 0, 0, 0); return f; },
         "RBTorsionForce: torsion 0 has a particle index out of range"},
        {[] { auto f = new CMAPTorsionForce(); f->addMap(2, {0, 0, 0, 0}); f->addTorsion(0, 0, 1, 2, 0, 1, 2, 0, 5); return f; },
         "CMAPTorsionForce: torsion 0 has a particle index out of range"},
        {[] { auto f = new CMAPTorsionForce(); f->addMap(2, {0, 0, 0, 0}); f->addTorsion(1, 0, 1, 2, 0, 1, 2, 0, 1); return f; },
         "CMAPTorsionForce: torsion 0 uses a map index out of range"},
        {[] { return makeNonbonded(2); },
         "NonbondedForce must have exactly as many particles as the System it belongs to."},
        {[] { auto f = makeNonbonded(3); f->addException(0, 3, 0, 1, 0); return f; },
         "NonbondedForce: exception 0 has a particle index out of range"},
        {[] { auto f = makeNonbonded(3); f->addGlobalParameter("a", 1); f->addParticleParameterOffset("b", 0, 1, 0, 0); return f; },
         "NonbondedForce: Unknown global parameter in particle parameter offset: b"},
        {[] { auto f = makeNonbonded(3); f->addException(0, 1, 0, 1, 0); f->addGlobalParameter("a", 1);
              // There is a single exception, index 0, so an offset for exception 1 is one past the
              // end. The global parameter exists, which leaves only the index to reject.
              f->addExceptionParameterOffset("a", 1, 1, 0, 0); return f; },
         "NonbondedForce: exception parameter offset 0 has an exception index out of range"},
        {[] { auto f = makeNonbonded(3); f->setNonbondedMethod(NonbondedForce::CutoffNonPeriodic);
              // The cutoff keeps its default of 1.0 and the upper bound is strict, so a switching
              // distance of 1.0 is just too large.
              f->setUseSwitchingFunction(true); f->setSwitchingDistance(1.0); return f; },
         "NonbondedForce: Switching distance must satisfy 0 <= r_switch < r_cutoff"},
        {[] { auto f = makeNonbonded(3); f->setNonbondedMethod(NonbondedForce::PME); f->setCutoffDistance(1.01); return f; },
         "NonbondedForce: The cutoff distance cannot be greater than half the periodic box size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto system = makeSystem(3);
        // The force is accepted here without complaint. The checks run in the constructor of the
        // Context.
        system->addForce(c.make());
        VerletIntegrator integrator(0.001);
        // The Context is built inside the lambda because its constructor is what must throw.
        expectMessage([&] { Context context(*system, integrator, platform); }, c.message);
    }
}

// Each impl runs its kernel exactly when its force group is in the mask; the
// nonbonded force separates direct and reciprocal space.
TEST(HostForcesTest, ForceGroupsSelectKernels) {
    FakePlatform platform;
    auto system = makeSystem(4);
    auto bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1);
    // Only the bond force gets a term. The fake kernels report fixed energies, so even a force
    // without terms shows in the total whenever its kernel runs.
    auto angle = new HarmonicAngleForce();
    angle->setForceGroup(1);
    auto periodic = new PeriodicTorsionForce();
    periodic->setForceGroup(2);
    auto rb = new RBTorsionForce();
    rb->setForceGroup(3);
    auto cmap = new CMAPTorsionForce();
    cmap->setForceGroup(31);   // the top bit of the mask
    auto nb = makeNonbonded(4);
    nb->setForceGroup(5);
    // The force's own group 5 now selects only direct space, and group 6 selects reciprocal space.
    nb->setReciprocalSpaceForceGroup(6);
    // The vector type is spelled out because a braced list of different pointer types has no
    // common type to deduce.
    for (Force* f : std::vector<Force*>{bond, angle, periodic, rb, cmap, nb})
        system->addForce(f);
    VerletIntegrator integrator(0.001);
    Context context(*system, integrator, platform);
    struct Case {
        int groups;
        double energy;
        std::string nonbondedCall;   // empty: the nonbonded kernel must not run
    };
    const std::string direct = "execute CalcNonbondedForce direct=1 recip=0";
    const std::string recip = "execute CalcNonbondedForce direct=0 recip=1";
    const std::string both = "execute CalcNonbondedForce direct=1 recip=1";
    // A mask has one bit per group: (1 << 1) | (1 << 3) is 10 and selects the angle and RB forces.
    // With bits 5 and 6 both set, the nonbonded kernel still runs once, with both flags on, and
    // its energy counts once. Group 4 holds no force, so the energy is 0. Bit 31 is shifted as
    // unsigned because it is the sign bit of an int.
    const Case cases[] = {
        {-1, BondEnergy + AngleEnergy + PeriodicEnergy + RBEnergy + CMAPEnergy + NonbondedEnergy, both},
        {1 << 0, BondEnergy, ""},
        {(1 << 1) | (1 << 3), AngleEnergy + RBEnergy, ""},
        {1 << 5, NonbondedEnergy, direct},
        {1 << 6, NonbondedEnergy, recip},
        {(1 << 2) | (1 << 5) | (1 << 6), PeriodicEnergy + NonbondedEnergy, both},
        {static_cast<int>(1u << 31), CMAPEnergy, ""},
        {1 << 4, 0.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        // Without this, calls made for earlier masks would be counted again.
        callLog().clear();
        EXPECT_EQ(context.getPotentialEnergy(c.groups), c.energy);
        // All three variants are added up, so a second run with different flags is noticed as well
        // as a missing one.
        int nonbondedCalls = count(direct) + count(recip) + count(both);
        EXPECT_EQ(nonbondedCalls, c.nonbondedCall.empty() ? 0 : 1);
        if (!c.nonbondedCall.empty()) {
            EXPECT_EQ(count(c.nonbondedCall), 1);
        }
    }
    // Without a reciprocal group of its own, both parts follow the force group.
    nb->setReciprocalSpaceForceGroup(-1);
    callLog().clear();
    // The setter takes effect in the existing Context without updateParametersInContext. Bit 5
    // alone now asks for both parts in one call.
    context.getPotentialEnergy(1 << 5);
    EXPECT_EQ(count(both), 1);
}

// updateParametersInContext reaches the force's own kernel and invalidates
// the forces; the PME queries and the global parameters come through the impl.
TEST(HostForcesTest, UpdatesAndQueriesReachKernels) {
    FakePlatform platform;
    auto system = makeSystem(4);
    auto bond = new HarmonicBondForce();
    auto angle = new HarmonicAngleForce();
    auto periodic = new PeriodicTorsionForce();
    auto rb = new RBTorsionForce();
    auto cmap = new CMAPTorsionForce();
    auto nb = makeNonbonded(4);
    // The parameters are declared before the Context is created, and their default values become
    // its initial values.
    nb->addGlobalParameter("lambda", 0.25);
    nb->addGlobalParameter("scale", -3.0);
    for (Force* f : std::vector<Force*>{bond, angle, periodic, rb, cmap, nb})
        system->addForce(f);
    VerletIntegrator integrator(0.001);
    Context context(*system, integrator, platform);
    EXPECT_EQ(context.getParameter("lambda"), 0.25);
    EXPECT_EQ(context.getParameter("scale"), -3.0);
    // The validity flag of the forces is not asked of the Context itself but of its impl, so the
    // test reaches for that.
    ContextImpl& impl = Platform::getContextImpl(context);
    struct Case {
        std::function<void()> update;
        std::string call;
    };
    // Each row pairs the update of one force with the single log line its own kernel should leave.
    const Case cases[] = {
        {[&] { bond->updateParametersInContext(context); }, "copy CalcHarmonicBondForce"},
        {[&] { angle->updateParametersInContext(context); }, "copy CalcHarmonicAngleForce"},
        {[&] { periodic->updateParametersInContext(context); }, "copy CalcPeriodicTorsionForce"},
        {[&] { rb->updateParametersInContext(context); }, "copy CalcRBTorsionForce"},
        {[&] { cmap->updateParametersInContext(context); }, "copy CalcCMAPTorsionForce"},
        {[&] { nb->updateParametersInContext(context); }, "copy CalcNonbondedForce"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The forces must be valid before the update, or finding them invalid afterwards would
        // prove nothing.
        context.getForces();
        ASSERT_TRUE(impl.getForcesValid());
        callLog().clear();
        c.update();
        // Comparing the whole log shows that exactly one kernel was called, and that the update
        // itself evaluates no forces.
        EXPECT_EQ(callLog(), std::vector<std::string>({c.call}));
        EXPECT_FALSE(impl.getForcesValid());
    }
    // A map index that became illegal after creation never reaches the kernel.
    cmap->addMap(2, {0, 0, 0, 0});
    // The torsion is first added with the legal map 0 and then switched to map 1, while only one
    // map exists. The setter accepts that, so the update has to check the map index again.
    cmap->addTorsion(0, 0, 1, 2, 3, 0, 1, 2, 3);
    cmap->setTorsionParameters(0, 1, 0, 1, 2, 3, 0, 1, 2, 3);
    callLog().clear();
    expectMessage([&] { cmap->updateParametersInContext(context); },
                  "CMAPTorsionForce: torsion 0 uses a map index out of range");
    // An empty log shows that the check comes before the copy, so the kernel keeps its old
    // parameters.
    EXPECT_TRUE(callLog().empty());

    double alpha;
    int nx, ny, nz;
    // The force never sets PME parameters, so these numbers can only be the fake kernel's answer.
    // The LJPME query returns different ones, which would reveal a mix-up of the two.
    nb->getPMEParametersInContext(context, alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 1.25); EXPECT_EQ(nx, 7); EXPECT_EQ(ny, 8); EXPECT_EQ(nz, 9);
    nb->getLJPMEParametersInContext(context, alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 0.75); EXPECT_EQ(nx, 4); EXPECT_EQ(ny, 5); EXPECT_EQ(nz, 6);
    // The copy has the same contents as the original, so the exception shows that the force is
    // looked up by object and not by value.
    NonbondedForce other = *nb;   // a copy is not part of the context's System
    EXPECT_THROW(other.getPMEParametersInContext(context, alpha, nx, ny, nz), RaduVOException);
}
