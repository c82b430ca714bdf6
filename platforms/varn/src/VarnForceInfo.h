#ifndef RADUVO_VARNFORCEINFO_H_
#define RADUVO_VARNFORCEINFO_H_

#include "ComputeForceInfo.h"

namespace RaduVO {

/**
 * A force description that also tells how many real4 force buffers its force
 * accumulates into; VarnContext::addForce requests that many.
 */
class VarnForceInfo : public ComputeForceInfo {
public:
    explicit VarnForceInfo(int requiredForceBuffers);
    int getRequiredForceBuffers() const {
        return requiredForceBuffers;
    }
protected:
    int requiredForceBuffers;
};

} // namespace RaduVO

#endif
