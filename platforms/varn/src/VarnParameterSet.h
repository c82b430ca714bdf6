#ifndef VARN_PARAMETER_SET_H_
#define VARN_PARAMETER_SET_H_

#include "ComputeParameterSet.h"
#include "VarnNonbondedUtilities.h"
#include <string>
#include <vector>

namespace RaduVO {

class VarnContext;

/**
 * A parameter set that also describes each of its buffers in the nonbonded
 * engine's own form (name, component type and count, element size, OpenCL
 * buffer, constant), one descriptor per buffer in buffer order.
 */
class VarnParameterSet : public ComputeParameterSet {
public:
    VarnParameterSet(VarnContext& context, int numParameters, int numObjects, const std::string& name,
            bool bufferPerParameter = false, bool useDoublePrecision = false);
    /** The engine's descriptors of param1, param2, ... */
    const std::vector<VarnNonbondedUtilities::ParameterInfo>& getBufferParameterInfos() const {
        return bufferParameterInfos;
    }
private:
    std::vector<VarnNonbondedUtilities::ParameterInfo> bufferParameterInfos;
};

} // namespace RaduVO

#endif
