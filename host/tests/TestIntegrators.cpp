// The integrators as drivers: what one step asks of the context and the
// kernels, binding, the variable-step loop of step and stepTo, parameters,
// and the centre-of-mass motion remover's frequency, on the recording fake
// platform.

#include "ExpectMessage.h"
#include "HostForcesFakePlatform.h"

#include "raduvo/Context.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

// kernelName is the name as it appears in the call log, and className is the prefix of the error
// messages. make returns a new object that the caller owns; the tests put it into a unique_ptr.
struct IntegratorCase {
    std::string kernelName;
    std::function<Integrator*()> make;
    std::string className;
};

// These integrators share one pattern of log lines, so the same tests can run over all of them.
// The variable-step integrators are tested separately, because their lines also carry a time
// limit.
const IntegratorCase integratorCases[] = {
    {"IntegrateVerletStep", [] { return new VerletIntegrator(0.002); }, "VerletIntegrator"},
    {"IntegrateLangevinMiddleStep", [] { return new LangevinMiddleIntegrator(300.0, 1.0, 0.002); }, "LangevinMiddleIntegrator"},
    {"IntegrateLangevinStep", [] { return new LangevinIntegrator(300.0, 1.0, 0.002); }, "LangevinIntegrator"},
    {"IntegrateBrownianStep", [] { return new BrownianIntegrator(300.0, 1.0, 0.002); }, "BrownianIntegrator"},
};

} // namespace

// Each step: the forces update the state (here the motion remover on every
// second step), the integration force groups are evaluated, then the kernel
// runs with valid forces of exactly those groups; afterwards the forces are
// invalid.
TEST(IntegratorsTest, StepDrivesContextAndKernel) {
    FakePlatform platform;
    for (const IntegratorCase& c : integratorCases) {
        SCOPED_TRACE(c.kernelName);
        System system;
        for (int i = 0; i < 3; i++)
            system.addParticle(1.0);
        auto bond = new HarmonicBondForce();
        bond->addBond(0, 1, 0.1, 1.0);
        auto angle = new HarmonicAngleForce();
        angle->addAngle(0, 1, 2, 1.9, 1.0);
        // The bond force stays in group 0. Since only group 1 is integrated, its kernel must not
        // appear in the log at all.
        angle->setForceGroup(1);
        system.addForce(bond);
        system.addForce(new CMMotionRemover(2));
        system.addForce(angle);
        std::unique_ptr<Integrator> integrator(c.make());
        // The mask is 1 << 1, which is 2. That is the number seen below in both the begin line and
        // the groups of the step line.
        integrator->setIntegrationForceGroups(1 << 1);
        Context context(system, *integrator, platform);
        callLog().clear();
        integrator->step(3);
        const std::string stepLine = "execute " + c.kernelName + " valid=1 groups=2";
        std::vector<std::string> expected;
        // Steps count from 1, so with a frequency of 2 the remover runs only in step 2. Three
        // steps give 3 * 3 + 1 = 10 lines. The removal comes before the begin line, because it
        // changes the state from which the forces are then evaluated.
        for (int step = 1; step <= 3; step++) {
            if (step % 2 == 0)
                expected.push_back("execute RemoveCMMotion");
            expected.push_back("begin 2");
            expected.push_back("execute CalcHarmonicAngleForce");
            expected.push_back(stepLine);
        }
        EXPECT_EQ(callLog(), expected);
        EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
        // The value is a fixed answer of the fake platform and does not depend on the particles.
        EXPECT_EQ(context.getKineticEnergy(), 42.0);
        expectMessage([&] { integrator->step(-1); }, c.className + ": the number of steps must not be negative");
    }
}

// An integrator works only while bound; destroying the context unbinds it so
// that it can be bound again.
TEST(IntegratorsTest, BindingIsChecked) {
    FakePlatform platform;
    for (const IntegratorCase& c : integratorCases) {
        SCOPED_TRACE(c.kernelName);
        System system;
        system.addParticle(1.0);
        std::unique_ptr<Integrator> integrator(c.make());
        // No Context has been created yet, so the integrator has no kernel to run.
        expectMessage([&] { integrator->step(1); }, "Integrator is not bound to a Context");
        {
            // The inner scope ends the Context while the integrator lives on, which is what has to
            // unbind it.
            Context context(system, *integrator, platform);
            integrator->step(1);
        }
        expectMessage([&] { integrator->step(1); }, "Integrator is not bound to a Context");
        // A second Context accepts the integrator only if the first one released it. It is
        // declared after the integrator and so is destroyed before it.
        Context again(system, *integrator, platform);
        callLog().clear();
        integrator->step(1);
        // The step kernel is the last call of a step. A mask of -1 has all bits set, so by default
        // the integrator uses every force group; the System has no forces, yet they count as
        // valid.
        EXPECT_EQ(callLog().back(), "execute " + c.kernelName + " valid=1 groups=-1");
    }
}

