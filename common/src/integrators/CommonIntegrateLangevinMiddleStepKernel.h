#ifndef RADUVO_COMMONINTEGRATELANGEVINMIDDLESTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATELANGEVINMIDDLESTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateLangevinMiddleStep": kick, half drift, heat bath, half drift,
 * then the position constraints' corrections fed back into the velocities.
 * The velocity and noise scales are computed on the host and uploaded only
 * when temperature, friction or step size change.
 *
 * On CPU devices, when SETTLE handles every constraint (or there is none)
 * and there are no virtual sites, the step is one launch of the fused kernel
 * (each work item one water or one unconstrained atom, the same formulas),
 * instead of three step launches and two SETTLE launches: on CPU OpenCL
 * every launch costs about as much as the work of a small kernel.
 */
class CommonIntegrateLangevinMiddleStepKernel : public IntegrateLangevinMiddleStepKernel {
public:
    CommonIntegrateLangevinMiddleStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateLangevinMiddleStepKernel() override;
    /** Initialise the device contexts, seed the device generator and compile the program. */
    void initialize(const System& system, const LangevinMiddleIntegrator& integrator) override;
    void execute(ContextImpl& context, const LangevinMiddleIntegrator& integrator) override;
    /** The kinetic energy of the stored velocities (no time shift). */
    double computeKineticEnergy(ContextImpl& context, const LangevinMiddleIntegrator& integrator) override;
private:
    ComputeContext& cc;
    double prevTemp, prevFriction, prevStepSize;
    bool hasInitializedKernels;
    bool useFused;           // the single-launch CPU form
    ComputeArray params;     // "langevinMiddleParams": (velocity scale, noise scale), mixed
    ComputeArray oldDelta;   // "oldDelta": mixed4 per padded atom, the unconstrained displacement of the step
    ComputeKernel kernel1, kernel2, kernel3, fusedKernel;
};

} // namespace RaduVO

#endif
