// Checkpoints of a Context on "VUD": a checkpoint written and loaded restores
// the state exactly, and a stream that is short, damaged or made for another
// context is refused with the context left as it was.

#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "VarnUpdateStateDataKernel.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

/** Equal masses: every atom is a molecule of the same kind, so any atom order stays valid. */
struct Model {
    explicit Model(int numAtoms) : integrator(0.002) {
        for (int i = 0; i < numAtoms; i++) {
            system.addParticle(12.0);
            positions.push_back(Vec3(0.11*i+1e-9, 0.3-0.07*i, 0.05*(i%5)+1e-10*i));
            velocities.push_back(Vec3(0.01*i, -0.5+1e-11*i, 0.25));
        }
    }
    System system;
    VerletIntegrator integrator;
    std::vector<Vec3> positions, velocities;
};

/** Everything a checkpoint carries that the host and the device context expose. */
struct Snapshot {
    explicit Snapshot(Context& context) {
        positions = context.getPositions();
        velocities = context.getVelocities();
        time = context.getTime();
        stepCount = context.getStepCount();
        context.getPeriodicBoxVectors(box[0], box[1], box[2]);
        VarnContext& cc = VarnTest::deviceContext(context);
        order = cc.getAtomIndex();
        std::vector<int> device(cc.getPaddedNumAtoms());
        cc.getAtomIndexArray().download(device.data(), true);
        EXPECT_EQ(order, device);
        for (const mm_int4& offset : cc.getPosCellOffsets())
            offsets.insert(offsets.end(), {offset.x, offset.y, offset.z, offset.w});
        std::stringstream stream;
        RaduVOUtilities::createCheckpoint(stream);
        random = stream.str();
    }
    /** Bit for bit, NaN included. */
    static bool same(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()*sizeof(Vec3)) == 0);
    }
    void expectEqual(const Snapshot& other) const {
        EXPECT_TRUE(same(positions, other.positions));
        EXPECT_TRUE(same(velocities, other.velocities));
        EXPECT_EQ(time, other.time);
        EXPECT_EQ(stepCount, other.stepCount);
        EXPECT_TRUE(same(std::vector<Vec3>(box, box+3), std::vector<Vec3>(other.box, other.box+3)));
        EXPECT_EQ(order, other.order);
        EXPECT_EQ(offsets, other.offsets);
        EXPECT_EQ(random, other.random);
    }
    std::vector<Vec3> positions, velocities;
    double time;
    long long stepCount;
    Vec3 box[3];
    std::vector<int> order;
    std::vector<int> offsets;
    std::string random;
};

/**
 * A reordered, wrapped state: the real atoms in reverse sorted order, each
 * shifted by a few cells, as a reordering leaves them. Positions are
 * written to the device in the current precision.
 */
void reorderAndWrap(Context& context) {
    VarnContext& cc = VarnTest::deviceContext(context);
    const int numAtoms = cc.getNumAtoms(), paddedNumAtoms = cc.getPaddedNumAtoms();
    std::vector<mm_double4> posq = VarnTest::readVec4(cc.getPosq()), velm = VarnTest::readVec4(cc.getVelm());
    std::vector<mm_double4> sortedPosq(posq), sortedVelm(velm), correction(paddedNumAtoms);
    std::vector<int> order(paddedNumAtoms);
    std::vector<mm_int4> offsets(paddedNumAtoms);
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    std::vector<Vec3> positions = context.getPositions();
    for (int i = 0; i < paddedNumAtoms; i++) {
        order[i] = (i < numAtoms ? numAtoms-1-i : i);
        if (i >= numAtoms)
            continue;
        offsets[i] = mm_int4(i%3-1, 1-i%2, (i%4 == 0 ? 2 : 0), 0);
        Vec3 p = positions[order[i]]+a*offsets[i].x+b*offsets[i].y+c*offsets[i].z;
        sortedPosq[i] = mm_double4(p.x, p.y, p.z, posq[order[i]].w);
        correction[i] = mm_double4(VarnTest::lowOrderPart(p.x), VarnTest::lowOrderPart(p.y), VarnTest::lowOrderPart(p.z), 0.0);
        sortedVelm[i] = velm[order[i]];
    }
    VarnTest::writeVec4(cc.getPosq(), sortedPosq);
    if (cc.getUseMixedPrecision())
        VarnTest::writeVec4(cc.getPosqCorrection(), correction);
    VarnTest::writeVec4(cc.getVelm(), sortedVelm);
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(offsets);
}

