/*
 * Advances the atoms by one Langevin step on the compute device, either through three kernels with
 * constraint passes between them or, on CPU devices with SETTLE-only constraints, through one
 * fused kernel. The initialize method picks the form, compiles it and allocates the arrays, so it
 * must run before execute. The first execute binds the kernel arguments; later steps replace only
 * the random-number index. The velocity and noise scales are worked out on the host and kept in a
 * small device array that is refreshed when one of their inputs changes.
 */
#include "CommonIntegrateLangevinMiddleStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Units.h"

#include <cmath>
#include <vector>

namespace RaduVO {

// The -1 values mean that nothing has been uploaded yet, so the first execute sees a changed step
// size and fills params.
CommonIntegrateLangevinMiddleStepKernel::CommonIntegrateLangevinMiddleStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateLangevinMiddleStepKernel(name, platform), cc(cc), prevTemp(-1), prevFriction(-1), prevStepSize(-1),
        hasInitializedKernels(false), useFused(false) {
}

CommonIntegrateLangevinMiddleStepKernel::~CommonIntegrateLangevinMiddleStepKernel() {
    fusedKernel.reset();
    kernel3.reset();
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateLangevinMiddleStepKernel::initialize(const System& system, const LangevinMiddleIntegrator& integrator) {
    (void) system;
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    // The choice is made once and only the kernels of the chosen form are created. The handles of
    // the other form stay unset, so every use of a kernel must branch on this flag.
    useFused = (cc.getIsCPU() && cc.getIntegrationUtilities().getConstraintsAreSettleOnly());
    if (useFused) {
        ComputeProgram program = cc.compileProgram(CommonKernelSources::settleCluster_cpu+CommonKernelSources::langevinMiddle_cpu);
        fusedKernel = program->createKernel("integrateLangevinMiddleFused");
    }
    else {
        ComputeProgram program = cc.compileProgram(CommonKernelSources::langevinMiddle);
        kernel1 = program->createKernel("integrateLangevinMiddlePart1");
        kernel2 = program->createKernel("integrateLangevinMiddlePart2");
        kernel3 = program->createKernel("integrateLangevinMiddlePart3");
    }
    const bool mixedIsDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    params.initialize(cc, 2, mixedIsDouble ? 8 : 4, "langevinMiddleParams");
    // Four components per padded atom: 4*8 = 32 bytes where mixed values are doubles, 4*4 = 16
    // bytes in single precision.
    oldDelta.initialize(cc, cc.getPaddedNumAtoms(), mixedIsDouble ? 32 : 16, "oldDelta");
    prevStepSize = -1.0;
}

void CommonIntegrateLangevinMiddleStepKernel::execute(ContextImpl& context, const LangevinMiddleIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Arguments are numbered in the order they are added, which makes the empty one number 11, the
    // slot filled with the random-number index at each step. An argument inserted ahead of it
    // would shift that number; the correction array, bound only in mixed precision, comes last and
    // shifts nothing.
    if (!hasInitializedKernels && useFused) {
        hasInitializedKernels = true;
        fusedKernel->addPrimitiveArg(integration.getNumSettleClusters());
        fusedKernel->addPrimitiveArg(integration.getNumSettleFreeAtoms());
        fusedKernel->addPrimitiveArg(paddedNumAtoms);
        fusedKernel->addArrayArg(cc.getPosq());
        fusedKernel->addArrayArg(cc.getVelm());
        fusedKernel->addArrayArg(cc.getLongForceBuffer());
        fusedKernel->addArrayArg(integration.getPosDelta());
        fusedKernel->addArrayArg(oldDelta);
        fusedKernel->addArrayArg(params);
        fusedKernel->addArrayArg(integration.getStepSize());
        fusedKernel->addArrayArg(integration.getRandom());
        fusedKernel->addEmptyArg();
        fusedKernel->addArrayArg(integration.getSettleAtoms());
        fusedKernel->addArrayArg(integration.getSettleParams());
        fusedKernel->addArrayArg(integration.getSettleFreeAtoms());
        if (cc.getUseMixedPrecision())
            fusedKernel->addArrayArg(cc.getPosqCorrection());
    }
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        kernel1->addPrimitiveArg(numAtoms);
        kernel1->addPrimitiveArg(paddedNumAtoms);
        kernel1->addArrayArg(cc.getVelm());
        kernel1->addArrayArg(cc.getLongForceBuffer());
        kernel1->addArrayArg(integration.getStepSize());
        kernel2->addPrimitiveArg(numAtoms);
        kernel2->addArrayArg(cc.getVelm());
        kernel2->addArrayArg(integration.getPosDelta());
        kernel2->addArrayArg(oldDelta);
        kernel2->addArrayArg(params);
        kernel2->addArrayArg(integration.getStepSize());
        kernel2->addArrayArg(integration.getRandom());
        kernel2->addEmptyArg();
        kernel3->addPrimitiveArg(numAtoms);
        kernel3->addArrayArg(cc.getPosq());
        kernel3->addArrayArg(cc.getVelm());
        kernel3->addArrayArg(integration.getPosDelta());
        kernel3->addArrayArg(oldDelta);
        kernel3->addArrayArg(integration.getStepSize());
        if (cc.getUseMixedPrecision())
            kernel3->addArrayArg(cc.getPosqCorrection());
    }
    const double temperature = integrator.getTemperature();
    const double friction = integrator.getFriction();
    const double stepSize = integrator.getStepSize();
    integration.setNextStepSize(stepSize);
    if (temperature != prevTemp || friction != prevFriction || stepSize != prevStepSize) {
        // The noise restores the variance that the damping removes:
        // vscale*vscale+(1-vscale*vscale) = 1 in units of BOLTZ*temperature. With friction 1 and
        // step size 0.002, vscale is about 0.998 and the noise variance about
        // 0.004*BOLTZ*temperature. With zero friction vscale is 1 and the noise vanishes.
        const double vscale = std::exp(-stepSize*friction);
        const double noisescale = std::sqrt(BOLTZ*temperature*(1-vscale*vscale));
        std::vector<double> values(params.getSize(), 0.0);
        values[0] = vscale;
        values[1] = noisescale;
        params.upload(values, true);
        prevTemp = temperature;
        prevFriction = friction;
        prevStepSize = stepSize;
    }
    if (useFused) {
        fusedKernel->setPrimitiveArg(11, (unsigned int) integration.prepareRandomNumbers(paddedNumAtoms));
        // One item per SETTLE cluster and one per free atom: 1000 waters and 20 free atoms give
        // 1020 items, although they hold 3020 atoms.
        const int numItems = integration.getNumSettleClusters()+integration.getNumSettleFreeAtoms();
        // Work groups of one item, each with a contiguous run of molecules.
        if (numItems > 0)
            fusedKernel->execute(numItems, 1);
    }
    else {
        kernel2->setPrimitiveArg(7, (unsigned int) integration.prepareRandomNumbers(paddedNumAtoms));
        // The order matters: velocities are constrained after the kick, the displacement is
        // constrained once kernel2 has produced it, and kernel3 then compares it with oldDelta to
        // correct the velocities and moves the atoms. Virtual sites come last because they are
        // placed from the final positions.
        kernel1->execute(numAtoms);
        integration.applyVelocityConstraints(integrator.getConstraintTolerance());
        kernel2->execute(numAtoms);
        integration.applyConstraints(integrator.getConstraintTolerance());
        kernel3->execute(numAtoms);
        integration.computeVirtualSites();
    }
    cc.setTime(cc.getTime()+stepSize);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

double CommonIntegrateLangevinMiddleStepKernel::computeKineticEnergy(ContextImpl& context, const LangevinMiddleIntegrator& integrator) {
    (void) context;
    (void) integrator;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.0);
}

} // namespace RaduVO
