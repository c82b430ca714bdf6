// The registry texts that no program of the platform compiles: each builds on
// the device with the defines its kernels need, and the arithmetic ones
// compute what they state (the direct-sum FFT with its real-to-complex
// wrapper against a direct 3-D DFT, the double-single arithmetic against
// double sums).

#include "CommonKernelSources.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "VarnTestSupport.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

typedef std::map<std::string, std::string> Defines;
typedef std::complex<double> Complex;

/** One device context of the given precision. */
class SpareTextTest : public VarnTest::PrecisionTest {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(system, "", "", precision(), "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    /** A device buffer of `count` real values (float or double by precision) holding `values`. */
    cl::Buffer realBuffer(const std::vector<double>& values) {
        const bool useDouble = context().getUseDoublePrecision();
        const size_t size = values.size()*(useDouble ? sizeof(double) : sizeof(float));
        cl::Buffer buffer(context().getContext(), CL_MEM_READ_WRITE, std::max<size_t>(size, 16));
        if (useDouble)
            context().getQueue().enqueueWriteBuffer(buffer, CL_TRUE, 0, size, values.data());
        else {
            std::vector<float> floats(values.begin(), values.end());
            context().getQueue().enqueueWriteBuffer(buffer, CL_TRUE, 0, size, floats.data());
        }
        return buffer;
    }
    std::vector<double> readReals(cl::Buffer& buffer, size_t count) {
        std::vector<double> values(count);
        if (context().getUseDoublePrecision())
            context().getQueue().enqueueReadBuffer(buffer, CL_TRUE, 0, count*sizeof(double), values.data());
        else {
            std::vector<float> floats(count);
            context().getQueue().enqueueReadBuffer(buffer, CL_TRUE, 0, count*sizeof(float), floats.data());
            values.assign(floats.begin(), floats.end());
        }
        return values;
    }
    void run(cl::Kernel& kernel, int workItems) {
        context().getQueue().enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange(workItems), cl::NullRange);
    }
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

} // namespace

// The device-independent forms of the Ewald, parameter and PME texts, the
// platform's Gay-Berne text, and the platform's constraints text (also in its double-single form, with the
// fp64 arithmetic written ahead of it), build with the defines of the
// platform's own programs.
TEST_P(SpareTextTest, TextsBuild) {
    VarnContext& c = context();
    const Defines ewald = {{"NUM_ATOMS", "10"}, {"PADDED_NUM_ATOMS", "32"}, {"KMAX_X", "4"}, {"KMAX_Y", "4"}, {"KMAX_Z", "5"},
        {"EXP_COEFFICIENT", "-0.3"}, {"ONE_4PI_EPS0", "138.935"}, {"M_PI", "3.141592653589793"}};
    EXPECT_NO_THROW(cl::Kernel(c.createProgram(CommonKernelSources::ewald, ewald), "calculateEwaldForces"));
    const Defines parameters = {{"HAS_EXCEPTIONS", "1"}, {"HAS_OFFSETS", "1"}, {"HAS_PARTICLE_OFFSETS", "1"},
        {"HAS_EXCEPTION_OFFSETS", "1"}, {"INCLUDE_EWALD", "1"}, {"INCLUDE_LJPME", "1"}, {"INCLUDE_LJPME_EXCEPTIONS", "1"},
        {"EWALD_SELF_ENERGY_SCALE", "1.5"}, {"LJPME_SELF_ENERGY_SCALE", "0.5"}, {"ONE_4PI_EPS0", "138.935"}};
    EXPECT_NO_THROW(cl::Kernel(c.createProgram(CommonKernelSources::nonbondedParameters, parameters), "computeParameters"));
    for (const bool dispersion : {false, true}) {
        Defines pme = {{"NUM_ATOMS", "10"}, {"PADDED_NUM_ATOMS", "32"}, {"PME_ORDER", "5"}, {"GRID_SIZE_X", "12"},
            {"GRID_SIZE_Y", "10"}, {"GRID_SIZE_Z", "9"}, {"EWALD_ALPHA", "3.1"}, {"EPSILON_FACTOR", "11.787"},
            {"RECIP_EXP_FACTOR", "1.02"}, {"M_PI", "3.141592653589793"}, {"USE_FIXED_POINT_CHARGE_SPREADING", "1"}};
        if (dispersion) {
            pme["USE_LJPME"] = "1";
            pme["CHARGE_FROM_SIGEPS"] = "1";
        }
        const std::string source = c.replaceStrings(CommonKernelSources::pme, {{"CHARGE", "charges[atom]"}});
        cl::Program program = c.createProgram(source, pme);
        for (const char* kernel : {"findAtomGridIndex", "gridSpreadCharge", "finishSpreadCharge", "reciprocalConvolution",
                "gridEvaluateEnergy", "gridInterpolateForce", "addForces", "addEnergy"})
            EXPECT_NO_THROW(cl::Kernel(program, kernel)) << kernel;
    }
    const Defines gayBerne = {{"USE_SWITCH", "1"}, {"CUTOFF_SQUARED", "1.44"}, {"USE_CUTOFF", "1"}, {"USE_PERIODIC", "1"},
        {"SWITCH_CUTOFF", "1.0"}, {"SWITCH_C3", "1250"}, {"SWITCH_C4", "9375"}, {"SWITCH_C5", "18750"}, {"PADDED_NUM_ATOMS", "32"}};
    cl::Program gayBerneProgram = c.createProgram(VarnKernelSources::gayBerne, gayBerne);
    for (const char* kernel : {"computeEllipsoidFrames", "findBlockBounds", "findNeighbors", "computeForce", "applyTorques"})
        EXPECT_NO_THROW(cl::Kernel(gayBerneProgram, kernel)) << kernel;
    EXPECT_NO_THROW(cl::Kernel(c.createProgram(VarnKernelSources::constraints), "applyPositionDeltas"));
    EXPECT_NO_THROW(cl::Kernel(c.createProgram(VarnKernelSources::fp64+VarnKernelSources::constraints,
            {{"USE_MIXED_PRECISION", "1"}, {"USE_DOUBLE_SINGLE", "1"}}), "applyPositionDeltas"));
}

