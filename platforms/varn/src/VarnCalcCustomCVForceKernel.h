#ifndef RADUVO_VARNCALCCUSTOMCVFORCEKERNEL_H_
#define RADUVO_VARNCALCCUSTOMCVFORCEKERNEL_H_

#include "forces/CommonCalcCustomCVForceKernel.h"

namespace RaduVO {

/** The collective-variable force on this platform: the variables are evaluated on device context 0 of the inner context. */
class VarnCalcCustomCVForceKernel : public CommonCalcCustomCVForceKernel {
public:
    VarnCalcCustomCVForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
            CommonCalcCustomCVForceKernel(name, platform, cc) {
    }
    ComputeContext& getInnerComputeContext(ContextImpl& innerContext) override;
};

} // namespace RaduVO

#endif
