// The one translation unit of the library that includes VkFFT: its header
// defines the whole library as static functions, for the back end chosen by
// VKFFT_BACKEND (3 = OpenCL).
#define VKFFT_BACKEND 3
#include "VarnFFT3D.h"
#include "VarnContext.h"
#include "raduvo/RaduVOException.h"
#include <vkFFT.h>
#include <string>

using namespace RaduVO;
using namespace std;

/**
 * The VkFFT application with the device and context handles its
 * configuration points to; VkFFT keeps those pointers for the plan's life.
 */
struct VarnFFT3D::Plan {
    VkFFTApplication app = {};
    cl_device_id device = nullptr;
    cl_context context = nullptr;
};

VarnFFT3D::VarnFFT3D(VarnContext& context, int xsize, int ysize, int zsize, bool realToComplex) :
        xsize(xsize), ysize(ysize), zsize(zsize), context(context), plan(new Plan()) {
    plan->device = context.getDevice()();
    plan->context = context.getContext()();
    VkFFTConfiguration config = {};
    config.FFTdim = 3;
    config.size[0] = (uint64_t) zsize;
    config.size[1] = (uint64_t) ysize;
    config.size[2] = (uint64_t) xsize;
    config.device = &plan->device;
    config.context = &plan->context;
    config.doublePrecision = (context.getUseDoublePrecision() ? 1 : 0);
    config.performR2C = (realToComplex ? 1 : 0);
    config.inverseReturnToInputBuffer = 1;
    config.isInputFormatted = 1;
    config.inputBufferStride[0] = (uint64_t) zsize;
    config.inputBufferStride[1] = (uint64_t) ysize*(uint64_t) zsize;
    config.inputBufferStride[2] = (uint64_t) xsize*(uint64_t) ysize*(uint64_t) zsize;
    VkFFTResult result = initializeVkFFT(&plan->app, config);
    if (result != VKFFT_SUCCESS) {
        // VkFFT releases most of a failed plan itself; its delete call only
        // frees what is still held, so calling it again is safe.
        deleteVkFFT(&plan->app);
        throw RaduVOException("Error initializing VkFFT: "+to_string((int) result));
    }
}

VarnFFT3D::~VarnFFT3D() {
    deleteVkFFT(&plan->app);
}

void VarnFFT3D::execFFT(VarnArray& in, VarnArray& out, bool forward) {
    cl_command_queue queue = context.getQueue()();
    cl_mem inBuffer = in.getDeviceBuffer()();
    cl_mem outBuffer = out.getDeviceBuffer()();
    VkFFTLaunchParams params = {};
    params.commandQueue = &queue;
    // VkFFT's input buffer is the real (or source) grid of the forward
    // transform and the destination of the backward one (the plan returns
    // inverse results to the input buffer); its main buffer is the spectrum.
    if (forward) {
        params.inputBuffer = &inBuffer;
        params.buffer = &outBuffer;
    }
    else {
        params.buffer = &inBuffer;
        params.inputBuffer = &outBuffer;
    }
    std::vector<VarnContext::LaunchRecord>* log = context.getLaunchLog();
    cl::Event start, end;
    if (log != nullptr)
        context.getQueue().enqueueMarkerWithWaitList(nullptr, &start);
    VkFFTResult result = VkFFTAppend(&plan->app, forward ? -1 : 1, &params);
    if (result != VKFFT_SUCCESS)
        throw RaduVOException("Error executing VkFFT: "+to_string((int) result));
    if (log != nullptr) {
        context.getQueue().enqueueMarkerWithWaitList(nullptr, &end);
        log->push_back({forward ? "fft forward" : "fft backward", start, end});
    }
}

int VarnFFT3D::findLegalDimension(int minimum) {
    if (minimum < 1)
        return 1;
    // Dividing by the composite factors too is harmless: each is a product of
    // the legal primes.
    static const int factors[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    // Searched in 64 bits so that a minimum near the top of the int range
    // cannot overflow; the first legal size above 2^31-1 is not an int.
    for (long long size = minimum; size <= 0x7fffffffLL; size++) {
        long long remainder = size;
        for (int factor : factors)
            while (remainder > 1 && remainder%factor == 0)
                remainder /= factor;
        if (remainder == 1)
            return (int) size;
    }
    throw RaduVOException("VarnFFT3D: no legal FFT dimension of at least "+std::to_string(minimum));
}
