/*
 * Checks and stores the settings of a Langevin integrator and advances a context by repeating one
 * fixed sequence per step: context update, force evaluation, kernel execution, invalidation of the
 * forces. The numerical work is in a platform kernel that initialize() creates, so that call has
 * to come before stepping or a kinetic energy request. This object is passed to the kernel on each
 * execution along with the context.
 */
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>

namespace RaduVO {

LangevinMiddleIntegrator::LangevinMiddleIntegrator(double temperature, double frictionCoeff, double stepSize) {
    setTemperature(temperature);
    setFriction(frictionCoeff);
    setStepSize(stepSize);
}

LangevinMiddleIntegrator::~LangevinMiddleIntegrator() = default;

double LangevinMiddleIntegrator::getTemperature() const {
    return temperature;
}

void LangevinMiddleIntegrator::setTemperature(double temperature) {
    // The negated comparison also refuses NaN, for which the test against zero is false; zero
    // itself passes.
    if (!(temperature >= 0))
        throw RaduVOException("LangevinMiddleIntegrator: the temperature must not be negative");
    if (std::isinf(temperature))
        throw RaduVOException("LangevinMiddleIntegrator: the temperature must be finite, not inf");
    this->temperature = temperature;
}

double LangevinMiddleIntegrator::getFriction() const {
    return friction;
}

void LangevinMiddleIntegrator::setFriction(double frictionCoeff) {
    // Written like the temperature test, so NaN fails here and zero friction is accepted.
    if (!(frictionCoeff >= 0))
        throw RaduVOException("LangevinMiddleIntegrator: the friction coefficient must not be negative");
    if (std::isinf(frictionCoeff))
        throw RaduVOException("LangevinMiddleIntegrator: the friction coefficient must be finite, not inf");
    friction = frictionCoeff;
}

int LangevinMiddleIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void LangevinMiddleIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

void LangevinMiddleIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("LangevinMiddleIntegrator: the number of steps must not be negative");
    checkStepSize("LangevinMiddleIntegrator");
    for (int i = 0; i < steps; i++) {
        // This comes before the force evaluation because it may change the state:
        // MonteCarloBarostatImpl::updateContextState(), for one, can rescale the box and
        // positions, and the forces must belong to the result.
        context->updateContextState();
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateLangevinMiddleStepKernel>().execute(*context, *this);
        // The forces were computed before the kernel ran, so they no longer count as current for
        // the state it leaves.
        context->setForcesValid(false);
    }
}

void LangevinMiddleIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateLangevinMiddleStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateLangevinMiddleStepKernel>().initialize(contextImpl.getSystem(), *this);
}

void LangevinMiddleIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> LangevinMiddleIntegrator::getKernelNames() {
    return {IntegrateLangevinMiddleStepKernel::Name()};
}

double LangevinMiddleIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateLangevinMiddleStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
