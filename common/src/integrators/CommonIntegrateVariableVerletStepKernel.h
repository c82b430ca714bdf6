#ifndef RADUVO_COMMONINTEGRATEVARIABLEVERLETSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEVARIABLEVERLETSTEPKERNEL_H_

#include "ComputeContext.h"
#include "VariableStepControl.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateVariableVerletStep": the Verlet step with a size the device
 * chooses from the current forces (selectVerletStepSize) and never past the
 * host's time limit. The step size lives on the device and is read back once
 * per step.
 */
class CommonIntegrateVariableVerletStepKernel : public IntegrateVariableVerletStepKernel {
public:
    CommonIntegrateVariableVerletStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateVariableVerletStepKernel() override;
    /** Initialise the device contexts and compile the Verlet program. */
    void initialize(const System& system, const VariableVerletIntegrator& integrator) override;
    /** One step of at most maxTime - time; returns the step taken. */
    double execute(ContextImpl& context, const VariableVerletIntegrator& integrator, double maxTime) override;
    /** The kinetic energy at velocities shifted by half the last step (to the time of the positions). */
    double computeKineticEnergy(ContextImpl& context, const VariableVerletIntegrator& integrator) override;
private:
    ComputeContext& cc;
    bool hasInitializedKernels;
    int blockSize;           // work-group size of the selection: min(256, particles)
    ComputeKernel kernel1, kernel2, selectSizeKernel;
    VariableStepControl control;
};

} // namespace RaduVO

#endif
