#ifndef RADUVO_VARNCOMPACT_H_
#define RADUVO_VARNCOMPACT_H_

#include "VarnArray.h"
#include <CL/opencl.hpp>

namespace RaduVO {

class VarnContext;

/**
 * Stream compaction on the device: removes the invalid elements from a
 * stream of unsigned ints, keeping the order of the others. Every launch
 * goes to the context's current queue; nothing waits for the device.
 */
class VarnCompact {
public:
    explicit VarnCompact(VarnContext& context);
    VarnCompact(const VarnCompact&) = delete;
    VarnCompact& operator=(const VarnCompact&) = delete;
    /**
     * Write to the front of dOut, in input order, the elements of dIn whose
     * entry in dValid is nonzero, and their count to numValid[0]. dIn, dValid
     * and dOut hold unsigned ints; dValid and dOut have at least as many
     * elements as dIn; numValid has at least one.
     */
    void compactStream(VarnArray& dOut, VarnArray& dIn, VarnArray& dValid, VarnArray& numValid);
private:
    VarnContext& context;
    VarnArray dgBlockCounts;   // valid elements per work group (one entry per thread block)
    cl::Kernel countEltsKernel;
    cl::Kernel moveValidElementsKernel;
};

} // namespace RaduVO

#endif
