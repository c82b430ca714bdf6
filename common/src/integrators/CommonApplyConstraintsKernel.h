#ifndef RADUVO_COMMONAPPLYCONSTRAINTSKERNEL_H_
#define RADUVO_COMMONAPPLYCONSTRAINTSKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "ApplyConstraints": constrains the current positions (or velocities)
 * outside an integration step, through the context's integration utilities.
 * The device kernel that adds the corrections to the positions is built on
 * the first apply.
 */
class CommonApplyConstraintsKernel : public ApplyConstraintsKernel {
public:
    CommonApplyConstraintsKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonApplyConstraintsKernel() override;
    /** Nothing to set up. */
    void initialize(const System& system) override;
    /** Move the current positions onto the constraints to tol, then place the virtual sites. */
    void apply(ContextImpl& context, double tol) override;
    /** Remove velocity components along the constraints, to tol. */
    void applyToVelocities(ContextImpl& context, double tol) override;
private:
    ComputeContext& cc;
    bool kernelBuilt;
    ComputeKernel positionDeltaKernel;
};

} // namespace RaduVO

#endif
