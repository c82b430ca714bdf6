// Beads to and from the context: setPositions and copyToContext round trips
// in a triclinic periodic box whose atoms carry non-zero cell offsets, beads
// following the context's wrapping when it reorders atoms, the default start
// of beads that were not set, and the messages of the ring-polymer kernel.

#include "RpmdTestSupport.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

/** Expects `call` to throw RaduVOException with exactly `message`. */
void expectMessage(const std::function<void()>& call, const std::string& message, const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(message, std::string(e.what())) << what;
    }
}

/**
 * Identical non-interacting particles in a triclinic box, with a cutoff so
 * that the context reorders and wraps them; they start several boxes away
 * from the first one in every direction.
 */
struct PeriodicModel {
    const Vec3 a{2.5, 0, 0}, b{0.8, 2.5, 0}, c{-0.7, 0.9, 2.5};
    System system;
    std::vector<Vec3> positions;
    PeriodicModel() {
        system.setDefaultPeriodicBoxVectors(a, b, c);
        NonbondedForce* nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        nonbonded->setCutoffDistance(1.0);
        for (int i = 0; i < 8; i++) {
            system.addParticle(1.0);
            nonbonded->addParticle(0.0, 0.3, 0.0);
            const Vec3 inBox(0.3*i, 0.25*(i%4), 0.2*(7-i));
            positions.push_back(inBox+a*(i%3-1)*2+b*((i*5)%4-2)+c*(3-i%5));
        }
        system.addForce(nonbonded);
    }
};

class RpmdBeadTransfer : public VarnTest::PrecisionTest {};

