#ifndef RADUVO_COMPUTEPARAMETERSET_H_
#define RADUVO_COMPUTEPARAMETERSET_H_

#include "ComputeParameterInfo.h"
#include <string>
#include <vector>

namespace RaduVO {

class ArrayInterface;
class ComputeContext;

/**
 * A table of N per-object parameters for M objects (particles, bonds,
 * donors ...) stored on the device, so that generated code can read an
 * object's parameters with a few vector loads.
 *
 * Layout. Parameters are assigned to buffers in order. Packed: while more
 * than 2 parameters remain a 4-component buffer takes the next 4 (or the
 * last 3, its w then 0); then 2 remaining go to one 2-component buffer and 1
 * to a 1-component buffer (N = 5 -> [4, 1], N = 6 -> [4, 2], N = 9 -> [4, 4, 1]).
 * With one buffer per parameter there are N 1-component buffers. Each
 * buffer holds M elements; element i is object i's parameters in x, y, z, w
 * order. Buffer k (k = 1, 2, ...) is named "param<k>"; its descriptor has
 * component type "float" or "double" and is marked constant.
 *
 * The set owns its buffers. Used on the thread that initialises and updates
 * the owning force kernel.
 */
class ComputeParameterSet {
public:
    /**
     * Create the buffers in `context`: 8-byte components when
     * useDoublePrecision is set, else 4-byte. `name` names the set in error
     * messages. The buffer contents are undefined until setParameterValues.
     */
    ComputeParameterSet(ComputeContext& context, int numParameters, int numObjects, const std::string& name,
            bool bufferPerParameter = false, bool useDoublePrecision = false);
    ~ComputeParameterSet();
    ComputeParameterSet(const ComputeParameterSet&) = delete;
    ComputeParameterSet& operator=(const ComputeParameterSet&) = delete;
    int getNumParameters() const {
        return numParameters;
    }
    int getNumObjects() const {
        return numObjects;
    }
    /** The device arrays, in creation order (param1, param2, ...). */
    const std::vector<ArrayInterface*>& getBuffers() const {
        return buffers;
    }
    /** One descriptor per buffer, in buffer order. */
    const std::vector<ComputeParameterInfo>& getParameterInfos() const {
        return parameterInfos;
    }
    /**
     * Where parameter `index` lives, as text to append to a buffer-name
     * prefix: the buffer number, then extraSuffix, then ".x" ... ".w" when
     * the buffer has more than one component (N = 6 packed: 0 -> "1.x",
     * 4 -> "2.x"; with extraSuffix "[i]", 5 -> "2[i].y").
     */
    std::string getParameterSuffix(int index, const std::string& extraSuffix = "") const;
    /**
     * Upload the whole table (row = object, column = parameter), blocking.
     * T is float or double and must match the set's component size; the
     * table needs M rows of at least N entries.
     */
    template <class T>
    void setParameterValues(const std::vector<std::vector<T> >& values);
    /** Download the whole table into `values`, resized to M rows of N entries. */
    template <class T>
    void getParameterValues(std::vector<std::vector<T> >& values);
protected:
    ComputeContext& context;
    int numParameters;
    int numObjects;
    int elementSize;        // bytes per component: 8 or 4
    std::string name;
    std::vector<ArrayInterface*> buffers;
    std::vector<ComputeParameterInfo> parameterInfos;
};

} // namespace RaduVO

#endif
