// The custom bond, angle, torsion and external forces evaluated by the merged
// bonded kernel, in each precision, against double-precision references
// written here: energies by direct formulas, forces by central finite
// differences of those energies, energy-parameter derivatives by central
// differences in the parameter. One host Context per precision holds every
// force (each in its own group), so each precision compiles one bonded
// program.

#include "VarnTestSupport.h"
#include "forces/CommonCalcCustomAngleForceKernel.h"
#include "forces/CommonCalcCustomBondForceKernel.h"
#include "forces/CommonCalcCustomExternalForceKernel.h"
#include "forces/CommonCalcCustomTorsionForceKernel.h"
#include "raduvo/Context.h"
#include "raduvo/CustomAngleForce.h"
#include "raduvo/CustomBondForce.h"
#include "raduvo/CustomExternalForce.h"
#include "raduvo/CustomTorsionForce.h"
#include "raduvo/NonbondedForce.h"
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

// A triclinic box in reduced form with float-representable entries.
const Vec3 boxA(2.0, 0, 0), boxB(0.5, 2.25, 0), boxC(-0.375, 0.625, 2.375);

Vec3 nearestImage(const Vec3& d) {
    return VarnTest::nearestImageBySearch(d, boxA, boxB, boxC);
}

double angleOf(const Vec3& p1, const Vec3& p2, const Vec3& p3) {
    const Vec3 u = p1-p2, v = p3-p2;
    return std::atan2(VarnTest::norm(VarnTest::cross(u, v)), VarnTest::dot(u, v));
}

/**
 * A reference energy and its error scale: the sum over terms of |E| plus
 * |dE/dq| times the size of the coordinate q (r, or one radian, or the
 * largest coordinate of a position), which bounds how relative rounding
 * errors of the geometry move the energy.
 */
struct Reference {
    double energy = 0, scale = 0;
    void add(double e, double s) {
        energy += e;
        scale += std::fabs(e)+s;
    }
};

// Force groups.
const int BondGroup = 0, AngleGroup = 1, TorsionGroup = 2, PeriodicBondGroup = 3, ExternalGroup = 4;

/**
 * A chain of eight atoms with custom bonds, angles and torsions along it, a
 * periodic custom bond between atoms 8 and 9 that are far apart in space
 * but close through the box, and a custom external force on atoms 2, 10 and
 * 11 (the latter two several cells outside the box) pulling towards points
 * by their nearest image plus a linear term of the unwrapped coordinates.
 */
struct CustomSystem {
    static const int NumAtoms = 12;
    System system;
    CustomBondForce* bonds;
    CustomAngleForce* angles;
    CustomTorsionForce* torsions;
    CustomBondForce* periodicBonds;
    CustomExternalForce* external;
    std::vector<Vec3> positions;
    std::map<std::string, double> globals = {{"scale", 1.25}, {"lambda", 0.75}, {"kp", 800.0}, {"ke", 300.0}};

    CustomSystem() {
        std::mt19937 random(4321);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 0; i < NumAtoms; i++)
            system.addParticle(12.0);
        system.setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
        positions.push_back(Vec3(0.3, 0.4, 0.5));
        Vec3 direction(1, 0, 0);
        for (int i = 1; i < 8; i++) {
            Vec3 trial;
            do {
                trial = Vec3(uniform(random)-0.5, uniform(random)-0.5, uniform(random)-0.5);
                trial = trial*(1/VarnTest::norm(trial));
            } while (std::fabs(std::acos(VarnTest::dot(trial, direction))-1.4) > 0.6);
            direction = trial;
            positions.push_back(positions.back()+direction*(0.12+0.06*uniform(random)));
        }
        positions.push_back(Vec3(0.1, 0.2, 0.3));
        positions.push_back(Vec3(0.1, 0.2, 0.3)+Vec3(0.25, 0.1, -0.15)+boxA-boxB*2+boxC);
        positions.push_back(Vec3(3.7, -1.1, 5.3));
        positions.push_back(Vec3(-2.9, 4.6, -3.4));
        for (Vec3& p : positions)
            p = Vec3(VarnTest::toFloat(p[0]), VarnTest::toFloat(p[1]), VarnTest::toFloat(p[2]));

