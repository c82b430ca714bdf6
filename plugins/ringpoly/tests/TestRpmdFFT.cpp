// The normal-mode FFT code generator: its text, compiled into a test kernel,
// against a direct DFT written here in double precision, in both directions
// and all three precision modes; round trips; refused sizes; the shape of the
// generated text.

#include "CommonIntegrateRPMDStepKernel.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <sstream>

using namespace RaduVO;

namespace {

// Each size factors into 2, 3, 4 and 5, the radices that PassStructure expects. 1 needs no pass, 2
// to 5 need one each, and the rest mix radices, such as 30 = 5*3*2 and 32 = 4*4*2.
const int sizes[] = {1, 2, 3, 4, 5, 6, 8, 12, 30, 32};
// Must be at least the largest entry of sizes: it fixes the length of the host and device buffers
// in run() and, as MAX_SIZE, of the kernels' local arrays.
const int maxSize = 32;

/** A direct DFT of three interleaved complex signals: exponent -2 pi i nk/N forward, + backward, unscaled. */
std::vector<std::complex<double>> directDFT(const std::vector<std::complex<double>>& x, int n, bool forward) {
    // Sample j of signal c sits at index 3*j+c, in the input and the result alike.
    std::vector<std::complex<double>> result(x.size());
    const double sign = (forward ? -1.0 : 1.0);
    for (int k = 0; k < n; k++)
        for (int c = 0; c < 3; c++) {
            std::complex<double> sum = 0;
            // Taking j*k modulo n in integers keeps the angle within one turn without changing the
            // phase, so the reference loses no accuracy to large arguments. For n = 32 and j = k =
            // 31, 961%32 = 1 gives a 32nd of a turn.
            for (int j = 0; j < n; j++)
                sum += x[3*j+c]*std::polar(1.0, sign*2*M_PI*(double) ((j*k)%n)/n);
            result[3*k+c] = sum;
        }
    return result;
}

/** One program holding a forward and a backward kernel per size, each run as one work group of N items. */
std::string testProgram(CommonIntegrateRPMDStepKernel& kernel) {
    std::stringstream source;
    // Complex products of one factor c1 with three values at once, one per signal. The Conj forms
    // multiply by the conjugate of c1. The table w below is built with a negative angle for both
    // directions, so it is the conjugate that turns its entries into backward factors.
    source << "DEVICE mixed3 multiplyComplexRealPart(mixed2 c1, mixed3 c2r, mixed3 c2i) { return c1.x*c2r-c1.y*c2i; }\n"
              "DEVICE mixed3 multiplyComplexImagPart(mixed2 c1, mixed3 c2r, mixed3 c2i) { return c1.x*c2i+c1.y*c2r; }\n"
              "DEVICE mixed3 multiplyComplexRealPartConj(mixed2 c1, mixed3 c2r, mixed3 c2i) { return c1.x*c2r+c1.y*c2i; }\n"
              "DEVICE mixed3 multiplyComplexImagPartConj(mixed2 c1, mixed3 c2r, mixed3 c2i) { return c1.x*c2i-c1.y*c2r; }\n";
    for (int n : sizes)
        for (bool forward : {true, false}) {
            // Each work item loads one sample, three real parts and then three imaginary parts,
            // and one entry of w. The barrier is needed before the generated text because a pass
            // combines entries written by other items. The argument "x" makes that text work on
            // xreal and ximag, which are the two halves of data split at LOCAL_SIZE: for n = 5,
            // entries 0-4 and 5-9.
            source << "KERNEL void fft" << n << (forward ? "forward" : "backward") << "(GLOBAL const mixed* input, GLOBAL mixed* output) {\n"
                      "    const int blockStart = 0;\n"
                      "    const int indexInBlock = LOCAL_ID;\n"
                      "    LOCAL mixed3 data[2*MAX_SIZE];\n"
                      "    LOCAL mixed3 temp[2*MAX_SIZE];\n"
                      "    LOCAL mixed2 w[MAX_SIZE];\n"
                      "    LOCAL_ARG mixed3* xreal = &data[0];\n"
                      "    LOCAL_ARG mixed3* ximag = &data[LOCAL_SIZE];\n"
                      "    const mixed angle = -2*((mixed) M_PI)*indexInBlock/" << n << ";\n"
                      "    w[indexInBlock] = make_mixed2(cos(angle), sin(angle));\n"
                      "    xreal[indexInBlock] = make_mixed3(input[6*indexInBlock], input[6*indexInBlock+1], input[6*indexInBlock+2]);\n"
                      "    ximag[indexInBlock] = make_mixed3(input[6*indexInBlock+3], input[6*indexInBlock+4], input[6*indexInBlock+5]);\n"
                      "    SYNC_THREADS;\n"
                   << kernel.createFFT(n, "x", forward) <<
                      "    output[6*indexInBlock] = xreal[indexInBlock].x;\n"
                      "    output[6*indexInBlock+1] = xreal[indexInBlock].y;\n"
                      "    output[6*indexInBlock+2] = xreal[indexInBlock].z;\n"
                      "    output[6*indexInBlock+3] = ximag[indexInBlock].x;\n"
                      "    output[6*indexInBlock+4] = ximag[indexInBlock].y;\n"
                      "    output[6*indexInBlock+5] = ximag[indexInBlock].z;\n"
                      "}\n";
        }
    return source.str();
}

class RpmdFFT : public VarnTest::PrecisionTest {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        context.reset(new Context(system, integrator, VarnTest::platform(), properties()));
        cc = &VarnTest::deviceContext(*context);
        // The kernel object is built directly on the device context and not initialized, since
        // these tests call nothing on it but createFFT.
        kernel.reset(new CommonIntegrateRPMDStepKernel("IntegrateRPMDStep", VarnTest::platform(), *cc));
    }
    /** Runs the compiled kernel of size n and direction on x (3 interleaved signals). */
    std::vector<std::complex<double>> run(ComputeProgram& program, int n, bool forward, const std::vector<std::complex<double>>& x) {
        // The device type mixed is a float in single precision and a double in both mixed and
        // double.
        const int elementSize = (precision() == "single" ? 4 : 8);
        ComputeArray input, output;
        input.initialize(*cc, 6*maxSize, elementSize, "fftInput");
        output.initialize(*cc, 6*maxSize, elementSize, "fftOutput");
        // The arrays have room for maxSize samples whatever n is, so the host vector has that
        // length too and stays zero past 6*n.
        std::vector<double> values(6*maxSize, 0.0);
        for (int j = 0; j < n; j++)
            for (int c = 0; c < 3; c++) {
                // For example, sample 2 of signal 1, x[7], goes to values[13] and values[16].
                values[6*j+c] = x[3*j+c].real();
                values[6*j+3+c] = x[3*j+c].imag();
            }
        // The host values are doubles even where the array holds floats, so the upload has to
        // convert them in single precision.
        input.upload(values, true);
        // The name must follow the pattern in testProgram, for example fft30backward.
        ComputeKernel fft = program->createKernel("fft"+std::to_string(n)+(forward ? "forward" : "backward"));
        fft->addArrayArg(input);
        fft->addArrayArg(output);
        // Global and local size are both n, which gives a single group. LOCAL_ID then runs over
        // the n samples and LOCAL_SIZE equals n, as the kernel's indexing assumes.
        fft->execute(n, n);
        std::vector<double> result(6*maxSize);
        if (elementSize == 4) {
            std::vector<float> floats(6*maxSize);
            output.download(floats.data(), true);
            std::copy(floats.begin(), floats.end(), result.begin());
        }
        else
            output.download(result.data(), true);
        std::vector<std::complex<double>> y(3*n);
        for (int j = 0; j < n; j++)
            for (int c = 0; c < 3; c++)
                y[3*j+c] = std::complex<double>(result[6*j+c], result[6*j+3+c]);
        return y;
    }
    // Members are destroyed in reverse order, so the kernel goes before the context, and the
    // context before the integrator and system it was built from.
    System system;
    VerletIntegrator integrator{0.001};
    std::unique_ptr<Context> context;
    ComputeContext* cc = nullptr;
    std::unique_ptr<CommonIntegrateRPMDStepKernel> kernel;
};

