/*
 * Takes one fixed-size Verlet step in one of two forms, chosen once in initialize and followed by
 * every execute. The general form runs integrateVerletPart1, the constraint solver,
 * integrateVerletPart2 and the virtual-site update, handing the proposed displacements along in
 * the position-delta array. The fused form does the step in a single launch over SETTLE clusters
 * and free atoms. Both read the step size from the integration utilities and end with the same
 * clock, step count and reordering calls.
 */
#include "CommonIntegrateVerletStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/VerletIntegrator.h"

namespace RaduVO {

CommonIntegrateVerletStepKernel::CommonIntegrateVerletStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateVerletStepKernel(name, platform), cc(cc), hasInitializedKernels(false), useFused(false) {
}

CommonIntegrateVerletStepKernel::~CommonIntegrateVerletStepKernel() {
    fusedKernel.reset();
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateVerletStepKernel::initialize(const System& system, const VerletIntegrator& integrator) {
    (void) system;
    (void) integrator;
    cc.initializeContexts();
    ContextGuard guard(cc);
    // This flag decides which kernels exist: the fused form leaves kernel1 and kernel2 unset and
    // the general form leaves fusedKernel unset, so execute must branch on the same flag.
    useFused = (cc.getIsCPU() && cc.getIntegrationUtilities().getConstraintsAreSettleOnly());
    if (useFused) {
        ComputeProgram program = cc.compileProgram(CommonKernelSources::settleCluster_cpu+CommonKernelSources::verlet_cpu);
        fusedKernel = program->createKernel("integrateVerletFused");
    }
    else {
        ComputeProgram program = cc.compileProgram(CommonKernelSources::verlet);
        kernel1 = program->createKernel("integrateVerletPart1");
        kernel2 = program->createKernel("integrateVerletPart2");
    }
}

void CommonIntegrateVerletStepKernel::execute(ContextImpl& context, const VerletIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const double dt = integrator.getStepSize();
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        if (useFused) {
            fusedKernel->addPrimitiveArg(integration.getNumSettleClusters());
            fusedKernel->addPrimitiveArg(integration.getNumSettleFreeAtoms());
            fusedKernel->addPrimitiveArg(cc.getPaddedNumAtoms());
            fusedKernel->addArrayArg(integration.getStepSize());
            fusedKernel->addArrayArg(cc.getPosq());
            fusedKernel->addArrayArg(cc.getVelm());
            fusedKernel->addArrayArg(cc.getLongForceBuffer());
            fusedKernel->addArrayArg(integration.getPosDelta());
            fusedKernel->addArrayArg(integration.getSettleAtoms());
            fusedKernel->addArrayArg(integration.getSettleParams());
            fusedKernel->addArrayArg(integration.getSettleFreeAtoms());
            // The correction array exists as an argument only in mixed precision, so it comes last
            // and leaves the other indices unchanged.
            if (cc.getUseMixedPrecision())
                fusedKernel->addArrayArg(cc.getPosqCorrection());
        }
        else
            bindStepKernels(cc, kernel1, kernel2);
    }
    // Written on every step, so a size changed on the integrator takes effect at once, and before
    // any launch, because the kernels read it from the device array.
    integration.setNextStepSize(dt);
    if (useFused) {
        // One work item per cluster or free atom: 1000 clusters and 50 free atoms give 1050 items.
        // An empty system launches nothing, but the clock below still advances.
        const int numItems = integration.getNumSettleClusters()+integration.getNumSettleFreeAtoms();
        if (numItems > 0)
            fusedKernel->execute(numItems);
    }
    else {
        kernel1->execute(numAtoms);
        // Constraints act on the displacements left by kernel1, so they must be applied before
        // kernel2 turns those into final positions and velocities.
        integration.applyConstraints(integrator.getConstraintTolerance());
        kernel2->execute(numAtoms);
        // Virtual sites are placed from other particles' positions, so they are recomputed after
        // kernel2 has moved those.
        integration.computeVirtualSites();
    }
    cc.setTime(cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

// Arguments are appended by position, so the order here must match the parameter lists of the two
// kernels. Call it once per kernel pair: a second call would append a second set.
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