        bonds = new CustomBondForce("scale*0.5*k*(r-r0)^2");
        bonds->addPerBondParameter("k");
        bonds->addPerBondParameter("r0");
        bonds->addGlobalParameter("scale", globals["scale"]);
        bonds->addEnergyParameterDerivative("scale");
        for (int i = 0; i+1 < 8; i++)
            bonds->addBond(i, i+1, {VarnTest::toFloat(2e4+2e4*uniform(random)), VarnTest::toFloat(0.13+0.04*uniform(random))});
        angles = new CustomAngleForce("k*(cos(theta)-cos(theta0))^2+lambda*theta");
        angles->addPerAngleParameter("k");
        angles->addPerAngleParameter("theta0");
        angles->addGlobalParameter("lambda", globals["lambda"]);
        angles->addEnergyParameterDerivative("lambda");
        for (int i = 0; i+2 < 8; i++)
            angles->addAngle(i, i+1, i+2, {VarnTest::toFloat(100+100*uniform(random)), VarnTest::toFloat(1.6+0.8*uniform(random))});
        torsions = new CustomTorsionForce("k*(1+cos(n*theta-theta0))");
        torsions->addPerTorsionParameter("k");
        torsions->addPerTorsionParameter("n");
        torsions->addPerTorsionParameter("theta0");
        for (int i = 0; i+3 < 8; i++)
            torsions->addTorsion(i, i+1, i+2, i+3, {VarnTest::toFloat(2+8*uniform(random)), (double) (1+i%3),
                    VarnTest::toFloat(2*M_PI*uniform(random))});
        periodicBonds = new CustomBondForce("kp*(r-0.25)^2");
        periodicBonds->addGlobalParameter("kp", globals["kp"]);
        periodicBonds->addBond(8, 9);
        periodicBonds->setUsesPeriodicBoundaryConditions(true);
        external = new CustomExternalForce("ke*periodicdistance(x, y, z, x0, y0, z0)^2+c*(x+2*y-z)");
        external->addPerParticleParameter("x0");
        external->addPerParticleParameter("y0");
        external->addPerParticleParameter("z0");
        external->addPerParticleParameter("c");
        external->addGlobalParameter("ke", globals["ke"]);
        external->addParticle(2, {0.5, 0.75, 0.625, 3.0});
        external->addParticle(10, {1.5, 0.25, 1.0, -2.0});
        external->addParticle(11, {0.25, 2.0, 1.75, 0.5});
        bonds->setForceGroup(BondGroup);
        angles->setForceGroup(AngleGroup);
        torsions->setForceGroup(TorsionGroup);
        periodicBonds->setForceGroup(PeriodicBondGroup);
        external->setForceGroup(ExternalGroup);
        for (Force* f : std::vector<Force*>{bonds, angles, torsions, periodicBonds, external})
            system.addForce(f);
    }

    /** The reference of the selected groups, with the global values `g`. */
    Reference reference(const std::vector<Vec3>& pos, int groups, const std::map<std::string, double>& g) const {
        Reference ref;
        std::vector<double> p;
        int a, b, c, d;
        if (groups & (1<<BondGroup))
            for (int i = 0; i < bonds->getNumBonds(); i++) {
                bonds->getBondParameters(i, a, b, p);
                const double r = VarnTest::norm(pos[b]-pos[a]);
                ref.add(g.at("scale")*0.5*p[0]*(r-p[1])*(r-p[1]), std::fabs(g.at("scale")*p[0]*(r-p[1]))*r);
            }
        if (groups & (1<<AngleGroup))
            for (int i = 0; i < angles->getNumAngles(); i++) {
                angles->getAngleParameters(i, a, b, c, p);
                const double theta = angleOf(pos[a], pos[b], pos[c]);
                const double u = std::cos(theta)-std::cos(p[1]);
                ref.add(p[0]*u*u+g.at("lambda")*theta, std::fabs(2*p[0]*u*std::sin(theta))+std::fabs(g.at("lambda")));
            }
        if (groups & (1<<TorsionGroup))
            for (int i = 0; i < torsions->getNumTorsions(); i++) {
                torsions->getTorsionParameters(i, a, b, c, d, p);
                const double theta = VarnTest::dihedralAngle(pos[a], pos[b], pos[c], pos[d]);
                ref.add(p[0]*(1+std::cos(p[1]*theta-p[2])), std::fabs(p[0]*p[1]));
            }
        if (groups & (1<<PeriodicBondGroup)) {
            periodicBonds->getBondParameters(0, a, b, p);
            const double r = VarnTest::norm(nearestImage(pos[b]-pos[a]));
            ref.add(g.at("kp")*(r-0.25)*(r-0.25), std::fabs(2*g.at("kp")*(r-0.25))*VarnTest::norm(pos[b]-pos[a]));
        }
        if (groups & (1<<ExternalGroup))
            for (int i = 0; i < external->getNumParticles(); i++) {
                external->getParticleParameters(i, a, p);
                const Vec3 x = pos[a];
                const double r = VarnTest::norm(nearestImage(x-Vec3(p[0], p[1], p[2])));
                const double size = std::max(std::fabs(x[0]), std::max(std::fabs(x[1]), std::fabs(x[2])));
                ref.add(g.at("ke")*r*r+p[3]*(x[0]+2*x[1]-x[2]), (std::fabs(2*g.at("ke")*r)+4*std::fabs(p[3]))*size);
            }
        return ref;
    }
    Reference reference(const std::vector<Vec3>& pos, int groups) const {
        return reference(pos, groups, globals);
    }
};

