/*
 * Advances the atoms by one leapfrog Langevin step on the compute device with two kernels and a
 * constraint pass between them. The host turns temperature, friction and step size into three
 * scale factors and uploads them only when one of these inputs changes. The initialize method
 * creates the kernels and the scale array; the first execute binds the arguments through a static
 * helper that other code can call with its own kernels and array.
 */
#include "CommonIntegrateLangevinStepKernel.h"
#include "ContextGuard.h"
#include "CommonKernelSources.h"
#include "IntegrationUtilities.h"
#include "raduvo/LangevinIntegrator.h"
#include "raduvo/Units.h"

#include <cmath>
#include <vector>

namespace RaduVO {

CommonIntegrateLangevinStepKernel::CommonIntegrateLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateLangevinStepKernel(name, platform), cc(cc), prevTemp(-1), prevFriction(-1), prevStepSize(-1),
        hasInitializedKernels(false) {
}

CommonIntegrateLangevinStepKernel::~CommonIntegrateLangevinStepKernel() {
    kernel2.reset();
    kernel1.reset();
}

void CommonIntegrateLangevinStepKernel::initialize(const System& system, const LangevinIntegrator& integrator) {
    (void) system;
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    ComputeProgram program = cc.compileProgram(CommonKernelSources::langevin);
    kernel1 = program->createKernel("integrateLangevinPart1");
    kernel2 = program->createKernel("integrateLangevinPart2");
    const bool mixedIsDouble = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    params.initialize(cc, 3, mixedIsDouble ? 8 : 4, "langevinParams");
    // No real step size equals -1, so the next execute fills the newly created params array.
    prevStepSize = -1.0;
}

void CommonIntegrateLangevinStepKernel::execute(ContextImpl& context, const LangevinIntegrator& integrator) {
    (void) context;
    ContextGuard guard(cc);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    // Binding appends arguments to the kernels, so it must happen only once for each pair of
    // kernels.
    if (!hasInitializedKernels) {
        hasInitializedKernels = true;
        bindStepKernels(cc, kernel1, kernel2, params);
    }
    const double temperature = integrator.getTemperature();
    const double friction = integrator.getFriction();
    const double stepSize = integrator.getStepSize();
    integration.setNextStepSize(stepSize);
    if (temperature != prevTemp || friction != prevFriction || stepSize != prevStepSize) {
        const double vscale = std::exp(-stepSize*friction);
        // The force scale is the integral of the damping over the step, and its limit for
        // vanishing friction is the step size itself, which also avoids 0/0. With friction 1 and
        // step size 0.002, vscale is about 0.998002 and fscale about 0.001998. With zero friction
        // the factors are 1, 0.002 and 0, a plain leapfrog step without noise.
        const double fscale = (friction == 0 ? stepSize : (1-vscale)/friction);
        const double noisescale = std::sqrt(BOLTZ*temperature*(1-vscale*vscale));
        std::vector<double> values(params.getSize(), 0.0);
        values[0] = vscale;
        values[1] = fscale;
        values[2] = noisescale;
        params.upload(values, true);
        prevTemp = temperature;
        prevFriction = friction;
        prevStepSize = stepSize;
    }
    // The random numbers must be ready before the launch, and the returned start index tells
    // kernel1 where this step's share begins.
    kernel1->setPrimitiveArg(8, (unsigned int) integration.prepareRandomNumbers(paddedNumAtoms));
    kernel1->execute(numAtoms);
    // The constraints act on the displacement left by kernel1, so they must run before kernel2
    // applies it to the positions and derives the velocities from it. Virtual sites are then
    // placed from the moved atoms.
    integration.applyConstraints(integrator.getConstraintTolerance());
    kernel2->execute(numAtoms);
    integration.computeVirtualSites();
    cc.setTime(cc.getTime()+stepSize);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
}

void CommonIntegrateLangevinStepKernel::bindStepKernels(ComputeContext& cc, ComputeKernel& kernel1, ComputeKernel& kernel2, ComputeArray& params) {
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    kernel1->addPrimitiveArg(numAtoms);
    kernel1->addPrimitiveArg(paddedNumAtoms);
    kernel1->addArrayArg(cc.getVelm());
    kernel1->addArrayArg(cc.getLongForceBuffer());
    kernel1->addArrayArg(integration.getPosDelta());
    kernel1->addArrayArg(params);
    kernel1->addArrayArg(integration.getStepSize());
    kernel1->addArrayArg(integration.getRandom());
    kernel1->addEmptyArg();
    kernel2->addPrimitiveArg(numAtoms);
    kernel2->addArrayArg(cc.getPosq());
    kernel2->addArrayArg(integration.getPosDelta());
    kernel2->addArrayArg(cc.getVelm());
    kernel2->addArrayArg(integration.getStepSize());
    // This array is bound last and only in mixed precision, so the numbers of the other arguments
    // are the same in every precision mode.
    if (cc.getUseMixedPrecision())
        kernel2->addArrayArg(cc.getPosqCorrection());
}

double CommonIntegrateLangevinStepKernel::computeKineticEnergy(ContextImpl& context, const LangevinIntegrator& integrator) {
    (void) context;
    return cc.getIntegrationUtilities().computeKineticEnergy(0.5*integrator.getStepSize());
}

} // namespace RaduVO
