// Checkpoints of a Context on "VUD": a checkpoint written and loaded restores
// the state exactly, and a stream that is short, damaged or made for another
// context is refused with the context left as it was.

#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "VarnUpdateStateDataKernel.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

/** Equal masses: every atom is a molecule of the same kind, so any atom order stays valid. */
struct Model {
    // The small terms of 1e-9, 1e-10 and 1e-11 add digits that a float cannot hold beside values
    // of ordinary size, so a lost low-order part shows up in the exact comparisons. For 40 atoms x
    // reaches 0.11*39 = 4.29, beyond the box edge of 3 that setState uses at scale 1.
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
    // Reads the host's view first, then the atom order and cell offsets of the device context. The
    // random generator is serialised, not drawn from, so a snapshot taken just before a checkpoint
    // leaves the sequence where it was.
    explicit Snapshot(Context& context) {
        positions = context.getPositions();
        velocities = context.getVelocities();
        time = context.getTime();
        stepCount = context.getStepCount();
        context.getPeriodicBoxVectors(box[0], box[1], box[2]);
        VarnContext& cc = VarnTest::deviceContext(context);
        order = cc.getAtomIndex();
        std::vector<int> device(cc.getPaddedNumAtoms());
        // The atom order is held twice, on the host and in a device array. Comparing the two in
        // each snapshot catches a load, or a refused load, that changed one without the other.
        cc.getAtomIndexArray().download(device.data(), true);
        EXPECT_EQ(order, device);
        // Flattened to four ints per entry, so that two snapshots can be compared with plain
        // vector equality.
        for (const mm_int4& offset : cc.getPosCellOffsets())
            offsets.insert(offsets.end(), {offset.x, offset.y, offset.z, offset.w});
        std::stringstream stream;
        RaduVOUtilities::createCheckpoint(stream);
        random = stream.str();
    }
    /** Bit for bit, NaN included. */
    static bool same(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
        // An == on the values would call two NaNs different and 0.0 equal to -0.0; memcmp does
        // neither. The test for empty comes first because data() of an empty vector may be null.
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()*sizeof(Vec3)) == 0);
    }
    // Uses EXPECT throughout, so one run reports each part that differs instead of stopping at the
    // first. The box arrays are copied into vectors just to go through the same bitwise comparison
    // as positions and velocities.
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
    // Entry i must still hold atom i on entry to this function: posq and velm are in device order,
    // yet they are indexed below with order[i], an atom number. The sorted copies start from the
    // current arrays, so the padding entries keep their contents.
    std::vector<mm_double4> posq = VarnTest::readVec4(cc.getPosq()), velm = VarnTest::readVec4(cc.getVelm());
    std::vector<mm_double4> sortedPosq(posq), sortedVelm(velm), correction(paddedNumAtoms);
    std::vector<int> order(paddedNumAtoms);
    std::vector<mm_int4> offsets(paddedNumAtoms);
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    std::vector<Vec3> positions = context.getPositions();
    for (int i = 0; i < paddedNumAtoms; i++) {
        // With 40 atoms, entry 0 gets atom 39 and entry 39 gets atom 0. Padding entries keep their
        // own number, so the array stays a permutation of the padded range with the real atoms in
        // front, the form that loading insists on.
        order[i] = (i < numAtoms ? numAtoms-1-i : i);
        if (i >= numAtoms)
            continue;
        // Entry 0 gets the offset (-1, 1, 2), so its stored position is the real one minus a, plus
        // b, plus 2c. Subtracting the same multiples of the box vectors gives the real position
        // back, as the decoding in the fuzz test does.
        offsets[i] = mm_int4(i%3-1, 1-i%2, (i%4 == 0 ? 2 : 0), 0);
        Vec3 p = positions[order[i]]+a*offsets[i].x+b*offsets[i].y+c*offsets[i].z;
        // The charge in w belongs to the atom and not to the slot, so it is fetched through
        // order[i] like the position.
        sortedPosq[i] = mm_double4(p.x, p.y, p.z, posq[order[i]].w);
        // In mixed precision posq holds floats; what the rounding drops from each coordinate is
        // kept in the correction array, which is written back in that mode alone.
        correction[i] = mm_double4(VarnTest::lowOrderPart(p.x), VarnTest::lowOrderPart(p.y), VarnTest::lowOrderPart(p.z), 0.0);
        sortedVelm[i] = velm[order[i]];
    }
    VarnTest::writeVec4(cc.getPosq(), sortedPosq);
    if (cc.getUseMixedPrecision())
        VarnTest::writeVec4(cc.getPosqCorrection(), correction);
    VarnTest::writeVec4(cc.getVelm(), sortedVelm);
    // Host order, device order and cell offsets have to change along with the arrays written
    // above. Reading positions or velocities back depends on them to find each atom's entry and to
    // undo its shift.
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(offsets);
}

