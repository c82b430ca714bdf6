/*
 * Advances a context by a given number of Verlet steps through a kernel that initialize creates.
 * The step size is set on the integrator, and the kernel's execute returns nothing that changes it
 * here.
 */
#include "raduvo/VerletIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

VerletIntegrator::VerletIntegrator(double stepSize) {
    setStepSize(stepSize);
}

VerletIntegrator::~VerletIntegrator() = default;

void VerletIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("VerletIntegrator: the number of steps must not be negative");
    // Done once before the loop, so it also runs when steps is zero.
    checkStepSize("VerletIntegrator");
    for (int i = 0; i < steps; i++) {
        context->updateContextState();
        // Forces are computed anew in each pass, after the context update and before the kernel
        // uses them.
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateVerletStepKernel>().execute(*context, *this);
        // Marks the forces as out of date, since the step has moved on from the state they were
        // computed for.
        context->setForcesValid(false);
    }
}

void VerletIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateVerletStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateVerletStepKernel>().initialize(contextImpl.getSystem(), *this);
}

void VerletIntegrator::cleanup() {
    // The kernel handle is emptied first, then the base class does its own cleanup.
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> VerletIntegrator::getKernelNames() {
    return {IntegrateVerletStepKernel::Name()};
}

double VerletIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateVerletStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
