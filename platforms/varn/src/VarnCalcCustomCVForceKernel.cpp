/*
 * Hands the collective-variable force the first device context of the inner context, found through
 * its platform data.
 */
#include "VarnCalcCustomCVForceKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/internal/ContextImpl.h"

namespace RaduVO {

ComputeContext& VarnCalcCustomCVForceKernel::getInnerComputeContext(ContextImpl& innerContext) {
    return *static_cast<VarnPlatform::PlatformData*>(innerContext.getPlatformData())->contexts[0];
}

} // namespace RaduVO
