/*
 * Drives a variable-step Langevin kernel and holds the settings that go with it. initialize
 * creates the kernel and must run before any stepping. step and stepTo both go through advance,
 * which updates the context, computes forces, lets the kernel take one step and records the step
 * size it returns. The constructor uses the checking setters, so a bad argument stops
 * construction.
 */
#include "raduvo/VariableLangevinIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <limits>

#include <cmath>

namespace RaduVO {

VariableLangevinIntegrator::VariableLangevinIntegrator(double temperature, double frictionCoeff, double errorTol) {
    setTemperature(temperature);
    setFriction(frictionCoeff);
    setErrorTolerance(errorTol);
}

VariableLangevinIntegrator::~VariableLangevinIntegrator() = default;

double VariableLangevinIntegrator::getTemperature() const {
    return temperature;
}

void VariableLangevinIntegrator::setTemperature(double temperature) {
    // The negated test refuses NaN as well as negative values, and zero is allowed.
    if (!(temperature >= 0))
        throw RaduVOException("VariableLangevinIntegrator: the temperature must not be negative");
    if (std::isinf(temperature))
        throw RaduVOException("VariableLangevinIntegrator: the temperature must be finite, not inf");
    this->temperature = temperature;
}

double VariableLangevinIntegrator::getFriction() const {
    return friction;
}

void VariableLangevinIntegrator::setFriction(double frictionCoeff) {
    if (!(frictionCoeff >= 0))
        throw RaduVOException("VariableLangevinIntegrator: the friction coefficient must not be negative");
    // Negative infinity has already failed the test above, so this one is left with positive
    // infinity.
    if (std::isinf(frictionCoeff))
        throw RaduVOException("VariableLangevinIntegrator: the friction coefficient must be finite, not inf");
    friction = frictionCoeff;
}

int VariableLangevinIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void VariableLangevinIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

double VariableLangevinIntegrator::getErrorTolerance() const {
    return errorTol;
}

void VariableLangevinIntegrator::setErrorTolerance(double tol) {
    // Zero is refused here, unlike for temperature and friction, and NaN fails too.
    if (!(tol > 0))
        throw RaduVOException("VariableLangevinIntegrator: the error tolerance must be positive");
    errorTol = tol;
}

double VariableLangevinIntegrator::getMaximumStepSize() const {
    return maxStepSize;
}

void VariableLangevinIntegrator::setMaximumStepSize(double size) {
    maxStepSize = size;
}

void VariableLangevinIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("VariableLangevinIntegrator: the number of steps must not be negative");
    // The number of steps is fixed but the time they cover is not, so the limit is infinity. Zero
    // steps is a valid call that does nothing.
    for (int i = 0; i < steps; i++)
        advance(std::numeric_limits<double>::infinity());
}

void VariableLangevinIntegrator::stepTo(double time) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    // Steps can differ in size, so their number is not known ahead and the clock is read again
    // after each one. The target is also handed down as the limit for the step. A target at or
    // before the current time takes no step.
    while (context->getTime() < time)
        advance(time);
}

void VariableLangevinIntegrator::advance(double maxTime) {
    context->updateContextState();
    context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
    // The kernel needs the forces computed just above. Its return value replaces the stored step
    // size after every step.
    setStepSize(kernel.getAs<IntegrateVariableLangevinStepKernel>().execute(*context, *this, maxTime));
    // The forces belong to the state before the step, so they must not be taken as current
    // afterwards.
    context->setForcesValid(false);
}

void VariableLangevinIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateVariableLangevinStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateVariableLangevinStepKernel>().initialize(contextImpl.getSystem(), *this);
}

void VariableLangevinIntegrator::cleanup() {
    // Drops this object's hold on the kernel before the base class cleans up.
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> VariableLangevinIntegrator::getKernelNames() {
    return {IntegrateVariableLangevinStepKernel::Name()};
}

double VariableLangevinIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateVariableLangevinStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
