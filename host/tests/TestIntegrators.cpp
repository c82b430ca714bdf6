// VerletIntegrator and LangevinMiddleIntegrator as drivers: what one step asks
// of the context and the kernels, binding, and the centre-of-mass motion
// remover's frequency, on the recording fake platform.

#include "HostForcesFakePlatform.h"

#include "raduvo/Context.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

struct IntegratorCase {
    std::string kernelName;
    std::function<Integrator*()> make;
};

const IntegratorCase integratorCases[] = {
    {"IntegrateVerletStep", [] { return new VerletIntegrator(0.002); }},
    {"IntegrateLangevinMiddleStep", [] { return new LangevinMiddleIntegrator(300.0, 1.0, 0.002); }},
};

void expectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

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
        angle->setForceGroup(1);
        system.addForce(bond);
        system.addForce(new CMMotionRemover(2));
        system.addForce(angle);
        std::unique_ptr<Integrator> integrator(c.make());
        integrator->setIntegrationForceGroups(1 << 1);
        Context context(system, *integrator, platform);
        callLog().clear();
        integrator->step(3);
        const std::string stepLine = "execute " + c.kernelName + " valid=1 groups=2";
        std::vector<std::string> expected;
        for (int step = 1; step <= 3; step++) {
            if (step % 2 == 0)
                expected.push_back("execute RemoveCMMotion");
            expected.push_back("begin 2");
            expected.push_back("execute CalcHarmonicAngleForce");
            expected.push_back(stepLine);
        }
        EXPECT_EQ(callLog(), expected);
        EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
        EXPECT_EQ(context.getKineticEnergy(), 42.0);
        expectMessage([&] { integrator->step(-1); }, (c.kernelName == "IntegrateVerletStep" ? "VerletIntegrator" : "LangevinMiddleIntegrator") +
                                                         std::string(": the number of steps must not be negative"));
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
        expectMessage([&] { integrator->step(1); }, "Integrator is not bound to a Context");
        {
            Context context(system, *integrator, platform);
            integrator->step(1);
        }
        expectMessage([&] { integrator->step(1); }, "Integrator is not bound to a Context");
        Context again(system, *integrator, platform);
        callLog().clear();
        integrator->step(1);
        EXPECT_EQ(callLog().back(), "execute " + c.kernelName + " valid=1 groups=-1");
    }
}

TEST(IntegratorsTest, LangevinMiddleParameters) {
    LangevinMiddleIntegrator integrator(310.0, 2.5, 0.004);
    EXPECT_EQ(integrator.getTemperature(), 310.0);
    EXPECT_EQ(integrator.getFriction(), 2.5);
    EXPECT_EQ(integrator.getStepSize(), 0.004);
    EXPECT_EQ(integrator.getRandomNumberSeed(), 0);
    integrator.setRandomNumberSeed(1234);
    EXPECT_EQ(integrator.getRandomNumberSeed(), 1234);
    expectMessage([] { LangevinMiddleIntegrator(-1.0, 1.0, 0.002); },
                  "LangevinMiddleIntegrator: the temperature must not be negative");
    expectMessage([&] { integrator.setFriction(-0.1); },
                  "LangevinMiddleIntegrator: the friction coefficient must not be negative");
    EXPECT_EQ(integrator.getFriction(), 2.5);
}