TEST_P(RpmdFFT, MatchesDirectDFTAndRoundTrips) {
    ComputeProgram program = cc->compileProgram(testProgram(*kernel), {{"MAX_SIZE", std::to_string(maxSize)}});
    std::mt19937 random(1234);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int n : sizes) {
        std::vector<std::complex<double>> x(3*n);
        double sumAbs = 0;
        for (auto& value : x) {
            value = std::complex<double>(uniform(random), uniform(random));
            sumAbs += std::abs(value);
        }
        // Inputs are rounded to the device's mixed type and each butterfly pass
        // adds a few rounding units of the running magnitude (at most the sum
        // of the input moduli); 16 units per pass plus the twiddles bound it.
        const int passes = (n == 1 ? 0 : (int) std::ceil(std::log2((double) n)));
        const double tol = 16*(passes+1)*mixedEps()*sumAbs;
        for (bool forward : {true, false}) {
            std::vector<std::complex<double>> expected = directDFT(x, n, forward);
            std::vector<std::complex<double>> actual = run(program, n, forward, x);
            for (int i = 0; i < 3*n; i++) {
                ASSERT_NEAR(expected[i].real(), actual[i].real(), tol) << "N = " << n << (forward ? " forward" : " backward") << ", entry " << i;
                ASSERT_NEAR(expected[i].imag(), actual[i].imag(), tol) << "N = " << n << (forward ? " forward" : " backward") << ", entry " << i;
            }
            if (forward) {
                // Forward, then backward on the device: N times the input.
                std::vector<std::complex<double>> back = run(program, n, false, actual);
                for (int i = 0; i < 3*n; i++) {
                    ASSERT_NEAR(n*x[i].real(), back[i].real(), 2*n*tol) << "N = " << n << ", entry " << i;
                    ASSERT_NEAR(n*x[i].imag(), back[i].imag(), 2*n*tol) << "N = " << n << ", entry " << i;
                }
            }
        }
    }
}

