#include "VarnIntegrationUtilities.h"
#include "VarnContext.h"

namespace RaduVO {

VarnIntegrationUtilities::VarnIntegrationUtilities(VarnContext& context, const System& system) : IntegrationUtilities(context, system), isAmd(false) {
    ccmaConvergedHostBuffer.initialize(context, 1, sizeof(int), "CcmaConvergedHostBuffer", CL_MEM_ALLOC_HOST_PTR | CL_MEM_WRITE_ONLY);
    std::string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
    isAmd = (vendor.compare(0, 3, "AMD") == 0 || vendor.compare(0, 28, "Advanced Micro Devices, Inc.") == 0);
}

VarnIntegrationUtilities::~VarnIntegrationUtilities() {
}

void VarnIntegrationUtilities::distributeForcesFromVirtualSites() {
    // Forces on virtual sites cannot be distributed yet: refuse rather than
    // report forces that leave them out.
    if (hasVirtualSites)
        throw RaduVOException("Virtual sites are not supported yet by the VUD platform");
}

} // namespace RaduVO