TEST_P(RpmdBeadTransfer, RoundTripsAndFollowsReordering) {
    PeriodicModel model;
    const int copies = 4;
    RPMDIntegrator integrator(copies, 300, 1.0, 0.001);
    integrator.setApplyThermostat(false);
    Context context(model.system, integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    // Positions reach about 12 nm from the origin. Beads are mixed values; the
    // context holds them as floats in single precision, as float plus
    // correction in mixed and as doubles in double precision, so the round
    // trip keeps the rounding unit of mixed.
    const double tol = 16*mixedEps()*12;

    // Identical beads at rest stay where they are; the first step reorders
    // and wraps the atoms, and every bead must keep its host position.
    VarnContext& cc = VarnTest::deviceContext(context);
    for (int round = 0; round < 2; round++) {
        if (round == 1)
            cc.forceReorder();
        integrator.step(1);
        int offsetAxes[3] = {0, 0, 0};
        for (const mm_int4& offset : cc.getPosCellOffsets()) {
            offsetAxes[0] += (offset.x != 0);
            offsetAxes[1] += (offset.y != 0);
            offsetAxes[2] += (offset.z != 0);
        }
        ASSERT_TRUE(offsetAxes[0] > 0 && offsetAxes[1] > 0 && offsetAxes[2] > 0) << "the wrap left some cell offsets zero";
        for (int copy = 0; copy < copies; copy++) {
            integrator.copyToContext(copy);
            std::vector<Vec3> pos = context.getPositions();
            for (size_t i = 0; i < pos.size(); i++)
                for (int axis = 0; axis < 3; axis++)
                    ASSERT_NEAR(model.positions[i][axis], pos[i][axis], tol) << "round " << round << ", bead " << copy << ", particle " << i;
        }
    }

    // With non-zero offsets, bead positions set from the host come back unchanged.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> uniform(-6.0, 6.0);
    std::vector<Vec3> newPositions(model.positions.size()), newVelocities(model.positions.size());
    for (size_t i = 0; i < newPositions.size(); i++) {
        newPositions[i] = Vec3(uniform(random), uniform(random), uniform(random));
        newVelocities[i] = Vec3(uniform(random), uniform(random), uniform(random));
    }
    integrator.setPositions(copies-1, newPositions);
    integrator.setVelocities(1, newVelocities);
    integrator.copyToContext(copies-1);
    std::vector<Vec3> pos = context.getPositions();
    for (size_t i = 0; i < pos.size(); i++)
        for (int axis = 0; axis < 3; axis++)
            EXPECT_NEAR(newPositions[i][axis], pos[i][axis], tol) << "particle " << i;
    integrator.copyToContext(1);
    std::vector<Vec3> vel = context.getVelocities();
    double kinetic = 0;
    for (size_t i = 0; i < vel.size(); i++) {
        kinetic += 0.5*newVelocities[i].dot(newVelocities[i]);
        for (int axis = 0; axis < 3; axis++)
            EXPECT_NEAR(newVelocities[i][axis], vel[i][axis], 4*mixedEps()*6) << "particle " << i;
    }
    // The kinetic energy is that of the bead the context holds (unit masses).
    EXPECT_NEAR(kinetic, context.getKineticEnergy(), 16*mixedEps()*kinetic);
}

TEST_P(RpmdBeadTransfer, UnsetVelocitiesKeepInverseMasses) {
    // Bead positions are set, velocities are not: the beads take the
    // context's velocities, with the particles' inverse masses, so the
    // massless anchor stays put.
    System system;
    system.addParticle(2.0);
    system.addParticle(0.0);
    HarmonicBondForce* bond = new HarmonicBondForce();
    bond->addBond(0, 1, 0.1, 1000);
    system.addForce(bond);
    const int copies = 2;
    RPMDIntegrator integrator(copies, 300, 1.0, 0.001);
    integrator.setRandomNumberSeed(20261226);
    Context context(system, integrator, VarnTest::platform(), properties());
    const Vec3 anchor(0.5, -0.2, 0.1);
    for (int copy = 0; copy < copies; copy++)
        integrator.setPositions(copy, {Vec3(0.62, -0.2+0.01*copy, 0.1), anchor});
    integrator.step(20);
    for (int copy = 0; copy < copies; copy++) {
        integrator.copyToContext(copy);
        std::vector<Vec3> pos = context.getPositions();
        for (int axis = 0; axis < 3; axis++)
            EXPECT_NEAR(anchor[axis], pos[1][axis], 4*realEps()) << "bead " << copy;
        // The thermostat moves the bead about 0.02 nm in 20 steps: the whole
        // displacement, not one component, so that a draw that happens to
        // cancel along one axis does not look like a bead at rest.
        const Vec3 start(0.62, -0.2+0.01*copy, 0.1);
        const Vec3 moved = pos[0]-start;
        EXPECT_GT(std::sqrt(moved.dot(moved)), 1e-4) << "bead " << copy << " of the massive particle did not move";
    }
}

VARN_INSTANTIATE_PRECISIONS(RpmdBeadTransfer);

TEST(RpmdMessages, BeadCountsAndContractions) {
    System system;
    system.addParticle(1.0);
    for (int copies : {0, -1, 7, 14}) {
        RPMDIntegrator integrator(copies, 300, 1.0, 0.001);
        expectMessage([&] {
            Context context(system, integrator, VarnTest::platform(), {{"Precision", "double"}});
        }, "RPMDIntegrator: the number of copies must be a multiple of powers of 2, 3, and 5.", "copies "+std::to_string(copies));
    }
    {
        RPMDIntegrator integrator(30, 300, 1.0, 0.001);
        EXPECT_NO_THROW(Context(system, integrator, VarnTest::platform(), {{"Precision", "double"}}));
    }
    const std::string group = "RPMDIntegrator: Force group must be between 0 and 31";
    const std::string greater = "RPMDIntegrator: Number of copies for contraction cannot be greater than the total number of copies being simulated";
    const std::string factors = "RPMDIntegrator: Number of copies for contraction must be a multiple of powers of 2, 3, and 5.";
    const std::vector<std::pair<std::map<int, int>, std::string>> cases = {
        {{{32, 2}}, group}, {{{-1, 2}}, group}, {{{32, 7}}, group}, {{{1, 0}}, factors}, {{{1, 7}}, factors},
        {{{1, 16}}, greater}, {{{1, -2}}, greater}, {{{1, 2}, {40, 2}}, group},
    };
    for (const auto& entry : cases) {
        RPMDIntegrator integrator(8, 300, 1.0, 0.001, entry.first);
        expectMessage([&] {
            Context context(system, integrator, VarnTest::platform(), {{"Precision", "double"}});
        }, entry.second, "contraction of group "+std::to_string(entry.first.rbegin()->first));
    }
}

TEST(RpmdMessages, PositionsVelocitiesAndBarostat) {
    System system;
    system.addParticle(1.0);
    system.addParticle(1.0);
    system.addForce(new RpmdTest::ConstantForce(Vec3(0, 0, 0), 1.01));
    RPMDIntegrator integrator(2, 300, 1.0, 0.001);
    expectMessage([&] { integrator.setPositions(0, {Vec3(), Vec3()}); },
            "RPMDIntegrator: Cannot set positions before the integrator is added to a Context", "unbound setPositions");
    expectMessage([&] { integrator.setVelocities(0, {Vec3(), Vec3()}); },
            "RPMDIntegrator: Cannot set velocities before the integrator is added to a Context", "unbound setVelocities");
    Context context(system, integrator, VarnTest::platform(), {{"Precision", "double"}});
    expectMessage([&] { integrator.setPositions(0, {Vec3()}); },
            "RPMDIntegrator: wrong number of values passed to setPositions()", "setPositions with one value");
    expectMessage([&] { integrator.setVelocities(1, {}); },
            "RPMDIntegrator: wrong number of values passed to setVelocities()", "setVelocities with no value");
    for (int copy : {-1, 2})
        expectMessage([&] { integrator.setPositions(copy, {Vec3(), Vec3(1, 0, 0)}); },
                "RPMDIntegrator: copy index out of range", "setPositions of copy "+std::to_string(copy));
    expectMessage([&] { integrator.copyToContext(2); }, "RPMDIntegrator: copy index out of range", "copyToContext of copy 2");
    integrator.setPositions(0, {Vec3(), Vec3(1, 0, 0)});
    expectMessage([&] { integrator.step(1); },
            "Standard barostats cannot be used with RPMDIntegrator.  Use RPMDMonteCarloBarostat instead.", "a force that changes the box");
}

} // namespace
