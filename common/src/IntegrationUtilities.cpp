#include "IntegrationUtilities.h"
#include "raduvo/System.h"

namespace RaduVO {

IntegrationUtilities::IntegrationUtilities(ComputeContext& context, const System& system) : context(context), system(system), hasVirtualSites(false) {
    for (int i = 0; i < system.getNumParticles(); i++)
        if (system.isVirtualSite(i))
            hasVirtualSites = true;
}

IntegrationUtilities::~IntegrationUtilities() {
}

} // namespace RaduVO
