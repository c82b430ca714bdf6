// The host classes of libraduvo_drude without a platform: DrudeForce stores
// and checks its parameters, its impl bonds each Drude particle to its parent
// and the parent to the anisotropy particles present, and the Drude
// integrators keep and check their settings.

#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/DrudeSCFIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/DrudeForceImpl.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>

using namespace RaduVO;

namespace {

// The failure line is reached only when the call returns normally. An exception of another type is
// not caught here and fails the test through the framework. The message must match in full, not
// just in part.
void expectMessage(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(message, e.what());
    }
}

} // namespace

TEST(DrudeHost, ForceStoresItsParameters) {
    DrudeForce force;
    // The add methods return the index of the new entry, starting at 0 and counted separately for
    // particles and screened pairs. The setters and getters below take these indices.
    EXPECT_EQ(0, force.addParticle(1, 0, -1, -1, -1, -1.5, 0.001, 1.0, 1.0));
    EXPECT_EQ(1, force.addParticle(4, 3, 5, 6, 7, -0.5, 0.002, 0.75, 1.25));
    EXPECT_EQ(0, force.addScreenedPair(0, 1, 2.6));
    // Overwrites entry 0 with values that differ from the added ones in nearly every field, so a
    // setter that stored too little or swapped arguments would show in the getter checks.
    force.setParticleParameters(0, 1, 0, 2, -1, -1, -1.25, 0.0015, 0.9, 1.0);
    force.setScreenedPairParameters(0, 1, 0, 2.0);
    EXPECT_EQ(2, force.getNumParticles());
    EXPECT_EQ(1, force.getNumScreenedPairs());
    int p, p1, p2, p3, p4, d1, d2;
    double q, alpha, a12, a34, thole;
    force.getParticleParameters(0, p, p1, p2, p3, p4, q, alpha, a12, a34);
    EXPECT_EQ(1, p); EXPECT_EQ(0, p1); EXPECT_EQ(2, p2); EXPECT_EQ(-1, p3); EXPECT_EQ(-1, p4);
    EXPECT_EQ(-1.25, q); EXPECT_EQ(0.0015, alpha); EXPECT_EQ(0.9, a12); EXPECT_EQ(1.0, a34);
    force.getScreenedPairParameters(0, d1, d2, thole);
    EXPECT_EQ(1, d1); EXPECT_EQ(0, d2); EXPECT_EQ(2.0, thole);
    EXPECT_FALSE(force.usesPeriodicBoundaryConditions());
    force.setUsesPeriodicBoundaryConditions(true);
    EXPECT_TRUE(force.usesPeriodicBoundaryConditions());

    std::unique_ptr<Force> copy(force.clone());
    // Changes the original after the clone was made. The copy must still report -0.5 and not -2.0,
    // which shows that it holds its own particle list.
    force.setParticleParameters(1, 4, 3, 5, 6, 7, -2.0, 0.002, 0.75, 1.25);
    dynamic_cast<DrudeForce&>(*copy).getParticleParameters(1, p, p1, p2, p3, p4, q, alpha, a12, a34);
    EXPECT_EQ(-0.5, q);
    EXPECT_TRUE(copy->usesPeriodicBoundaryConditions());

    const std::string message = "DrudeForce: index out of range";
    // Two particles make 2 the first invalid index, and the single screened pair makes 1 the first
    // invalid one there. Together with the -1 cases this covers both ends of the range.
    expectMessage([&] { force.getParticleParameters(2, p, p1, p2, p3, p4, q, alpha, a12, a34); }, message);
    expectMessage([&] { force.setParticleParameters(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0); }, message);
    expectMessage([&] { force.getScreenedPairParameters(1, d1, d2, thole); }, message);
    expectMessage([&] { force.setScreenedPairParameters(-1, 0, 1, 1.0); }, message);
}