// Three passes of execFFT around the packing kernels give the half spectrum
// of a real 4 x 3 x 6 grid, and the backward path returns 72 times the grid.
// Tolerance: each output sums 72 terms of size up to 1 through three passes of
// rounded twiddles and products; 20 rounding units of `real` times the 72 of
// the largest possible sum covers that (the backward path, whose values are
// 72 times larger, the same relative to them).
TEST_P(SpareTextTest, FFTMatchesDirectTransform) {
    VarnContext& c = context();
    const int X = 4, Y = 3, Z = 6, H = Z/2;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> grid(X*Y*Z);
    for (double& v : grid)
        v = VarnTest::toFloat(uniform(random));
    const Defines sizes = {{"XSIZE", "4"}, {"YSIZE", "3"}, {"ZSIZE", "6"}};
    cl::Program r2c = c.createProgram(VarnKernelSources::fftR2C, sizes);
    // The complex passes over the packed X x Y x H grid, sizes rotated after each.
    const int passSizes[3][3] = {{X, Y, H}, {H, X, Y}, {Y, H, X}};
    std::vector<cl::Kernel> forward, backward;
    for (const auto& s : passSizes)
        for (int sign : {-1, 1}) {
            const Defines defines = {{"XSIZE", std::to_string(s[0])}, {"YSIZE", std::to_string(s[1])},
                {"ZSIZE", std::to_string(s[2])}, {"SIGN", std::to_string(sign)}};
            (sign < 0 ? forward : backward).push_back(cl::Kernel(c.createProgram(VarnKernelSources::fft, defines), "execFFT"));
        }

    cl::Buffer real = realBuffer(grid);
    cl::Buffer packed = realBuffer(std::vector<double>(2*X*Y*H));
    cl::Buffer work = realBuffer(std::vector<double>(2*X*Y*H));
    cl::Buffer spectrum = realBuffer(std::vector<double>(2*X*Y*(H+1)));
    auto threePasses = [&](std::vector<cl::Kernel>& passes) {
        cl::Buffer* buffers[2] = {&packed, &work};
        for (int p = 0; p < 3; p++) {
            passes[p].setArg(0, *buffers[p%2]);
            passes[p].setArg(1, *buffers[(p+1)%2]);
            run(passes[p], X*Y*H);
        }
        return buffers[1];      // three passes end in `work`
    };
    // Pack `in`, run the three complex passes, unpack into `out`.
    auto transform = [&](const char* pack, const char* unpack, cl::Buffer& in, cl::Buffer& out, std::vector<cl::Kernel>& passes,
            int outputItems) {
        cl::Kernel packKernel(r2c, pack), unpackKernel(r2c, unpack);
        packKernel.setArg(0, in);
        packKernel.setArg(1, packed);
        run(packKernel, X*Y*H);
        unpackKernel.setArg(0, *threePasses(passes));
        unpackKernel.setArg(1, out);
        run(unpackKernel, outputItems);
    };
    transform("packForwardData", "unpackForwardData", real, spectrum, forward, X*Y*(H+1));
    const std::vector<double> result = readReals(spectrum, 2*X*Y*(H+1));

    double sumAbs = 0;
    for (double v : grid)
        sumAbs += std::fabs(v);
    const double tolerance = 20*realEps()*sumAbs;
    for (int kx = 0; kx < X; kx++)
        for (int ky = 0; ky < Y; ky++)
            for (int kz = 0; kz <= H; kz++) {
                Complex expected = 0;
                for (int x = 0; x < X; x++)
                    for (int y = 0; y < Y; y++)
                        for (int z = 0; z < Z; z++)
                            expected += grid[(x*Y+y)*Z+z]*std::polar(1.0, -2*M_PI*((double) kx*x/X+(double) ky*y/Y+(double) kz*z/Z));
                const int index = (kx*Y+ky)*(H+1)+kz;
                EXPECT_NEAR(expected.real(), result[2*index], tolerance) << kx << " " << ky << " " << kz;
                EXPECT_NEAR(expected.imag(), result[2*index+1], tolerance) << kx << " " << ky << " " << kz;
            }

    transform("packBackwardData", "unpackBackwardData", spectrum, real, backward, X*Y*H);
    const std::vector<double> restored = readReals(real, X*Y*Z);
    for (int i = 0; i < X*Y*Z; i++)
        EXPECT_NEAR(X*Y*Z*grid[i], restored[i], X*Y*Z*tolerance) << i;
}

