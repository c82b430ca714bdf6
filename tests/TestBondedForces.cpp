// The standard bonded forces (harmonic bond, harmonic angle, periodic torsion,
// Ryckaert-Bellemans torsion) evaluated by the merged bonded kernel, in each
// precision, against double-precision references written here: energies by
// direct formulas, forces by central finite differences of those energies.
//
// Force descriptions and the division of the terms between device contexts
// are checked on the kernel classes directly.
//
// Each precision builds one host Context on the platform holding all four
// forces (plus a periodic bond force in group 5) and reuses it, so every
// precision compiles one bonded program.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "VarnTestSupport.h"
#include "forces/CommonCalcCMAPTorsionForceKernel.h"
#include "forces/CommonCalcHarmonicAngleForceKernel.h"
#include "forces/CommonCalcHarmonicBondForceKernel.h"
#include "forces/CommonCalcPeriodicTorsionForceKernel.h"
#include "forces/CommonCalcRBTorsionForceKernel.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/RBTorsionForce.h"
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

// ---- Independent double-precision references ----

Vec3 sub(const Vec3& a, const Vec3& b) {
    return Vec3(a[0]-b[0], a[1]-b[1], a[2]-b[2]);
}
double angleOf(const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    Vec3 u = sub(p1, p2), v = sub(p3, p2);
    return std::atan2(VarnTest::norm(VarnTest::cross(u, v)), VarnTest::dot(u, v));
}
/**
 * A reference energy with its error scale: the sum over terms of |E| plus
 * |dE/dq| times the natural size of the coordinate q (r for a bond, one
 * radian for angles), which bounds how a relative rounding error of the
 * geometry moves the energy.
 */
struct Reference {
    double energy = 0, scale = 0;
};

Reference bondEnergy(const HarmonicBondForce& f, const std::vector<Vec3>& pos, const Vec3* box) {
    Reference ref;
    for (int i = 0; i < f.getNumBonds(); i++) {
        int a, b;
        double length, k;
        f.getBondParameters(i, a, b, length, k);
        Vec3 d = sub(pos[b], pos[a]);
        if (box != nullptr)
            for (int j = 0; j < 3; j++)
                d[j] -= std::floor(d[j]/(*box)[j]+0.5)*(*box)[j];
        double r = VarnTest::norm(d);
        ref.energy += 0.5*k*(r-length)*(r-length);
        ref.scale += 0.5*k*(r-length)*(r-length) + std::fabs(k*(r-length))*r;
    }
    return ref;
}

Reference angleEnergy(const HarmonicAngleForce& f, const std::vector<Vec3>& pos) {
    Reference ref;
    for (int i = 0; i < f.getNumAngles(); i++) {
        int a, b, c;
        double theta0, k;
        f.getAngleParameters(i, a, b, c, theta0, k);
        double theta = angleOf(pos[a], pos[b], pos[c]);
        ref.energy += 0.5*k*(theta-theta0)*(theta-theta0);
        ref.scale += 0.5*k*(theta-theta0)*(theta-theta0) + std::fabs(k*(theta-theta0));
    }
    return ref;
}

Reference periodicEnergy(const PeriodicTorsionForce& f, const std::vector<Vec3>& pos) {
    Reference ref;
    for (int i = 0; i < f.getNumTorsions(); i++) {
        int a, b, c, d, n;
        double phase, k;
        f.getTorsionParameters(i, a, b, c, d, n, phase, k);
        double phi = VarnTest::dihedralAngle(pos[a], pos[b], pos[c], pos[d]);
        ref.energy += k*(1+std::cos(n*phi-phase));
        ref.scale += std::fabs(k)*(1+std::fabs(std::cos(n*phi-phase))) + std::fabs(k*n);
    }
    return ref;
}

