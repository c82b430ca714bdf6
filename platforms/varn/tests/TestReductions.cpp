// Second-stage set-up of the device context, buffer clearing, and the force,
// energy and charge kernels, in each precision on PoCL.

#include "VarnContext.h"
#include "VarnForceInfo.h"
#include "raduvo/System.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <memory>

using namespace RaduVO;

namespace {

const double FixedScale = 4294967296.0;   // 2^32, the fixed-point force unit

/** A device context on a System of 40 particles (particle 3 massless), not yet initialised. */
class ReductionTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        system.reset(new System());
        for (int i = 0; i < 40; i++)
            system->addParticle(i == 3 ? 0.0 : 0.5*(i+1));
        data.reset(new VarnPlatform::PlatformData(*system, "", "", GetParam(), "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    bool realIsDouble() {
        return context().getUseDoublePrecision();
    }
    bool mixedIsDouble() {
        return context().getUseDoublePrecision() || context().getUseMixedPrecision();
    }
    /** Host values as the device's real4 records, x, y, z, w per entry. */
    void uploadReal4(VarnArray& array, const std::vector<double>& values) {
        if (realIsDouble())
            array.upload(values.data(), true);
        else {
            std::vector<float> narrow(values.begin(), values.end());
            array.upload(narrow.data(), true);
        }
    }
    std::vector<double> downloadReal4(VarnArray& array) {
        std::vector<double> values(4*array.getSize());
        if (realIsDouble())
            array.download(values.data(), true);
        else {
            std::vector<float> narrow(values.size());
            array.download(narrow.data(), true);
            values.assign(narrow.begin(), narrow.end());
        }
        return values;
    }
    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

} // namespace

TEST_P(ReductionTest, InitializeCreatesBuffers) {
    VarnContext& c = context();
    c.addEnergyParameterDerivative("lambda");
    c.addEnergyParameterDerivative("scale");
    c.addEnergyParameterDerivative("lambda");
    EXPECT_TRUE(c.requestPosqCharges());
    EXPECT_FALSE(c.requestPosqCharges());
    c.initializeContexts();
    c.initializeContexts();     // a second call does nothing
    const int padded = c.getPaddedNumAtoms();
    const int energySize = std::max(c.getNumThreadBlocks()*64,
            c.getNonbondedUtilities().getForceThreadBlockSize()*c.getNonbondedUtilities().getNumForceThreadBlocks());
    EXPECT_EQ(std::vector<std::string>({"lambda", "scale"}), c.getEnergyParamDerivNames());
    EXPECT_EQ((size_t) padded, c.getForceBuffers().getSize());   // one block per device context
    EXPECT_EQ((size_t) padded, c.getFloatForceBuffer().getSize());
    EXPECT_EQ(realIsDouble() ? 32 : 16, c.getForceBuffers().getElementSize());
    EXPECT_EQ((size_t) energySize, c.getEnergyBuffer().getSize());
    EXPECT_EQ(mixedIsDouble() ? 8 : 4, c.getEnergyBuffer().getElementSize());
    EXPECT_EQ((size_t) 2*energySize, c.getEnergyParamDerivBuffer().getSize());
    EXPECT_NE(nullptr, c.getPinnedBuffer());

    // Velocities zero, inverse masses in w, 0 for the massless particle and
    // for the padding entries.
    std::vector<double> velm(4*padded);
    if (c.getVelm().getElementSize() == 32)
        c.getVelm().download(velm.data(), true);
    else {
        std::vector<float> narrow(4*padded);
        c.getVelm().download(narrow.data(), true);
        velm.assign(narrow.begin(), narrow.end());
    }
    const double tolerance = (mixedIsDouble() ? 1e-15 : 1e-7);
    for (int i = 0; i < padded; i++) {
        double expected = (i < 40 && i != 3 ? 1.0/(0.5*(i+1)) : 0.0);
        EXPECT_EQ(0.0, velm[4*i]);
        EXPECT_NEAR(expected, velm[4*i+3], tolerance*expected) << i;
    }

    // Charges land in posq.w at each atom's sorted position.
    std::vector<double> charges(40);
    for (int i = 0; i < 40; i++)
        charges[i] = 0.1*i-1.3;
    uploadReal4(c.getPosq(), std::vector<double>(4*padded, 7.0));
    c.setCharges(charges);
    std::vector<double> posq = downloadReal4(c.getPosq());
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(realIsDouble() ? charges[i] : (double) (float) charges[i], posq[4*i+3]);
        EXPECT_EQ(7.0, posq[4*i]);
    }
    EXPECT_EQ(7.0, posq[4*40+3]);
}

