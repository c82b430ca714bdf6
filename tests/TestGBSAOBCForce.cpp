// The GBSA-OBC implicit-solvent force against a double-precision reference
// written here from the model's formulas (descreening integral, OBC Born
// radii, generalized-Born pair and self terms, ACE surface area, the cutoff
// shift), and its forces against central differences of that reference.
#include "ObcReference.h"
#include "VarnTestSupport.h"

#include "CommonKernelSources.h"
#include "forces/CommonCalcGBSAOBCForceKernel.h"
#include "raduvo/Context.h"
#include "raduvo/GBSAOBCForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <map>
#include <random>
#include <vector>

using namespace RaduVO;
using namespace ObcReference;

namespace {

/**
 * The System of a model. With `exclusionPartner` a NonbondedForce without
 * charges or Lennard-Jones terms joins it, whose exceptions make
 * off-diagonal tiles of the nonbonded engine carry exclusions.
 */
System makeSystem(const Model& model, GBSAOBCForce*& force, int exclusionPartner = 0) {
    System system;
    const int n = (int) model.charge.size();
    for (int i = 0; i < n; i++)
        system.addParticle(1.0);
    if (model.method == GBSAOBCForce::CutoffPeriodic)
        system.setDefaultPeriodicBoxVectors(Vec3(model.box, 0, 0), Vec3(0, model.box, 0), Vec3(0, 0, model.box));
    force = new GBSAOBCForce();
    for (int i = 0; i < n; i++)
        force->addParticle(model.charge[i], model.radius[i], model.scale[i]);
    force->setNonbondedMethod(model.method);
    force->setCutoffDistance(model.cutoff);
    force->setSoluteDielectric(model.solute);
    force->setSolventDielectric(model.solvent);
    force->setSurfaceAreaEnergy(model.surfaceEnergy);
    system.addForce(force);
    if (exclusionPartner > 0) {
        NonbondedForce* nonbonded = new NonbondedForce();
        for (int i = 0; i < n; i++)
            nonbonded->addParticle(0.0, 0.3, 0.0);
        for (int i = 0; i+exclusionPartner < n; i += 7)
            nonbonded->addException(i, i+exclusionPartner, 0.0, 0.3, 0.0);
        nonbonded->setNonbondedMethod((NonbondedForce::NonbondedMethod) (int) model.method);
        nonbonded->setCutoffDistance(model.cutoff);
        system.addForce(nonbonded);
    }
    return system;
}

class GBSAOBC : public VarnTest::PrecisionTest {
protected:
    double native() const {
        return (precision() == "double" ? 0.0 : nativeError);
    }
    double energyTolerance(const Model& model, const std::vector<Vec3>& pos) const {
        return ObcReference::energyTolerance(model, pos, realEps(), native());
    }
    void expectMatches(const Model& model, const std::vector<Vec3>& pos, Context& context, int stride) {
        ObcReference::expectMatches(model, pos, context, stride, realEps(), native());
    }
};

} // namespace