/** One Context per precision, shared by the tests of that precision. */
class CustomBondedTest : public VarnTest::PrecisionTest {
protected:
    struct Shared {
        CustomSystem model;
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
    /**
     * Energy and forces of the selected groups against the references.
     * Tolerances: energy eps x 10 x the reference's error scale; forces
     * eps x 20 x the force scale (largest reference force plus the energy
     * scale over 0.1 nm, the shortest length of the system), plus 1e-7 of
     * the force scale for the finite-difference error (order h^4, h = 1e-4 nm).
     */
    void check(int groups, const std::string& what) {
        Shared& s = get();
        const std::vector<Vec3>& pos = s.model.positions;
        const double energy = s.context->getPotentialEnergy(groups);
        const std::vector<Vec3> forces = s.context->getForces(groups);
        std::map<std::string, double> g = s.model.globals;
        for (auto& entry : g)
            entry.second = s.context->getParameter(entry.first);
        const Reference ref = s.model.reference(pos, groups, g);
        EXPECT_NEAR(ref.energy, energy, realEps()*10*ref.scale) << what;
        const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces([&](const std::vector<Vec3>& p) {
            return s.model.reference(p, groups, g).energy;
        }, pos, 1e-4);
        double maxForce = 0;
        for (const Vec3& f : expected)
            maxForce = std::max(maxForce, VarnTest::norm(f));
        const double forceScale = maxForce+ref.scale/0.1;
        const double tolerance = realEps()*20*forceScale+1e-7*forceScale;
        for (size_t i = 0; i < pos.size(); i++)
            for (int j = 0; j < 3; j++)
                EXPECT_NEAR(expected[i][j], forces[i][j], tolerance) << what << ", atom " << i << ", component " << j;
    }
};

std::map<std::string, std::unique_ptr<CustomBondedTest::Shared> > CustomBondedTest::shared;

} // namespace

TEST_P(CustomBondedTest, EachForceMatchesReference) {
    const struct {
        int group;
        const char* name;
    } cases[] = {{BondGroup, "custom bond"}, {AngleGroup, "custom angle"}, {TorsionGroup, "custom torsion"},
            {PeriodicBondGroup, "periodic custom bond"}, {ExternalGroup, "custom external"}};
    for (auto& c : cases)
        check(1<<c.group, c.name);
    check(-1, "all forces");
}

TEST_P(CustomBondedTest, ExternalCoordinatesAreNotWrapped) {
    // The linear term reads the stored coordinates: shifting atom 10 by a box
    // vector leaves the periodic distance alone and changes the energy by
    // exactly c times the shift of x+2y-z.
    Shared& s = get();
    const int groups = 1<<ExternalGroup;
    const double before = s.context->getPotentialEnergy(groups);
    std::vector<Vec3> shifted = s.model.positions;
    shifted[10] += boxB;
    s.context->setPositions(shifted);
    const double after = s.context->getPotentialEnergy(groups);
    s.context->setPositions(s.model.positions);
    const double expected = -2.0*(boxB[0]+2*boxB[1]-boxB[2]);
    EXPECT_NEAR(expected, after-before, realEps()*20*s.model.reference(s.model.positions, groups).scale);
}

