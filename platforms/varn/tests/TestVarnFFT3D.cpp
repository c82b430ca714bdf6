// VarnFFT3D on the OpenCL device: forward transforms against a naive
// double-precision DFT, backward transforms back to the scaled input, in each
// precision and kind; the legal grid sizes; the plan's error message.

#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

using Complex = std::complex<double>;

// Grid sizes in the constructor's order; z is stored fastest.
struct Shape {
    int x, y, z;
};

// Naive DFT of a complex grid along one axis (0 = x, 1 = y, 2 = z), with
// exact twiddle indices (j*k mod n); sign -1 is the forward direction.
void dftAxis(std::vector<Complex>& grid, Shape s, int axis, int sign) {
    const int n = (axis == 0 ? s.x : axis == 1 ? s.y : s.z);
    const size_t stride = (axis == 0 ? (size_t) s.y*s.z : axis == 1 ? (size_t) s.z : 1);
    std::vector<Complex> twiddle(n), line(n);
    for (int m = 0; m < n; m++)
        twiddle[m] = std::polar(1.0, sign*2.0*M_PI*m/n);
    for (size_t start = 0; start < grid.size(); start++) {
        if ((start/stride)%n != 0)
            continue;
        for (int k = 0; k < n; k++) {
            Complex sum = 0;
            for (int j = 0; j < n; j++)
                sum += grid[start+j*stride]*twiddle[((size_t) j*k)%n];
            line[k] = sum;
        }
        for (int k = 0; k < n; k++)
            grid[start+k*stride] = line[k];
    }
}

// Deterministic values in [-1, 1).
double inputValue(size_t i) {
    unsigned long long v = (i+1)*6364136223846793005ULL+1442695040888963407ULL;
    v ^= v >> 29;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 32;
    return (double) (v%2000001)/1000000.0-1.0;
}

struct FFTCase {
    const char* precision;
    bool realToComplex;
};

std::string fftCaseName(const testing::TestParamInfo<FFTCase>& info) {
    return std::string(info.param.precision)+(info.param.realToComplex ? "RealToComplex" : "ComplexToComplex");
}

