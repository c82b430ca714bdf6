/*
 * Builds the base parameter set, then describes each of its buffers to the nonbonded engine.
 */
#include "VarnParameterSet.h"
#include "VarnContext.h"

using namespace RaduVO;
using namespace std;

VarnParameterSet::VarnParameterSet(VarnContext& context, int numParameters, int numObjects, const string& name,
        bool bufferPerParameter, bool useDoublePrecision) :
        ComputeParameterSet(context, numParameters, numObjects, name, bufferPerParameter, useDoublePrecision) {
    for (size_t k = 0; k < buffers.size(); k++) {
        const ComputeParameterInfo& info = parameterInfos[k];
        // The descriptor takes the OpenCL buffer the array has at this moment; the list is filled
        // here and not refreshed later.
        VarnArray& array = context.unwrap(*buffers[k]);
        bufferParameterInfos.push_back(VarnNonbondedUtilities::ParameterInfo(info.getName(), info.getComponentType(),
                info.getNumComponents(), array.getElementSize(), array.getDeviceBuffer(), true));
    }
}
