// NoseHooverIntegrator as a host driver, on the recording fake platform:
// how it resolves its chains (whole-system atoms, degrees of freedom, the
// all-particle and all-pair lists) when bound, what it refuses, and what one
// step asks of the context and the kernel.

#include "ExpectMessage.h"
#include "HostForcesFakePlatform.h"

#include "raduvo/Context.h"
#include "raduvo/NoseHooverIntegrator.h"
#include "raduvo/System.h"
#include "raduvo/VirtualSite.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

/** Records each step with the force validity it was handed. */
class FakeNoseHooverKernel : public IntegrateNoseHooverStepKernel {
public:
    using IntegrateNoseHooverStepKernel::IntegrateNoseHooverStepKernel;
    // The step test clears the log after its Context is built, so this entry never has to appear
    // in the list of calls it expects.
    void initialize(const System&, const NoseHooverIntegrator&) override { record("initialize IntegrateNoseHooverStep"); }
    // The flag is only read here and never written. When the second step logs valid=0, the change
    // was therefore made by the code that calls the kernel, not by the kernel itself.
    void execute(ContextImpl& context, const NoseHooverIntegrator&, bool& forcesAreValid) override {
        // std::to_string promotes the bool to an int, so the log holds 1 or 0 rather than true or
        // false.
        record("execute IntegrateNoseHooverStep valid=" + std::to_string(forcesAreValid) + " groups=" +
               std::to_string(context.getLastForceGroups()));
    }
    // A recognisable constant: when the Context reports 42 as its kinetic energy, the value must
    // have come from this kernel.
    double computeKineticEnergy(ContextImpl&, const NoseHooverIntegrator&) override { return 42.0; }
    std::pair<double, double> propagateChain(ContextImpl&, const NoseHooverChain&, std::pair<double, double>, double) override {
        return {0, 0};
    }
    // The result depends on the chain ID so that a sum shows which chains were asked. IDs 0 and 1
    // give 1 + 2 = 3, and leaving out either chain would give 2 or 1.
    double computeHeatBathEnergy(ContextImpl&, const NoseHooverChain& chain) override { return 1.0+chain.getChainID(); }
    std::pair<double, double> computeMaskedKineticEnergy(ContextImpl&, const NoseHooverChain&, bool) override { return {0, 0}; }
    void scaleVelocities(ContextImpl&, const NoseHooverChain&, std::pair<double, double>) override {}
    // The text is a single word without spaces, so the formatted read in loadCheckpoint gets all
    // of it back.
    void createCheckpoint(ContextImpl&, std::ostream& stream) const override { stream << "chains"; }
    void loadCheckpoint(ContextImpl&, std::istream& stream) override {
        std::string word;
        stream >> word;
        record("load " + word);
    }
    // Positions and velocities get different values, so swapping the two outputs on the way to the
    // caller would fail the test.
    void getChainStates(ContextImpl&, std::vector<std::vector<double>>& positions, std::vector<std::vector<double>>& velocities) const override {
        positions = {{1.0}};
        velocities = {{2.0}};
    }
    // Only the number of chains is logged. The inner vectors are not looked at, which lets the
    // test pass empty ones.
    void setChainStates(ContextImpl&, const std::vector<std::vector<double>>& positions, const std::vector<std::vector<double>>&) override {
        record("set " + std::to_string(positions.size()));
    }
};

class NoseHooverFactory : public KernelFactory {
public:
    // The name is passed on but does not select a class: every request gets the Nose-Hoover fake,
    // so this factory must be registered under that kernel's name only.
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl&) const override {
        return new FakeNoseHooverKernel(name, platform);
    }
};

class NoseHooverFakePlatform : public FakePlatform {
public:
    // The base constructor has already run, so this registration replaces any factory the base set
    // up under the same name. The platform deletes the factory it is given.
    NoseHooverFakePlatform() {
        registerKernelFactory(IntegrateNoseHooverStepKernel::Name(), new NoseHooverFactory());
    }
};

/**
 * Ten particles: 0 massless, 1 a virtual site, (2, 3) a pair and 4 an atom
 * of a subsystem chain, 5 to 9 for the whole-system chain; constraints 2-3
 * (inside the subsystem), 4-5 (across the chains) and 5-6 (whole system).
 */