/** Back to System order without cell offsets (the device arrays are rewritten by the next setState). */
void resetOrder(Context& context) {
    // Call this before setState once a test has reordered the atoms. Between the two calls the
    // index already claims the identity while the device arrays are still in the old order, so
    // nothing should be read in that gap.
    VarnContext& cc = VarnTest::deviceContext(context);
    std::vector<int> order(cc.getPaddedNumAtoms());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = (int) i;
    cc.setAtomIndex(order);
    cc.getAtomIndexArray().upload(order.data(), true);
    cc.setPosCellOffsets(std::vector<mm_int4>(order.size()));
}

// Two scales give two states that differ in box, positions, velocities, time and step count. Scale
// 1 gives the time 0.002+1/7 and the step count 1000000007; scale 1.5 gives 0.003+1/7 and
// 1500000010, the half being cut off by the cast. 1/7 has no exact binary form, so a time saved
// with fewer digits would be noticed. The box is triclinic, which makes the off-diagonal elements
// part of the comparison too.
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
    // Version, precision code, time and step count sit at bytes 0, 4, 8 and 16, and the positions
    // begin at 28. With 64 padded atoms in single precision, posq and velm take 1024 bytes each,
    // so the atom index starts at 28+2048 = 2076. Adding 256 bytes of indices and 1024 of cell
    // offsets puts the box at 3356, and its nine doubles put the random state at 3428. Mixed and
    // double precision both have 4096 bytes ahead of the index, which moves it to 4124.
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

// Copies with memcpy because the offsets need not be aligned for T; within a whole Context
// checkpoint the section starts at byte 15. If the value does not fit, ASSERT_LE returns from this
// function before writing, but the calling test goes on.
template <class T>
void put(std::string& bytes, size_t offset, T value) {
    ASSERT_LE(offset+sizeof(T), bytes.size());
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

// Has no bounds check of its own: the caller must leave at least sizeof(T) bytes after the offset.
// An ASSERT cannot be used here, since it needs a function that returns void.
template <class T>
T get(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, &bytes[offset], sizeof(T));
    return value;
}

// The tests on this fixture run once for each precision that the instantiation below supplies.
// properties() hands that precision to the Context, and precision() gives its name where a byte
// layout or an expected code depends on it.
class Checkpoint : public VarnTest::PrecisionTest {
};

} // namespace