TEST_P(ReductionTest, ReduceForcesFoldsBothRepresentations) {
    VarnContext& c = context();
    c.addForce(new VarnForceInfo(3));       // the context owns it and requests its buffers
    c.addForce(new ComputeForceInfo());
    c.requestForceBuffers(2);
    c.initialize();
    const int padded = c.getPaddedNumAtoms();
    ASSERT_EQ((size_t) 3*padded, c.getForceBuffers().getSize());
    // Fixed-point and real4 contributions per atom; the total is checked
    // against a double reference truncated toward zero.
    std::vector<long long> fixed(3*padded, 0);
    std::vector<double> real(4*3*padded, 0.0);
    fixed[0] = 1LL << 32;                   // atom 0, x: 1.0 ...
    real[0] = 0.5;                          // ... plus 0.5 in block 0
    fixed[padded+0] = -(3LL << 31);          // atom 0, y: -1.5 ...
    real[4*padded+1] = -0.25;               // ... plus -0.25 in block 1
    real[2] = -1e-10;                       // atom 0, z: below one fixed-point unit
    for (int i = 1; i < 40; i++) {
        fixed[i] = (long long) (0.75*i*FixedScale);
        real[4*i] = 0.125*i;
        real[4*(2*padded+i)+2] = -0.0625*i;
    }
    c.getLongForceBuffer().upload(fixed);
    uploadReal4(c.getForceBuffers(), real);
    c.reduceForces();
    std::vector<long long> fixedSum;
    c.getLongForceBuffer().download(fixedSum);
    std::vector<double> total = downloadReal4(c.getFloatForceBuffer());
    EXPECT_EQ(1.5, total[0]);
    EXPECT_EQ((long long) (1.5*FixedScale), fixedSum[0]);
    EXPECT_EQ(-1.75, total[1]);
    EXPECT_EQ((long long) (-1.75*FixedScale), fixedSum[padded]);
    EXPECT_EQ(0LL, fixedSum[2*padded]);     // truncated toward zero, not floored
    for (int i = 1; i < 40; i++) {
        double x = 0.75*i+0.125*i, z = -0.0625*i;
        EXPECT_EQ(x, total[4*i]) << i;
        EXPECT_EQ((long long) std::trunc(x*FixedScale), fixedSum[i]) << i;
        EXPECT_EQ((long long) std::trunc(z*FixedScale), fixedSum[2*padded+i]) << i;
    }

    // reduceBuffer sums the real4 blocks and overwrites the fixed-point buffer.
    uploadReal4(c.getForceBuffers(), real);
    c.reduceBuffer(c.getForceBuffers(), c.getLongForceBuffer(), 3);
    c.getLongForceBuffer().download(fixedSum);
    EXPECT_EQ((long long) (0.5*FixedScale), fixedSum[0]);
    EXPECT_EQ((long long) (-0.25*FixedScale), fixedSum[padded]);
}

TEST_P(ReductionTest, AutoclearAndEnergy) {
    VarnContext& c = context();
    c.initialize();      // registers three buffers
    // Four more, one of 6 bytes: 1 word is cleared, its last 2 bytes are kept.
    VarnArray a(c, 100, 4, "a"), b(c, 7, 16, "b"), d(c, 3000, 8, "d"), odd(c, 3, 2, "odd");
    VarnArray* extra[] = {&a, &b, &d, &odd};
    for (VarnArray* array : extra)
        c.addAutoclearBuffer(*array);
    VarnArray* all[] = {&c.getLongForceBuffer(), &c.getForceBuffers(), &c.getEnergyBuffer(), &a, &b, &d, &odd};
    for (VarnArray* array : all) {
        std::vector<unsigned char> bytes(array->getSize()*array->getElementSize(), 0xAB);
        array->upload(bytes.data(), true);
    }
    c.clearAutoclearBuffers();              // one six-buffer launch, then one single clear
    for (VarnArray* array : all) {
        std::vector<unsigned char> bytes(array->getSize()*array->getElementSize());
        array->download(bytes.data(), true);
        size_t cleared = (bytes.size()/4)*4;
        for (size_t i = 0; i < bytes.size(); i++)
            ASSERT_EQ(i < cleared ? 0 : 0xAB, bytes[i]) << array->getName() << " byte " << i;
    }
    EXPECT_EQ(0.0, c.reduceEnergy());

    // Every entry of the energy buffer counts. Multiples of 1/8 sum exactly in
    // every precision; the second set is checked against a double sum.
    const int n = (int) c.getEnergyBuffer().getSize();
    std::vector<double> exact(n), smooth(n);
    double exactSum = 0, smoothSum = 0, smoothAbs = 0;
    for (int i = 0; i < n; i++) {
        exact[i] = 0.125*(i%9)-0.25;
        smooth[i] = std::sin(0.37*i)+0.01*i;
    }
    auto uploadEnergies = [&](const std::vector<double>& values, double& sum, double& absSum) {
        sum = absSum = 0;
        if (mixedIsDouble()) {
            c.getEnergyBuffer().upload(values.data(), true);
            for (double v : values) {
                sum += v;
                absSum += std::fabs(v);
            }
        }
        else {
            std::vector<float> narrow(values.begin(), values.end());
            c.getEnergyBuffer().upload(narrow.data(), true);
            for (float v : narrow) {
                sum += v;
                absSum += std::fabs(v);
            }
        }
    };
    double exactAbs;
    uploadEnergies(exact, exactSum, exactAbs);
    EXPECT_EQ(exactSum, c.reduceEnergy());
    uploadEnergies(smooth, smoothSum, smoothAbs);
    // Tolerance: rounding of about log2(n) levels of partial sums.
    const double epsilon = (mixedIsDouble() ? 2.2e-16 : 1.2e-7);
    EXPECT_NEAR(smoothSum, c.reduceEnergy(), 20*epsilon*smoothAbs);
}

INSTANTIATE_TEST_SUITE_P(Precisions, ReductionTest, testing::Values("single", "mixed", "double"));