void buildSystem(System& system, bool motionRemover) {
    // Particles 0 and 1 both have zero mass, but only 1 becomes a virtual site. Particle 0 thus
    // shows that lack of mass alone keeps a particle out of the whole-system chain.
    system.addParticle(0.0);
    system.addParticle(0.0);
    // Masses run from 3 for particle 2 to 11 - 1 = 10 for particle 9, so all eight are nonzero and
    // can be thermostated.
    for (int i = 2; i < 10; i++)
        system.addParticle(1.0+i);
    system.setVirtualSite(1, new TwoParticleAverageSite(5, 6, 0.5, 0.5));
    system.addConstraint(2, 3, 0.1);
    system.addConstraint(4, 5, 0.1);
    system.addConstraint(5, 6, 0.1);
    if (motionRemover)
        system.addForce(new CMMotionRemover(1));
}

} // namespace

// Builds one whole-system chain and one subsystem chain, then compares the lists before and after
// binding. The loop repeats this with a motion remover, which may change only the whole-system
// degrees of freedom.
TEST(NoseHooverChainsTest, ChainsAreResolvedWhenBound) {
    NoseHooverFakePlatform platform;
    for (bool motionRemover : {false, true}) {
        SCOPED_TRACE(motionRemover ? "with motion remover" : "without motion remover");
        System system;
        buildSystem(system, motionRemover);
        // Giving a temperature and a collision frequency here creates the whole-system chain with
        // index 0, which is why the subsystem chain added next gets index 1.
        NoseHooverIntegrator integrator(300, 10, 0.001);
        EXPECT_EQ(1, integrator.addSubsystemThermostat({4}, {{2, 3}}, 300, 10, 2, 20, 4, 2, 5));
        // The whole-system list cannot be filled earlier, because the integrator learns of the
        // particles only when a Context binds it to a System.
        EXPECT_TRUE(integrator.getThermostat(0).getThermostatedAtoms().empty());
        Context context(system, integrator, platform);
        const NoseHooverChain& whole = integrator.getThermostat(0);
        const NoseHooverChain& sub = integrator.getThermostat(1);
        // Of the ten particles, 0 and 1 have no mass and 2 to 4 belong to the subsystem chain,
        // which leaves 5 to 9.
        EXPECT_EQ(std::vector<int>({5, 6, 7, 8, 9}), whole.getThermostatedAtoms());
        EXPECT_TRUE(whole.getThermostatedPairs().empty());
        // 15 - one constraint inside (5-6) - 3 for the motion remover.
        EXPECT_EQ(motionRemover ? 11 : 14, whole.getNumDegreesOfFreedom());
        // 3 for the atom + 3 for the pair's centre of mass - the constraint 2-3; 4-5 crosses the chains.
        EXPECT_EQ(5, sub.getNumDegreesOfFreedom());
        EXPECT_EQ(0, whole.getChainID());
        EXPECT_EQ(1, sub.getChainID());
        EXPECT_EQ(4, sub.getChainLength());
        EXPECT_EQ(2, sub.getNumMultiTimeSteps());
        EXPECT_EQ(5, sub.getNumYoshidaSuzukiTimeSteps());
        EXPECT_EQ(2.0, sub.getRelativeTemperature());
        EXPECT_EQ(20.0, sub.getRelativeCollisionFrequency());
        // The list follows chain order and is not sorted by index, so atom 4 of chain 1 comes
        // after the atoms of chain 0.
        EXPECT_EQ(std::vector<int>({5, 6, 7, 8, 9, 4}), integrator.getAllThermostatedIndividualParticles());
        ASSERT_EQ(1u, integrator.getAllThermostatedPairs().size());
        // The third element of the tuple is the relative temperature of the chain that owns the
        // pair, here 2.
        EXPECT_EQ(std::make_tuple(2, 3, 2.0), integrator.getAllThermostatedPairs()[0]);
        EXPECT_EQ(3.0, integrator.computeHeatBathEnergy());   // 1 + 2 from the two chains
        expectMessage([&] { integrator.addThermostat(300, 10, 3, 3, 7); },
                      "NoseHooverIntegrator: thermostats cannot be added while bound to a Context");
    }
}

