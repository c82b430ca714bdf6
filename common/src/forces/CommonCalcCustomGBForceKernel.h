#ifndef RADUVO_COMMONCALCCUSTOMGBFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMGBFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The custom generalized-Born force on a device context.
 *
 * The constructor only records the device context and the System: it
 * allocates no device memory and compiles nothing. initialize refuses several
 * device contexts, a force without computed values, a single-particle first
 * value and a second pairwise value, each with its own message. The
 * evaluation itself is not part of the library yet: after those checks
 * initialize, and execute and copyParametersToContext, throw RaduVOException
 * "Kernel CalcCustomGBForce is not implemented yet by the VUD platform", so a
 * System holding this force fails cleanly when its context is created.
 */
class CommonCalcCustomGBForceKernel : public CalcCustomGBForceKernel {
public:
    CommonCalcCustomGBForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomGBForceKernel() override;
    void initialize(const System& system, const CustomGBForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const CustomGBForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
};

} // namespace RaduVO

#endif
