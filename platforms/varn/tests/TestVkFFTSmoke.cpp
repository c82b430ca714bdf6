// Smoke test of the VkFFT OpenCL back end on the device the platform runs on,
// driven through raw OpenCL so that it depends on nothing but VkFFT itself.
//
// Each case plans one 3-D transform (complex-to-complex or real-to-complex,
// single or double precision) with exactly the configuration the platform's
// FFT wrapper uses, runs it forward against a naive double-precision DFT and
// then backward, and checks the round trip.
//
// Configuration (every other field of VkFFTConfiguration stays zero):
//   FFTdim = 3; size = {zsize, ysize, xsize} (fastest first);
//   device, context = the OpenCL device and context (no platform, no queue);
//   doublePrecision = 1 for double; performR2C = 1 for real-to-complex;
//   inverseReturnToInputBuffer = 1; isInputFormatted = 1;
//   inputBufferStride = {zsize, ysize*zsize, xsize*ysize*zsize}.
// No buffers or buffer sizes are given at plan time; VkFFTAppend receives the
// queue and the buffers in VkFFTLaunchParams:
//   forward  (direction -1): inputBuffer = source grid, buffer = result grid;
//   backward (direction +1): buffer = source grid, inputBuffer = result grid.
//
// Layouts (z fastest, element (x, y, z) at (x*ysize + y)*zsize + z):
//   complex-to-complex: both grids are xsize*ysize*zsize interleaved (re, im);
//   real-to-complex: the real grid is xsize*ysize*zsize reals, unpadded; the
//   complex grid holds kz = 0 ... zsize/2 only, at (kx*ysize + ky)*(zsize/2+1)
//   + kz (VkFFT's default bufferStride for R2C plans). Odd zsize works as long
//   as the z axis fits one kernel upload (VkFFT refuses odd R2C lengths that
//   need several uploads, far beyond PME grid sizes).
// Signs and scale: forward is sum x exp(-2 pi i k.n / N) per axis, backward
// uses exp(+...) and is not normalised (VkFFT's default normalize = 0), so a
// round trip returns the input times xsize*ysize*zsize.
// The forward transform leaves its source intact; the backward transform uses
// its source grid as work space and overwrites it, so the spectrum is read
// back before the inverse runs.
// VkFFT picks its tuning from the device's vendor id; the CPU device reports
// 0x8086 and gets VkFFT's Intel row (twiddle tables computed on the host,
// 64-byte coalescing). A plan builds one device program per axis and
// direction: six for a 3-D plan, compiled once at plan time.

#ifndef VKFFT_BACKEND
#define VKFFT_BACKEND 3
#endif
#include <CL/opencl.hpp>
#include <vkFFT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Complex = std::complex<double>;

// A 3-D grid shape, x slowest and z fastest.
struct Shape {
    int x, y, z;
};

// One test case: grid shape, element precision, transform kind.
struct FFTCase {
    Shape shape;
    bool doublePrecision;
    bool realToComplex;
};

std::string describe(const FFTCase& c) {
    return std::to_string(c.shape.x) + "x" + std::to_string(c.shape.y) + "x" + std::to_string(c.shape.z) +
           (c.realToComplex ? "_R2C" : "_C2C") + (c.doublePrecision ? "_double" : "_float");
}

std::string caseName(const testing::TestParamInfo<FFTCase>& info) {
    return describe(info.param);
}

void PrintTo(const FFTCase& c, std::ostream* os) {
    *os << describe(c);
}

// The first CPU device of any platform, or the first device at all.
cl::Device findDevice() {
    std::vector<cl::Platform> platforms;
    cl::Platform::get(&platforms);
    std::vector<cl::Device> fallback;
    for (cl::Platform& platform : platforms) {
        std::vector<cl::Device> devices;
        try {
            platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
        } catch (const cl::Error&) {
            continue;
        }
        for (cl::Device& device : devices) {
            if (device.getInfo<CL_DEVICE_TYPE>() & CL_DEVICE_TYPE_CPU)
                return device;
            fallback.push_back(device);
        }
    }
    if (fallback.empty())
        throw std::runtime_error("no OpenCL device");
    return fallback[0];
}