// One ion: its Born sum is 0, so its Born radius is its offset radius; the
// energy is the self term plus the surface-area term, and the force is zero.
TEST_P(GBSAOBC, SingleIonHasSelfAndSurfaceEnergy) {
    const struct {
        double charge, radius, solute, solvent;
        GBSAOBCForce::NonbondedMethod method;
    } cases[] = {
        {1.0, 0.15, 1.0, 78.5, GBSAOBCForce::NoCutoff},
        {-2.0, 0.2, 2.0, 80.0, GBSAOBCForce::CutoffNonPeriodic},   // the self pair is not shifted
        {0.0, 0.12, 1.0, 78.5, GBSAOBCForce::CutoffPeriodic},      // surface area only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charge);
        Model model;
        model.charge = {c.charge};
        model.radius = {c.radius};
        model.scale = {0.8};
        model.method = c.method;
        model.box = 3.0;
        model.solute = c.solute;
        model.solvent = c.solvent;
        GBSAOBCForce* force;
        System system = makeSystem(model, force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions({Vec3(0.3, -0.2, 0.1)});
        const double rho = model.rho(0), radius = rho+dielectricOffset;
        const double expected = 0.5*model.prefactor()*c.charge*c.charge/rho
                                + 4*M_PI*model.surfaceEnergy*std::pow(radius+probeRadius, 2)*std::pow(radius/rho, 6);
        EXPECT_NEAR(expected, context.getPotentialEnergy(), tolerance(16, std::fabs(expected))+native()*std::fabs(expected));
        const Vec3 f = context.getForces()[0];
        EXPECT_EQ(0.0, f[0]);
        EXPECT_EQ(0.0, f[1]);
        EXPECT_EQ(0.0, f[2]);
    }
}

// A cluster of 300 atoms (the last block padded) for each method; with
// exclusions of a partner force so off-diagonal tiles carry exclusions too.
// The small periodic box wraps every pair on its own; in the large one the
// blocks are far enough inside the box for the single periodic copy.
TEST_P(GBSAOBC, ClusterMatchesReferenceForEachMethod) {
    const struct {
        GBSAOBCForce::NonbondedMethod method;
        double box, cutoff;
    } cases[] = {
        {GBSAOBCForce::NoCutoff, 0, 1.2},
        {GBSAOBCForce::CutoffNonPeriodic, 0, 1.2},
        {GBSAOBCForce::CutoffPeriodic, 3.0, 1.2},
        {GBSAOBCForce::CutoffPeriodic, 6.0, 1.0},
    };
    for (const auto& c : cases) {
        const GBSAOBCForce::NonbondedMethod method = c.method;
        SCOPED_TRACE(c.box);
        SCOPED_TRACE(method);
        Model model;
        model.method = method;
        model.cutoff = c.cutoff;
        model.box = c.box;
        std::vector<Vec3> pos = makeCluster(model, 300, (model.box > 0 ? model.box/2 : 1.7), 7+method);
        GBSAOBCForce* force;
        System system = makeSystem(model, force, 45);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        if (method == GBSAOBCForce::CutoffPeriodic)
            pos[3] = pos[3]+Vec3(2*model.box, -model.box, 0);   // an atom several boxes away
        context.setPositions(pos);
        expectMatches(model, pos, context, 23);
    }
}

// A dense cluster within one cutoff of itself overflows the first neighbour
// list; the repeated evaluation gives the reference energy, every time.
TEST_P(GBSAOBC, OverflowingNeighbourListGivesTheSameEnergy) {
    // 1500 atoms in 47 blocks: 1081 tiles without exclusions against the
    // first list's room for 20 per block.
    Model model;
    model.method = GBSAOBCForce::CutoffNonPeriodic;
    model.cutoff = 7.0;
    std::vector<Vec3> pos = makeCluster(model, 1500, 3.2, 3);
    GBSAOBCForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double expected = referenceEnergy(model, pos);
    const double tol = energyTolerance(model, pos);
    const double first = context.getPotentialEnergy();
    EXPECT_NEAR(expected, first, tol);
    EXPECT_GT(VarnTest::deviceContext(context).getNonbondedUtilities().getInteractingTiles().getSize(), 20u*47);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), tol);
}

// Updates change charges and radii but not the dielectric constants; a
// refused update leaves the energy as it was.
TEST_P(GBSAOBC, UpdatesChangeParticlesButNotDielectrics) {
    Model model;
    std::vector<Vec3> pos = makeCluster(model, 40, 1.0, 11);
    GBSAOBCForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double before = context.getPotentialEnergy();
    EXPECT_NEAR(referenceEnergy(model, pos), before, energyTolerance(model, pos));

    for (int i = 0; i < 40; i += 3) {
        model.charge[i] *= -0.5;
        model.radius[i] += 0.02;
        force->setParticleParameters(i, model.charge[i], model.radius[i], model.scale[i]);
    }
    force->setSolventDielectric(2.0);     // ignored by the update
    force->setSurfaceAreaEnergy(10.0);    // ignored as well
    force->updateParametersInContext(context);
    const double after = context.getPotentialEnergy();
    EXPECT_NEAR(referenceEnergy(model, pos), after, energyTolerance(model, pos));
    EXPECT_GT(std::fabs(after-before), 1000*energyTolerance(model, pos));

    force->addParticle(1.0, 0.15, 0.8);
    EXPECT_EQ("updateParametersInContext: The number of particles has changed",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
}

// In a force group of its own the force (its kernels and its pair code in
// the engine) contributes exactly when its group is evaluated; beside it a
// NonbondedForce in group 0 adds its Coulomb energy.
TEST_P(GBSAOBC, ContributesOnlyInItsForceGroup) {
    Model model;
    std::vector<Vec3> pos = makeCluster(model, 40, 1.0, 13);
    GBSAOBCForce* force;
    System system = makeSystem(model, force);
    force->setForceGroup(3);
    NonbondedForce* coulomb = new NonbondedForce();
    for (int i = 0; i < 40; i++)
        coulomb->addParticle(model.charge[i], 0.3, 0.0);
    system.addForce(coulomb);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    // The nonbonded force holds its charges as floats in every precision.
    std::vector<double> q(40);
    for (int i = 0; i < 40; i++)
        q[i] = VarnTest::toFloat(model.charge[i]);
    double coulombEnergy = 0, coulombScale = 0;
    for (int i = 0; i < 40; i++)
        for (int j = i+1; j < 40; j++) {
            const Vec3 d = pos[j]-pos[i];
            const double e = ONE_4PI_EPS0*q[i]*q[j]/std::sqrt(d.dot(d));
            coulombEnergy += e;
            coulombScale += std::fabs(e);
        }
    const double expected = referenceEnergy(model, pos);
    const double tol = energyTolerance(model, pos);
    EXPECT_NEAR(expected, context.getPotentialEnergy(1<<3), tol);
    EXPECT_NEAR(coulombEnergy, context.getPotentialEnergy(1<<0), tolerance(64, coulombScale));
    EXPECT_NEAR(expected+coulombEnergy, context.getPotentialEnergy(), tol+tolerance(64, coulombScale));
    // Forces of group 0 alone are the Coulomb forces: no Born-radius term leaks in.
    const std::vector<Vec3> forces = context.getForces(1<<0);
    double largest = 0, worst = 0;
    for (int i = 0; i < 40; i++) {
        Vec3 f;
        for (int j = 0; j < 40; j++)
            if (j != i) {
                const Vec3 d = pos[i]-pos[j];
                const double r = std::sqrt(d.dot(d));
                f = f+d*(ONE_4PI_EPS0*q[i]*q[j]/(r*r*r));
            }
        largest = std::max(largest, std::sqrt(f.dot(f)));
        const Vec3 diff = forces[i]-f;
        worst = std::max(worst, std::sqrt(diff.dot(diff)));
    }
    // Rounding of the pair sums, plus the fixed-point force buffer: one
    // truncation (below 2^-32) per component and tile, 2 (blocks + 1) tiles at most.
    EXPECT_LT(worst, tolerance(256, largest)+std::sqrt(3.0)*2*(2+1)*std::ldexp(1.0, -32));
}

TEST_P(GBSAOBC, RefusesMultipleDevices) {
    Model model;
    std::vector<Vec3> pos = makeCluster(model, 4, 0.6, 5);
    GBSAOBCForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    std::map<std::string, std::string> props = properties();
    props["DeviceIndex"] = "0,0";
    EXPECT_EQ("GBSAOBCForce does not support using multiple devices",
              VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform(), props); }));
}

