// The one translation unit of the library that includes VkFFT: its header
// defines the whole library as static functions, for the back end chosen by
// VKFFT_BACKEND (3 = OpenCL).
#define VKFFT_BACKEND 3
#include "VarnFFT3D.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "raduvo/RaduVOException.h"
#include <vkFFT.h>
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace RaduVO;
using namespace std;

namespace {

/** Longest line the CPU form holds in private memory. */
const int MaxCpuLine = 512;

/**
 * The radices of a line of n for the CPU form, in the order of its passes
 * (4 first, then 2, 3, 5, 7, 11, 13); empty when n has another prime factor.
 */
vector<int> cpuRadices(int n) {
    vector<int> radices;
    static const int factors[] = {4, 2, 3, 5, 7, 11, 13};
    for (int f : factors)
        while (n%f == 0) {
            radices.push_back(f);
            n /= f;
        }
    if (n != 1)
        radices.clear();
    return radices;
}

/**
 * Load order of decimation in time: position pos of a block of n that holds
 * the transform of x[offset + stride*j] gets, once split down to single
 * elements, x[offset] of its own subsequence. The block's last pass (radix
 * radices[level]) combines r contiguous sub-blocks, sub-block q holding
 * x[offset + stride*(q + r*j)].
 */
void loadOrder(const vector<int>& radices, int level, int pos, int n, int offset, int stride, vector<int>& order) {
    if (level < 0) {
        order[pos] = offset;
        return;
    }
    const int r = radices[level], sub = n/r;
    for (int q = 0; q < r; q++)
        loadOrder(radices, level-1, pos+q*sub, sub, offset+stride*q, stride*r, order);
}

/**
 * Appends the passes of one axis: their STAGE list (returned), their
 * twiddles (cos, sin in double precision) to `twiddles` and the load order to
 * `perms`.
 */
string planAxis(int n, const string& sizeName, vector<double>& twiddles, vector<int>& perms) {
    const vector<int> radices = cpuRadices(n);
    stringstream stages;
    int span = 1;
    for (int r : radices) {
        stages << "STAGE(" << r << ", " << span << ", " << twiddles.size()/2 << ", " << sizeName << ") ";
        const long long length = (long long) span*r;
        for (int j = 0; j < span; j++)
            for (int q = 1; q < r; q++) {
                const double angle = 2*M_PI*(double) (((long long) j*q)%length)/(double) length;
                twiddles.push_back(cos(angle));
                twiddles.push_back(sin(angle));
            }
        if (r > 5)
            for (int t = 0; t < r; t++) {
                const double angle = 2*M_PI*t/(double) r;
                twiddles.push_back(cos(angle));
                twiddles.push_back(sin(angle));
            }
        span *= r;
    }
    vector<int> order(n);
    loadOrder(radices, (int) radices.size()-1, 0, n, 0, 1, order);
    perms.insert(perms.end(), order.begin(), order.end());
    return stages.str();
}

bool cpuFormHandles(int n) {
    return (n >= 1 && n <= MaxCpuLine && !cpuRadices(n).empty()) || n == 1;
}

} // namespace

/**
 * The VkFFT application with the device and context handles its
 * configuration points to; VkFFT keeps those pointers for the plan's life.
 * On CPU devices the plan holds the kernels of the CPU form instead (see
 * fft3D_cpu.cl) and VkFFT is not set up.
 */
struct VarnFFT3D::Plan {
    VkFFTApplication app = {};
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    bool useCpuForm = false;
    bool realToComplex = false;
    int lanes = 16;
    cl::Kernel planesForward, planesBackward, linesForward, linesBackward;
    cl::Buffer twiddles, perms;
    std::map<std::string, std::string> cpuDefines;
};