// Saves a reordered and wrapped state, moves the context to a quite different one and loads the
// checkpoint back. The identity order would hide a load that forgets the order or the offsets,
// hence the call to reorderAndWrap.
TEST_P(Checkpoint, RestoresTheStateExactly) {
    Model model(40);
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    setState(context, model, 1.0);
    reorderAndWrap(context);
    // Must be taken before the draw below, which advances the generator whose state the snapshot
    // records.
    const Snapshot saved(context);
    std::stringstream stream;
    context.createCheckpoint(stream);
    // What the next random draw would give after the checkpoint.
    const double nextRandom = RaduVOUtilities::getUniformlyDistributedRandomNumber();

    // Changes what setState alone might leave in place, the order and the offsets, so that the
    // load has to bring them back. The extra draw afterwards moves the random generator further
    // away from its saved state.
    resetOrder(context);
    setState(context, model, 1.5);
    RaduVOUtilities::getUniformlyDistributedRandomNumber();
    Snapshot changed(context);
    // Guards the test itself: if the two states agreed here, the comparison after the load would
    // pass even when loading did nothing.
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
    // The state kernel is driven directly, so the stream holds the platform section alone and the
    // offsets in Layout count from its first byte, without the host's header.
    VarnUpdateStateDataKernel kernel("UpdateTime", VarnTest::platform(), cc);
    setState(context, model, 1.0);
    reorderAndWrap(context);
    std::stringstream written;
    kernel.createCheckpoint(impl, written);
    const std::string intact = written.str();
    const Layout layout(cc);
    const int padded = cc.getPaddedNumAtoms();
    // The code 0, 1 or 2 stands for single, mixed or double. The precision case below writes
    // (code+1)%3, which is another valid code: 2 becomes 0, for instance.
    const int code = (precision() == "double" ? 2 : (precision() == "mixed" ? 1 : 0));
    // Confirms the first two fields before the cases overwrite them, so a change of format is
    // reported here and not as a puzzling failure further down.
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
    // Each entry damages one thing. The index cases work on the reversed order: copying entry 0
    // over entry 1 lists atom 39 twice and drops atom 38, while entry 3 is set to 64 with 64
    // padded atoms, one past the largest valid index, or to -1. The two cases cut in the random
    // numbers lie behind the arrays and the box, so a kernel that applied those while still
    // reading would fail the snapshot comparison.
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
            // Swaps entry 0, atom 39, with the last entry, padding index 63. The result is still a
            // permutation of 0 to 63, so a search for duplicates or range errors would accept it;
            // what is broken is the rule that real atoms fill the front.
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
        // Each case starts from a fresh copy, so damage does not add up from one case to the next.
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
        // Compared after each case and not once at the end, so the trace names the damage that
        // leaked into the context.
        Snapshot(context).expectEqual(before);
    }
    // The intact section still loads.
    std::stringstream stream(intact);
    kernel.loadCheckpoint(impl, stream);
    // Exact equality is justified: setState at scale 1 adds the same two doubles, and the order of
    // the operands does not change a floating-point sum.
    EXPECT_EQ(1.0/7.0+0.002, context.getTime());
    // The last padding entry maps to itself and entry 0 holds atom 40-1-0 = 39, which shows that
    // the reversed order was loaded in place of the identity set before the cases.
    EXPECT_EQ(padded-1, cc.getAtomIndex()[padded-1]);
    EXPECT_EQ(39, cc.getAtomIndex()[0]);
}

TEST_P(Checkpoint, CheckpointsOfOtherContextsAreRefused) {
    Model model(40), larger(70);
    Platform& platform = VarnTest::platform();
    Context context(model.system, model.integrator, platform, properties());
    setState(context, model, 1.0);
    // The context still has the scale-1 state here, and each refused load in this test is measured
    // against it.
    const Snapshot before(context);
    // Another precision, through the host's checkpoint.
    const std::string other = (precision() == "mixed" ? "single" : "mixed");
    // The other context gets a System and an integrator of its own, equal in content, so that
    // precision is the one difference between the two.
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
    // Both directions are tried because they fail differently: the larger section has more bytes
    // than the small context would read, while the smaller one would run out early in the large
    // context.
    EXPECT_THROW(small.loadCheckpoint(Platform::getContextImpl(context), largeSection), RaduVOException);
    EXPECT_THROW(large.loadCheckpoint(Platform::getContextImpl(largerContext), smallSection), RaduVOException);
    Snapshot(context).expectEqual(before);
    Snapshot(largerContext).expectEqual(largerBefore);
}