Reference rbEnergy(const RBTorsionForce& f, const std::vector<Vec3>& pos) {
    Reference ref;
    for (int i = 0; i < f.getNumTorsions(); i++) {
        int a, b, c, d;
        double coeff[6];
        f.getTorsionParameters(i, a, b, c, d, coeff[0], coeff[1], coeff[2], coeff[3], coeff[4], coeff[5]);
        // The polymer convention: psi = phi - 180 degrees.
        double psi = VarnTest::dihedralAngle(pos[a], pos[b], pos[c], pos[d]) - M_PI;
        for (int n = 0; n < 6; n++) {
            ref.energy += coeff[n]*std::pow(std::cos(psi), n);
            ref.scale += std::fabs(coeff[n])*(1+n);
        }
    }
    return ref;
}

// Force groups of the test forces.
const int BondGroup = 0, AngleGroup = 1, PeriodicGroup = 2, RBGroup = 3, PeriodicBondGroup = 5;

/**
 * A chain molecule with random geometry: bonds between neighbours, angles of
 * consecutive triples, periodic and Ryckaert-Bellemans torsions of
 * consecutive quadruples, plus one periodic bond force whose bond crosses the
 * box. Positions and parameters are float-representable.
 */
struct BondedSystem {
    static const int NumAtoms = 10;
    System system;
    HarmonicBondForce* bonds;
    HarmonicAngleForce* angles;
    PeriodicTorsionForce* periodic;
    RBTorsionForce* rb;
    HarmonicBondForce* periodicBonds;
    Vec3 box = Vec3(2.0, 2.5, 3.0);
    std::vector<Vec3> positions;

    BondedSystem() {
        std::mt19937 random(1234);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 0; i < NumAtoms; i++)
            system.addParticle(12.0);
        system.setDefaultPeriodicBoxVectors(Vec3(box[0], 0, 0), Vec3(0, box[1], 0), Vec3(0, 0, box[2]));
        // A random walk with steps of 0.12-0.18 nm, turning by 60-150 degrees.
        positions.push_back(Vec3(0.3, 0.4, 0.5));
        Vec3 direction(1, 0, 0);
        for (int i = 1; i < NumAtoms; i++) {
            Vec3 trial;
            do {
                trial = Vec3(uniform(random)-0.5, uniform(random)-0.5, uniform(random)-0.5);
                trial = trial*(1/VarnTest::norm(trial));
            } while (std::fabs(std::acos(VarnTest::dot(trial, direction)) - 1.4) > 0.6);
            direction = trial;
            double step = 0.12+0.06*uniform(random);
            positions.push_back(positions.back()+direction*step);
        }
        for (Vec3& p : positions)
            p = Vec3(VarnTest::toFloat(p[0]), VarnTest::toFloat(p[1]), VarnTest::toFloat(p[2]));

