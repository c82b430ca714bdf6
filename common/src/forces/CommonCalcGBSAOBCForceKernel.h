#ifndef RADUVO_COMMONCALCGBSAOBCFORCEKERNEL_H_
#define RADUVO_COMMONCALCGBSAOBCFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The GBSA-OBC implicit-solvent force on a device context.
 *
 * The constructor only records the device context: it
 * allocates no device memory and compiles nothing. The evaluation itself is
 * not part of the library yet: initialize, execute and copyParametersToContext
 * throw RaduVOException "Kernel CalcGBSAOBCForce is not implemented yet by the VUD
 * platform", so a System holding this force fails cleanly when its context is
 * created.
 */
class CommonCalcGBSAOBCForceKernel : public CalcGBSAOBCForceKernel {
public:
    CommonCalcGBSAOBCForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcGBSAOBCForceKernel() override;
    void initialize(const System& system, const GBSAOBCForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const GBSAOBCForce& force) override;
private:
    ComputeContext& cc;
};

} // namespace RaduVO

#endif
