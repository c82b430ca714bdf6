#include "CommonIntegrateVerletStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/VerletIntegrator.h"

namespace RaduVO {

CommonIntegrateVerletStepKernel::CommonIntegrateVerletStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateVerletStepKernel(name, platform), cc(cc), hasInitializedKernels(false) {
}

CommonIntegrateVerletStepKernel::~CommonIntegrateVerletStepKernel() {
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateVerletStepKernel::initialize(const System& system, const VerletIntegrator& integrator) {
    (void) system;
    (void) integrator;
    cc.initializeContexts();
    ContextGuard guard(cc);
    ComputeProgram program = cc.compileProgram(CommonKernelSources::verlet);
    kernel1 = program->createKernel("integrateVerletPart1");
    kernel2 = program->createKernel("integrateVerletPart2");
}

void CommonIntegrateVerletStepKernel::execute(ContextImpl& context, const VerletIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const double dt = integrator.getStepSize();
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        bindStepKernels(cc, kernel1, kernel2);
    }
    integration.setNextStepSize(dt);
    kernel1->execute(numAtoms);
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

void CommonIntegrateVerletStepKernel::bindStepKernels(ComputeContext& cc, ComputeKernel& kernel1, ComputeKernel& kernel2) {
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    kernel1->addPrimitiveArg(numAtoms);
    kernel1->addPrimitiveArg(paddedNumAtoms);
    kernel1->addArrayArg(integration.getStepSize());
    kernel1->addArrayArg(cc.getPosq());
    kernel1->addArrayArg(cc.getVelm());
    kernel1->addArrayArg(cc.getLongForceBuffer());
    kernel1->addArrayArg(integration.getPosDelta());
    if (cc.getUseMixedPrecision())
        kernel1->addArrayArg(cc.getPosqCorrection());
    kernel2->addPrimitiveArg(numAtoms);
    kernel2->addArrayArg(integration.getStepSize());
    kernel2->addArrayArg(cc.getPosq());
    kernel2->addArrayArg(cc.getVelm());
    kernel2->addArrayArg(integration.getPosDelta());
    if (cc.getUseMixedPrecision())
        kernel2->addArrayArg(cc.getPosqCorrection());
}

double CommonIntegrateVerletStepKernel::computeKineticEnergy(ContextImpl& context, const VerletIntegrator& integrator) {
    (void) context;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

} // namespace RaduVO
