/*
 * Turns a Drude kernel name into a new kernel object built on the compute context taken from the
 * host context's platform data.
 */
#include "VarnDrudeKernelFactory.h"
#include "CommonCalcDrudeForceKernel.h"
#include "CommonIntegrateDrudeLangevinStepKernel.h"
#include "CommonIntegrateDrudeSCFStepKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

VarnDrudeKernelFactory::~VarnDrudeKernelFactory() {
}

KernelImpl* VarnDrudeKernelFactory::createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const {
    // The cast is unchecked, so this factory may only be registered with a platform whose context
    // data is a VarnPlatform::PlatformData.
    VarnPlatform::PlatformData& data = *static_cast<VarnPlatform::PlatformData*>(context.getPlatformData());
    ComputeContext& cc = *data.contexts[0];
    // The factory keeps no pointer to what it returns, so ownership passes to the caller.
    if (name == CalcDrudeForceKernel::Name())
        return new CommonCalcDrudeForceKernel(name, platform, cc);
    if (name == IntegrateDrudeLangevinStepKernel::Name())
        return new CommonIntegrateDrudeLangevinStepKernel(name, platform, cc);
    if (name == IntegrateDrudeSCFStepKernel::Name())
        return new CommonIntegrateDrudeSCFStepKernel(name, platform, cc);
    // A name registered in the plug-in entry without a branch above fails here, at kernel creation
    // rather than at registration.
    throw RaduVOException("Tried to create kernel with illegal kernel name '"+name+"'");
}

} // namespace RaduVO