// Naive DFT along one axis of a complex grid, in double precision, with exact
// twiddle indices (j*k mod n). stride is the distance of consecutive elements
// of the axis, and the grid is walked over every line of that axis.
void dftAxis(std::vector<Complex>& grid, Shape s, int axis, int sign) {
    const int n = axis == 0 ? s.x : axis == 1 ? s.y : s.z;
    const size_t stride = axis == 0 ? size_t(s.y) * s.z : axis == 1 ? size_t(s.z) : 1;
    std::vector<Complex> twiddle(n), line(n);
    for (int m = 0; m < n; m++)
        twiddle[m] = std::polar(1.0, sign * 2.0 * M_PI * m / n);
    for (size_t base = 0; base < grid.size(); base++) {
        // A line starts where this axis' index is zero.
        if ((base / stride) % n != 0)
            continue;
        for (int k = 0; k < n; k++) {
            Complex sum = 0;
            for (int j = 0; j < n; j++)
                sum += grid[base + j * stride] * twiddle[(size_t(j) * k) % n];
            line[k] = sum;
        }
        for (int k = 0; k < n; k++)
            grid[base + k * stride] = line[k];
    }
}

std::vector<Complex> naiveForwardDFT(std::vector<Complex> grid, Shape s) {
    for (int axis = 0; axis < 3; axis++)
        dftAxis(grid, s, axis, -1);
    return grid;
}

// Deterministic input values in [-1, 1).
double inputValue(size_t i, int part) {
    unsigned long long v = (i * 2 + part + 1) * 6364136223846793005ULL + 1442695040888963407ULL;
    v ^= v >> 29;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 32;
    return double(v % 2000001) / 1000000.0 - 1.0;
}

// Bound on the largest error of any element relative to the largest element
// of the reference: epsilon of the element type times a budget growing with
// log2 of the element count (each radix pass adds about one rounding per
// element; the budget of 4 per pass is headroom for the twiddle factors).
double tolerance(bool doublePrecision, size_t count) {
    double eps = doublePrecision ? std::numeric_limits<double>::epsilon() : std::numeric_limits<float>::epsilon();
    return eps * 4.0 * std::log2(double(count));
}

// Largest of the errors seen so far; a NaN, once seen, is kept so that the
// bound it is compared with fails.
void noteError(double& largest, double error) {
    if (std::isnan(error) || error > largest)
        largest = error;
}

// Releases a plan however the test leaves its scope.
struct PlanGuard {
    VkFFTApplication* app;
    ~PlanGuard() { deleteVkFFT(app); }
};

// Words placed after each grid in its buffer: a transform that writes beyond
// the grid's own size would change them.
constexpr size_t GuardReals = 64;
constexpr double GuardValue = 12345.0;

class VkFFTSmoke : public testing::TestWithParam<FFTCase> {
protected:
    template <class Real>
    void run();
};

