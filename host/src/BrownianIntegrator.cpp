/*
 * Advances a context by Brownian dynamics steps, leaving the arithmetic to a platform kernel.
 * Temperature and friction are checked when set, and the integrator passes itself to the kernel at
 * each execution. initialize creates the kernel, step and computeKineticEnergy use it and refuse
 * to run without a context, and cleanup lets it go.
 */
#include "raduvo/BrownianIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>

namespace RaduVO {

BrownianIntegrator::BrownianIntegrator(double temperature, double frictionCoeff, double stepSize) {
    setTemperature(temperature);
    setFriction(frictionCoeff);
    setStepSize(stepSize);
}

BrownianIntegrator::~BrownianIntegrator() = default;

double BrownianIntegrator::getTemperature() const {
    return temperature;
}

void BrownianIntegrator::setTemperature(double temperature) {
    // Negated so that NaN fails as well; infinity passes this comparison and therefore needs the
    // separate test below.
    if (!(temperature >= 0))
        throw RaduVOException("BrownianIntegrator: the temperature must not be negative");
    if (std::isinf(temperature))
        throw RaduVOException("BrownianIntegrator: the temperature must be finite, not inf");
    this->temperature = temperature;
}

double BrownianIntegrator::getFriction() const {
    return friction;
}

void BrownianIntegrator::setFriction(double frictionCoeff) {
    if (!(frictionCoeff >= 0))
        throw RaduVOException("BrownianIntegrator: the friction coefficient must not be negative");
    if (std::isinf(frictionCoeff))
        throw RaduVOException("BrownianIntegrator: the friction coefficient must be finite, not inf");
    friction = frictionCoeff;
}

int BrownianIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void BrownianIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

void BrownianIntegrator::step(int steps) {
    // All checks come before the loop, so a refused call leaves the context untouched. With steps
    // equal to 0 the call passes them and does nothing more.
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("BrownianIntegrator: the number of steps must not be negative");
    checkStepSize("BrownianIntegrator");
    for (int i = 0; i < steps; i++) {
        // Comes before the force calculation, so that the forces belong to the state as the update
        // leaves it.
        context->updateContextState();
        // Asks for forces without the energy, limited to the force groups chosen for integration.
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateBrownianStepKernel>().execute(*context, *this);
        // The step has moved the particles, so the forces just used no longer match the positions
        // and must not be reused.
        context->setForcesValid(false);
    }
}

void BrownianIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateBrownianStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateBrownianStepKernel>().initialize(contextImpl.getSystem(), *this);
}

void BrownianIntegrator::cleanup() {
    // Replaces the handle with an empty one before the base class does its own cleanup; initialize
    // has to run again before the next step.
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> BrownianIntegrator::getKernelNames() {
    return {IntegrateBrownianStepKernel::Name()};
}

double BrownianIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateBrownianStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
