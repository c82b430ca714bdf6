#ifndef RADUVO_COMMONINTEGRATEVERLETSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEVERLETSTEPKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateVerletStep": one constrained leapfrog step per execute. The step
 * size lives in the integration utilities' "stepSize", the clock in the
 * context; the kernel keeps no step state of its own.
 *
 * On CPU devices, when SETTLE handles every constraint (or there is none)
 * and there are no virtual sites, the step is one launch of the fused kernel
 * (each work item one water or one unconstrained atom, the same formulas)
 * instead of two step launches and a SETTLE launch.
 */
class CommonIntegrateVerletStepKernel : public IntegrateVerletStepKernel {
public:
    CommonIntegrateVerletStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateVerletStepKernel() override;
    /** Initialise the device contexts and compile the Verlet program. */
    void initialize(const System& system, const VerletIntegrator& integrator) override;
    void execute(ContextImpl& context, const VerletIntegrator& integrator) override;
    /** The kinetic energy at velocities shifted by half a step (to the time of the positions). */
    double computeKineticEnergy(ContextImpl& context, const VerletIntegrator& integrator) override;
    /**
     * Bind the arguments of integrateVerletPart1 and integrateVerletPart2
     * (also used by the variable-step Verlet kernel). The arrays must exist.
     */
    static void bindStepKernels(ComputeContext& cc, ComputeKernel& kernel1, ComputeKernel& kernel2);
private:
    ComputeContext& cc;
    bool hasInitializedKernels;
    bool useFused;           // the single-launch CPU form
    ComputeKernel kernel1, kernel2, fusedKernel;
};

} // namespace RaduVO

#endif
