#ifndef RADUVO_COMMONVIRTUALSITESKERNEL_H_
#define RADUVO_COMMONVIRTUALSITESKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/** "VirtualSites": recomputes the virtual-site positions through the integration utilities. */
class CommonVirtualSitesKernel : public VirtualSitesKernel {
public:
    CommonVirtualSitesKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonVirtualSitesKernel() override;
    /** Nothing to set up. */
    void initialize(const System& system) override;
    void computePositions(ContextImpl& context) override;
private:
    ComputeContext& cc;
};

} // namespace RaduVO

#endif