VarnFFT3D::VarnFFT3D(VarnContext& context, int xsize, int ysize, int zsize, bool realToComplex) :
        xsize(xsize), ysize(ysize), zsize(zsize), context(context), plan(new Plan()) {
    plan->realToComplex = realToComplex;
    if (context.getIsCPU() && cpuFormHandles(xsize) && cpuFormHandles(ysize) && cpuFormHandles(zsize)) {
        vector<double> twiddles;
        vector<int> perms;
        map<string, string> defines;
        const bool useDouble = context.getUseDoublePrecision();
        defines["XSIZE"] = context.intToString(xsize);
        defines["YSIZE"] = context.intToString(ysize);
        defines["ZSIZE"] = context.intToString(zsize);
        defines["ZOUT"] = context.intToString(realToComplex ? zsize/2+1 : zsize);
        defines["REAL_TO_COMPLEX"] = (realToComplex ? "1" : "0");
        // One 512-bit vector of lanes.
        plan->lanes = (useDouble ? 8 : 16);
        defines["LANES"] = context.intToString(plan->lanes);
        if (useDouble)
            defines["USE_DOUBLE_LANES"] = "1";
        defines["PERM_X"] = context.intToString((int) perms.size());
        defines["STAGES_X"] = planAxis(xsize, "XSIZE", twiddles, perms);
        defines["PERM_Y"] = context.intToString((int) perms.size());
        defines["STAGES_Y"] = planAxis(ysize, "YSIZE", twiddles, perms);
        defines["PERM_Z"] = context.intToString((int) perms.size());
        defines["STAGES_Z"] = planAxis(zsize, "ZSIZE", twiddles, perms);
        twiddles.push_back(1.0);  // no buffer is empty, even for 1 x 1 x 1
        twiddles.push_back(0.0);
        plan->cpuDefines = defines;
        cl::Program program = context.createProgram(VarnKernelSources::fft3D_cpu, defines);
        plan->planesForward = cl::Kernel(program, "fftPlanesForward");
        plan->planesBackward = cl::Kernel(program, "fftPlanesBackward");
        plan->linesForward = cl::Kernel(program, "fftLinesXForward");
        plan->linesBackward = cl::Kernel(program, "fftLinesXBackward");
        size_t twiddleBytes;
        if (useDouble) {
            twiddleBytes = twiddles.size()*sizeof(double);
            plan->twiddles = cl::Buffer(context.getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, twiddleBytes, twiddles.data());
        }
        else {
            vector<float> values(twiddles.begin(), twiddles.end());
            twiddleBytes = values.size()*sizeof(float);
            plan->twiddles = cl::Buffer(context.getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, twiddleBytes, values.data());
        }
        plan->perms = cl::Buffer(context.getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, perms.size()*sizeof(int), perms.data());
        for (cl::Kernel* kernel : {&plan->planesForward, &plan->planesBackward}) {
            kernel->setArg(2, plan->twiddles);
            kernel->setArg(3, plan->perms);
        }
        for (cl::Kernel* kernel : {&plan->linesForward, &plan->linesBackward}) {
            kernel->setArg(1, plan->twiddles);
            kernel->setArg(2, plan->perms);
        }
        plan->useCpuForm = true;
        return;
    }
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
    if (!plan->useCpuForm)
        deleteVkFFT(&plan->app);
}

void VarnFFT3D::execFFT(VarnArray& in, VarnArray& out, bool forward) {
    std::vector<VarnContext::LaunchRecord>* log = context.getLaunchLog();
    cl::Event start, end;
    if (log != nullptr)
        context.getQueue().enqueueMarkerWithWaitList(nullptr, &start);
    if (plan->useCpuForm) {
        // Work groups of one item: each item runs whole lines, and the
        // device's threads take the groups.
        const int runs = ((plan->realToComplex ? zsize/2+1 : zsize)+plan->lanes-1)/plan->lanes;
        cl::CommandQueue& queue = context.getQueue();
        try {
            if (forward) {
                plan->planesForward.setArg(0, in.getDeviceBuffer());
                plan->planesForward.setArg(1, out.getDeviceBuffer());
                plan->linesForward.setArg(0, out.getDeviceBuffer());
                queue.enqueueNDRangeKernel(plan->planesForward, cl::NullRange, cl::NDRange(xsize), cl::NDRange(1));
                queue.enqueueNDRangeKernel(plan->linesForward, cl::NullRange, cl::NDRange((size_t) ysize*runs), cl::NDRange(1));
            }
            else {
                plan->linesBackward.setArg(0, in.getDeviceBuffer());
                plan->planesBackward.setArg(0, in.getDeviceBuffer());
                plan->planesBackward.setArg(1, out.getDeviceBuffer());
                queue.enqueueNDRangeKernel(plan->linesBackward, cl::NullRange, cl::NDRange((size_t) ysize*runs), cl::NDRange(1));
                queue.enqueueNDRangeKernel(plan->planesBackward, cl::NullRange, cl::NDRange(xsize), cl::NDRange(1));
            }
        }
        catch (cl::Error& err) {
            throw RaduVOException(string("Error executing FFT: ")+err.what()+" "+to_string(err.err()));
        }
    }
    else {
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
        VkFFTResult result = VkFFTAppend(&plan->app, forward ? -1 : 1, &params);
        if (result != VKFFT_SUCCESS)
            throw RaduVOException("Error executing VkFFT: "+to_string((int) result));
    }
    if (log != nullptr) {
        context.getQueue().enqueueMarkerWithWaitList(nullptr, &end);
        log->push_back({forward ? "fft forward" : "fft backward", start, end});
    }
}
bool VarnFFT3D::hasFusedLinesX() const {
    return plan->useCpuForm && plan->realToComplex;
}