TEST(IntegratorsTest, LangevinMiddleParameters) {
    LangevinMiddleIntegrator integrator(310.0, 2.5, 0.004);
    EXPECT_EQ(integrator.getTemperature(), 310.0);
    EXPECT_EQ(integrator.getFriction(), 2.5);
    EXPECT_EQ(integrator.getStepSize(), 0.004);
    // The seed is 0 until one is set.
    EXPECT_EQ(integrator.getRandomNumberSeed(), 0);
    integrator.setRandomNumberSeed(1234);
    EXPECT_EQ(integrator.getRandomNumberSeed(), 1234);
    expectMessage([] { LangevinMiddleIntegrator(-1.0, 1.0, 0.002); },
                  "LangevinMiddleIntegrator: the temperature must not be negative");
    expectMessage([&] { integrator.setFriction(-0.1); },
                  "LangevinMiddleIntegrator: the friction coefficient must not be negative");
    // The rejected setter must leave the old value in place.
    EXPECT_EQ(integrator.getFriction(), 2.5);
}

TEST(IntegratorsTest, StochasticParametersAreChecked) {
    LangevinIntegrator langevin(310.0, 2.5, 0.004);
    BrownianIntegrator brownian(290.0, 7.0, 0.01);
    EXPECT_EQ(langevin.getTemperature(), 310.0);
    EXPECT_EQ(langevin.getFriction(), 2.5);
    EXPECT_EQ(langevin.getStepSize(), 0.004);
    EXPECT_EQ(langevin.getRandomNumberSeed(), 0);
    EXPECT_EQ(brownian.getTemperature(), 290.0);
    EXPECT_EQ(brownian.getFriction(), 7.0);
    EXPECT_EQ(brownian.getStepSize(), 0.01);
    brownian.setRandomNumberSeed(12);
    EXPECT_EQ(brownian.getRandomNumberSeed(), 12);
    // Constructors and setters apply the same limits, so each message is provoked through one or
    // the other.
    expectMessage([] { LangevinIntegrator(-1.0, 1.0, 0.002); }, "LangevinIntegrator: the temperature must not be negative");
    expectMessage([&] { langevin.setFriction(-0.1); }, "LangevinIntegrator: the friction coefficient must not be negative");
    expectMessage([] { BrownianIntegrator(300.0, -1.0, 0.002); }, "BrownianIntegrator: the friction coefficient must not be negative");
    expectMessage([&] { brownian.setTemperature(-5); }, "BrownianIntegrator: the temperature must not be negative");
    EXPECT_EQ(langevin.getFriction(), 2.5);
    EXPECT_EQ(brownian.getTemperature(), 290.0);
    VariableVerletIntegrator verlet(1e-3);
    // The third argument is the error tolerance, where the fixed-step integrators take the step
    // size.
    VariableLangevinIntegrator variable(300.0, 4.0, 2e-3);
    EXPECT_EQ(verlet.getErrorTolerance(), 1e-3);
    EXPECT_EQ(verlet.getMaximumStepSize(), 0.0);
    EXPECT_EQ(variable.getErrorTolerance(), 2e-3);
    EXPECT_EQ(variable.getMaximumStepSize(), 0.0);
    EXPECT_EQ(variable.getTemperature(), 300.0);
    EXPECT_EQ(variable.getFriction(), 4.0);
    verlet.setMaximumStepSize(0.01);
    EXPECT_EQ(verlet.getMaximumStepSize(), 0.01);
    // Zero is refused here: the tolerance must be strictly positive, while temperature and
    // friction only must not be negative.
    expectMessage([] { VariableVerletIntegrator(0.0); }, "VariableVerletIntegrator: the error tolerance must be positive");
    expectMessage([&] { variable.setErrorTolerance(-1); }, "VariableLangevinIntegrator: the error tolerance must be positive");
    expectMessage([&] { variable.setTemperature(-1); }, "VariableLangevinIntegrator: the temperature must not be negative");
    EXPECT_EQ(variable.getErrorTolerance(), 2e-3);
}

