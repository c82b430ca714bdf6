/*
 * Advances a simulation by Langevin dynamics, leaving the arithmetic of each step to a platform
 * kernel. initialize creates the kernel, step drives it together with the context, and cleanup
 * drops both. step and computeKineticEnergy throw while no context is bound.
 */
#include "raduvo/LangevinIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>

namespace RaduVO {

// Goes through the setters so that temperature and friction get the same checks as later changes.
// The step size is just stored here and is checked when step is called.
LangevinIntegrator::LangevinIntegrator(double temperature, double frictionCoeff, double stepSize) {
    setTemperature(temperature);
    setFriction(frictionCoeff);
    setStepSize(stepSize);
}

LangevinIntegrator::~LangevinIntegrator() = default;

double LangevinIntegrator::getTemperature() const {
    return temperature;
}

void LangevinIntegrator::setTemperature(double temperature) {
    // Zero is allowed. The negated comparison also rejects NaN, but infinity satisfies >= 0 and
    // needs the separate test below.
    if (!(temperature >= 0))
        throw RaduVOException("LangevinIntegrator: the temperature must not be negative");
    if (std::isinf(temperature))
        throw RaduVOException("LangevinIntegrator: the temperature must be finite, not inf");
    this->temperature = temperature;
}

double LangevinIntegrator::getFriction() const {
    return friction;
}

void LangevinIntegrator::setFriction(double frictionCoeff) {
    if (!(frictionCoeff >= 0))
        throw RaduVOException("LangevinIntegrator: the friction coefficient must not be negative");
    if (std::isinf(frictionCoeff))
        throw RaduVOException("LangevinIntegrator: the friction coefficient must be finite, not inf");
    friction = frictionCoeff;
}

int LangevinIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void LangevinIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

void LangevinIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("LangevinIntegrator: the number of steps must not be negative");
    // Runs on each call because setStepSize accepts any value. It applies even when steps is 0.
    checkStepSize("LangevinIntegrator");
    for (int i = 0; i < steps; i++) {
        // The state update comes first so that the forces are computed from the state it leaves
        // behind.
        context->updateContextState();
        // Asks for forces without energy, limited to the groups chosen for integration.
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateLangevinStepKernel>().execute(*context, *this);
        // The forces belong to the state before the kernel's step, so they must not be taken as
        // current afterwards.
        context->setForcesValid(false);
    }
}

void LangevinIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateLangevinStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateLangevinStepKernel>().initialize(contextImpl.getSystem(), *this);
}

// Replaces the kernel with an empty handle, then lets the base class clear the context pointer
// that step tests.
void LangevinIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> LangevinIntegrator::getKernelNames() {
    return {IntegrateLangevinStepKernel::Name()};
}

double LangevinIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateLangevinStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