namespace {

/**
 * Charged particles of two masses in a 2.4 nm box with a periodic
 * reaction-field cutoff of 1 nm and one global parameter: the checkpoint
 * carries charges (after an evaluation), inverse masses, cell offsets and a
 * parameter trailer. `flavour` changes the System without changing its size:
 * 1 swaps two masses, 2 two charges.
 */
struct ChargedModel {
    // Charges come in groups of -0.8, 0.4 and 0.4, so the total is zero, and the swaps for
    // flavours 1 and 2 exchange values between particles 0 and 1 and keep the totals. The box edge
    // of 2.4 leaves little room above twice the cutoff, 2.0, which the box case below goes under
    // with 1.9.
    explicit ChargedModel(int flavour = 0) : integrator(0.002) {
        system.setDefaultPeriodicBoxVectors(Vec3(2.4, 0, 0), Vec3(0, 2.4, 0), Vec3(0, 0, 2.4));
        NonbondedForce* force = new NonbondedForce();
        force->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        force->setCutoffDistance(1.0);
        force->addGlobalParameter("scale", 1.0);
        // Particle i of the System and of the force are added in the same turn, which keeps both
        // lists equally long and in the same order.
        for (int i = 0; i < 24; i++) {
            double mass = (i%3 == 0 ? 16.0 : 1.0), charge = (i%3 == 0 ? -0.8 : 0.4);
            if (flavour == 1 && (i == 0 || i == 1))
                mass = (i == 0 ? 1.0 : 16.0);
            if (flavour == 2 && (i == 0 || i == 1))
                charge = (i == 0 ? 0.4 : -0.8);
            system.addParticle(mass);
            force->addParticle(charge, 0.3, 0.4);
            // A third of the atoms outside the box, so that they are wrapped.
            positions.push_back(Vec3(0.6*(i%4)-0.5*(i%3 == 2), 0.8*((i/4)%3), 0.4*(i/12)+0.1*(i%5)));
            velocities.push_back(Vec3(0.3*(i%7)-1, 0.2, -0.1*(i%4)));
        }
        system.addForce(force);
    }
    System system;
    VerletIntegrator integrator;
    std::vector<Vec3> positions, velocities;
};

/** Byte offset of the platform section in a Context checkpoint: format, particle count, platform name "VUD". */
const size_t HostHeader = 4+4+4+3;


} // namespace

