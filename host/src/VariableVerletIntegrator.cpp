/*
 * Drives a variable-step Verlet kernel under an error tolerance and an optional look at a maximum
 * step size. initialize must have created the kernel before step or stepTo is called. Both then
 * repeat advance, one for a given number of steps and the other until the context reaches a given
 * time.
 */
#include "raduvo/VariableVerletIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <limits>

namespace RaduVO {

VariableVerletIntegrator::VariableVerletIntegrator(double errorTol) {
    setErrorTolerance(errorTol);
}

VariableVerletIntegrator::~VariableVerletIntegrator() = default;

double VariableVerletIntegrator::getErrorTolerance() const {
    return errorTol;
}

void VariableVerletIntegrator::setErrorTolerance(double tol) {
    // Zero, negative values and NaN all fail this test, and the old tolerance is then kept.
    if (!(tol > 0))
        throw RaduVOException("VariableVerletIntegrator: the error tolerance must be positive");
    errorTol = tol;
}

double VariableVerletIntegrator::getMaximumStepSize() const {
    return maxStepSize;
}

void VariableVerletIntegrator::setMaximumStepSize(double size) {
    maxStepSize = size;
}

void VariableVerletIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("VariableVerletIntegrator: the number of steps must not be negative");
    // With infinity as the limit, no end time holds a step back.
    for (int i = 0; i < steps; i++)
        advance(std::numeric_limits<double>::infinity());
}

void VariableVerletIntegrator::stepTo(double time) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    // If the context is already at time 1.0, stepTo(1.0) returns without a step. Otherwise the
    // target goes along as the limit of each step.
    while (context->getTime() < time)
        advance(time);
}

void VariableVerletIntegrator::advance(double maxTime) {
    context->updateContextState();
    context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
    // The order matters: the context is updated, forces are computed for that state, and then the
    // kernel steps with them and reports the step size to store.
    setStepSize(kernel.getAs<IntegrateVariableVerletStepKernel>().execute(*context, *this, maxTime));
    context->setForcesValid(false);
}

void VariableVerletIntegrator::initialize(ContextImpl& contextImpl) {
    // The platform of the context supplies the kernel, which must exist before it can be given the
    // system and this integrator.
    kernel = contextImpl.getPlatform().createKernel(IntegrateVariableVerletStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateVariableVerletStepKernel>().initialize(contextImpl.getSystem(), *this);
}

void VariableVerletIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> VariableVerletIntegrator::getKernelNames() {
    return {IntegrateVariableVerletStepKernel::Name()};
}

double VariableVerletIntegrator::computeKineticEnergy() {
    // The kernel does the calculation, so an integrator without a context is refused before the
    // kernel is touched.
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateVariableVerletStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
