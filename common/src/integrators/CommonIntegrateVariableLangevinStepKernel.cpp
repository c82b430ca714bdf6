/*
 * Takes Langevin steps whose size is chosen on the device before each step. Setup compiles one
 * program and draws three kernels from it: one selects the step size, the other two advance the
 * atoms. They share a three-element parameter array, so selection has to come before the two step
 * kernels. Arguments are bound on the first step, while limits, friction and temperature are sent
 * again on each one.
 */
#include "CommonIntegrateVariableLangevinStepKernel.h"
#include "CommonIntegrateLangevinStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VariableLangevinIntegrator.h"

#include <algorithm>

namespace RaduVO {

CommonIntegrateVariableLangevinStepKernel::CommonIntegrateVariableLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateVariableLangevinStepKernel(name, platform), cc(cc), hasInitializedKernels(false), blockSize(0),
        control(cc, "VariableLangevinIntegrator") {
}

CommonIntegrateVariableLangevinStepKernel::~CommonIntegrateVariableLangevinStepKernel() {
    selectSizeKernel.reset();
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateVariableLangevinStepKernel::initialize(const System& system, const VariableLangevinIntegrator& integrator) {
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    ComputeProgram program = cc.compileProgram(CommonKernelSources::langevin);
    kernel1 = program->createKernel("integrateLangevinPart1");
    kernel2 = program->createKernel("integrateLangevinPart2");
    selectSizeKernel = program->createKernel("selectLangevinStepSize");
    const bool mixedIsDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    params.initialize(cc, 3, mixedIsDouble ? 8 : 4, "langevinParams");
    // At least one work item per parameter element, at most 256 unless that minimum is larger:
    // 1000 particles give 256, 2 particles give 3.
    blockSize = std::max(std::min(256, system.getNumParticles()), (int) params.getSize());
}

double CommonIntegrateVariableLangevinStepKernel::execute(ContextImpl& context, const VariableLangevinIntegrator& integrator, double maxTime) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const bool useDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        // The binding is shared with the fixed-step Langevin kernel, so its argument order decides
        // which slot the random index set below must use.
        CommonIntegrateLangevinStepKernel::bindStepKernels(cc, kernel1, kernel2, params);
        selectSizeKernel->addPrimitiveArg(numAtoms);
        selectSizeKernel->addPrimitiveArg(paddedNumAtoms);
        // Reserves slots 2 to 5 for per-step values; friction and kT go into 4 and 5, so adding an
        // argument before them shifts those indices.
        for (int i = 0; i < 4; i++)
            selectSizeKernel->addEmptyArg();
        selectSizeKernel->addArrayArg(integration.getStepSize());
        selectSizeKernel->addArrayArg(cc.getVelm());
        selectSizeKernel->addArrayArg(cc.getLongForceBuffer());
        selectSizeKernel->addArrayArg(params);
    }
    control.setLimits(selectSizeKernel, maxTime, integrator.getMaximumStepSize(), integrator.getErrorTolerance());
    const double kT = BOLTZ*integrator.getTemperature();
    // The argument width must match the kernel's real type, which is double in both double and
    // mixed precision.
    if (useDouble) {
        selectSizeKernel->setPrimitiveArg(4, integrator.getFriction());
        selectSizeKernel->setPrimitiveArg(5, kT);
    }
    else {
        selectSizeKernel->setPrimitiveArg(4, (float) integrator.getFriction());
        selectSizeKernel->setPrimitiveArg(5, (float) kT);
    }
    control.select(selectSizeKernel, blockSize);
    kernel1->setPrimitiveArg(8, (unsigned int) integration.prepareRandomNumbers(paddedNumAtoms));
    kernel1->execute(numAtoms);
    // Constraints are applied between the two kernels, so the second one works from the
    // constrained result of the first.
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    return control.finish();
}

double CommonIntegrateVariableLangevinStepKernel::computeKineticEnergy(ContextImpl& context, const VariableLangevinIntegrator& integrator) {
    (void) context;
    // The time shift is half the integrator's current step, so a step of 0.002 passes 0.001.
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

} // namespace RaduVO
