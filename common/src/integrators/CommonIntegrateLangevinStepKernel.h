#ifndef RADUVO_COMMONINTEGRATELANGEVINSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATELANGEVINSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateLangevinStep": the leapfrog Langevin step. Friction, force and
 * noise change the velocity in one update, the displacement v dt is
 * constrained and the velocity recomputed from it. The velocity, force and
 * noise scales are computed on the host and uploaded only when temperature,
 * friction or step size change.
 */
class CommonIntegrateLangevinStepKernel : public IntegrateLangevinStepKernel {
public:
    CommonIntegrateLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateLangevinStepKernel() override;
    /** Initialise the device contexts, seed the device generator and compile the program. */
    void initialize(const System& system, const LangevinIntegrator& integrator) override;
    void execute(ContextImpl& context, const LangevinIntegrator& integrator) override;
    /** The kinetic energy at velocities shifted by half a step (to the time of the positions). */
    double computeKineticEnergy(ContextImpl& context, const LangevinIntegrator& integrator) override;
    /**
     * Bind the arguments of integrateLangevinPart1 (its random-number start
     * index, argument 8, left empty) and integrateLangevinPart2, with params
     * the "langevinParams" array (also used by the variable-step Langevin
     * kernel). The arrays must exist.
     */
    static void bindStepKernels(ComputeContext& cc, ComputeKernel& kernel1, ComputeKernel& kernel2, ComputeArray& params);
private:
    ComputeContext& cc;
    double prevTemp, prevFriction, prevStepSize;
    bool hasInitializedKernels;
    ComputeArray params;     // "langevinParams": (velocity scale, force scale, noise scale), mixed
    ComputeKernel kernel1, kernel2;
};

} // namespace RaduVO

#endif