void VarnFFT3D::addFusedLinesXDefines(map<string, string>& defines) const {
    if (!hasFusedLinesX())
        throw RaduVOException("VarnFFT3D: this plan has no fused x passes");
    for (auto& define : plan->cpuDefines)
        defines[define.first] = define.second;
    defines["FFT_FUNCTIONS_ONLY"] = "1";
}

void VarnFFT3D::setPlanesForwardArgs(cl::Kernel& kernel, int index, VarnArray& spectrum) {
    if (!hasFusedLinesX())
        throw RaduVOException("VarnFFT3D: this plan has no fused x passes");
    try {
        kernel.setArg(index, spectrum.getDeviceBuffer());
        kernel.setArg(index+1, plan->twiddles);
        kernel.setArg(index+2, plan->perms);
    }
    catch (cl::Error& err) {
        throw RaduVOException(string("Error executing FFT: ")+err.what()+" "+to_string(err.err()));
    }
}

void VarnFFT3D::execFusedLinesX(VarnArray& grid, VarnArray& spectrum, cl::Kernel& linesKernel, int maxWorkItems, bool planesForwardDone) {
    if (!hasFusedLinesX())
        throw RaduVOException("VarnFFT3D: this plan has no fused x passes");
    if (maxWorkItems < 1)
        throw RaduVOException("VarnFFT3D: the fused x passes need at least one work item");
    std::vector<VarnContext::LaunchRecord>* log = context.getLaunchLog();
    cl::CommandQueue& queue = context.getQueue();
    const size_t runs = (size_t) (zsize/2+1+plan->lanes-1)/plan->lanes;
    try {
        plan->planesForward.setArg(0, grid.getDeviceBuffer());
        plan->planesForward.setArg(1, spectrum.getDeviceBuffer());
        linesKernel.setArg(0, spectrum.getDeviceBuffer());
        linesKernel.setArg(1, plan->twiddles);
        linesKernel.setArg(2, plan->perms);
        plan->planesBackward.setArg(0, spectrum.getDeviceBuffer());
        plan->planesBackward.setArg(1, grid.getDeviceBuffer());
        // Work groups of one item, as execFFT.
        cl::Event events[3];
        if (!planesForwardDone)
            queue.enqueueNDRangeKernel(plan->planesForward, cl::NullRange, cl::NDRange(xsize), cl::NDRange(1), nullptr, log ? &events[0] : nullptr);
        queue.enqueueNDRangeKernel(linesKernel, cl::NullRange, cl::NDRange(min((size_t) ysize*runs, (size_t) maxWorkItems)), cl::NDRange(1), nullptr, log ? &events[1] : nullptr);
        queue.enqueueNDRangeKernel(plan->planesBackward, cl::NullRange, cl::NDRange(xsize), cl::NDRange(1), nullptr, log ? &events[2] : nullptr);
        if (log != nullptr) {
            if (!planesForwardDone)
                log->push_back({"fft forward", events[0], events[0]});
            log->push_back({linesKernel.getInfo<CL_KERNEL_FUNCTION_NAME>(), events[1], events[1]});
            log->push_back({"fft backward", events[2], events[2]});
        }
    }
    catch (cl::Error& err) {
        throw RaduVOException(string("Error executing FFT: ")+err.what()+" "+to_string(err.err()));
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
