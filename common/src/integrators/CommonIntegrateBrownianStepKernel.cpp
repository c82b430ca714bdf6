/*
 * Advances the system by one Brownian step in two device kernels with the constraint solver
 * between them. The first kernel writes a proposed displacement into the shared posDelta buffer,
 * the solver corrects it there, and the second turns it into new positions and velocities.
 * Arguments are laid out on the first execute, and the slots left empty then are filled by index
 * afterwards.
 */
#include "CommonIntegrateBrownianStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/BrownianIntegrator.h"

#include <cmath>

namespace RaduVO {

CommonIntegrateBrownianStepKernel::CommonIntegrateBrownianStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateBrownianStepKernel(name, platform), cc(cc), prevTemp(-1), prevFriction(-1), prevStepSize(-1),
        hasInitializedKernels(false) {
}

CommonIntegrateBrownianStepKernel::~CommonIntegrateBrownianStepKernel() {
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateBrownianStepKernel::initialize(const System& system, const BrownianIntegrator& integrator) {
    (void) system;
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    ComputeProgram program = cc.compileProgram(CommonKernelSources::brownian);
    kernel1 = program->createKernel("integrateBrownianPart1");
    kernel2 = program->createKernel("integrateBrownianPart2");
    // No valid step size equals -1, so the next execute is sure to send the step parameters to the
    // kernels.
    prevStepSize = -1.0;
}

void CommonIntegrateBrownianStepKernel::execute(ContextImpl& context, const BrownianIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        kernel1->addPrimitiveArg(numAtoms);
        kernel1->addPrimitiveArg(paddedNumAtoms);
        // Slots 2 and 3 take the force scale and the noise amplitude, and slot 8 below takes the
        // start index into the random numbers. The setPrimitiveArg calls rely on these positions.
        kernel1->addEmptyArg();
        kernel1->addEmptyArg();
        kernel1->addArrayArg(cc.getLongForceBuffer());
        kernel1->addArrayArg(integration.getPosDelta());
        kernel1->addArrayArg(cc.getVelm());
        kernel1->addArrayArg(integration.getRandom());
        kernel1->addEmptyArg();
        kernel2->addPrimitiveArg(numAtoms);
        kernel2->addEmptyArg();
        kernel2->addArrayArg(cc.getPosq());
        kernel2->addArrayArg(cc.getVelm());
        kernel2->addArrayArg(integration.getPosDelta());
        if (cc.getUseMixedPrecision())
            kernel2->addArrayArg(cc.getPosqCorrection());
    }
    const double temperature = integrator.getTemperature();
    const double friction = integrator.getFriction();
    const double stepSize = integrator.getStepSize();
    if (temperature != prevTemp || friction != prevFriction || stepSize != prevStepSize) {
        // 0.01662892523630648 = 2 BOLTZ (kJ/(mol K)).
        const double tau = (friction == 0 ? 0.0 : 1.0/friction);
        const double tauDeltaT = tau*stepSize;
        // With temperature 300, friction 1 and step 0.002, tauDeltaT is 0.002 and the amplitude is
        // sqrt(0.01662892523630648*300*0.002), about 0.0999. Zero friction makes tau zero, so both
        // the force term and the noise vanish instead of dividing by zero.
        const double noiseAmplitude = std::sqrt(tau*(0.01662892523630648*temperature*stepSize));
        const double oneOverDeltaT = 1.0/stepSize;
        // The width of the argument has to match the kernel's parameter type: double in double and
        // mixed precision, float otherwise.
        if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision()) {
            kernel1->setPrimitiveArg(2, tauDeltaT);
            kernel1->setPrimitiveArg(3, noiseAmplitude);
            kernel2->setPrimitiveArg(1, oneOverDeltaT);
        }
        else {
            kernel1->setPrimitiveArg(2, (float) tauDeltaT);
            kernel1->setPrimitiveArg(3, (float) noiseAmplitude);
            kernel2->setPrimitiveArg(1, (float) oneOverDeltaT);
        }
        prevTemp = temperature;
        prevFriction = friction;
        prevStepSize = stepSize;
    }
    kernel1->setPrimitiveArg(8, (unsigned int) integration.prepareRandomNumbers(paddedNumAtoms));
    kernel1->execute(numAtoms);
    // Constraining before kernel2 means that the velocities, too, come from the corrected
    // displacement.
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    cc.setTime(cc.getTime()+stepSize);
    cc.setStepCount(cc.getStepCount()+1);
    // Reordering comes last, when positions, velocities and virtual sites all belong to the
    // finished step.
    cc.reorderAtoms();
}

double CommonIntegrateBrownianStepKernel::computeKineticEnergy(ContextImpl& context, const BrownianIntegrator& integrator) {
    (void) context;
    (void) integrator;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.0);
}

} // namespace RaduVO