        bonds = new HarmonicBondForce();
        angles = new HarmonicAngleForce();
        periodic = new PeriodicTorsionForce();
        rb = new RBTorsionForce();
        periodicBonds = new HarmonicBondForce();
        for (int i = 0; i+1 < NumAtoms; i++)
            bonds->addBond(i, i+1, VarnTest::toFloat(0.13+0.04*uniform(random)), VarnTest::toFloat(2e4+2e4*uniform(random)));
        for (int i = 0; i+2 < NumAtoms; i++)
            angles->addAngle(i, i+1, i+2, VarnTest::toFloat(1.6+0.8*uniform(random)), VarnTest::toFloat(300+200*uniform(random)));
        for (int i = 0; i+3 < NumAtoms; i++) {
            periodic->addTorsion(i, i+1, i+2, i+3, 1+i%4, VarnTest::toFloat(2*M_PI*uniform(random)), VarnTest::toFloat(2+8*uniform(random)));
            rb->addTorsion(i, i+1, i+2, i+3, VarnTest::toFloat(uniform(random)), VarnTest::toFloat(uniform(random)-0.5), VarnTest::toFloat(uniform(random)-0.5),
                    VarnTest::toFloat(uniform(random)-0.5), VarnTest::toFloat(uniform(random)-0.5), VarnTest::toFloat(uniform(random)-0.5));
        }
        // Atoms 0 and 9 are far apart in space but close through the box.
        periodicBonds->addBond(0, 9, 0.25f, 1000.0f);
        periodicBonds->setUsesPeriodicBoundaryConditions(true);
        bonds->setForceGroup(BondGroup);
        angles->setForceGroup(AngleGroup);
        periodic->setForceGroup(PeriodicGroup);
        rb->setForceGroup(RBGroup);
        periodicBonds->setForceGroup(PeriodicBondGroup);
        system.addForce(bonds);
        system.addForce(angles);
        system.addForce(periodic);
        system.addForce(rb);
        system.addForce(periodicBonds);
    }
    /** The reference of the forces whose groups are selected. */
    Reference reference(const std::vector<Vec3>& pos, int groups) const {
        Reference total;
        auto add = [&](int group, const Reference& r) {
            if ((groups & (1<<group)) != 0) {
                total.energy += r.energy;
                total.scale += r.scale;
            }
        };
        add(BondGroup, bondEnergy(*bonds, pos, nullptr));
        add(AngleGroup, angleEnergy(*angles, pos));
        add(PeriodicGroup, periodicEnergy(*periodic, pos));
        add(RBGroup, rbEnergy(*rb, pos));
        add(PeriodicBondGroup, bondEnergy(*periodicBonds, pos, &box));
        return total;
    }
};

/**
 * One host Context per precision with the five forces, shared by the tests
 * of that precision (one bonded program per precision).
 */
class BondedForcesTest : public testing::TestWithParam<std::string> {
protected:
    struct Shared {
        BondedSystem model;
        VerletIntegrator integrator = VerletIntegrator(0.001);
        std::unique_ptr<Context> context;
        /** Energy of the selected force groups; forces (kJ/mol/nm) in `forces`. */
        double evaluate(const std::vector<Vec3>& positions, int groups, std::vector<Vec3>& forces) {
            context->setPositions(positions);
            double energy = context->getPotentialEnergy(groups);
            forces = context->getForces(groups);
            return energy;
        }
    };
    static std::map<std::string, std::unique_ptr<Shared> > shared;

    static Shared& get(const std::string& precision) {
        std::unique_ptr<Shared>& s = shared[precision];
        if (!s) {
            s.reset(new Shared());
            s->context.reset(new Context(s->model.system, s->integrator, VarnTest::platform(), {{"Precision", precision}}));
        }
        return *s;
    }
    /**
     * Checks energy and forces of the groups in `groups` at `pos` against the
     * references. Tolerances: energy eps x 10 x the reference's error scale;
     * forces eps x 20 x the force scale (largest reference force plus the
     * energy scale over 0.1 nm, the shortest bond length), plus 1e-7 of the
     * force scale for the finite-difference error (order h^4 with
     * h = 1e-4 nm). Observed: below 1 and 3 of those eps units.
     */
    void check(const std::vector<Vec3>& pos, int groups, const std::string& what) {
        Shared& s = get(GetParam());
        std::vector<Vec3> forces;
        double energy = s.evaluate(pos, groups, forces);
        Reference ref = s.model.reference(pos, groups);
        const double eps = VarnTest::realEpsilon(GetParam());
        EXPECT_NEAR(ref.energy, energy, eps*10*ref.scale) << what;
        std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
            return s.model.reference(p, groups).energy;
        }, pos, 1e-4);
        double maxForce = 0;
        for (const Vec3& f : expected)
            maxForce = std::max(maxForce, VarnTest::norm(f));
        const double forceScale = maxForce + ref.scale/0.1;
        const double tolerance = eps*20*forceScale + 1e-7*forceScale;
        for (size_t i = 0; i < pos.size(); i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(expected[i][j], forces[i][j], tolerance) << what << ", atom " << i << ", component " << j;
    }
};

std::map<std::string, std::unique_ptr<BondedForcesTest::Shared> > BondedForcesTest::shared;

} // namespace