// step(n) takes n steps without a time limit and stepTo(t) steps with the
// limit t until the context reaches it; each keeps the step just taken as
// the integrator's step size.
TEST(IntegratorsTest, VariableStepDriversPassTheTimeLimit) {
    FakePlatform platform;
    VariableVerletIntegrator verlet(1e-3);
    VariableLangevinIntegrator langevin(300.0, 1.0, 1e-3);
    // Both integrators outlive the loop, and each is bound only during its own pass. The checks
    // after the loop rely on that.
    const std::pair<Integrator*, std::string> cases[] = {{&verlet, "IntegrateVariableVerletStep"}, {&langevin, "IntegrateVariableLangevinStep"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        System system;
        system.addParticle(1.0);
        auto bond = new HarmonicBondForce();
        system.addParticle(1.0);
        bond->addBond(0, 1, 0.1, 1.0);
        system.addForce(bond);
        Context context(system, *c.first, platform);
        // The lambda calls stepTo on the concrete object, as the table holds only pointers to the
        // base class.
        auto stepTo = [&](double t) {
            if (c.first == &verlet)
                verlet.stepTo(t);
            else
                langevin.stepTo(t);
        };
        callLog().clear();
        c.first->step(2);
        // With no time limit the kernel is given infinity. Every step evaluates the forces anew
        // and logs three lines.
        EXPECT_EQ(callLog(), std::vector<std::string>({"begin -1", "execute CalcHarmonicBondForce", "execute " + c.second + " valid=1 groups=-1 maxTime=inf",
                                                       "begin -1", "execute CalcHarmonicBondForce", "execute " + c.second + " valid=1 groups=-1 maxTime=inf"}));
        // The fake kernel takes steps of 0.004 when no limit is closer, so two of them lead to
        // 0.008.
        EXPECT_EQ(c.first->getStepSize(), 0.004);
        EXPECT_DOUBLE_EQ(context.getTime(), 0.008);
        callLog().clear();
        stepTo(0.015);
        // From 0.008 a full step leads to 0.012, and the second is cut to 0.003 to end at 0.015.
        // That makes two steps of three lines. The time is compared exactly, as the loop has to
        // land on the limit itself.
        EXPECT_EQ(context.getTime(), 0.015);
        EXPECT_EQ(callLog().size(), 6u);
        EXPECT_EQ(callLog().back(), "execute " + c.second + " valid=1 groups=-1 maxTime=0.015000");
        // The shortened step is a difference of rounded times, so it is compared with a small
        // tolerance.
        EXPECT_NEAR(c.first->getStepSize(), 0.003, 1e-15);
        EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
        callLog().clear();
        // The context is already at 0.015, beyond this target, so stepTo returns without a step
        // and without an error.
        stepTo(0.01);
        EXPECT_TRUE(callLog().empty());
        EXPECT_EQ(context.getKineticEnergy(), 42.0);
        expectMessage([&] { c.first->step(-1); }, (c.first == &verlet ? std::string("VariableVerletIntegrator") : std::string("VariableLangevinIntegrator")) +
                                                      ": the number of steps must not be negative");
    }
    // Each Context ended with its pass of the loop, so both integrators are unbound again. stepTo
    // makes the same check as step.
    expectMessage([&] { verlet.stepTo(1.0); }, "Integrator is not bound to a Context");
    expectMessage([&] { langevin.step(1); }, "Integrator is not bound to a Context");
}

// A step size that is not positive and finite is refused before the step
// asks anything of the context or the kernels.
TEST(IntegratorsTest, StepSizeIsCheckedBeforeTheStep) {
    FakePlatform platform;
    for (const IntegratorCase& c : integratorCases) {
        SCOPED_TRACE(c.kernelName);
        const std::string& name = c.className;
        System system;
        system.addParticle(1.0);
        std::unique_ptr<Integrator> integrator(c.make());
        Context context(system, *integrator, platform);
        // NaN and infinity need rows of their own, because a plain test for size <= 0 lets both
        // pass. shown is the number as the message must print it.
        const struct {
            double size;
            const char* shown;
        } cases[] = {{0.0, "0"}, {-0.002, "-0.002"}, {std::numeric_limits<double>::quiet_NaN(), "nan"},
                     {std::numeric_limits<double>::infinity(), "inf"}};
        for (const auto& s : cases) {
            // The setter takes the bad value without throwing. The error comes only from the next
            // step.
            integrator->setStepSize(s.size);
            callLog().clear();
            expectMessage([&] { integrator->step(1); }, name + ": the step size must be positive and finite, not " + s.shown);
            EXPECT_TRUE(callLog().empty()) << s.shown;
        }
        // A refused step leaves the integrator bound and usable, so a legal size is enough to go
        // on.
        integrator->setStepSize(0.002);
        integrator->step(1);
        EXPECT_FALSE(callLog().empty());
    }
}
