#ifndef RADUVO_COMMONINTEGRATEVARIABLELANGEVINSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEVARIABLELANGEVINSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "VariableStepControl.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateVariableLangevinStep": the leapfrog Langevin step with a size
 * the device chooses from the current forces (selectLangevinStepSize), never
 * past the host's time limit. The device also rewrites the velocity, force
 * and noise scales for the chosen step, so they never pass through the host.
 */
class CommonIntegrateVariableLangevinStepKernel : public IntegrateVariableLangevinStepKernel {
public:
    CommonIntegrateVariableLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateVariableLangevinStepKernel() override;
    /** Initialise the device contexts, seed the device generator and compile the Langevin program. */
    void initialize(const System& system, const VariableLangevinIntegrator& integrator) override;
    /** One step of at most maxTime - time; returns the step taken. */
    double execute(ContextImpl& context, const VariableLangevinIntegrator& integrator, double maxTime) override;
    /** The kinetic energy at velocities shifted by half the last step (to the time of the positions). */
    double computeKineticEnergy(ContextImpl& context, const VariableLangevinIntegrator& integrator) override;
private:
    ComputeContext& cc;
    bool hasInitializedKernels;
    int blockSize;           // work-group size of the selection: min(256, particles), at least 3 (one item per scale)
    ComputeArray params;     // "langevinParams": (velocity scale, force scale, noise scale), mixed, written by the device
    ComputeKernel kernel1, kernel2, selectSizeKernel;
    VariableStepControl control;
};

} // namespace RaduVO

#endif
