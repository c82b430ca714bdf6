#ifndef RADUVO_COMMONINTEGRATEBROWNIANSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEBROWNIANSTEPKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "IntegrateBrownianStep": overdamped dynamics. Each step proposes the
 * displacement dt F/(m gamma) plus Gaussian noise of variance
 * 2 kT dt/(m gamma) per component, constrains it, applies it and sets the
 * velocity to displacement / dt. The step parameters travel as kernel
 * arguments, set only when temperature, friction or step size change.
 */
class CommonIntegrateBrownianStepKernel : public IntegrateBrownianStepKernel {
public:
    CommonIntegrateBrownianStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateBrownianStepKernel() override;
    /** Initialise the device contexts, seed the device generator and compile the program. */
    void initialize(const System& system, const BrownianIntegrator& integrator) override;
    void execute(ContextImpl& context, const BrownianIntegrator& integrator) override;
    /** The kinetic energy of the stored velocities (no time shift). */
    double computeKineticEnergy(ContextImpl& context, const BrownianIntegrator& integrator) override;
private:
    ComputeContext& cc;
    double prevTemp, prevFriction, prevStepSize;
    bool hasInitializedKernels;
    ComputeKernel kernel1, kernel2;
};

} // namespace RaduVO

#endif