TEST_P(BondedForcesTest, EachForceMatchesReference) {
    const BondedSystem& model = get(GetParam()).model;
    const struct {
        int group;
        const char* name;
    } cases[] = {{BondGroup, "harmonic bond"}, {AngleGroup, "harmonic angle"}, {PeriodicGroup, "periodic torsion"},
            {RBGroup, "Ryckaert-Bellemans torsion"}, {PeriodicBondGroup, "periodic harmonic bond"}};
    for (auto& c : cases)
        check(model.positions, 1<<c.group, c.name);
}

TEST_P(BondedForcesTest, AllForcesTogetherGiveTheSum) {
    // One launch of the merged kernel for every group equals the sum of the single-group evaluations.
    Shared& s = get(GetParam());
    std::vector<Vec3> all, single;
    double total = s.evaluate(s.model.positions, -1, all);
    double sum = 0;
    std::vector<Vec3> summed(all.size(), Vec3());
    for (int group : {BondGroup, AngleGroup, PeriodicGroup, RBGroup, PeriodicBondGroup}) {
        sum += s.evaluate(s.model.positions, 1<<group, single);
        for (size_t i = 0; i < all.size(); i++)
            summed[i] += single[i];
    }
    Reference ref = s.model.reference(s.model.positions, -1);
    const double eps = VarnTest::realEpsilon(GetParam());
    EXPECT_NEAR(sum, total, eps*10*ref.scale);
    // Forces add up to the rounding of the reported values.
    double maxForce = 0;
    for (const Vec3& f : all)
        maxForce = std::max(maxForce, VarnTest::norm(f));
    for (size_t i = 0; i < all.size(); i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(summed[i][j], all[i][j], eps*10*maxForce);
    check(s.model.positions, -1, "all forces");
}

TEST_P(BondedForcesTest, GroupMaskSelectsExactlyOneForce) {
    // Only the selected group contributes: the unselected groups add exactly nothing.
    Shared& s = get(GetParam());
    std::vector<Vec3> forces;
    EXPECT_EQ(0.0, s.evaluate(s.model.positions, 1<<4, forces));
    for (const Vec3& f : forces)
        EXPECT_EQ(0.0, VarnTest::norm(f));
    std::vector<Vec3> angleOnly;
    double angleEnergy = s.evaluate(s.model.positions, 1<<AngleGroup, angleOnly);
    double withEmptyGroup = s.evaluate(s.model.positions, (1<<AngleGroup) | (1<<4) | (1<<31), forces);
    EXPECT_EQ(angleEnergy, withEmptyGroup);
    for (size_t i = 0; i < forces.size(); i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(angleOnly[i][j], forces[i][j]);
}

TEST_P(BondedForcesTest, TorsionsOverTheFullAngleRange) {
    // Atoms 3-6 form the first torsion of the chain whose four atoms are all
    // free to move; atom 6 is placed to give a chosen dihedral of 3-4-5-6,
    // including angles within the near-0 and near-180-degree bands where the
    // angle comes from the arc sine.
    Shared& s = get(GetParam());
    const double degrees[] = {-180, -179.5, -170, -135, -90, -45, -8.5, -0.5, 0, 0.3, 8.5, 30, 90, 120, 172, 179.7, 180};
    std::vector<Vec3> pos = s.model.positions;
    Vec3 p4 = pos[4], p5 = pos[5];
    Vec3 axis = sub(p5, p4)*(1/VarnTest::norm(sub(p5, p4)));
    // A unit vector perpendicular to the axis in the plane of 3-4-5, pointing away from atom 3's side.
    Vec3 in = sub(pos[3], p4);
    in = sub(in, axis*VarnTest::dot(in, axis));
    in = in*(1/VarnTest::norm(in));
    Vec3 out = VarnTest::cross(axis, in);
    const int groups = (1<<PeriodicGroup) | (1<<RBGroup);
    for (double phi : degrees) {
        double rad = phi*M_PI/180;
        Vec3 p6 = p5 + axis*0.05 + (in*std::cos(rad) + out*std::sin(rad))*0.14;
        pos[6] = Vec3(VarnTest::toFloat(p6[0]), VarnTest::toFloat(p6[1]), VarnTest::toFloat(p6[2]));
        ASSERT_NEAR(0.0, std::remainder(rad-VarnTest::dihedralAngle(pos[3], pos[4], pos[5], pos[6]), 2*M_PI), 1e-5) << phi;
        check(pos, groups, "torsion at "+std::to_string(phi)+" degrees");
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, BondedForcesTest, testing::Values("single", "mixed", "double"));

// ---- Parameter updates through the host Context ----

TEST(BondedForcesUpdate, UpdatesAndRefusals) {
    // Each force in its own group; a parameter change is taken up by the
    // update, a changed term count is refused with the force's message and
    // leaves the device unchanged, even when the same update also carries a
    // valid parameter change.
    BondedSystem model;
    VerletIntegrator integrator(0.001);
    std::unique_ptr<Context> context(new Context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}}));
    context->setPositions(model.positions);
    const double tolerance = 1e-9;
    struct Case {
        int group;
        const char* message;
        std::function<void(double)> change;  // a valid parameter change, scaled by its argument
        std::function<void()> addTerm;       // a changed term count
        std::function<void()> update;
    };
    HarmonicBondForce& bonds = *model.bonds;
    HarmonicAngleForce& angles = *model.angles;
    PeriodicTorsionForce& periodic = *model.periodic;
    RBTorsionForce& rb = *model.rb;
    const Case cases[] = {
        {BondGroup, "updateParametersInContext: The number of bonds has changed",
            [&](double x) { bonds.setBondParameters(2, 2, 3, 0.125, 5e4*x); },
            [&] { bonds.addBond(0, 5, 0.2, 100); },
            [&] { bonds.updateParametersInContext(*context); }},
        {AngleGroup, "updateParametersInContext: The number of angles has changed",
            [&](double x) { angles.setAngleParameters(1, 1, 2, 3, 1.0, 700*x); },
            [&] { angles.addAngle(0, 1, 5, 1.0, 100); },
            [&] { angles.updateParametersInContext(*context); }},
        {PeriodicGroup, "updateParametersInContext: The number of torsions has changed",
            [&](double x) { periodic.setTorsionParameters(0, 0, 1, 2, 3, 3, 0.5, 20*x); },
            [&] { periodic.addTorsion(0, 1, 2, 5, 2, 0.0, 1.0); },
            [&] { periodic.updateParametersInContext(*context); }},
        {RBGroup, "updateParametersInContext: The number of torsions has changed",
            [&](double x) { rb.setTorsionParameters(0, 0, 1, 2, 3, 1, 2*x, 3, 4, 5, 6); },
            [&] { rb.addTorsion(0, 1, 2, 5, 1, 0, 0, 0, 0, 0); },
            [&] { rb.updateParametersInContext(*context); }},
    };
    for (const Case& c : cases) {
        const int mask = 1<<c.group;
        const double before = context->getPotentialEnergy(mask);
        c.change(1);
        c.update();
        const double after = context->getPotentialEnergy(mask);
        EXPECT_NEAR(model.reference(model.positions, mask).energy, after, tolerance) << c.message;
        EXPECT_GT(std::fabs(after-before), 1e-3) << c.message;
        c.change(2);
        c.addTerm();
        try {
            c.update();
            ADD_FAILURE() << "accepted: " << c.message;
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string(c.message), e.what());
        }
        EXPECT_EQ(after, context->getPotentialEnergy(mask)) << c.message;
    }
}

