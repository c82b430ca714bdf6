/*
 * Builds the ring-polymer step kernel on a device context taken from the host context's platform
 * data.
 */
#include "VarnRpmdKernelFactory.h"
#include "CommonIntegrateRPMDStepKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/RpmdKernels.h"

namespace RaduVO {

VarnRpmdKernelFactory::~VarnRpmdKernelFactory() {
}

KernelImpl* VarnRpmdKernelFactory::createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const {
    // The cast has no run-time check, so the context must carry Varn platform data.
    VarnPlatform::PlatformData& data = *static_cast<VarnPlatform::PlatformData*>(context.getPlatformData());
    // The kernel holds this as a reference member, so the device context must outlive it.
    ComputeContext& cc = *data.contexts[0];
    if (name == IntegrateRPMDStepKernel::Name())
        return new CommonIntegrateRPMDStepKernel(name, platform, cc);
    // An unmatched name throws; the caller never gets a null kernel.
    throw RaduVOException("Tried to create kernel with illegal kernel name '"+name+"'");
}

} // namespace RaduVO
