// State transfers of a Context on "VUD" in the three precision modes:
// positions, velocities, forces, box, time and step count reach the host in
// System order, with the device's sorted order and periodic cell offsets
// taken back out.

#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "VarnUpdateStateDataKernel.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

using namespace RaduVO;

namespace {

const int NumAtoms = 40;    // pads to 64: the padding entries are exercised too

/** 40 atoms of distinct masses; positions that float cannot hold exactly. */
struct Model {
    Model() : integrator(0.001) {
        for (int i = 0; i < NumAtoms; i++) {
            system.addParticle(1.0+0.25*i);
            positions.push_back(Vec3(0.1*i+1e-9*i, 1.7-0.05*i+3e-10, -0.3+0.07*(i%7)+1e-11*i));
            velocities.push_back(Vec3(0.5-0.01*i+1e-12, -0.2*i+1e-9, 1.0/(i+1)));
        }
    }
    System system;
    VerletIntegrator integrator;
    std::vector<Vec3> positions, velocities;
};

/**
 * Stores atoms the way a reordering leaves them: sorted position i holds
 * System atom order[i], wrapped by offsets[i] cells (device position = host
 * position + offset.x a + offset.y b + offset.z c), with its velocity,
 * charge and inverse mass. The device arrays must be in System order before.
 */
void placeAtoms(VarnContext& cc, const std::vector<Vec3>& positions, const std::vector<Vec3>& velocities,
        const std::vector<int>& order, const std::vector<mm_int4>& offsets) {
    for (int i = 0; i < cc.getPaddedNumAtoms(); i++)
        ASSERT_EQ(i, cc.getAtomIndex()[i]);
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    std::vector<mm_double4> posq = VarnTest::readVec4(cc.getPosq()), velm = VarnTest::readVec4(cc.getVelm());
    std::vector<mm_double4> sortedPosq(posq.size()), sortedVelm(velm.size()), correction(posq.size());
    for (size_t i = 0; i < positions.size(); i++) {
        int atom = order[i];
        Vec3 p = positions[atom]+a*offsets[i].x+b*offsets[i].y+c*offsets[i].z;
        sortedPosq[i] = mm_double4(p.x, p.y, p.z, posq[atom].w);
        correction[i] = mm_double4(VarnTest::lowOrderPart(p.x), VarnTest::lowOrderPart(p.y), VarnTest::lowOrderPart(p.z), 0.0);
        sortedVelm[i] = mm_double4(velocities[atom].x, velocities[atom].y, velocities[atom].z, velm[atom].w);
    }
    VarnTest::writeVec4(cc.getPosq(), sortedPosq);
    if (cc.getUseMixedPrecision())
        VarnTest::writeVec4(cc.getPosqCorrection(), correction);
    VarnTest::writeVec4(cc.getVelm(), sortedVelm);
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(offsets);
}

/** The real atoms in reverse, the padding in place. */
std::vector<int> reversedOrder(int numAtoms, int paddedNumAtoms) {
    std::vector<int> order(paddedNumAtoms);
    for (int i = 0; i < paddedNumAtoms; i++)
        order[i] = (i < numAtoms ? numAtoms-1-i : i);
    return order;
}

std::vector<mm_int4> someOffsets(int paddedNumAtoms, int numAtoms) {
    std::vector<mm_int4> offsets(paddedNumAtoms);
    for (int i = 0; i < numAtoms; i++)
        offsets[i] = mm_int4(i%3-1, (7*i)%5-2, i%2, 0);
    return offsets;
}

double magnitude(const Vec3& v) {
    return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
}

class StateData : public VarnTest::PrecisionTest {
protected:
    /**
     * Relative rounding unit of a stored position: float in "single", about
     * float squared in "mixed" (a float plus a float correction), double in
     * "double".
     */
    double positionEps() const {
        return (precision() == "single" ? FLT_EPSILON : (precision() == "mixed" ? FLT_EPSILON*FLT_EPSILON : DBL_EPSILON));
    }
    /** Each component within `budget` units of `scale` (the largest magnitude the device held). */
    void expectClose(const std::vector<Vec3>& expected, const std::vector<Vec3>& actual, double eps, double budget, double scale) {
        ASSERT_EQ(expected.size(), actual.size());
        for (size_t i = 0; i < expected.size(); i++) {
            double tol = eps*budget*std::max(scale, magnitude(expected[i]));
            EXPECT_NEAR(expected[i].x, actual[i].x, tol) << "atom " << i;
            EXPECT_NEAR(expected[i].y, actual[i].y, tol) << "atom " << i;
            EXPECT_NEAR(expected[i].z, actual[i].z, tol) << "atom " << i;
        }
    }
};

} // namespace