// ---- Force descriptions and the division between device contexts ----

TEST(BondedForceInfo, GroupsAndIdentity) {
    // Groups are compared by parameters only, exactly (a NaN differs even from itself).
    const double nan = std::nan("");
    HarmonicBondForce bonds;
    bonds.addBond(0, 1, 0.1, 100);
    bonds.addBond(2, 3, 0.1, 100);
    bonds.addBond(4, 5, 0.1, 200);
    bonds.addBond(6, 7, 0.2, 100);
    bonds.addBond(8, 9, nan, 100);
    CommonCalcHarmonicBondForceKernel::ForceInfo bondInfo(bonds);
    HarmonicAngleForce angles;
    angles.addAngle(0, 1, 2, 1.5, 50);
    angles.addAngle(3, 4, 5, 1.5, 50);
    angles.addAngle(6, 7, 8, 1.5, 60);
    angles.addAngle(6, 7, 8, 1.6, 50);
    angles.addAngle(6, 7, 8, 1.6, nan);
    CommonCalcHarmonicAngleForceKernel::ForceInfo angleInfo(angles);
    PeriodicTorsionForce periodic;
    periodic.addTorsion(0, 1, 2, 3, 2, 0.5, 3);
    periodic.addTorsion(4, 5, 6, 7, 2, 0.5, 3);
    periodic.addTorsion(4, 5, 6, 7, 3, 0.5, 3);
    periodic.addTorsion(4, 5, 6, 7, 2, 0.6, 3);
    periodic.addTorsion(4, 5, 6, 7, 2, 0.5, 4);
    CommonCalcPeriodicTorsionForceKernel::ForceInfo periodicInfo(periodic);
    RBTorsionForce rb;
    rb.addTorsion(0, 1, 2, 3, 1, 2, 3, 4, 5, 6);
    rb.addTorsion(4, 5, 6, 7, 1, 2, 3, 4, 5, 6);
    rb.addTorsion(4, 5, 6, 7, 1, 2, 3, 4, 5, 6.5);
    rb.addTorsion(4, 5, 6, 7, 1.5, 2, 3, 4, 5, 6);
    rb.addTorsion(4, 5, 6, 7, 1, 2, nan, 4, 5, 6);
    CommonCalcRBTorsionForceKernel::ForceInfo rbInfo(rb);
    CMAPTorsionForce cmap;
    cmap.addMap(2, {1, 2, 3, 4});
    cmap.addMap(2, {1, 2, 3, 4});
    cmap.addTorsion(0, 0, 1, 2, 3, 1, 2, 3, 4);      // the usual pair sharing three atoms
    cmap.addTorsion(0, 5, 6, 7, 8, 6, 7, 8, 9);
    cmap.addTorsion(1, 5, 6, 7, 8, 6, 7, 8, 9);      // an equal map, but another one
    cmap.addTorsion(1, 0, 1, 2, 3, 1, 2, 3, 4);
    cmap.addTorsion(0, 0, 1, 2, 3, 1, 2, 3, 4);
    CommonCalcCMAPTorsionForceKernel::ForceInfo cmapInfo(cmap);

    // Every description: five groups; group 1's particles; group 0 identical
    // to group 1 only; group 4 identical to itself unless it holds a NaN.
    const struct {
        const char* name;
        ComputeForceInfo* info;
        std::vector<int> group1;
        bool selfIdentical4;
    } cases[] = {
        {"bond", &bondInfo, {2, 3}, false},
        {"angle", &angleInfo, {3, 4, 5}, false},
        {"periodic torsion", &periodicInfo, {4, 5, 6, 7}, true},
        {"Ryckaert-Bellemans torsion", &rbInfo, {4, 5, 6, 7}, false},
        {"CMAP torsion", &cmapInfo, {5, 6, 7, 8, 6, 7, 8, 9}, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(5, c.info->getNumParticleGroups()) << c.name;
        EXPECT_TRUE(c.info->areParticlesIdentical(0, 9)) << c.name;
        std::vector<int> particles = {99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
        c.info->getParticlesInGroup(1, particles);
        EXPECT_EQ(c.group1, particles) << c.name;
        EXPECT_TRUE(c.info->areGroupsIdentical(0, 1)) << c.name;
        for (int other = 2; other < 4; other++)
            EXPECT_FALSE(c.info->areGroupsIdentical(0, other)) << c.name << " " << other;
        EXPECT_EQ(c.selfIdentical4, c.info->areGroupsIdentical(4, 4)) << c.name;
    }
    // The description reads the force's current parameters.
    bonds.setBondParameters(2, 4, 5, 0.1, 100);
    EXPECT_TRUE(bondInfo.areGroupsIdentical(0, 2));
    cmap.setTorsionParameters(3, 0, 0, 1, 2, 3, 1, 2, 3, 4);
    EXPECT_TRUE(cmapInfo.areGroupsIdentical(0, 3));
}

TEST(BondedForcesShare, TwoDeviceContextsSplitTheTerms) {
    // Five bonds on two device contexts: context 0 takes bonds 0-1, context 1 bonds 2-4.
    System system;
    for (int i = 0; i < 6; i++)
        system.addParticle(1.0);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    for (int i = 0; i < 5; i++)
        bonds->addBond(i, i+1, 0.1, 100);
    system.addForce(bonds);
    VarnPlatform platform;
    VarnPlatform::PlatformData data(system, "", "0,0", "single", "false", "false", 1, nullptr);
    ASSERT_EQ(2u, data.contexts.size());
    const char* loops[] = {"index < 2;", "index < 3;"};
    for (int c = 0; c < 2; c++) {
        CommonCalcHarmonicBondForceKernel kernel("CalcHarmonicBondForce", platform, *data.contexts[c], system);
        kernel.initialize(system, *bonds);
        const std::string source = data.contexts[c]->getBondedUtilities().createKernelSource();
        EXPECT_NE(std::string::npos, source.find(loops[c])) << c;
        EXPECT_EQ(1u, data.contexts[c]->getForceInfos().size());
    }
}

TEST(BondedForcesEdgeCases, DegenerateGeometries) {
    // A bond of zero length has energy but no force; a straight angle (its
    // cross product vanishes) gives finite forces; a Ryckaert-Bellemans
    // torsion with only c0 adds c0 and no force.
    System system;
    for (int i = 0; i < 9; i++)
        system.addParticle(12.0);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    bonds->addBond(0, 1, 0.125, 1000);
    HarmonicAngleForce* angles = new HarmonicAngleForce();
    angles->addAngle(2, 3, 4, 2.0, 100);
    RBTorsionForce* rb = new RBTorsionForce();
    rb->addTorsion(5, 6, 7, 8, 3.5, 0, 0, 0, 0, 0);
    bonds->setForceGroup(0);
    angles->setForceGroup(1);
    rb->setForceGroup(2);
    system.addForce(bonds);
    system.addForce(angles);
    system.addForce(rb);
    std::vector<Vec3> positions = {Vec3(0.5, 0.5, 0.5), Vec3(0.5, 0.5, 0.5), Vec3(0, 1, 0), Vec3(0.25, 1, 0), Vec3(0.5, 1, 0),
            Vec3(0, 2, 0), Vec3(0.125, 2, 0), Vec3(0.125, 2.125, 0), Vec3(0.25, 2.25, 0.125)};
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", "single"}});
    context.setPositions(positions);
    const double eps = VarnTest::realEpsilon("single");
    const struct {
        int group;
        double energy;
    } cases[] = {{0, 0.5*1000*0.125*0.125}, {1, 0.5*100*(M_PI-2.0)*(M_PI-2.0)}, {2, 3.5}};
    for (auto& c : cases) {
        EXPECT_NEAR(c.energy, context.getPotentialEnergy(1<<c.group), eps*10*c.energy) << c.group;
        for (const Vec3& f : context.getForces(1<<c.group))
            for (int j = 0; j < 3; j++) {
                EXPECT_TRUE(std::isfinite(f[j])) << c.group;
                if (c.group != 1) {
                    EXPECT_EQ(0.0, f[j]) << c.group;
                }
            }
    }
}
