/*
 * Advances the system by one constrained Verlet step whose length the device picks. Once
 * initialize has compiled the program, execute passes the limits to the selection kernel, lets it
 * choose the step, and only then runs the two integration kernels with the constraint solver
 * between them. The chosen size passes from kernel to kernel in the integration utilities'
 * step-size array, and VariableStepControl reads it back at the end to advance the clock.
 */
#include "CommonIntegrateVariableVerletStepKernel.h"
#include "CommonIntegrateVerletStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/System.h"
#include "raduvo/VariableVerletIntegrator.h"

#include <algorithm>

namespace RaduVO {

CommonIntegrateVariableVerletStepKernel::CommonIntegrateVariableVerletStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateVariableVerletStepKernel(name, platform), cc(cc), hasInitializedKernels(false), blockSize(0),
        control(cc, "VariableVerletIntegrator") {
}

CommonIntegrateVariableVerletStepKernel::~CommonIntegrateVariableVerletStepKernel() {
    selectSizeKernel.reset();
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateVariableVerletStepKernel::initialize(const System& system, const VariableVerletIntegrator& integrator) {
    (void) integrator;
    cc.initializeContexts();
    ContextGuard guard(cc);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::verlet);
    kernel1 = program->createKernel("integrateVerletPart1");
    kernel2 = program->createKernel("integrateVerletPart2");
    selectSizeKernel = program->createKernel("selectVerletStepSize");
    blockSize = std::min(256, system.getNumParticles());
}

double CommonIntegrateVariableVerletStepKernel::execute(ContextImpl& context, const VariableVerletIntegrator& integrator, double maxTime) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Arguments are bound once, on the first step; after that only arguments 2 and 3 change.
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        CommonIntegrateVerletStepKernel::bindStepKernels(cc, kernel1, kernel2);
        selectSizeKernel->addPrimitiveArg(numAtoms);
        selectSizeKernel->addPrimitiveArg(paddedNumAtoms);
        // Arguments 2 and 3 are placeholders for the step limit and the error tolerance, so the
        // arrays that follow keep indices 4 to 6. setLimits must fill both before the kernel is
        // launched.
        selectSizeKernel->addEmptyArg();
        selectSizeKernel->addEmptyArg();
        selectSizeKernel->addArrayArg(integration.getStepSize());
        selectSizeKernel->addArrayArg(cc.getVelm());
        selectSizeKernel->addArrayArg(cc.getLongForceBuffer());
    }
    control.setLimits(selectSizeKernel, maxTime, integrator.getMaximumStepSize(), integrator.getErrorTolerance());
    // The selection has to run before kernel1, because both step kernels read the step size it
    // writes.
    control.select(selectSizeKernel, blockSize);
    kernel1->execute(numAtoms);
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    return control.finish();
}

double CommonIntegrateVariableVerletStepKernel::computeKineticEnergy(ContextImpl& context, const VariableVerletIntegrator& integrator) {
    (void) context;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

} // namespace RaduVO