TEST_P(StateData, NewContextStartsFromZerosAndTheDefaultBox) {
    Model model;
    model.system.setDefaultPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0.5, 4, 0), Vec3(-1, 1, 5));
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    for (const Vec3& p : context.getPositions())
        EXPECT_EQ(0.0, magnitude(p));
    for (const Vec3& v : context.getVelocities())
        EXPECT_EQ(0.0, magnitude(v));
    EXPECT_EQ(0.0, context.getTime());
    EXPECT_EQ(0, context.getStepCount());
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    EXPECT_EQ(3.0, a.x);
    EXPECT_EQ(0.5, b.x);
    EXPECT_EQ(4.0, b.y);
    EXPECT_EQ(-1.0, c.x);
    EXPECT_EQ(1.0, c.y);
    EXPECT_EQ(5.0, c.z);
}

TEST_P(StateData, StateRoundTripsInSystemOrder) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    context.setTime(1234.5+1.0/3.0);
    context.setStepCount(123456789012LL);
    const Vec3 a(3, 0, 0), b(0.5, 4, 0), c(-1, 1, 5);
    context.setPeriodicBoxVectors(a, b, c);
    expectClose(model.positions, context.getPositions(), positionEps(), 1, 0);
    expectClose(model.velocities, context.getVelocities(), mixedEps(), 1, 0);
    EXPECT_EQ(1234.5+1.0/3.0, context.getTime());
    EXPECT_EQ(123456789012LL, context.getStepCount());
    Vec3 a2, b2, c2;
    context.getPeriodicBoxVectors(a2, b2, c2);
    EXPECT_EQ(0.0, magnitude(a2-a));
    EXPECT_EQ(0.0, magnitude(b2-b));
    EXPECT_EQ(0.0, magnitude(c2-c));
    if (precision() == "mixed") {
        // Positions float cannot hold still come back to double precision.
        double largestError = 0;
        std::vector<Vec3> positions = context.getPositions();
        for (int i = 0; i < NumAtoms; i++)
            largestError = std::max(largestError, magnitude(positions[i]-model.positions[i]));
        EXPECT_LT(largestError, 1e-12);
    }
}

TEST_P(StateData, SortedOrderAndCellOffsetsAreUndone) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    context.setPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0.5, 4, 0), Vec3(-1, 1, 5));
    context.setPositions(model.positions);
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const std::vector<int> order = reversedOrder(NumAtoms, paddedNumAtoms);
    placeAtoms(cc, model.positions, model.velocities, order, someOffsets(paddedNumAtoms, NumAtoms));
    // Offsets of up to 2 cells of a box up to 5 long: device values up to about 12.
    const double scale = 12;
    expectClose(model.positions, context.getPositions(), positionEps(), 2, scale);
    expectClose(model.velocities, context.getVelocities(), mixedEps(), 1, 0);
    // Forces of sorted position i belong to System atom order[i].
    std::vector<mm_double4> force(paddedNumAtoms);
    for (int i = 0; i < NumAtoms; i++)
        force[i] = mm_double4(order[i], 2.0*order[i], -0.5*order[i], 0.0);
    VarnTest::writeVec4(cc.getFloatForceBuffer(), force);
    std::vector<Vec3> forces;
    Platform::getContextImpl(context).getForces(forces);
    ASSERT_EQ((size_t) NumAtoms, forces.size());
    for (int j = 0; j < NumAtoms; j++)
        EXPECT_EQ(0.0, magnitude(forces[j]-Vec3(j, 2.0*j, -0.5*j))) << "atom " << j;

    // A new box: atoms wrapped in the old one keep their absolute positions,
    // and the cell offsets are gone.
    context.setPeriodicBoxVectors(Vec3(4, 0, 0), Vec3(0, 4, 0), Vec3(0, 0, 4));
    expectClose(model.positions, context.getPositions(), positionEps(), 4, scale);
    for (const mm_int4& offset : cc.getPosCellOffsets())
        EXPECT_TRUE(offset.x == 0 && offset.y == 0 && offset.z == 0);
    // With no offsets, a box change moves nothing.
    std::vector<Vec3> before = context.getPositions();
    context.setPeriodicBoxVectors(Vec3(5, 0, 0), Vec3(0, 5, 0), Vec3(0, 0, 5));
    std::vector<Vec3> after = context.getPositions();
    for (int i = 0; i < NumAtoms; i++)
        EXPECT_EQ(0.0, magnitude(after[i]-before[i]));
}