/** Back to System order without cell offsets (the device arrays are rewritten by the next setState). */
void resetOrder(Context& context) {
    VarnContext& cc = VarnTest::deviceContext(context);
    std::vector<int> order(cc.getPaddedNumAtoms());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = (int) i;
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(std::vector<mm_int4>(order.size()));
}

void setState(Context& context, const Model& model, double scale) {
    context.setPeriodicBoxVectors(Vec3(3*scale, 0, 0), Vec3(0.4, 2.5*scale, 0), Vec3(-0.2, 0.3, 2*scale));
    std::vector<Vec3> positions = model.positions, velocities = model.velocities;
    for (size_t i = 0; i < positions.size(); i++) {
        positions[i] = positions[i]*scale;
        velocities[i] = velocities[i]*(1/scale);
    }
    context.setPositions(positions);
    context.setVelocities(velocities);
    context.setTime(0.002*scale+1.0/7.0);
    context.setStepCount((long long) (1000000007*scale));
}

/** Byte positions of the fields of a platform checkpoint section (see VarnUpdateStateDataKernel). */
struct Layout {
    explicit Layout(VarnContext& cc) {
        const size_t padded = cc.getPaddedNumAtoms();
        const size_t posqBytes = padded*(cc.getUseDoublePrecision() ? 32 : 16);
        const size_t correctionBytes = (cc.getUseMixedPrecision() ? 16*padded : 0);
        const size_t velmBytes = padded*(cc.getUseDoublePrecision() || cc.getUseMixedPrecision() ? 32 : 16);
        positions = 28;
        atomIndex = positions+posqBytes+correctionBytes+velmBytes;
        box = atomIndex+4*padded+16*padded;
        randomState = box+72;
    }
    size_t positions, atomIndex, box, randomState;
};

template <class T>
void put(std::string& bytes, size_t offset, T value) {
    ASSERT_LE(offset+sizeof(T), bytes.size());
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

template <class T>
T get(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, &bytes[offset], sizeof(T));
    return value;
}

class Checkpoint : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(Checkpoint, RestoresTheStateExactly) {
    Model model(40);
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    setState(context, model, 1.0);
    reorderAndWrap(context);
    const Snapshot saved(context);
    std::stringstream stream;
    context.createCheckpoint(stream);
    // What the next random draw would give after the checkpoint.
    const double nextRandom = RaduVOUtilities::getUniformlyDistributedRandomNumber();

    resetOrder(context);
    setState(context, model, 1.5);
    RaduVOUtilities::getUniformlyDistributedRandomNumber();
    Snapshot changed(context);
    ASSERT_NE(saved.positions[0].x, changed.positions[0].x);
    ASSERT_NE(saved.order, changed.order);

    context.loadCheckpoint(stream);
    Snapshot(context).expectEqual(saved);
    EXPECT_EQ(nextRandom, RaduVOUtilities::getUniformlyDistributedRandomNumber());
}

