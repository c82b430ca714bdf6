/*
 * Blocks until device context 0's worker has run its queue, unless called on that worker; failures
 * propagate after draining.
 */
#include "VarnSerialForceKernel.h"

namespace RaduVO {

void waitForDeviceContext0(VarnPlatform::PlatformData& data) {
    ComputeContext::WorkThread& worker = data.contexts[0]->getWorkThread();
    if (worker.isCurrentThread())
        return;
    try {
        worker.flush();
    }
    catch (...) {
        data.drainContexts();
        throw;
    }
}

} // namespace RaduVO