TEST_P(StateData, PaddingIsZeroedWhileChargesAndInverseMassesSurvive) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    ASSERT_EQ(64, paddedNumAtoms);
    // Charges in w, and something non-zero everywhere in the padding.
    std::vector<mm_double4> posq(paddedNumAtoms, mm_double4(7, 7, 7, 7)), velm = VarnTest::readVec4(cc.getVelm());
    for (int i = 0; i < NumAtoms; i++)
        posq[i].w = 0.5*i-3;
    for (int i = NumAtoms; i < paddedNumAtoms; i++)
        velm[i] = mm_double4(7, 7, 7, 7);
    VarnTest::writeVec4(cc.getPosq(), posq);
    VarnTest::writeVec4(cc.getVelm(), velm);
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    posq = VarnTest::readVec4(cc.getPosq());
    velm = VarnTest::readVec4(cc.getVelm());
    for (int i = 0; i < NumAtoms; i++) {
        EXPECT_EQ(0.5*i-3, posq[i].w);
        EXPECT_NEAR(1.0/model.system.getParticleMass(i), velm[i].w, mixedEps()/model.system.getParticleMass(i));
    }
    for (int i = NumAtoms; i < paddedNumAtoms; i++) {
        EXPECT_TRUE(posq[i].x == 0 && posq[i].y == 0 && posq[i].z == 0 && posq[i].w == 0) << "entry " << i;
        EXPECT_TRUE(velm[i].x == 0 && velm[i].y == 0 && velm[i].z == 0 && velm[i].w == 0) << "entry " << i;
    }
    if (precision() == "mixed") {
        std::vector<mm_double4> correction = VarnTest::readVec4(cc.getPosqCorrection());
        for (int i = 0; i < NumAtoms; i++)
            EXPECT_EQ(0.0, correction[i].w);
        for (int i = NumAtoms; i < paddedNumAtoms; i++)
            EXPECT_TRUE(correction[i].x == 0 && correction[i].y == 0 && correction[i].z == 0) << "entry " << i;
    }
}

TEST_P(StateData, ParameterDerivativesWithoutRegisteredNamesLeaveTheMapAlone) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    std::map<std::string, double> derivs = {{"lambda", 2.5}};
    Platform::getContextImpl(context).getEnergyParameterDerivatives(derivs);
    EXPECT_EQ((std::map<std::string, double>{{"lambda", 2.5}}), derivs);
}

TEST_P(StateData, ParameterDerivativesAddTheWorkspaceAndEveryRowOfTheDeviceBuffer) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    // A device context of its own, with two derivatives registered before its
    // buffers are made ("a" twice counts once).
    VarnPlatform::PlatformData data(model.system, "", "", precision(), "false", "false", 1, nullptr);
    VarnContext& cc = *data.contexts[0];
    cc.addEnergyParameterDerivative("a");
    cc.addEnergyParameterDerivative("b");
    cc.addEnergyParameterDerivative("a");
    data.initializeContexts(model.system);
    data.initializeContexts(model.system);     // the second call does nothing
    ASSERT_EQ((std::vector<std::string>{"a", "b"}), cc.getEnergyParamDerivNames());
    ArrayInterface& buffer = cc.getEnergyParamDerivBuffer();
    const size_t rows = buffer.getSize()/2;
    ASSERT_GT(rows, 1u);
    std::vector<double> values(buffer.getSize());
    double sumA = 0, sumB = 0;
    for (size_t r = 0; r < rows; r++) {
        values[2*r] = 0.25*(r%8);
        values[2*r+1] = -1.0;
        sumA += values[2*r];
        sumB += values[2*r+1];
    }
    if (buffer.getElementSize() == (int) sizeof(double))
        buffer.upload(values.data(), true);
    else {
        std::vector<float> floats(values.begin(), values.end());
        buffer.upload(floats.data(), true);
    }
    cc.getEnergyParamDerivWorkspace() = {{"a", 1.5}, {"c", 4.0}};
    VarnUpdateStateDataKernel kernel("UpdateTime", VarnTest::platform(), cc);
    std::map<std::string, double> derivs = {{"old", 9.0}};
    kernel.getEnergyParameterDerivatives(Platform::getContextImpl(context), derivs);
    // Quarter steps and -1 are exact in float; the sums stay far below 2^24.
    EXPECT_EQ((std::map<std::string, double>{{"a", 1.5+sumA}, {"b", sumB}, {"c", 4.0}}), derivs);
}

VARN_INSTANTIATE_PRECISIONS(StateData);