TEST_P(Checkpoint, DamagedStreamsAreRefusedAndChangeNothing) {
    Model model(40);
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnUpdateStateDataKernel kernel("UpdateTime", VarnTest::platform(), cc);
    setState(context, model, 1.0);
    reorderAndWrap(context);
    std::stringstream written;
    kernel.createCheckpoint(impl, written);
    const std::string intact = written.str();
    const Layout layout(cc);
    const int padded = cc.getPaddedNumAtoms();
    const int code = (precision() == "double" ? 2 : (precision() == "mixed" ? 1 : 0));
    ASSERT_EQ(3, get<int32_t>(intact, 0));
    ASSERT_EQ(code, get<int32_t>(intact, 4));

    // A different state, which every failed load must leave alone.
    resetOrder(context);
    setState(context, model, 1.5);
    const Snapshot before(context);

    const std::string truncated = "Checkpoint is truncated or corrupt";
    const std::string badOrder = "Checkpoint holds an invalid atom order";
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string message;    // empty: the section's own message, not compared here
    };
    const Case cases[] = {
        {"version", [](std::string& s) { put<int32_t>(s, 0, 2); }, "Checkpoint was created with a different version of RaduVO"},
        {"precision", [&](std::string& s) { put<int32_t>(s, 4, (code+1)%3); }, "Checkpoint was created with a different numeric precision"},
        {"empty", [](std::string& s) { s.clear(); }, truncated},
        {"cut in the positions", [&](std::string& s) { s.resize(layout.positions+100); }, truncated},
        {"cut in the box", [&](std::string& s) { s.resize(layout.box+40); }, truncated},
        {"atom listed twice", [&](std::string& s) { put<int32_t>(s, layout.atomIndex+4, get<int32_t>(s, layout.atomIndex)); }, badOrder},
        {"atom beyond the padding", [&](std::string& s) { put<int32_t>(s, layout.atomIndex+12, padded); }, badOrder},
        {"negative atom", [&](std::string& s) { put<int32_t>(s, layout.atomIndex+12, -1); }, badOrder},
        {"padding among the atoms", [&](std::string& s) {
            int32_t first = get<int32_t>(s, layout.atomIndex), last = get<int32_t>(s, layout.atomIndex+4*(padded-1));
            put<int32_t>(s, layout.atomIndex, last);
            put<int32_t>(s, layout.atomIndex+4*(padded-1), first);
        }, badOrder},
        {"box that is no box", [&](std::string& s) { put<double>(s, layout.box, std::numeric_limits<double>::quiet_NaN()); }, truncated},
        {"cut in the random numbers", [&](std::string& s) { s.resize(layout.randomState+6); }, ""},
        {"cut in the host random state", [&](std::string& s) { s.resize(s.size()-4); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = intact;
        c.damage(bytes);
        std::stringstream stream(bytes);
        try {
            kernel.loadCheckpoint(impl, stream);
            ADD_FAILURE() << "loaded";
        }
        catch (const RaduVOException& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(c.message, e.what());
            }
        }
        Snapshot(context).expectEqual(before);
    }
    // The intact section still loads.
    std::stringstream stream(intact);
    kernel.loadCheckpoint(impl, stream);
    EXPECT_EQ(1.0/7.0+0.002, context.getTime());
    EXPECT_EQ(padded-1, cc.getAtomIndex()[padded-1]);
    EXPECT_EQ(39, cc.getAtomIndex()[0]);
}

TEST_P(Checkpoint, CheckpointsOfOtherContextsAreRefused) {
    Model model(40), larger(70);
    Platform& platform = VarnTest::platform();
    Context context(model.system, model.integrator, platform, properties());
    setState(context, model, 1.0);
    const Snapshot before(context);
    // Another precision, through the host's checkpoint.
    const std::string other = (precision() == "mixed" ? "single" : "mixed");
    Model second(40);
    Context otherPrecision(second.system, second.integrator, platform, {{"Precision", other}});
    std::stringstream stream;
    otherPrecision.createCheckpoint(stream);
    try {
        context.loadCheckpoint(stream);
        ADD_FAILURE() << "loaded";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("Checkpoint was created with a different numeric precision"), e.what());
    }
    Snapshot(context).expectEqual(before);

    // Another padded atom count (64 and 96 entries), section against section:
    // the host checks the particle count itself, so the kernels are used directly.
    Context largerContext(larger.system, larger.integrator, platform, properties());
    setState(largerContext, larger, 1.0);
    const Snapshot largerBefore(largerContext);
    VarnUpdateStateDataKernel small("UpdateTime", platform, VarnTest::deviceContext(context));
    VarnUpdateStateDataKernel large("UpdateTime", platform, VarnTest::deviceContext(largerContext));
    std::stringstream smallSection, largeSection;
    small.createCheckpoint(Platform::getContextImpl(context), smallSection);
    large.createCheckpoint(Platform::getContextImpl(largerContext), largeSection);
    EXPECT_THROW(small.loadCheckpoint(Platform::getContextImpl(context), largeSection), RaduVOException);
    EXPECT_THROW(large.loadCheckpoint(Platform::getContextImpl(largerContext), smallSection), RaduVOException);
    Snapshot(context).expectEqual(before);
    Snapshot(largerContext).expectEqual(largerBefore);
}

VARN_INSTANTIATE_PRECISIONS(Checkpoint);