TEST(DrudeHost, ImplBondsDrudeParticlesToParentsAndParentsToAxes) {
    DrudeForce force;
    force.addParticle(1, 0, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
    force.addParticle(3, 2, 4, 5, 6, -1.0, 0.001, 1.0, 1.0);
    // The first anisotropy particle is absent (-1) while the later two are present. Each must be
    // looked at on its own: stopping at the first -1 would lose the bonds 7-9 and 7-10.
    force.addParticle(8, 7, -1, 9, 10, -1.0, 0.001, 1.0, 1.0);
    force.addScreenedPair(0, 1, 2.6);   // bonds nothing
    DrudeForceImpl impl(force);
    // The order is part of the check: for each Drude particle its own bond comes first, then those
    // of its parent. The three particles give 1, 4 and 3 bonds, eight in total.
    const std::vector<std::pair<int, int>> expected = {{1, 0}, {3, 2}, {2, 4}, {2, 5}, {2, 6}, {8, 7}, {7, 9}, {7, 10}};
    EXPECT_EQ(expected, impl.getBondedParticles());
    EXPECT_EQ(std::vector<std::string>{"CalcDrudeForce"}, impl.getKernelNames());
    EXPECT_EQ(&force, &impl.getOwner());
}

TEST(DrudeHost, IntegratorsKeepAndCheckTheirSettings) {
    // The five arguments are all different, so two values exchanged in the constructor would be
    // noticed by the getters below.
    DrudeLangevinIntegrator langevin(300, 5, 1.5, 20, 0.001);
    EXPECT_EQ(300, langevin.getTemperature());
    EXPECT_EQ(5, langevin.getFriction());
    EXPECT_EQ(1.5, langevin.getDrudeTemperature());
    EXPECT_EQ(20, langevin.getDrudeFriction());
    EXPECT_EQ(0.001, langevin.getStepSize());
    EXPECT_EQ(0, langevin.getRandomNumberSeed());
    EXPECT_EQ(0.0, langevin.getMaxDrudeDistance());
    langevin.setMaxDrudeDistance(0.02);
    langevin.setRandomNumberSeed(17);
    EXPECT_EQ(0.02, langevin.getMaxDrudeDistance());
    EXPECT_EQ(17, langevin.getRandomNumberSeed());
    expectMessage([&] { langevin.setTemperature(-1); }, "DrudeLangevinIntegrator: the temperature must not be negative");
    expectMessage([&] { langevin.setFriction(-1); }, "DrudeLangevinIntegrator: the friction coefficient must not be negative");
    expectMessage([&] { langevin.setDrudeFriction(-1); }, "DrudeLangevinIntegrator: the Drude friction coefficient must not be negative");
    // This message starts with DrudeIntegrator, unlike the three above, so the expected text must
    // keep that prefix.
    expectMessage([&] { langevin.setDrudeTemperature(-1); }, "DrudeIntegrator: the Drude temperature must not be negative");
    // A refused setter must leave the old value in place; the -1 passed above may not have been
    // stored.
    EXPECT_EQ(300, langevin.getTemperature());
    // An integrator can be configured without a Context, but stepping needs one and must fail with
    // a message.
    expectMessage([&] { langevin.step(1); }, "Integrator is not bound to a Context");

    DrudeSCFIntegrator scf(0.002);
    EXPECT_EQ(0.002, scf.getStepSize());
    EXPECT_EQ(1.0, scf.getMinimizationErrorTolerance());
    // Zero is the boundary of the allowed range and is accepted; only negative tolerances are
    // refused.
    scf.setMinimizationErrorTolerance(0.0);
    EXPECT_EQ(0.0, scf.getMinimizationErrorTolerance());
    expectMessage([&] { scf.setMinimizationErrorTolerance(-0.5); }, "DrudeSCFIntegrator: the minimization error tolerance must not be negative");
    expectMessage([&] { scf.step(1); }, "Integrator is not bound to a Context");
}