TEST_P(CustomBondedTest, GlobalParametersAndTheirDerivatives) {
    // A changed context parameter reaches the next evaluation; the
    // energy-parameter derivatives equal central differences of the
    // reference energy in the parameter (h = 1e-3; both energies are linear
    // in their parameters, so only rounding remains), within eps x 10 x the
    // derivative's error scale (the reference's scale over the parameter).
    Shared& s = get();
    for (auto& change : std::vector<std::pair<std::string, double> >{{"scale", 1.75}, {"lambda", -0.5}, {"kp", 500.0}, {"ke", 120.0}}) {
        s.context->setParameter(change.first, change.second);
        check(-1, "after changing "+change.first);
    }
    std::map<std::string, double> g = s.model.globals;
    for (auto& entry : g)
        entry.second = s.context->getParameter(entry.first);
    std::map<std::string, double> derivs = s.context->getEnergyParameterDerivatives();
    // Parameters no force differentiates have no contribution.
    EXPECT_EQ(0.0, derivs["kp"]);
    EXPECT_EQ(0.0, derivs["ke"]);
    for (const char* name : {"scale", "lambda"}) {
        const auto entry = *derivs.find(name);
        const double h = 1e-3;
        std::map<std::string, double> plus = g, minus = g;
        plus[entry.first] += h;
        minus[entry.first] -= h;
        const std::vector<Vec3>& pos = s.model.positions;
        const double expected = (s.model.reference(pos, -1, plus).energy-s.model.reference(pos, -1, minus).energy)/(2*h);
        const double scale = s.model.reference(pos, -1, g).scale/std::fabs(g[entry.first]);
        EXPECT_NEAR(expected, entry.second, realEps()*10*scale+1e-9*scale) << entry.first;
    }
    // The derivatives of single groups: each name comes from its own force only.
    EXPECT_EQ(0.0, s.context->getEnergyParameterDerivatives(1<<AngleGroup).at("scale"));
    EXPECT_EQ(0.0, s.context->getEnergyParameterDerivatives(1<<BondGroup).at("lambda"));
    for (auto& entry : s.model.globals)
        s.context->setParameter(entry.first, entry.second);
}

VARN_INSTANTIATE_PRECISIONS(CustomBondedTest);

// ---- Parameter updates through the host Context ----

TEST(CustomBondedUpdate, UpdatesAndRefusals) {
    // A per-term parameter change reaches the device through
    // updateParametersInContext; a changed term count is refused with the
    // force's message and leaves the energies as they were, even when the
    // same update carries a valid parameter change.
    CustomSystem model;
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions(model.positions);
    CustomBondForce& bonds = *model.bonds;
    CustomAngleForce& angles = *model.angles;
    CustomTorsionForce& torsions = *model.torsions;
    CustomExternalForce& external = *model.external;
    struct Case {
        int group;
        const char* message;
        std::function<void(double)> change;
        std::function<void()> addTerm;
        std::function<void()> update;
    };
    const Case cases[] = {
        {BondGroup, "updateParametersInContext: The number of bonds has changed",
            [&](double x) { bonds.setBondParameters(2, 2, 3, {3e4*x, 0.15625}); },
            [&] { bonds.addBond(0, 5, {100, 0.2}); },
            [&] { bonds.updateParametersInContext(context); }},
        {AngleGroup, "updateParametersInContext: The number of angles has changed",
            [&](double x) { angles.setAngleParameters(1, 1, 2, 3, {250*x, 1.875}); },
            [&] { angles.addAngle(0, 1, 5, {100, 1.0}); },
            [&] { angles.updateParametersInContext(context); }},
        {TorsionGroup, "updateParametersInContext: The number of torsions has changed",
            [&](double x) { torsions.setTorsionParameters(0, 0, 1, 2, 3, {5*x, 2, 0.5}); },
            [&] { torsions.addTorsion(0, 1, 2, 5, {1, 1, 0}); },
            [&] { torsions.updateParametersInContext(context); }},
        {ExternalGroup, "updateParametersInContext: The number of particles has changed",
            [&](double x) { external.setParticleParameters(1, 10, {1.5, 0.25, 1.0, -2.0*x}); },
            [&] { external.addParticle(4, {0, 0, 0, 1}); },
            [&] { external.updateParametersInContext(context); }},
    };
    for (const Case& c : cases) {
        const int mask = 1<<c.group;
        const double before = context.getPotentialEnergy(mask);
        c.change(1.5);
        c.update();
        const double after = context.getPotentialEnergy(mask);
        const Reference ref = model.reference(model.positions, mask);
        EXPECT_NEAR(ref.energy, after, 1e-12*ref.scale) << c.message;
        EXPECT_GT(std::fabs(after-before), 1e-3) << c.message;
        c.change(2);
        c.addTerm();
        EXPECT_EQ(c.message, VarnTest::messageOf(c.update));
        EXPECT_EQ(after, context.getPotentialEnergy(mask)) << c.message;
    }
}

