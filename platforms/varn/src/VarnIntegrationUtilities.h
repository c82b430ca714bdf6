#ifndef VARN_INTEGRATION_UTILITIES_H_
#define VARN_INTEGRATION_UTILITIES_H_

#include "IntegrationUtilities.h"
#include "VarnArray.h"

namespace RaduVO {

class VarnContext;

/**
 * The OpenCL form of the integration utilities. It adds the host-visible flag
 * with which the CCMA constraint kernels report convergence, and whether the
 * device's vendor is AMD.
 */
class VarnIntegrationUtilities : public IntegrationUtilities {
public:
    VarnIntegrationUtilities(VarnContext& context, const System& system);
    ~VarnIntegrationUtilities() override;
    void distributeForcesFromVirtualSites() override;
private:
    VarnArray ccmaConvergedHostBuffer;   // "CcmaConvergedHostBuffer": one 4-byte int, host allocated, device write-only
    bool isAmd;                          // CL_DEVICE_VENDOR begins with "AMD" or "Advanced Micro Devices, Inc."
};

} // namespace RaduVO

#endif
