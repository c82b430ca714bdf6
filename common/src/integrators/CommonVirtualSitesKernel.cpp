/*
 * Passes each position request on to the integration utilities; the kernel holds only a reference
 * to the context and keeps no virtual-site data of its own.
 */
#include "CommonVirtualSitesKernel.h"
#include "IntegrationUtilities.h"

namespace RaduVO {

CommonVirtualSitesKernel::CommonVirtualSitesKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        VirtualSitesKernel(name, platform), cc(cc) {
}

CommonVirtualSitesKernel::~CommonVirtualSitesKernel() {
}

void CommonVirtualSitesKernel::initialize(const System& system) {
    (void) system;
}

void CommonVirtualSitesKernel::computePositions(ContextImpl& context) {
    (void) context;
    cc.getIntegrationUtilities().computeVirtualSites();
}

} // namespace RaduVO