TEST_P(Checkpoint, RefusedFieldsAreNamedAndChangeNothing) {
    ChargedModel model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    VarnContext& cc = VarnTest::deviceContext(context);
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    context.setParameter("scale", 1.5);
    // Run for its side effect: the evaluation puts the charges into posq, and without them the
    // checkpoint would have no charge for the load to compare.
    context.getPotentialEnergy();
    std::stringstream written;
    context.createCheckpoint(written);
    const std::string intact = written.str();
    const Layout layout(cc);
    const size_t section = HostHeader;
    const size_t posqSize = (precision() == "double" ? 32 : 16), velmSize = (precision() == "single" ? 16 : 32);
    // The velocities follow the positions and, in mixed precision, the correction array. An entry
    // has four components, so a quarter of its size is one component: y lies at size/4 and the
    // charge or inverse mass at 3*size/4.
    const size_t velm = section+layout.positions+cc.getPaddedNumAtoms()*(posqSize+(precision() == "mixed" ? 16 : 0));
    const size_t offsets = section+layout.atomIndex+4*cc.getPaddedNumAtoms();
    // Messages name the atom and not the slot it was stored in, so the index entry 2, at byte 8 of
    // the index, is looked up to build the expected text.
    const int atom2 = get<int32_t>(intact, section+layout.atomIndex+8);   // the atom at sorted position 2

    // Another state, which every refused load must leave as it is.
    std::vector<Vec3> moved = model.positions;
    for (Vec3& p : moved)
        p = p*0.97;
    context.setPositions(moved);
    context.setTime(4.0);
    context.setParameter("scale", 2.0);
    // Taken after the positions, time and parameter have moved away from the checkpoint, so a
    // partial load of any of these three would be seen.
    const Snapshot before(context);
    const double energy = context.getPotentialEnergy();

    const std::string mismatch = "Checkpoint does not match this Context: ";
    const std::string particle = "particle "+std::to_string(atom2);
    // Follows the width of posq, which is float in single and mixed precision; putMixed follows
    // velm, which is double in mixed precision as well.
    auto putReal = [&](std::string& s, size_t offset, double value) {
        if (posqSize == 32)
            put<double>(s, offset, value);
        else
            put<float>(s, offset, (float) value);
    };
    auto putMixed = [&](std::string& s, size_t offset, double value) {
        if (velmSize == 32)
            put<double>(s, offset, value);
        else
            put<float>(s, offset, (float) value);
    };
    struct Case {
        std::string message;
        std::function<void(std::string&)> damage;
    };
    // The array cases aim at entry 2. The box case writes the y component of the second vector: 24
    // bytes for the first vector plus 8. The parameter trailer ends the stream with a count, a
    // name length, the five letters of "scale" and a double, 4+4+5+8 = 21 bytes. Cutting 4 bytes
    // therefore halves the value, and the byte 9 from the end is the final letter of the name.
    // Both of these errors come after the whole platform section, which must still not have been
    // applied.
    const Case cases[] = {
        {mismatch+"the position of "+particle+" is not finite",
            [&](std::string& s) { putReal(s, section+layout.positions+2*posqSize+posqSize/4, std::nan("")); }},
        {mismatch+"the velocity of "+particle+" is not finite",
            [&](std::string& s) { putMixed(s, velm+2*velmSize, -std::numeric_limits<double>::infinity()); }},
        {mismatch+"the inverse mass of "+particle+" differs from the System's",
            [&](std::string& s) { putMixed(s, velm+2*velmSize+3*velmSize/4, -1.0); }},
        {mismatch+"the charge of "+particle+" differs from the System's",
            [&](std::string& s) { putReal(s, section+layout.positions+2*posqSize+3*posqSize/4, 0.5); }},
        {mismatch+"the periodic cell offset of "+particle+" does not fit its coordinates",
            [&](std::string& s) { put<int32_t>(s, offsets+2*16+4, 1<<30); }},
        {mismatch+"the time is not finite", [&](std::string& s) { put<double>(s, section+8, std::numeric_limits<double>::infinity()); }},
        {mismatch+"the step count is negative", [&](std::string& s) { put<int64_t>(s, section+16, -5); }},
        {mismatch+"the periodic box is smaller than twice the nonbonded cutoff",
            [&](std::string& s) { put<double>(s, section+layout.box+32, 1.9); }},
        {"The random number section of the checkpoint is corrupt", [&](std::string& s) {
            // The host generator's cached deviate, just before the parameter trailer.
            put<uint8_t>(s, s.size()-4-4-5-8-8-1, 1);
            // Eight bytes before the 21-byte trailer; the byte in front of it, set to 1 above,
            // marks the deviate as present, so that its NaN value matters.
            put<double>(s, s.size()-4-4-5-8-8, std::nan(""));
        }},
        {"Checkpoint is truncated or corrupt", [&](std::string& s) { s.resize(s.size()-4); }},
        {"Unknown context parameter: scalf", [&](std::string& s) { s[s.size()-8-1] = 'f'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string bytes = intact;
        c.damage(bytes);
        std::stringstream stream(bytes);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { context.loadCheckpoint(stream); }));
        Snapshot(context).expectEqual(before);
        EXPECT_EQ(2.0, context.getParameter("scale"));
        // Exact comparison of the energy also covers what a snapshot does not show, such as
        // charges or a parameter value taken over from the refused checkpoint.
        EXPECT_EQ(energy, context.getPotentialEnergy());
    }
    std::stringstream stream(intact);
    context.loadCheckpoint(stream);
    EXPECT_EQ(1.5, context.getParameter("scale"));
    // The time was not set before the checkpoint was written, so it returns from 4.0 to the
    // initial 0.
    EXPECT_EQ(0.0, context.getTime());
}

