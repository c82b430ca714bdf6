/*
 * Advances a System with Drude particles through a kernel that also receives a minimization error
 * tolerance, read from this integrator. Each step updates the context state, computes forces, runs
 * the kernel and marks the forces stale, in that order. initialize must have bound a Context and
 * created the kernel before step or computeKineticEnergy is called.
 */
#include "raduvo/DrudeSCFIntegrator.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

DrudeSCFIntegrator::DrudeSCFIntegrator(double stepSize) {
    setStepSize(stepSize);
}

DrudeSCFIntegrator::~DrudeSCFIntegrator() = default;

double DrudeSCFIntegrator::getMinimizationErrorTolerance() const {
    return tolerance;
}

void DrudeSCFIntegrator::setMinimizationErrorTolerance(double tolerance) {
    // Zero is accepted, while NaN fails the negated comparison.
    if (!(tolerance >= 0))
        throw RaduVOException("DrudeSCFIntegrator: the minimization error tolerance must not be negative");
    this->tolerance = tolerance;
}

void DrudeSCFIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("DrudeSCFIntegrator: the number of steps must not be negative");
    checkStepSize("DrudeSCFIntegrator");
    for (int i = 0; i < steps; i++) {
        // The state update has to come before the forces, which would otherwise belong to the
        // state it replaced.
        context->updateContextState();
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateDrudeSCFStepKernel>().execute(*context, *this);
        // Without this the next iteration could reuse forces computed for positions the kernel has
        // since changed.
        context->setForcesValid(false);
    }
}

void DrudeSCFIntegrator::initialize(ContextImpl& contextImpl) {
    // Throws if the System has no DrudeForce, before any kernel exists.
    const DrudeForce& force = findDrudeForce(contextImpl.getSystem(), "DrudeSCFIntegrator");
    kernel = contextImpl.getPlatform().createKernel(IntegrateDrudeSCFStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateDrudeSCFStepKernel>().initialize(contextImpl.getSystem(), *this, force);
}

void DrudeSCFIntegrator::cleanup() {
    // Assigning an empty handle releases this integrator's hold on the kernel before the base
    // class cleanup.
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> DrudeSCFIntegrator::getKernelNames() {
    return {IntegrateDrudeSCFStepKernel::Name()};
}

double DrudeSCFIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateDrudeSCFStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
