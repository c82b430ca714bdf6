// The PME convolution of CPU devices that is fused with the x passes of the
// 3-D FFT (reciprocalConvolutionLinesX through VarnFFT3D::execFusedLinesX):
// a real grid goes forward, is multiplied by the convolution factor of each
// wave vector (electrostatic and dispersion forms, the k = 0 term of the
// electrostatic grid kept), comes back, and the energy 1/2 sum factor*|S|^2
// is accumulated on the way. Both are checked against a double-precision
// reference written here: direct DFTs over the whole grid and the factors
// from their formulas, in a triclinic box, on grids with odd and even z
// (with and without the kz = GRID_SIZE_Z/2 term), with partial vector runs,
// and with fewer work items than lines so that items loop.

#include "VarnArray.h"
#include "VarnContext.h"
#include "VarnFFT3D.h"
#include "VarnKernelSources.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

using Complex = std::complex<double>;

struct FusedCase {
    int x, y, z;
    bool dispersion;
    int maxWorkItems;
};

// x and y are odd: then every wave vector's mirror is exactly -m, so the
// energy's full-grid sum and the half spectrum's weighted sum are the same
// sum, also in a triclinic box.
const FusedCase Cases[] = {
    {9, 7, 10, false, 1000},   // even z: kz = 5 counts once; 6 of 8/16 lanes
    {7, 9, 7, false, 5},       // odd z; five items loop over the lines
    {5, 3, 40, false, 1000},   // 21 kz: a full run and a partial one
    {9, 5, 12, true, 3},       // dispersion factor, no k = 0 exception
};

// Triclinic box in reduced form (nm) and the Ewald parameters.
const double BoxA[3] = {2.0, 0, 0}, BoxB[3] = {0.4, 1.8, 0}, BoxC[3] = {-0.3, 0.5, 1.9};
const double Alpha = 3.1;

// Deterministic values in [-1, 1).
double value(size_t i) {
    unsigned long long v = (i+7)*6364136223846793005ULL+1442695040888963407ULL;
    v ^= v >> 29;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 32;
    return (double) (v%2000001)/1000000.0-1.0;
}

// Unnormalised DFT of the whole grid with exp(sign 2 pi i k.n/N).
std::vector<Complex> dft(const std::vector<Complex>& in, int nx, int ny, int nz, int sign) {
    std::vector<Complex> out(in.size());
    for (int kx = 0; kx < nx; kx++)
        for (int ky = 0; ky < ny; ky++)
            for (int kz = 0; kz < nz; kz++) {
                Complex sum = 0;
                for (int x = 0; x < nx; x++)
                    for (int y = 0; y < ny; y++)
                        for (int z = 0; z < nz; z++) {
                            const double phase = (double) ((kx*x)%nx)/nx+(double) ((ky*y)%ny)/ny+(double) ((kz*z)%nz)/nz;
                            sum += in[((size_t) x*ny+y)*nz+z]*std::polar(1.0, sign*2*M_PI*phase);
                        }
                out[((size_t) kx*ny+ky)*nz+kz] = sum;
            }
    return out;
}

class PmeFusedConvolutionTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        system.addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(system, "", "", GetParam(), "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    template <class Real, class Real4>
    void run(const FusedCase& c);
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

template <class Real, class Real4>
void PmeFusedConvolutionTest::run(const FusedCase& c) {
    VarnContext& cc = context();
    const int nx = c.x, ny = c.y, nz = c.z, zOut = nz/2+1;
    const size_t count = (size_t) nx*ny*nz;
    VarnFFT3D fft(cc, nx, ny, nz, true);
    ASSERT_TRUE(fft.hasFusedLinesX());

    // Reciprocal box (as the force passes it) and B-spline moduli
    // (any positive values symmetric under k -> N-k, as the moduli of a
    // B-spline are).
    const double a = BoxA[0], bx = BoxB[0], by = BoxB[1], cx = BoxC[0], cy = BoxC[1], cz = BoxC[2];
    const double s = 1.0/(a*by*cz);
    const double recip[3][3] = {{by*cz*s, 0, 0}, {-bx*cz*s, a*cz*s, 0}, {(bx*cy-by*cx)*s, -a*cy*s, a*by*s}};
    std::vector<Real> moduli[3];
    const int sizes[3] = {nx, ny, nz};
    for (int axis = 0; axis < 3; axis++)
        for (int k = 0; k < sizes[axis]; k++)
            moduli[axis].push_back((Real) (0.6+0.3*value(1000*axis+std::min(k, sizes[axis]-k))));

    std::map<std::string, std::string> defines = {{"PME_ORDER", "5"}, {"NUM_ATOMS", "1"},
            {"PADDED_NUM_ATOMS", cc.intToString(cc.getPaddedNumAtoms())},
            {"RECIP_EXP_FACTOR", cc.doubleToString(M_PI*M_PI/(Alpha*Alpha))},
            {"GRID_SIZE_X", cc.intToString(nx)}, {"GRID_SIZE_Y", cc.intToString(ny)}, {"GRID_SIZE_Z", cc.intToString(nz)},
            {"EPSILON_FACTOR", "1"}, {"M_PI", cc.doubleToString(M_PI)}, {"USE_FIXED_POINT_CHARGE_SPREADING", "1"},
            {"PME_SPREAD_SLABS", "1"}};
    if (c.dispersion) {
        defines["USE_LJPME"] = "1";
        defines["EWALD_ALPHA"] = cc.doubleToString(Alpha);
        defines["CHARGE_FROM_SIGEPS"] = "1";
    }
    fft.addFusedLinesXDefines(defines);
    if (cc.getUseMixedPrecision())
        defines["USE_MIXED_ENERGY_LANES"] = "1";
    const std::string pme = cc.replaceStrings(VarnKernelSources::pme, {{"CHARGE", "charges[atom]"}});
    cl::Program program = cc.createProgram(pme+"\n"+VarnKernelSources::fft3D_cpu+"\n"+VarnKernelSources::pmeConvolution_cpu, defines);
    cl::Kernel kernel(program, "reciprocalConvolutionLinesX");

    std::vector<Real> input(count);
    std::vector<Complex> reference(count);
    for (size_t i = 0; i < count; i++) {
        input[i] = (Real) value(i);
        reference[i] = (double) input[i];
    }
    VarnArray grid(cc, count, sizeof(Real), "grid");
    VarnArray spectrum(cc, 2*(size_t) nx*ny*zOut, sizeof(Real), "spectrum");
    VarnArray modX(cc, nx, sizeof(Real), "moduliX"), modY(cc, ny, sizeof(Real), "moduliY"), modZ(cc, nz, sizeof(Real), "moduliZ");
    const int energySize = 1000;
    const size_t mixedSize = (cc.getUseDoublePrecision() || cc.getUseMixedPrecision() ? sizeof(double) : sizeof(float));
    VarnArray energyBuffer(cc, energySize, mixedSize, "energy");
    grid.upload(input);
    modX.upload(moduli[0]);
    modY.upload(moduli[1]);
    modZ.upload(moduli[2]);
    cc.clearBuffer(energyBuffer);
    kernel.setArg<cl::Buffer>(3, modX.getDeviceBuffer());
    kernel.setArg<cl::Buffer>(4, modY.getDeviceBuffer());
    kernel.setArg<cl::Buffer>(5, modZ.getDeviceBuffer());
    for (int i = 0; i < 3; i++)
        kernel.setArg<Real4>(6+i, Real4((Real) recip[i][0], (Real) recip[i][1], (Real) recip[i][2], 0));
    kernel.setArg<cl::Buffer>(9, energyBuffer.getDeviceBuffer());
    kernel.setArg<cl_int>(10, 1);
    fft.execFusedLinesX(grid, spectrum, kernel, c.maxWorkItems);
    std::vector<Real> result;
    grid.download(result);
    double energy = 0;
    if (mixedSize == sizeof(double)) {
        std::vector<double> e;
        energyBuffer.download(e);
        for (double v : e)
            energy += v;
    }
    else {
        std::vector<float> e;
        energyBuffer.download(e);
        for (float v : e)
            energy += v;
    }

    // Reference: S = forward DFT; factor of each point from its wave vector
    // m (components of the lower half of each axis taken as negative);
    // energy over the whole grid; the convolved half spectrum extended by
    // its conjugate mirrors and transformed back (the real part).
    const std::vector<Complex> S = dft(reference, nx, ny, nz, -1);
    const double volume = a*by*cz;
    auto factor = [&](int kx, int ky, int kz) {
        const int m[3] = {kx < (nx+1)/2 ? kx : kx-nx, ky < (ny+1)/2 ? ky : ky-ny, kz < (nz+1)/2 ? kz : kz-nz};
        // recip[i][j] is component i of reciprocal vector j.
        double m2 = 0;
        for (int i = 0; i < 3; i++) {
            double h = 0;
            for (int j = 0; j < 3; j++)
                h += m[j]*recip[i][j];
            m2 += h*h;
        }
        const double b = (double) moduli[0][kx]*(double) moduli[1][ky]*(double) moduli[2][kz];
        if (!c.dispersion)
            return std::exp(-M_PI*M_PI*m2/(Alpha*Alpha))/(M_PI*m2*b*volume);
        const double mm = std::sqrt(m2), bb = M_PI*mm/Alpha;
        return (2*M_PI*M_PI*M_PI*std::sqrt(M_PI)*std::erfc(bb)*m2*mm+std::exp(-bb*bb)*(Alpha*Alpha*Alpha-2*Alpha*M_PI*M_PI*m2))
                *(-(2*M_PI/6)*std::sqrt(M_PI)/volume)/b;
    };
    double expectedEnergy = 0, energyScale = 0, maxS = 0, outputScale = 0;
    for (const Complex& v : S)
        maxS = std::max(maxS, std::abs(v));
    std::vector<Complex> convolved(count);
    for (int kx = 0; kx < nx; kx++)
        for (int ky = 0; ky < ny; ky++)
            for (int kz = 0; kz < nz; kz++) {
                const size_t i = ((size_t) kx*ny+ky)*nz+kz;
                const bool origin = (kx == 0 && ky == 0 && kz == 0);
                if (origin && !c.dispersion) {
                    convolved[i] = S[i];
                    continue;
                }
                const double f = factor(kx, ky, kz);
                expectedEnergy += 0.5*f*std::norm(S[i]);
                energyScale += 0.5*std::fabs(f)*(std::norm(S[i])+std::abs(S[i])*maxS);
                if (kz < zOut)
                    convolved[i] = f*S[i];
            }
    for (int kx = 0; kx < nx; kx++)
        for (int ky = 0; ky < ny; ky++)
            for (int kz = zOut; kz < nz; kz++)
                convolved[((size_t) kx*ny+ky)*nz+kz] = std::conj(convolved[((size_t) ((nx-kx)%nx)*ny+(ny-ky)%ny)*nz+nz-kz]);
    for (const Complex& v : convolved)
        outputScale += std::abs(v);
    const std::vector<Complex> expected = dft(convolved, nx, ny, nz, 1);

    // Budget: 4 roundings per radix pass of each transform (log2 of the
    // count passes, two transforms) and 16 for the factor's exponential and
    // divisions, relative to the sum of the magnitudes that enter each
    // value (the convolved spectrum for the grid, factor times |S| times the
    // largest |S| for the energy).
    const double eps = (sizeof(Real) == sizeof(double) ? DBL_EPSILON : FLT_EPSILON);
    const double budget = eps*(8*std::log2((double) count)+16);
    EXPECT_NEAR(expectedEnergy, energy, budget*energyScale);
    for (size_t i = 0; i < count; i++)
        ASSERT_NEAR(expected[i].real(), result[i], budget*outputScale) << "point " << i;
}

TEST_P(PmeFusedConvolutionTest, MatchesDirectTransformsAndFactors) {
    for (const FusedCase& c : Cases) {
        SCOPED_TRACE(testing::Message() << c.x << " x " << c.y << " x " << c.z << (c.dispersion ? " dispersion" : "")
                << ", at most " << c.maxWorkItems << " work items");
        if (context().getUseDoublePrecision())
            run<double, mm_double4>(c);
        else
            run<float, mm_float4>(c);
    }
}

// The form is chosen on CPU devices only; everything else keeps
// reciprocalConvolution between two whole transforms.
TEST_P(PmeFusedConvolutionTest, OnlyRealToComplexCpuPlansFuse) {
    VarnFFT3D complexPlan(context(), 5, 6, 7, false);
    EXPECT_FALSE(complexPlan.hasFusedLinesX());
    std::map<std::string, std::string> defines;
    EXPECT_THROW(complexPlan.addFusedLinesXDefines(defines), RaduVOException);
    VarnFFT3D realPlan(context(), 5, 6, 7, true);
    EXPECT_EQ(context().getIsCPU(), realPlan.hasFusedLinesX());
}

INSTANTIATE_TEST_SUITE_P(Precisions, PmeFusedConvolutionTest, testing::Values("single", "mixed", "double"),
        [](const testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