TEST_P(Checkpoint, CheckpointsOfAnotherSystemOfTheSameSizeAreRefused) {
    ChargedModel model;
    Context context(model.system, model.integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    const double energy = context.getPotentialEnergy();
    const Snapshot before(context);
    const struct {
        int flavour;
        std::string message;
    } cases[] = {
        {1, "Checkpoint does not match this Context: the inverse mass of particle 0 differs from the System's"},
        {2, "Checkpoint does not match this Context: the charge of particle 0 differs from the System's"},
    };
    // Flavour 1 differs in masses alone and flavour 2 in charges alone, so each case can be
    // refused by just one of the two checks. For particle 0 that means mass 1 against 16, or
    // charge 0.4 against -0.8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ChargedModel other(c.flavour);
        Context otherContext(other.system, other.integrator, VarnTest::platform(), properties());
        // The identity order, so that the first atom checked is particle 0.
        otherContext.setPositions(std::vector<Vec3>(model.positions.size(), Vec3(1, 1, 1)));
        resetOrder(otherContext);
        // Has to come after resetOrder and before the checkpoint, so that the written posq
        // contains the charges of the other System.
        otherContext.getPotentialEnergy();
        std::stringstream stream;
        otherContext.createCheckpoint(stream);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { context.loadCheckpoint(stream); }));
        Snapshot(context).expectEqual(before);
        EXPECT_EQ(energy, context.getPotentialEnergy());
    }
}

VARN_INSTANTIATE_PRECISIONS(Checkpoint);