// Double-single sums and products carry about 48 bits: a sum of 4096 floats
// of mixed sizes and signs, and products of it, to within a few units of
// 2^-46 of their magnitude, where plain float arithmetic is off by about
// 2^-24 times the number of terms. Built without relaxed-math options, as the
// text requires.
TEST_P(SpareTextTest, DoubleSingleArithmetic) {
    VarnContext& c = context();
    const int n = 4096;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<float> values(n);
    double exactSum = 0, sumAbs = 0;
    for (int i = 0; i < n; i++) {
        values[i] = (float) (uniform(random)*std::pow(10.0, (i%7)-3));
        exactSum += values[i];
        sumAbs += std::fabs(values[i]);
    }
    cl::Program program = c.createProgram(VarnKernelSources::fp64+
        "KERNEL void arithmetic(GLOBAL const float* values, int n, GLOBAL float* out) {\n"
        "    if (GLOBAL_ID != 0)\n"
        "        return;\n"
        "    DS sum = DS_init(0.0f, 0.0f), pairSum = DS_init(0.0f, 0.0f);\n"
        "    for (int i = 0; i < n; i++) {\n"
        "        sum = DS_add_float_rhs(sum, values[i]);\n"
        "        pairSum = DS_add(pairSum, DS_init(values[i], 0.0f));\n"
        "    }\n"
        "    const DS scaled = DS_mul_float_lhs(3.0f, sum);\n"
        "    const DS square = DS_mul(sum, sum);\n"
        "    out[0] = sum.x; out[1] = sum.y; out[2] = pairSum.x; out[3] = pairSum.y;\n"
        "    out[4] = scaled.x; out[5] = scaled.y; out[6] = square.x; out[7] = square.y;\n"
        "    out[8] = DS_to_float(sum);\n"
        "}\n", "");
    cl::Kernel kernel(program, "arithmetic");
    cl::Buffer in(c.getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, n*sizeof(float), values.data());
    cl::Buffer out(c.getContext(), CL_MEM_WRITE_ONLY, 9*sizeof(float));
    kernel.setArg(0, in);
    kernel.setArg(1, n);
    kernel.setArg(2, out);
    run(kernel, 1);
    std::vector<float> r(9);
    c.getQueue().enqueueReadBuffer(out, CL_TRUE, 0, r.size()*sizeof(float), r.data());
    const double unit = std::ldexp(1.0, -46);
    // Each addition adds at most about 2^-48 of the running magnitude, at most sumAbs.
    EXPECT_NEAR(exactSum, (double) r[0]+r[1], n*unit*sumAbs/4);
    EXPECT_NEAR(exactSum, (double) r[2]+r[3], n*unit*sumAbs/4);
    const double sum = (double) r[0]+r[1];
    EXPECT_NEAR(3*sum, (double) r[4]+r[5], 4*unit*std::fabs(3*sum));
    EXPECT_NEAR(sum*sum, (double) r[6]+r[7], 4*unit*sum*sum);
    EXPECT_EQ((float) sum, r[8]);
    // A plain float sum of the same values is far less accurate: the test can tell the two apart.
    float plain = 0;
    for (float v : values)
        plain += v;
    EXPECT_GT(std::fabs(plain-exactSum), 1000*n*unit*sumAbs/4);
}

INSTANTIATE_TEST_SUITE_P(Precisions, SpareTextTest, ::testing::Values(std::string("single"), std::string("double")),
        VarnTest::PrecisionName());