TEST(CustomBondedUpdate, BadTermsAreRefusedAtContextCreation) {
    // Particle indices and parameter counts are checked against the System
    // and the force before any kernel is created.
    const struct {
        std::function<Force*()> make;
        const char* message;
    } cases[] = {
        {[] { auto* f = new CustomBondForce("k*r"); f->addPerBondParameter("k"); f->addBond(0, 7, {1}); return f; },
            "CustomBondForce: bond 0 has a particle index out of range"},
        {[] { auto* f = new CustomAngleForce("k*theta"); f->addPerAngleParameter("k"); f->addAngle(0, 1, 2, {1}); f->addAngle(0, 1, 2); return f; },
            "CustomAngleForce: angle 1 has the wrong number of parameters"},
        {[] { auto* f = new CustomTorsionForce("theta"); f->addTorsion(0, 1, 2, -1); return f; },
            "CustomTorsionForce: torsion 0 has a particle index out of range"},
        {[] { auto* f = new CustomExternalForce("x"); f->addParticle(3, {2.0}); return f; },
            "CustomExternalForce: particle 0 has the wrong number of parameters"},
        {[] { auto* f = new CustomBondForce("a*r"); f->addGlobalParameter("a", 1); f->addEnergyParameterDerivative("b"); return f; },
            "CustomBondForce: Unknown global parameter in energy parameter derivative: b"},
    };
    for (auto& c : cases) {
        System system;
        for (int i = 0; i < 4; i++)
            system.addParticle(1.0);
        system.addForce(c.make());
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
    }
}

// ---- Force descriptions ----

TEST(CustomBondedForceInfo, GroupsAndIdentity) {
    // Groups are equal when their parameter lists are; a NaN differs even from itself.
    const double nan = std::nan("");
    CustomBondForce bonds("k*r");
    bonds.addPerBondParameter("k");
    bonds.addPerBondParameter("r0");
    bonds.addBond(0, 1, {1, 2});
    bonds.addBond(2, 3, {1, 2});
    bonds.addBond(4, 5, {1, 3});
    bonds.addBond(6, 7, {nan, 2});
    CommonCalcCustomBondForceKernel::ForceInfo bondInfo(bonds);
    CustomTorsionForce torsions("theta");
    torsions.addPerTorsionParameter("k");
    torsions.addTorsion(0, 1, 2, 3, {1});
    torsions.addTorsion(4, 5, 6, 7, {1});
    torsions.addTorsion(4, 5, 6, 7, {2});
    torsions.addTorsion(4, 5, 6, 7, {nan});
    CommonCalcCustomTorsionForceKernel::ForceInfo torsionInfo(torsions);
    CustomAngleForce angles("theta");
    angles.addAngle(0, 1, 2);
    angles.addAngle(3, 4, 5);
    CommonCalcCustomAngleForceKernel::ForceInfo angleInfo(angles);
    for (ComputeForceInfo* info : std::vector<ComputeForceInfo*>{&bondInfo, &torsionInfo}) {
        EXPECT_EQ(4, info->getNumParticleGroups());
        EXPECT_TRUE(info->areGroupsIdentical(0, 1));
        EXPECT_FALSE(info->areGroupsIdentical(0, 2));
        EXPECT_FALSE(info->areGroupsIdentical(3, 3));
        EXPECT_TRUE(info->areParticlesIdentical(0, 5));
    }
    std::vector<int> particles = {9, 9, 9, 9, 9, 9};
    torsionInfo.getParticlesInGroup(1, particles);
    EXPECT_EQ(std::vector<int>({4, 5, 6, 7}), particles);
    angleInfo.getParticlesInGroup(1, particles);
    EXPECT_EQ(std::vector<int>({3, 4, 5}), particles);
    EXPECT_TRUE(angleInfo.areGroupsIdentical(0, 1));     // no parameters at all

    // The external force distinguishes particles: 0 and 2 have equal
    // parameters, 3 another list, 1 and 4 none.
    CustomExternalForce external("x");
    external.addPerParticleParameter("a");
    external.addParticle(0, {1.5});
    external.addParticle(2, {1.5});
    external.addParticle(3, {2.5});
    CommonCalcCustomExternalForceKernel::ForceInfo externalInfo(external, 5);
    EXPECT_EQ(0, externalInfo.getNumParticleGroups());
    EXPECT_TRUE(externalInfo.areParticlesIdentical(0, 2));
    EXPECT_FALSE(externalInfo.areParticlesIdentical(0, 3));
    EXPECT_FALSE(externalInfo.areParticlesIdentical(1, 0));
    EXPECT_TRUE(externalInfo.areParticlesIdentical(1, 4));
}

