#ifndef VARN_INTEGRATION_UTILITIES_H_
#define VARN_INTEGRATION_UTILITIES_H_

#include "IntegrationUtilities.h"
#include "VarnArray.h"

namespace RaduVO {

class VarnContext;

/**
 * The OpenCL form of the integration utilities. It runs the constraint
 * sequence on the context's queue, spreads virtual-site forces, and adds the
 * host-visible flag with which the CCMA kernels report convergence on AMD
 * devices (where the host maps the flag instead of reading device memory).
 */
class VarnIntegrationUtilities : public IntegrationUtilities {
public:
    VarnIntegrationUtilities(VarnContext& context, const System& system);
    ~VarnIntegrationUtilities() override;
    VarnArray& getPosDelta() override;
    VarnArray& getRandom() override;
    VarnArray& getStepSize() override;
    void distributeForcesFromVirtualSites() override;
protected:
    void applyConstraintsImpl(bool constrainVelocities, double tol) override;
private:
    VarnArray convergedHostFlag;   // "CcmaConvergedHostBuffer": one 4-byte int, host allocated, device write-only
    bool amdDevice;                // CL_DEVICE_VENDOR begins with "AMD" or "Advanced Micro Devices, Inc."
};

} // namespace RaduVO

#endif