class FFTTest : public testing::TestWithParam<FFTCase> {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(system, "", "", GetParam().precision, "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    template <class Real>
    void run(Shape s);
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

// Forward from a source grid into a spectrum, compared with the naive DFT;
// then backward from the spectrum into a third grid, compared with the
// source times the element count. The error bound is epsilon of the element
// type times 4 roundings per radix pass (log2 of the count passes), relative
// to the largest reference value; the round trip gets twice that.
template <class Real>
void FFTTest::run(Shape s) {
    const bool r2c = GetParam().realToComplex;
    const size_t count = (size_t) s.x*s.y*s.z;
    const size_t zOut = (r2c ? s.z/2+1 : s.z);
    const size_t realsIn = (r2c ? count : 2*count);
    const size_t realsOut = 2*(size_t) s.x*s.y*zOut;

    std::vector<Real> input(realsIn);
    std::vector<Complex> reference(count);
    for (size_t i = 0; i < count; i++) {
        const double re = inputValue(2*i);
        const double im = (r2c ? 0.0 : inputValue(2*i+1));
        reference[i] = Complex(re, im);
        if (r2c)
            input[i] = (Real) re;
        else {
            input[2*i] = (Real) re;
            input[2*i+1] = (Real) im;
        }
    }
    for (int axis = 0; axis < 3; axis++)
        dftAxis(reference, s, axis, -1);

    VarnFFT3D fft(context(), s.x, s.y, s.z, r2c);
    VarnArray source(context(), realsIn, sizeof(Real), "source");
    VarnArray spectrum(context(), realsOut, sizeof(Real), "spectrum");
    VarnArray result(context(), realsIn, sizeof(Real), "result");
    source.upload(input);
    fft.execFFT(source, spectrum, true);
    std::vector<Real> out;
    spectrum.download(out);

    const double eps = std::numeric_limits<Real>::epsilon();
    const double tolerance = eps*4.0*std::log2((double) count);
    double maxReference = 0, maxError = 0;
    for (int x = 0; x < s.x; x++)
        for (int y = 0; y < s.y; y++)
            for (size_t z = 0; z < zOut; z++) {
                const Complex expected = reference[((size_t) x*s.y+y)*s.z+z];
                const size_t k = ((size_t) x*s.y+y)*zOut+z;
                const double error = std::abs(Complex(out[2*k], out[2*k+1])-expected);
                maxReference = std::max(maxReference, std::abs(expected));
                maxError = (std::isnan(error) ? error : std::max(maxError, error));
            }
    EXPECT_LE(maxError, tolerance*maxReference) << "forward transform differs from the DFT";

    fft.execFFT(spectrum, result, false);
    std::vector<Real> back;
    result.download(back);
    double maxInput = 0, maxBackError = 0;
    for (size_t i = 0; i < realsIn; i++) {
        const double error = std::abs((double) back[i]/count-(double) input[i]);
        maxInput = std::max(maxInput, std::abs((double) input[i]));
        maxBackError = (std::isnan(error) ? error : std::max(maxBackError, error));
    }
    EXPECT_LE(maxBackError, 2*tolerance*maxInput) << "backward transform does not return count * input";

    // A real result takes only the real part of the Hermitian extension:
    // imaginary parts of the kz = 0 and kz = zsize/2 terms of the (0, 0)
    // line change nothing (they are real in any spectrum of a real grid, so
    // here they are set to the largest spectrum value).
    if (r2c) {
        std::vector<Real> altered = out;
        altered[1] = (Real) maxReference;
        if (s.z%2 == 0 && s.z > 1)
            altered[2*(s.z/2)+1] = (Real) maxReference;
        spectrum.upload(altered);
        fft.execFFT(spectrum, result, false);
        result.download(back);
        double maxAlteredError = 0;
        for (size_t i = 0; i < realsIn; i++) {
            const double error = std::abs((double) back[i]/count-(double) input[i]);
            maxAlteredError = (std::isnan(error) ? error : std::max(maxAlteredError, error));
        }
        EXPECT_LE(maxAlteredError, 2*tolerance*maxInput) << "imaginary parts of real terms reach the real result";
    }
}

// Mixed radices 2, 3 and 5 and three different sizes, so a swapped axis
// shows; the real-to-complex half axis is z.
TEST_P(FFTTest, MatchesDFTAndRoundTrips) {
    const Shape s = {24, 20, 18};
    if (context().getUseDoublePrecision())
        run<double>(s);
    else
        run<float>(s);
}

// Grid shapes for every radix and line layout of the CPU form: each legal
// prime alone and combined (7, 11, 13, a lone 2, 2 x 13, 4 x 4 x 2 x 3),
// odd and even real axes, more lines per plane and more half
// spectrum values than one vector holds (40 lines, 26 values), a line of
// 512, and one of 520, longer than a CPU device transforms in private
// memory (it takes the general path there).
const Shape shapeTable[] = {
    {7, 11, 13}, {2, 40, 35}, {4, 2, 64}, {26, 9, 50}, {96, 3, 4}, {3, 2, 512}, {2, 3, 520}};

// Mixed precision transforms `real` = float grids as single does.
class FFTShapeTest : public FFTTest {};

TEST_P(FFTShapeTest, ShapeTableMatchesDFT) {
    for (const Shape& s : shapeTable) {
        SCOPED_TRACE(testing::Message() << s.x << " x " << s.y << " x " << s.z);
        try {
            if (context().getUseDoublePrecision())
                run<double>(s);
            else
                run<float>(s);
        }
        catch (const RaduVOException& e) {
            ADD_FAILURE() << s.x << " x " << s.y << " x " << s.z << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FFTTest, testing::Values(
        FFTCase{"single", false},
        FFTCase{"single", true},
        FFTCase{"mixed", true},
        FFTCase{"double", false},
        FFTCase{"double", true}), fftCaseName);

INSTANTIATE_TEST_SUITE_P(Kinds, FFTShapeTest, testing::Values(
        FFTCase{"single", false},
        FFTCase{"single", true},
        FFTCase{"double", false},
        FFTCase{"double", true}), fftCaseName);

TEST(FFTPlan, RefusesEmptyGrid) {
    System system;
    system.addParticle(1.0);
    VarnPlatform::PlatformData data(system, "", "", "single", "false", "false", 1, nullptr);
    std::string message;
    try {
        VarnFFT3D fft(*data.contexts[0], 0, 20, 18, false);
    }
    catch (const RaduVOException& e) {
        message = e.what();
    }
    EXPECT_TRUE(std::regex_match(message, std::regex("Error initializing VkFFT: [1-9][0-9]*"))) << message;
}

// Whether every prime factor of n is at most 13, by trial division.
bool isLegalSize(int n) {
    for (int p = 2; p <= 13; p++)
        while (n%p == 0)
            n /= p;
    return n == 1;
}

TEST(FFTDimensions, SmallestLegalSizeNotBelowMinimum) {
    const int cases[][2] = {{1, 1}, {17, 18}, {34, 35}, {0, 1}, {-5, 1}, {26, 26}, {19, 20}, {37, 39}, {47, 48}, {169, 169}, {289, 294}};
    for (const auto& c : cases)
        EXPECT_EQ(c[1], VarnFFT3D::findLegalDimension(c[0])) << "minimum " << c[0];
    for (int minimum = 1; minimum <= 1000; minimum++) {
        int expected = minimum;
        while (!isLegalSize(expected))
            expected++;
        ASSERT_EQ(expected, VarnFFT3D::findLegalDimension(minimum)) << "minimum " << minimum;
    }
}

} // namespace