// ---- Atom reordering ----

TEST(CustomBondedReordering, OnlyMoleculesWithEqualParametersSwap) {
    // Sixty three-atom molecules in a periodic box with a cutoff nonbonded
    // force: kind 0 and kind 1 differ in a bond's force constant, kind 2
    // holds a NaN in a parameter the energy does not use. Reordering may swap
    // molecules of one kind only, never a kind-2 molecule with any other,
    // and leaves the energy of the custom forces unchanged (the external
    // force reads the stored coordinates directly).
    const int numMolecules = 60;
    const double box = 3.0;
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(1.0);
    CustomBondForce* bonds = new CustomBondForce("k*(r-r0)^2");
    bonds->addPerBondParameter("k");
    bonds->addPerBondParameter("r0");
    bonds->addPerBondParameter("tag");
    CustomAngleForce* angles = new CustomAngleForce("ka*(theta-2)^2");
    angles->addPerAngleParameter("ka");
    CustomExternalForce* external = new CustomExternalForce("0.5*x*x+y-0.25*z");
    std::vector<Vec3> positions;
    std::mt19937 random(99);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int m = 0; m < numMolecules; m++) {
        const int first = 3*m, kind = m%3;
        for (int i = 0; i < 3; i++) {
            system.addParticle(10.0);
            nonbonded->addParticle(0.0, 0.3, 0.0);
        }
        const double tag = (kind == 2 ? std::nan("") : 1.0);
        bonds->addBond(first, first+1, {kind == 1 ? 900.0 : 600.0, 0.125, tag});
        bonds->addBond(first+1, first+2, {600.0, 0.125, tag});
        angles->addAngle(first, first+1, first+2, {50.0});
        external->addParticle(first+1);
        const Vec3 start(box*(3*uniform(random)-1), box*(3*uniform(random)-1), box*(3*uniform(random)-1));
        positions.push_back(start);
        positions.push_back(start+Vec3(0.125, 0, 0));
        positions.push_back(start+Vec3(0.125, 0.125, 0.0625));
    }
    for (Force* f : std::vector<Force*>{nonbonded, bonds, angles, external})
        system.addForce(f);
    VerletIntegrator integrator(1e-6);
    Context context(system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    context.setPositions(positions);
    const int customGroups = 1;     // every custom force is in group 0 with the nonbonded force, which adds nothing
    const double before = context.getPotentialEnergy(customGroups);
    integrator.step(1);
    VarnContext& cc = VarnTest::deviceContext(context);
    context.setPositions(positions);
    EXPECT_NEAR(before, context.getPotentialEnergy(customGroups), 1e-12*std::fabs(before)+1e-10);

    const std::vector<int>& index = cc.getAtomIndex();
    bool moved = false;
    for (int i = 0; i < (int) index.size(); i++) {
        const int molecule = index[i]/3, slotMolecule = i/3;
        EXPECT_EQ(i%3, index[i]%3);
        if (slotMolecule%3 == 2)
            EXPECT_EQ(slotMolecule, molecule) << "a molecule holding a NaN moved";
        else
            EXPECT_EQ(slotMolecule%3, molecule%3) << "molecules of different parameters swapped";
        moved |= (molecule != slotMolecule);
    }
    EXPECT_TRUE(moved);
}
