/*
 * Compacts a stream of unsigned ints with two device launches over the same input length. The
 * first launch counts valid elements into a buffer the object keeps between calls. The second
 * takes those counts with the input and the flags, and writes the output stream and its total.
 * Because the counts buffer is reused, the second launch has to follow the first of the same call
 * on a queue that keeps their order.
 */
#include "VarnCompact.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"

using namespace RaduVO;
using namespace std;

/** Work-group size of both kernels; the device text assumes exactly this many work items. */
static const int CompactGroupSize = 128;

VarnCompact::VarnCompact(VarnContext& context) : context(context) {
    // Sized by the thread block count, the same number executeKernel() passes to
    // launchWorkGroups().
    dgBlockCounts.initialize(context, context.getNumThreadBlocks(), sizeof(cl_uint), "dgBlockCounts", CL_MEM_READ_WRITE);
    cl::Program program = context.createProgram(VarnKernelSources::compact);
    countEltsKernel = cl::Kernel(program, "countElts");
    moveValidElementsKernel = cl::Kernel(program, "moveValidElementsStaged");
}

void VarnCompact::compactStream(VarnArray& dOut, VarnArray& dIn, VarnArray& dValid, VarnArray& numValid) {
    const cl_uint len = (cl_uint) dIn.getSize();
    if (len == 0) {
        // No launch can cover an empty stream; the count is still written.
        const cl_uint zero = 0;
        context.getQueue().enqueueFillBuffer(numValid.getDeviceBuffer(), zero, 0, sizeof(cl_uint));
        return;
    }
    // One unsigned int per work item: 128*4 = 512 bytes for each local buffer.
    const size_t localBytes = CompactGroupSize*sizeof(cl_uint);
    countEltsKernel.setArg<cl::Buffer>(0, dgBlockCounts.getDeviceBuffer());
    countEltsKernel.setArg<cl::Buffer>(1, dValid.getDeviceBuffer());
    countEltsKernel.setArg<cl_uint>(2, len);
    countEltsKernel.setArg(3, cl::Local(localBytes));
    context.executeKernel(countEltsKernel, (int) len, CompactGroupSize);
    moveValidElementsKernel.setArg<cl::Buffer>(0, dIn.getDeviceBuffer());
    moveValidElementsKernel.setArg<cl::Buffer>(1, dOut.getDeviceBuffer());
    moveValidElementsKernel.setArg<cl::Buffer>(2, dValid.getDeviceBuffer());
    moveValidElementsKernel.setArg<cl::Buffer>(3, dgBlockCounts.getDeviceBuffer());
    moveValidElementsKernel.setArg<cl_uint>(4, len);
    moveValidElementsKernel.setArg<cl::Buffer>(5, numValid.getDeviceBuffer());
    moveValidElementsKernel.setArg(6, cl::Local(localBytes));
    moveValidElementsKernel.setArg(7, cl::Local(localBytes));
    moveValidElementsKernel.setArg(8, cl::Local(localBytes));
    // Length and group size must match the counting launch, or the groups would not line up with
    // the entries in dgBlockCounts.
    context.executeKernel(moveValidElementsKernel, (int) len, CompactGroupSize);
}