VARN_INSTANTIATE_PRECISIONS(RpmdFFT);

/** The generator on a double-precision context, for checks of the text alone. */
class RpmdFFTText : public ::testing::Test {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        context.reset(new Context(system, integrator, VarnTest::platform(), {{"Precision", "double"}}));
        kernel.reset(new CommonIntegrateRPMDStepKernel("IntegrateRPMDStep", VarnTest::platform(), VarnTest::deviceContext(*context)));
    }
    System system;
    VerletIntegrator integrator{0.001};
    std::unique_ptr<Context> context;
    std::unique_ptr<CommonIntegrateRPMDStepKernel> kernel;
};

TEST_F(RpmdFFTText, RefusesSizesWithOtherPrimeFactors) {
    for (int n : {7, 14, 49}) {
        try {
            kernel->createFFT(n, "q", true);
            FAIL() << "size " << n << " was accepted";
        }
        catch (const RaduVOException& e) {
            // The message names the size that was asked for, so 14 is reported as 14 and not as
            // the factor 7 left over.
            EXPECT_EQ("Illegal size for FFT: "+std::to_string(n), std::string(e.what()));
        }
    }
}

TEST_F(RpmdFFTText, PassStructure) {
    // The radices of the passes, in order, as the generator documents them.
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {1, {}}, {2, {2}}, {3, {3}}, {4, {4}}, {6, {3, 2}}, {8, {4, 2}}, {10, {5, 2}}, {12, {4, 3}},
        {16, {4, 4}}, {30, {5, 3, 2}}, {32, {4, 4, 2}}, {64, {4, 4, 4}}
    };
    for (const auto& entry : cases) {
        const std::string text = kernel->createFFT(entry.first, "v", false);
        // A second call must give identical text, so no state may carry over between calls.
        EXPECT_EQ(text, kernel->createFFT(entry.first, "v", false)) << "N = " << entry.first;
        std::string radices;
        // The marker is 7 characters long, so pos+7 is the radix, a single digit. Size 30 yields
        // "532".
        for (size_t pos = text.find("(radix "); pos != std::string::npos; pos = text.find("(radix ", pos+1))
            radices += text.substr(pos+7, 1);
        std::string expected;
        for (int radix : entry.second)
            expected += std::to_string(radix);
        EXPECT_EQ(expected, radices) << "N = " << entry.first;
        // The passes alternate between two buffers, so an odd number of them leaves the result in
        // the second one and it must be copied back. Size 30 has three passes and copies; 12 has
        // two and 1 has none, so they do not.
        const bool copiesBack = (text.find("real0[indexInBlock] = real1[indexInBlock];") != std::string::npos);
        EXPECT_EQ(entry.second.size()%2 == 1, copiesBack) << "N = " << entry.first;
        EXPECT_EQ(copiesBack, text.find("SYNC_WARPS;") != std::string::npos) << "N = " << entry.first;
        // Position 0 means the text starts with this block, whose aliases point to vreal and
        // vimag, names formed from the argument "v".
        EXPECT_EQ(0u, text.find("{\nLOCAL_ARG mixed3* real0 = vreal;\nLOCAL_ARG mixed3* imag0 = vimag;\n")) << "N = " << entry.first;
    }
}

} // namespace