// Refusals come at three moments: in the constructor, when a thermostat is added, and, for lists
// that need the System to be judged, when the Context is built.
TEST(NoseHooverChainsTest, BadListsAndParametersAreRefused) {
    NoseHooverFakePlatform platform;
    expectMessage([] { NoseHooverIntegrator(-1, 10, 0.001); }, "NoseHooverIntegrator: the temperature must not be negative");
    expectMessage([] { NoseHooverIntegrator(300, 0, 0.001); }, "NoseHooverIntegrator: the collision frequency must be positive");
    expectMessage([] { NoseHooverIntegrator(300, 10, 0.001, 0); }, "NoseHooverIntegrator: the chain length must be at least 1");
    expectMessage([] { NoseHooverIntegrator(300, 10, 0.001, 3, 0); },
                  "NoseHooverIntegrator: the number of multiple time steps must be at least 1");
    NoseHooverIntegrator twice(300, 10, 0.001);
    expectMessage([&] { twice.addThermostat(300, 10, 3, 3, 7); }, "NoseHooverIntegrator: only one whole-system thermostat is allowed");
    // A pair of equal indices is wrong for any System, so it is refused at once, without waiting
    // for a Context.
    expectMessage([&] { twice.addSubsystemThermostat({}, {{2, 2}}, 300, 10, 1, 10); },
                  "NoseHooverIntegrator: the two particles of a pair must differ");
    // Index 1 is just past the one chain made by the constructor, so this also shows that the two
    // refused additions stored nothing.
    expectMessage([&] { twice.getThermostat(1); }, "NoseHooverIntegrator: index out of range");
    expectMessage([&] { twice.step(1); }, "Integrator is not bound to a Context");
    struct ListCase {
        std::vector<int> atoms;
        std::vector<std::pair<int, int>> pairs;
        std::string message;
    };
    // The duplicates cover both a repeat within the atom list and an atom that is also in a pair.
    // Index 10 is the first one past the ten particles, and -1 is the first one below them.
    const ListCase cases[] = {{{4, 4}, {}, "NoseHooverIntegrator: particle 4 is thermostated twice"},
                              {{3}, {{2, 3}}, "NoseHooverIntegrator: particle 3 is thermostated twice"},
                              {{10}, {}, "NoseHooverIntegrator: particle index 10 out of range"},
                              {{}, {{-1, 2}}, "NoseHooverIntegrator: particle index -1 out of range"}};
    for (const ListCase& c : cases) {
        System system;
        buildSystem(system, false);
        NoseHooverIntegrator integrator(0.001);
        // This call stands outside expectMessage because it must accept the faulty lists; the
        // exception is expected from the Context constructor below.
        integrator.addSubsystemThermostat(c.atoms, c.pairs, 300, 10, 1, 10);
        expectMessage([&] { Context context(system, integrator, platform); }, c.message);
    }
}

// Each step lets the forces update the state, then hands the kernel whether
// the context's forces are valid for the integration groups; afterwards they
// are invalid. Checkpoints and chain states go to the kernel.
TEST(NoseHooverChainsTest, StepAndAccessorsDriveTheKernel) {
    NoseHooverFakePlatform platform;
    System system;
    // The motion remover, set to act at every step, adds the RemoveCMMotion entry that shows the
    // forces are called before the kernel executes.
    buildSystem(system, true);
    NoseHooverIntegrator integrator(0.002);
    integrator.setIntegrationForceGroups(1);
    Context context(system, integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    // Computes forces for the same groups, 1, that the integrator uses. Without this the first
    // step could not report valid=1.
    impl.calcForcesAndEnergy(true, false, 1);
    // Drops the entries from binding and from the force calculation, so that only the two steps
    // are compared.
    callLog().clear();
    integrator.step(2);
    // The fake computes no forces, so nothing makes them valid again between the steps. The flag
    // falls from 1 to 0, while the last computed groups stay 1.
    const std::vector<std::string> expected = {"execute RemoveCMMotion", "execute IntegrateNoseHooverStep valid=1 groups=1",
                                               "execute RemoveCMMotion", "execute IntegrateNoseHooverStep valid=0 groups=1"};
    EXPECT_EQ(expected, callLog());
    EXPECT_FALSE(impl.getForcesValid());
    EXPECT_EQ(42.0, context.getKineticEnergy());
    expectMessage([&] { integrator.step(-1); }, "NoseHooverIntegrator: the number of steps must not be negative");
    std::vector<std::vector<double>> positions, velocities;
    integrator.getChainStates(positions, velocities);
    EXPECT_EQ(1.0, positions.at(0).at(0));
    EXPECT_EQ(2.0, velocities.at(0).at(0));
    callLog().clear();
    // Two empty chains are enough, since the fake logs only the outer size.
    integrator.setChainStates({{}, {}}, {{}, {}});
    EXPECT_EQ(std::vector<std::string>({"set 2"}), callLog());
    EXPECT_EQ(0.0, integrator.getMaximumPairDistance());
    integrator.setMaximumPairDistance(0.02);
    EXPECT_EQ(0.02, integrator.getMaximumPairDistance());
}