template <class Real>
void VkFFTSmoke::run() {
    const FFTCase c = GetParam();
    const Shape s = c.shape;
    const size_t count = size_t(s.x) * s.y * s.z;
    const size_t zComplex = c.realToComplex ? s.z / 2 + 1 : s.z;
    const size_t complexCount = size_t(s.x) * s.y * zComplex;
    const size_t realsIn = c.realToComplex ? count : 2 * count;  // reals in the source grid
    const size_t realsOut = 2 * complexCount;                     // reals in the spectrum

    cl::Device device = findDevice();
    if (c.doublePrecision && device.getInfo<CL_DEVICE_EXTENSIONS>().find("cl_khr_fp64") == std::string::npos)
        GTEST_SKIP() << "device has no double precision";
    cl::Context context(device);
    cl::CommandQueue queue(context, device);

    // Source grid, reference spectrum.
    std::vector<Real> input(realsIn + GuardReals, Real(GuardValue));
    std::vector<Complex> reference(count);
    for (size_t i = 0; i < count; i++) {
        double re = inputValue(i, 0), im = c.realToComplex ? 0.0 : inputValue(i, 1);
        reference[i] = Complex(re, im);
        if (c.realToComplex)
            input[i] = Real(re);
        else {
            input[2 * i] = Real(re);
            input[2 * i + 1] = Real(im);
        }
    }
    reference = naiveForwardDFT(reference, s);

    cl::Buffer source(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, input.size() * sizeof(Real), input.data());
    std::vector<Real> guarded(realsOut + GuardReals, Real(GuardValue));
    cl::Buffer spectrum(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, guarded.size() * sizeof(Real), guarded.data());
    guarded.assign(realsIn + GuardReals, Real(GuardValue));
    cl::Buffer result(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, guarded.size() * sizeof(Real), guarded.data());

    VkFFTConfiguration config = {};
    cl_device_id deviceId = device();
    cl_context contextId = context();
    config.FFTdim = 3;
    config.size[0] = s.z;
    config.size[1] = s.y;
    config.size[2] = s.x;
    config.device = &deviceId;
    config.context = &contextId;
    config.doublePrecision = c.doublePrecision ? 1 : 0;
    config.performR2C = c.realToComplex ? 1 : 0;
    config.inverseReturnToInputBuffer = 1;
    config.isInputFormatted = 1;
    config.inputBufferStride[0] = s.z;
    config.inputBufferStride[1] = size_t(s.y) * s.z;
    config.inputBufferStride[2] = count;
    VkFFTApplication app = {};
    VkFFTResult planResult = initializeVkFFT(&app, config);
    ASSERT_EQ(VKFFT_SUCCESS, planResult) << "initializeVkFFT failed with code " << int(planResult);
    PlanGuard guard{&app};

    cl_command_queue queueId = queue();
    VkFFTLaunchParams forward = {};
    forward.commandQueue = &queueId;
    forward.inputBuffer = &source();
    forward.buffer = &spectrum();
    EXPECT_EQ(VKFFT_SUCCESS, VkFFTAppend(&app, -1, &forward));

    std::vector<Real> out(realsOut + GuardReals);
    queue.enqueueReadBuffer(spectrum, CL_TRUE, 0, out.size() * sizeof(Real), out.data());
    double maxRef = 0, maxErr = 0;
    for (int x = 0; x < s.x; x++)
        for (int y = 0; y < s.y; y++)
            for (size_t z = 0; z < zComplex; z++) {
                Complex ref = reference[(size_t(x) * s.y + y) * s.z + z];
                size_t k = (size_t(x) * s.y + y) * zComplex + z;
                maxRef = std::max(maxRef, std::abs(ref));
                noteError(maxErr, std::abs(Complex(out[2 * k], out[2 * k + 1]) - ref));
            }
    const double tol = tolerance(c.doublePrecision, count);
    EXPECT_LE(maxErr, tol * maxRef) << "forward transform differs from the naive DFT";
    for (size_t i = realsOut; i < out.size(); i++)
        ASSERT_EQ(Real(GuardValue), out[i]) << "forward transform wrote past the spectrum";

    // Backward from the spectrum into a third buffer: also checks that buffers
    // given at launch replace those of earlier launches of the same plan.
    VkFFTLaunchParams backward = {};
    backward.commandQueue = &queueId;
    backward.buffer = &spectrum();
    backward.inputBuffer = &result();
    EXPECT_EQ(VKFFT_SUCCESS, VkFFTAppend(&app, 1, &backward));

    std::vector<Real> back(realsIn + GuardReals);
    queue.enqueueReadBuffer(result, CL_TRUE, 0, back.size() * sizeof(Real), back.data());
    double maxIn = 0, maxBackErr = 0;
    for (size_t i = 0; i < realsIn; i++) {
        maxIn = std::max(maxIn, std::abs(double(input[i])));
        noteError(maxBackErr, std::abs(double(back[i]) / double(count) - double(input[i])));
    }
    // The round trip takes two transforms' worth of rounding.
    EXPECT_LE(maxBackErr, 2 * tol * maxIn) << "backward transform does not return count * input";
    for (size_t i = realsIn; i < back.size(); i++)
        ASSERT_EQ(Real(GuardValue), back[i]) << "backward transform wrote past the grid";
}

TEST_P(VkFFTSmoke, ForwardMatchesDFTAndRoundTrips) {
    if (GetParam().doublePrecision)
        run<double>();
    else
        run<float>();
}

// Grid sizes typical of PME: mixed radices 2, 3 and 5; a power of two; and
// radices 11, 13 and 7 (the largest primes of the platform's legal grid sizes)
// with an odd z, the axis that the real-to-complex transform halves. Every
// plan builds six device programs (one per axis and direction), so the table
// is kept to these three shapes.
const Shape Shapes[] = {{24, 20, 18}, {32, 32, 32}, {22, 26, 21}};

std::vector<FFTCase> allCases() {
    std::vector<FFTCase> cases;
    for (const Shape& s : Shapes)
        for (bool r2c : {false, true})
            for (bool dp : {false, true})
                cases.push_back({s, dp, r2c});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Grids, VkFFTSmoke, testing::ValuesIn(allCases()), caseName);

}  // namespace