TEST(CheckpointFuzz, DamagedCheckpointsLoadWhatTheySayOrChangeNothing) {
    // Seeded mutations of a double-precision checkpoint: truncations, flipped
    // bytes, fields overwritten with special values, splices with a
    // checkpoint of another state, and checkpoints of another System. Each
    // either loads the state its bytes describe (checked against a decoding
    // of the platform section) or is refused and leaves the context as it was.
    ChargedModel model, other(1);
    Context context(model.system, model.integrator, VarnTest::platform(), {{"Precision", "double"}});
    Context otherContext(other.system, other.integrator, VarnTest::platform(), {{"Precision", "double"}});
    VarnContext& cc = VarnTest::deviceContext(context);
    const int numAtoms = cc.getNumAtoms(), padded = cc.getPaddedNumAtoms();
    const Layout layout(cc);
    auto checkpoint = [](Context& c) {
        std::stringstream stream;
        c.createCheckpoint(stream);
        return stream.str();
    };
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    context.getPotentialEnergy();
    model.integrator.step(3);
    const std::string original = checkpoint(context);
    model.integrator.step(5);
    const std::string later = checkpoint(context);
    otherContext.setPositions(model.positions);
    otherContext.getPotentialEnergy();
    const std::string foreign = checkpoint(otherContext);
    // With equal lengths, a splice at any cut keeps each byte at the offset where it belongs.
    ASSERT_EQ(original.size(), later.size());

    // The state every refused load must leave: another one again.
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    context.setTime(0.5);
    // Serves twice: refused loads must reproduce it byte for byte, and after a successful load it
    // brings the context back, so each trial begins from the same state.
    const std::string start = checkpoint(context);
    const double startEnergy = context.getPotentialEnergy();

    // A fixed seed and the plain remainder, in place of a library distribution, keep the sequence
    // of draws the same across standard libraries. The argument n must not be zero.
    std::mt19937 random(2024);
    auto uniform = [&](size_t n) { return (size_t) (random()%n); };
    const double specials[] = {std::nan(""), std::numeric_limits<double>::infinity(), -1.0, 1e300, 0.0, 3.0};
    int loaded = 0, refused = 0;
    for (int trial = 0; trial < 300; trial++) {
        std::string bytes = original;
        const int kind = trial%5;
        bool mustFail = false;
        if (kind == 0) {
            // The new length is at most one byte less than the original, so something is missing
            // in each case and the load has to fail.
            bytes.resize(uniform(original.size()));
            mustFail = true;
        }
        else if (kind == 1) {
            // The mask is 1 to 255 and never 0, so the byte really changes. Whether the load
            // succeeds depends on where it lies.
            bytes[uniform(bytes.size())] ^= (char) (1+uniform(255));
        }
        else if (kind == 2) {
            // An 8-byte field of the platform section: time, step count, posq, velm, index, offsets, box.
            const size_t field = HostHeader+8+8*uniform((layout.randomState-16)/8);
            std::memcpy(&bytes[field], &specials[uniform(6)], 8);
        }
        else if (kind == 3) {
            const size_t cut = uniform(bytes.size());
            // Both parts come from valid checkpoints of one System, so the mixture may load; it
            // then has to yield the earlier state up to the cut and the later one after it.
            bytes = original.substr(0, cut)+later.substr(cut);
        }
        else {
            bytes = foreign;
            if (trial%2 == 0)
                bytes[HostHeader+uniform(layout.randomState)] ^= 1;
            // Holds with the flipped bit too: the foreign System differs in the masses of two
            // particles, and one bit cannot mend both.
            mustFail = true;
        }
        SCOPED_TRACE("trial "+std::to_string(trial)+" kind "+std::to_string(kind));
        std::stringstream stream(bytes);
        const std::string message = VarnTest::messageOf([&] { context.loadCheckpoint(stream); });
        if (message != "no exception") {
            refused++;
            std::string now = checkpoint(context);
            // A comparison of whole checkpoints reaches further than a snapshot, since it includes
            // the parameter trailer and the raw device values.
            ASSERT_EQ(start, now) << message;
            ASSERT_EQ(startEnergy, context.getPotentialEnergy()) << message;
            continue;
        }
        ASSERT_FALSE(mustFail) << "a damaged checkpoint loaded";
        loaded++;
        // What the platform section says, decoded as the state kernel does.
        const size_t s = HostHeader;
        EXPECT_EQ(get<double>(bytes, s+8), context.getTime());
        EXPECT_EQ(get<int64_t>(bytes, s+16), context.getStepCount());
        Vec3 box[3];
        for (int v = 0; v < 3; v++)
            box[v] = Vec3(get<double>(bytes, s+layout.box+24*v), get<double>(bytes, s+layout.box+24*v+8), get<double>(bytes, s+layout.box+24*v+16));
        Vec3 a, b, c;
        context.getPeriodicBoxVectors(a, b, c);
        EXPECT_TRUE(a == box[0] && b == box[1] && c == box[2]);
        const std::vector<Vec3> positions = context.getPositions(), velocities = context.getVelocities();
        for (int i = 0; i < numAtoms; i++) {
            // Entry i of the section describes this atom, whereas the getters return System order,
            // so the results are looked up by atom and not by i.
            const int atom = get<int32_t>(bytes, s+layout.atomIndex+4*i);
            // In double precision posq and velm take 32 bytes per entry with no correction array
            // between them. The cell offsets start after the padded index and take 16 bytes each.
            const size_t p = s+layout.positions+32*i, v = s+layout.positions+32*padded+32*i, o = s+layout.atomIndex+4*padded+16*i;
            const Vec3 stored(get<double>(bytes, p), get<double>(bytes, p+8), get<double>(bytes, p+16));
            const Vec3 position = stored-box[0]*get<int32_t>(bytes, o)-box[1]*get<int32_t>(bytes, o+4)-box[2]*get<int32_t>(bytes, o+8);
            // Exact unless a reordering for molecule identity wrapped it again.
            for (int d = 0; d < 3; d++)
                EXPECT_NEAR(position[d], positions[atom][d], 1e-12*(1+std::fabs(position[d]))) << atom;
            // Wrapping shifts positions alone, so velocities can be compared exactly.
            EXPECT_EQ(Vec3(get<double>(bytes, v), get<double>(bytes, v+8), get<double>(bytes, v+16)), velocities[atom]) << atom;
        }
        // Every value it holds is finite, so an evaluation gives a finite energy.
        double energy = 0;
        EXPECT_EQ("no exception", VarnTest::messageOf([&] { energy = context.getPotentialEnergy(); }));
        EXPECT_TRUE(std::isfinite(energy));
        std::stringstream back(start);
        context.loadCheckpoint(back);
    }
    // The mutations exercised both outcomes.
    std::printf("fuzz: %d loaded, %d refused\n", loaded, refused);
    // Of 300 trials, kinds 0 and 4 make up 120 that must be refused. The other 180 decide how many
    // load, and this bound ensures that the decoding checks above were really reached.
    EXPECT_GT(loaded, 20);
    EXPECT_GT(refused, 100);
}
