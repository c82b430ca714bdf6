/*
 * Corrects the current positions in two halves: the integration utilities compute the corrections
 * into a shared displacement buffer, and a small device kernel adds them to the coordinates.
 * Velocities go straight to the utilities and need no kernel here.
 */
#include "CommonApplyConstraintsKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"

namespace RaduVO {

CommonApplyConstraintsKernel::CommonApplyConstraintsKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        ApplyConstraintsKernel(name, platform), cc(cc), kernelBuilt(false) {
}

CommonApplyConstraintsKernel::~CommonApplyConstraintsKernel() {
}

void CommonApplyConstraintsKernel::initialize(const System& system) {
    (void) system;
}

void CommonApplyConstraintsKernel::apply(ContextImpl& context, double tol) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    if (!kernelBuilt || !positionDeltaKernel) {
        // Marked built only once the kernel exists, so a failed build is retried
        // by the next call instead of leaving an empty handle behind.
        ComputeProgram program = cc.compileProgram(CommonKernelSources::constraints);
        ComputeKernel kernel = program->createKernel("applyPositionDeltas");
        kernel->addPrimitiveArg(cc.getNumAtoms());
        // The argument order must match the kernel's parameters; the position correction comes
        // last because it is passed only in mixed precision.
        kernel->addArrayArg(cc.getPosq());
        kernel->addArrayArg(integration.getPosDelta());
        if (cc.getUseMixedPrecision())
            kernel->addArrayArg(cc.getPosqCorrection());
        positionDeltaKernel = kernel;
        kernelBuilt = true;
    }
    // The buffer must start at zero: no move is proposed here, so old displacements would be added
    // to the positions as well.
    cc.clearBuffer(integration.getPosDelta());
    integration.applyConstraints(tol);
    positionDeltaKernel->execute(cc.getNumAtoms());
    integration.computeVirtualSites();
}

void CommonApplyConstraintsKernel::applyToVelocities(ContextImpl& context, double tol) {
    (void) context;
    cc.getIntegrationUtilities().applyVelocityConstraints(tol);
}

} // namespace RaduVO
