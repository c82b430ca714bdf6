// System, virtual sites, Vec3 and the Force base: value semantics and input checks.
#include "raduvo/Force.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>
#include <typeinfo>

using namespace RaduVO;

namespace {

// The smallest concrete Force: the test picks its periodicity, and the tests here only store,
// query and clone it.
class PlainForce : public Force {
public:
    explicit PlainForce(bool periodic) : periodic(periodic) {
    }
    bool usesPeriodicBoundaryConditions() const override {
        return periodic;
    }
    Force* clone() const override {
        // The copy constructor also copies the Force base, which is how the clone in
        // GroupMustBeInRange keeps group 31.
        return new PlainForce(*this);
    }
    bool periodic;
protected:
    ForceImpl* createImpl() const override {
        // There is no implementation behind this force, so it suits only tests that never ask for
        // one.
        return nullptr;
    }
};

// Turns a throw into a string so that a test can compare exact texts. Other exception types pass
// through and fail the test, and the fixed "(no exception)" result lets callers check for success
// as well.
template <class F>
std::string messageOf(F f) {
    try {
        f();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(System, StoresParticlesConstraintsAndForces) {
    System system;
    EXPECT_EQ(0, system.addParticle(12.0));
    // Zero mass is accepted; this particle becomes the virtual site further down.
    EXPECT_EQ(1, system.addParticle(0.0));
    EXPECT_EQ(2, system.addParticle(1.0));
    system.setParticleMass(2, 2.0);
    EXPECT_EQ(2.0, system.getParticleMass(2));
    EXPECT_EQ(0, system.addConstraint(0, 2, 0.1));
    // Swaps the two ends as well as changing the distance. The read-back expects 2 then 0, so the
    // order of the pair must be kept and not sorted.
    system.setConstraintParameters(0, 2, 0, 0.2);
    int p1, p2;
    double distance;
    system.getConstraintParameters(0, p1, p2, distance);
    EXPECT_EQ(2, p1);
    EXPECT_EQ(0, p2);
    EXPECT_EQ(0.2, distance);
    EXPECT_FALSE(system.usesPeriodicBoundaryConditions());
    // The test keeps no pointer to the force and never deletes it; it relies on the System to own
    // it.
    EXPECT_EQ(0, system.addForce(new PlainForce(false)));
    EXPECT_FALSE(system.usesPeriodicBoundaryConditions());
    // One periodic force is enough to make the whole system periodic, even beside a non-periodic
    // one.
    EXPECT_EQ(1, system.addForce(new PlainForce(true)));
    EXPECT_TRUE(system.usesPeriodicBoundaryConditions());
    EXPECT_EQ(2, system.getNumForces());

    system.setVirtualSite(1, new TwoParticleAverageSite(0, 2, 0.25, 0.75));
    system.setVirtualSite(1, new OutOfPlaneSite(0, 2, 0, 0.1, 0.2, 0.3));   // replaces
    EXPECT_TRUE(system.isVirtualSite(1));
    EXPECT_FALSE(system.isVirtualSite(0));
    // typeid on a polymorphic object gives its dynamic type, which proves that the second site
    // took the place of the first.
    EXPECT_EQ(typeid(OutOfPlaneSite), typeid(system.getVirtualSite(1)));
    EXPECT_EQ("System: particle 0 is not a virtual site", messageOf([&] { system.getVirtualSite(0); }));

    System moved(std::move(system));
    EXPECT_EQ(3, moved.getNumParticles());
    EXPECT_EQ(2, moved.getNumForces());
    EXPECT_TRUE(moved.isVirtualSite(1));
}

TEST(System, BadIndicesAndMassesThrow) {
    System system;
    // With one particle, one constraint and one force, index 0 is valid everywhere and 1 is the
    // first index out of range.
    system.addParticle(1.0);
    system.addConstraint(0, 0, 0.1);
    system.addForce(new PlainForce(false));
    const std::string range = "System: index out of range";
    const std::string mass = "System: particle mass must be a non-negative number";
    // Each call is stored as a function so that it throws inside messageOf, not while the table is
    // being built.
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    int i;
    double d;
    // NaN has its own row because NaN < 0 is false: a check that only looked for negative masses
    // would let it in.
    std::vector<Case> cases = {
        {[&] { system.getParticleMass(1); }, range},
        {[&] { system.getParticleMass(-1); }, range},
        {[&] { system.setParticleMass(1, 1.0); }, range},
        {[&] { system.isVirtualSite(3); }, range},
        {[&] { system.setVirtualSite(1, new TwoParticleAverageSite(0, 0, 0.5, 0.5)); }, range},
        {[&] { system.getConstraintParameters(1, i, i, d); }, range},
        {[&] { system.setConstraintParameters(-1, 0, 0, 1.0); }, range},
        {[&] { system.getForce(1); }, range},
        {[&] { system.addParticle(-1.0); }, mass},
        {[&] { system.addParticle(std::numeric_limits<double>::quiet_NaN()); }, mass},
        {[&] { system.setParticleMass(0, -0.5); }, mass},
    };
    for (size_t k = 0; k < cases.size(); k++)
        EXPECT_EQ(cases[k].message, messageOf(cases[k].call)) << "case " << k;
    // The two refused addParticle calls must leave no particle behind, so the count stays at 1.
    EXPECT_EQ(1, system.getNumParticles());
}

TEST(System, DefaultBoxAndReducedFormCheck) {
    System system;
    Vec3 a, b, c;
    system.getDefaultPeriodicBoxVectors(a, b, c);
    EXPECT_EQ(Vec3(2, 0, 0), a);
    EXPECT_EQ(Vec3(0, 2, 0), b);
    EXPECT_EQ(Vec3(0, 0, 2), c);
    struct Case {
        Vec3 a, b, c;
        bool reduced;
    };
    double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first row ax/2 and by/2 are both 1.5, and |bx|, |cx| and |cy| equal 1.5, so the
    // limits are inclusive. In the NaN row every ordered comparison is false, so the check must
    // demand that conditions hold rather than look for a violation.
    std::vector<Case> cases = {
        {{3, 0, 0}, {1.5, 3, 0}, {-1.5, 1.5, 3}, true},   // on every limit
        {{3, 0, 0}, {1.6, 3, 0}, {0, 0, 3}, false},       // |bx| > ax/2
        {{3, 0, 0}, {0, 3, 0}, {1.6, 0, 3}, false},       // |cx| > ax/2
        {{3, 0, 0}, {0, 3, 0}, {0, -1.6, 3}, false},      // |cy| > by/2
        {{3, 0.1, 0}, {0, 3, 0}, {0, 0, 3}, false},       // a not along x
        {{3, 0, 0}, {0, 3, 0.1}, {0, 0, 3}, false},       // b out of the xy plane
        {{0, 0, 0}, {0, 3, 0}, {0, 0, 3}, false},
        {{3, 0, 0}, {0, 3, 0}, {0, 0, -3}, false},
        {{3, 0, 0}, {nan, 3, 0}, {0, 0, 3}, false},
    };
    for (const Case& k : cases) {
        // All rows share one System, so each refused box is also a chance to overwrite the
        // accepted one.
        std::string message = messageOf([&] { system.setDefaultPeriodicBoxVectors(k.a, k.b, k.c); });
        EXPECT_EQ(k.reduced ? "(no exception)" : "Periodic box vectors are not in reduced form", message)
                << k.a << k.b << k.c;
    }
    // Only the first row is valid; reading its c vector back after eight refusals shows that a
    // failed call changes nothing.
    system.getDefaultPeriodicBoxVectors(a, b, c);
    EXPECT_EQ(Vec3(-1.5, 1.5, 3), c);   // the last valid setting
}

TEST(VirtualSite, SitesKeepTheirDataAndCloneByType) {
    ThreeParticleAverageSite three(4, 5, 6, 0.2, 0.3, 0.5);
    std::unique_ptr<VirtualSite> copy(three.clone());
    // A cast to a reference throws std::bad_cast if clone returned another type, so a sliced or
    // wrong copy fails here.
    const auto& cloned = dynamic_cast<const ThreeParticleAverageSite&>(*copy);
    EXPECT_EQ(3, cloned.getNumParticles());
    EXPECT_EQ(6, cloned.getParticle(2));
    EXPECT_EQ(0.3, cloned.getWeight(1));
    // The prefix tells which class made the check: weights are checked by the derived class,
    // particle indices by the VirtualSite base.
    EXPECT_EQ("ThreeParticleAverageSite: index out of range", messageOf([&] { cloned.getWeight(3); }));
    EXPECT_EQ("VirtualSite: index out of range", messageOf([&] { cloned.getParticle(3); }));

    OutOfPlaneSite plane(1, 2, 3, 0.1, 0.2, 0.3);
    EXPECT_EQ(0.1, plane.getWeight12());
    EXPECT_EQ(0.2, plane.getWeight13());
    EXPECT_EQ(0.3, plane.getWeightCross());

    // The three weight vectors all differ, so a clone or getter that mixed up origin, x and y
    // would be noticed.
    LocalCoordinatesSite local({0, 1, 2}, {1, 0, 0}, {-1, 1, 0}, {-1, 0, 1}, Vec3(0.1, 0.2, 0.3));
    std::unique_ptr<VirtualSite> localCopy(local.clone());
    const auto& l = dynamic_cast<const LocalCoordinatesSite&>(*localCopy);
    EXPECT_EQ((std::vector<double>{-1, 1, 0}), l.getXWeights());
    EXPECT_EQ((std::vector<double>{-1, 0, 1}), l.getYWeights());
    EXPECT_EQ((std::vector<double>{1, 0, 0}), l.getOriginWeights());
    EXPECT_EQ(Vec3(0.1, 0.2, 0.3), l.getLocalPosition());
    // Two particles with two origin and two x weights, but only one y weight: a single short
    // vector is enough to be refused.
    EXPECT_EQ("LocalCoordinatesSite: every weight vector must have one entry per particle",
              messageOf([] { LocalCoordinatesSite({0, 1}, {1, 0}, {-1, 1}, {1}, Vec3()); }));
}

TEST(Vec3, ArithmeticAndPrinting) {
    Vec3 a(1, 2, 3), b(-2, 0.5, 4);
    EXPECT_EQ(Vec3(-1, 2.5, 7), a + b);
    EXPECT_EQ(Vec3(3, 1.5, -1), a - b);
    EXPECT_EQ(Vec3(-1, -2, -3), -a);
    EXPECT_EQ(Vec3(2, 4, 6), a * 2);
    EXPECT_EQ(Vec3(0.5, 1, 1.5), a / 2);
    EXPECT_EQ(11.0, a.dot(b));
    // By components: 2*4 - 3*0.5 = 6.5, 3*(-2) - 1*4 = -10 and 1*0.5 - 2*(-2) = 4.5.
    EXPECT_EQ(Vec3(6.5, -10, 4.5), a.cross(b));
    // 6.5 - 20 + 13.5 is exactly 0, as these values have exact binary forms; exact comparison
    // would not suit arbitrary vectors.
    EXPECT_EQ(0.0, a.cross(b).dot(a));
    Vec3 c = a;
    // Adding b and then subtracting a leaves b without rounding error for these values, so the
    // tripled result can be compared exactly.
    c += b;
    c -= a;
    c *= 3;
    EXPECT_EQ(b * 3, c);
    EXPECT_TRUE(a != b);
    // Writing through the index must reach the named member y and leave z alone, which still holds
    // 4 * 3 = 12.
    c[1] = 9;
    EXPECT_EQ(9, c.y);
    EXPECT_EQ(b.z * 3, c[2]);
    EXPECT_EQ("Vec3: index out of range", messageOf([&] { c[3]; }));
    std::ostringstream text;
    text << Vec3(1, -2.5, 0);
    EXPECT_EQ("[1, -2.5, 0]", text.str());
}

TEST(Force, GroupMustBeInRange) {
    PlainForce force(false);
    EXPECT_EQ(0, force.getForceGroup());
    force.setForceGroup(31);
    EXPECT_EQ(31, force.getForceGroup());
    // These are the nearest values outside the range on either side; 31 was accepted above.
    for (int group : {-1, 32})
        EXPECT_EQ("Force group must be between 0 and 31", messageOf([&] { force.setForceGroup(group); }));
    // A refused group leaves the earlier one in place.
    EXPECT_EQ(31, force.getForceGroup());
    std::unique_ptr<Force> copy(force.clone());
    EXPECT_EQ(31, copy->getForceGroup());
}

TEST(Units, ConstantsAreConsistent) {
    // BOLTZ = kB NA / 1000 with the exact SI kB = 1.380649e-23 J/K; 1 bar = 1e5 J/m^3 = 1e-25 kJ/nm^3.
    EXPECT_NEAR(1.380649e-23 * AVOGADRO / 1000, BOLTZ, 1e-17);
    EXPECT_NEAR(1e-25 * AVOGADRO, BAR_TO_KJ_PER_MOL_NM3, 1e-16);
    // e^2/(4 pi eps0) in kJ nm/mol from e, eps0 and NA.
    double e = 1.602176634e-19, eps0 = 8.8541878128e-12;
    // The factor 1e9 turns metres into nanometres and 1e3 turns joules into kilojoules. The result
    // is near 138.935, so the tolerance is a relative error of about 7e-10.
    EXPECT_NEAR(e * e / (4 * M_PI * eps0) * AVOGADRO * 1e9 / 1e3, ONE_4PI_EPS0, 1e-7);
}
