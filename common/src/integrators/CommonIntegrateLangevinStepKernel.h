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
private:
    ComputeContext& cc;
    double prevTemp, prevFriction, prevStepSize;
    bool hasInitializedKernels;
    ComputeArray params;     // "langevinParams": (velocity scale, force scale, noise scale), mixed
    ComputeKernel kernel1, kernel2;
};

} // namespace RaduVO

#endif