// Two particles are interchangeable only when charge, radius and scale all agree.
TEST(GBSAOBCForceInfo, ParticlesIdenticalOnlyWithEqualParameters) {
    GBSAOBCForce force;
    force.addParticle(0.5, 0.15, 0.8);
    force.addParticle(0.5, 0.15, 0.8);
    force.addParticle(0.5, 0.15, 0.85);   // only the scale differs
    force.addParticle(-0.5, 0.15, 0.8);
    force.addParticle(0.5, 0.16, 0.8);
    CommonCalcGBSAOBCForceKernel::ForceInfo info(force);
    EXPECT_TRUE(info.areParticlesIdentical(0, 1));
    EXPECT_FALSE(info.areParticlesIdentical(0, 2));
    EXPECT_FALSE(info.areParticlesIdentical(0, 3));
    EXPECT_FALSE(info.areParticlesIdentical(0, 4));
    EXPECT_EQ(0, info.getNumParticleGroups());
}

// The GPU form of the pair kernels builds with the defines the force gives
// it (it is not launched: PoCL's work groups do not have the GPU's shape).
TEST_P(GBSAOBC, GpuTextBuilds) {
    Model model;
    std::vector<Vec3> pos = makeCluster(model, 4, 0.6, 5);
    GBSAOBCForce* force;
    System system = makeSystem(model, force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    for (int method = 0; method < 3; method++) {
        SCOPED_TRACE(method);
        std::map<std::string, std::string> defines = {{"CUTOFF_SQUARED", "1.44"}, {"CUTOFF", "1.2"},
            {"PREFACTOR", "-137.1"}, {"SURFACE_AREA_FACTOR", "-170.3"}, {"NUM_ATOMS", "100"}, {"PADDED_NUM_ATOMS", "128"},
            {"NUM_BLOCKS", "4"}, {"FORCE_WORK_GROUP_SIZE", "64"}, {"TILE_SIZE", "32"}, {"NUM_TILES_WITH_EXCLUSIONS", "4"},
            {"FIRST_EXCLUSION_TILE", "0"}, {"LAST_EXCLUSION_TILE", "4"}};
        if (method > 0)
            defines["USE_CUTOFF"] = "1";
        if (method > 1)
            defines["USE_PERIODIC"] = "1";
        cl::Program program = cc.createProgram(CommonKernelSources::gbsaObc, defines);
        EXPECT_NO_THROW(cl::Kernel(program, "computeBornSum"));
        EXPECT_NO_THROW(cl::Kernel(program, "computeGBSAForce1"));
    }
}

VARN_INSTANTIATE_PRECISIONS(GBSAOBC);
