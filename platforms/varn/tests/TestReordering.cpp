// Atom reordering on a device context: when it happens, what moves with the
// atoms, the periodic wrap of molecule centres, the refusal of non-finite
// coordinates, and the validation of an order set from outside.

#include "VarnContext.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "VarnTestSupport.h"
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace RaduVO;
using namespace std;

namespace {

/** Chains of particles bonded one after the other. */
class ChainInfo : public ComputeForceInfo {
public:
    // A chain of n particles gives n-1 bonds, so a length of 1 or 0 adds none. For first = 6 and
    // length = 3 the pairs are {6, 7} and {7, 8}.
    void addChain(int first, int length) {
        for (int i = 0; i+1 < length; i++)
            bonds.push_back({first+i, first+i+1});
    }
    // Each bond is reported as its own group of two particles. A longer chain becomes one molecule
    // only through the particles its consecutive pairs share.
    int getNumParticleGroups() override {
        return (int) bonds.size();
    }
    void getParticlesInGroup(int index, vector<int>& particles) override {
        particles = bonds[index];
    }
    vector<vector<int> > bonds;
};

// Counts its own calls in an int that belongs to the test. Only a reference is kept, so that int
// must outlive the last call to execute().
struct CountingListener : public ComputeContext::ReorderListener {
    explicit CountingListener(int& count) : count(count) {}
    void execute() override { count++; }
    int& count;
};

/**
 * A device context for a System whose molecules are given as chains of
 * consecutive particles (bonded through a ChainInfo); with a cutoff of 1 the
 * nonbonded engine is periodic. Per-atom data are tagged with the System
 * index: posq.w = i, velm = (i, -i, 2i, 1). In mixed precision posqCorrection
 * holds the low-order part of each position.
 */
class ChainSystem {
public:
    // Builds the System first, then the context on it, then registers the cutoff, the box and the
    // bonds. The default box is a cube of edge 3. chainLengths and chainMasses run in parallel,
    // one entry per molecule, and the mass applies to each particle of that molecule.
    ChainSystem(const vector<int>& chainLengths, const vector<double>& chainMasses, const string& precision, bool cutoff,
            Vec3 a = Vec3(3, 0, 0), Vec3 b = Vec3(0, 3, 0), Vec3 c = Vec3(0, 0, 3)) : precision(precision) {
        // Allocated with new because addForce() below hands it over to the context, which owns it
        // from then on.
        ChainInfo* chains = new ChainInfo();
        for (size_t m = 0; m < chainLengths.size(); m++) {
            // The particle count so far is the System index of this molecule's first particle, so
            // molecules occupy consecutive index ranges.
            int first = system.getNumParticles();
            for (int i = 0; i < chainLengths[m]; i++)
                system.addParticle(chainMasses[m]);
            chains->addChain(first, chainLengths[m]);
        }
        data.reset(new VarnPlatform::PlatformData(system, "", "", precision, "false", "false", 2, nullptr));
        // Without this interaction the context has no cutoff, and reorderAtoms() then only counts
        // its calls and moves nothing.
        if (cutoff)
            cc().getNonbondedUtilities().addInteraction(true, true, false, 1.0, {}, "", 0);
        cc().setPeriodicBoxVectors(a, b, c);
        cc().addForce(chains);
        // The molecules are derived from the registered bonds, so this has to follow addForce().
        cc().findMoleculeGroups();
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    /** Positions in System order, uploaded while the order is the identity. */
    void setPositions(const vector<Vec3>& positions) {
        // The host vectors span the padded atom count, to match the device arrays, but the loop
        // sets only the entries of real atoms.
        const int n = cc().getPaddedNumAtoms();
        vector<mm_double4> posq(n), velm(n);
        vector<mm_float4> correction(n);
        for (size_t i = 0; i < positions.size(); i++) {
            posq[i] = mm_double4(positions[i][0], positions[i][1], positions[i][2], (double) i);
            // The three components differ in sign or factor, so a component that is swapped or
            // left behind during a reordering shows up in the comparison.
            velm[i] = mm_double4((double) i, -(double) i, 2.0*i, 1.0);
            // The correction is what rounding the coordinate to float loses. For 0.1 the nearest
            // float is about 0.10000000149, so the correction is about -1.49e-9, and the float and
            // the correction added in double give back 0.1 almost exactly.
            for (int d = 0; d < 3; d++)
                (d == 0 ? correction[i].x : d == 1 ? correction[i].y : correction[i].z) =
                        (float) (positions[i][d]-(double) (float) positions[i][d]);
        }
        // Positions are stored as double4 only in double precision. Otherwise the flag asks the
        // upload to convert the host doubles to float4.
        if (precision == "double")
            cc().getPosq().upload(posq);
        else
            cc().getPosq().upload(posq, true);
        // Velocities follow a different rule from positions: mixed precision keeps them in double,
        // so only single precision needs the conversion.
        if (precision == "single")
            cc().getVelm().upload(velm, true);
        else
            cc().getVelm().upload(velm);
        if (precision == "mixed")
            cc().getPosqCorrection().upload(correction);
    }
    /** The device arrays, widened to double; in mixed precision the positions include their low-order parts. */
    vector<mm_double4> getPosq() {
        vector<mm_double4> posq = widen(cc().getPosq());
        // The low-order part is added after widening to double. Added in float, it would mostly be
        // rounded away again.
        if (precision == "mixed") {
            vector<mm_float4> correction;
            cc().getPosqCorrection().download(correction);
            for (size_t i = 0; i < posq.size(); i++) {
                posq[i].x += correction[i].x;
                posq[i].y += correction[i].y;
                posq[i].z += correction[i].z;
            }
        }
        return posq;
    }
    vector<mm_double4> getVelm() {
        return widen(cc().getVelm());
    }
    // Declared before data, so that on destruction the context goes first and the System it was
    // built on goes last.
    System system;
    string precision;
    unique_ptr<VarnPlatform::PlatformData> data;
private:
    // The element size decides at run time how the array is read: 32 bytes is a double4, anything
    // else is taken as float4. Floats convert to double exactly, so the tags can still be compared
    // for equality.
    static vector<mm_double4> widen(ArrayInterface& array) {
        vector<mm_double4> result;
        if (array.getElementSize() == sizeof(mm_double4))
            array.download(result);
        else {
            vector<mm_float4> f;
            array.download(f);
            for (const mm_float4& v : f)
                result.push_back(mm_double4(v.x, v.y, v.z, v.w));
        }
        return result;
    }
};

using VarnTest::messageOf;

/** A deterministic stream of numbers in [0, 1). */
class Sequence {
public:
    double next() {
        // A linear congruential step. The unsigned product wraps modulo 2^64, which is well
        // defined and intended here.
        state = state*6364136223846793005ULL+1442695040888963407ULL;
        // Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2^-53.
        // The largest result is 1-2^-53, so 1 itself is not reached.
        return (state>>11)*(1.0/9007199254740992.0);
    }
private:
    // The fixed start value gives each new Sequence the same numbers, so a failure can be
    // reproduced.
    unsigned long long state = 12345;
};

} // namespace

// Covers two set-ups in which there is nothing to reorder: 120 atoms without a cutoff, and a
// cutoff without atoms. Even a forced request must leave the order alone.
TEST(Reordering, WithoutCutoffOrAtomsOnlyCounts) {
    ChainSystem noCutoff(vector<int>(40, 3), vector<double>(40, 1.0), "single", false);
    ChainSystem noAtoms({}, {}, "single", true);
    for (ChainSystem* setup : {&noCutoff, &noAtoms}) {
        ComputeContext& cc = setup->cc();
        const vector<int> identity = cc.getAtomIndex();
        cc.forceReorder();
        for (int i = 0; i < 300; i++) {
            cc.reorderAtoms();
            ASSERT_FALSE(cc.getAtomsWereReordered());
        }
        // The counter stands at 99999 before the loop and gains one per call without being reset,
        // which gives 100299.
        EXPECT_EQ(99999+300, cc.getStepsSinceReorder());
        EXPECT_EQ(identity, cc.getAtomIndex());
    }
}

// Call 0 reorders at once. The counter is then 0, the next 250 calls only count, and the 251st
// after it reorders again.
TEST(Reordering, WithCutoffReordersFirstThenEvery251stCallOrWhenForced) {
    ChainSystem setup(vector<int>(40, 3), vector<double>(40, 1.0), "single", true);
    ComputeContext& cc = setup.cc();
    int listenerRuns = 0;
    cc.addReorderListener(new CountingListener(listenerRuns));
    vector<int> reorderedAt;
    for (int call = 0; call < 600; call++) {
        // Forced 49 calls after the reordering at call 251. It restarts the count, so the next one
        // falls at 300+251 = 551 and not at 502.
        if (call == 300)
            cc.forceReorder();
        cc.reorderAtoms();
        if (cc.getAtomsWereReordered()) {
            reorderedAt.push_back(call);
            EXPECT_EQ(0, cc.getStepsSinceReorder());
            EXPECT_FALSE(cc.getForceNextReorder());
        }
    }
    EXPECT_EQ((vector<int>{0, 251, 300, 551}), reorderedAt);
    EXPECT_EQ(4, listenerRuns);
}

// The parameter is the precision name, passed on to ChainSystem.
class ReorderingInPrecision : public ::testing::TestWithParam<string> {
};

// Checks the reordering from both sides: every slot must hold the data of the atom that the index
// names, and the molecules must stay whole while neighbouring slots come closer together in space.
TEST_P(ReorderingInPrecision, MoleculesMoveWholeAmongIdenticalOnesAndGainLocality) {
    // 900 waters (serpentine path) and 150 chains of 9 (Hilbert path) of
    // another mass, scattered over three box lengths so that most are wrapped.
    const double box = 3.0;
    vector<int> lengths(900, 3);
    lengths.insert(lengths.end(), 150, 9);
    vector<double> masses(900, 1.0);
    masses.insert(masses.end(), 150, 2.0);
    ChainSystem setup(lengths, masses, GetParam(), true);
    ComputeContext& cc = setup.cc();
    // The two kinds differ in length and mass, so they form separate groups, and molecules may
    // trade places only within their own group.
    ASSERT_EQ(2u, cc.getMoleculeGroups().size());
    const int numAtoms = cc.getNumAtoms();
    vector<Vec3> positions;
    Sequence random;
    for (int length : lengths) {
        // Each start coordinate lies in [-3, 6), that is from one box length below the box to one
        // above it.
        Vec3 start(box*(3*random.next()-1), box*(3*random.next()-1), box*(3*random.next()-1));
        for (int i = 0; i < length; i++)
            positions.push_back(start+Vec3(0.05*i, 0.03*(i%2), 0.0));
    }
    setup.setPositions(positions);
    cc.reorderAtoms();
    ASSERT_TRUE(cc.getAtomsWereReordered());

    const vector<int>& index = cc.getAtomIndex();
    vector<int> deviceIndex;
    // The order is held both on the host and on the device, and the two copies must agree after a
    // reordering.
    cc.getAtomIndexArray().download(deviceIndex);
    EXPECT_EQ(index, deviceIndex);
    const vector<mm_double4> posq = setup.getPosq();
    const vector<mm_double4> velm = setup.getVelm();
    // Positions up to 6 nm; mixed precision keeps about float squared.
    const double tolerance = (GetParam() == "single" ? 1e-5 : 1e-12);
    bool moved = false;
    for (int i = 0; i < numAtoms; i++) {
        const int atom = index[i];
        moved |= (atom != i);
        // The data of the atom came along, its position shifted by whole box vectors.
        EXPECT_EQ(atom, posq[i].w);
        // The tags are integers of at most 2*4049 = 8098, which float holds exactly, so equality
        // is the right test in every precision.
        EXPECT_EQ((double) atom, velm[i].x);
        EXPECT_EQ(-(double) atom, velm[i].y);
        EXPECT_EQ(2.0*atom, velm[i].z);
        // Offsets are stored by slot, not by System index, and count the box vectors added. An
        // atom moved from x = 4.5 to 1.5 has offset.x = -1, as 4.5+3*(-1) = 1.5.
        const mm_int4 offset = cc.getPosCellOffsets()[i];
        EXPECT_NEAR(positions[atom][0]+box*offset.x, posq[i].x, tolerance);
        EXPECT_NEAR(positions[atom][1]+box*offset.y, posq[i].y, tolerance);
        EXPECT_NEAR(positions[atom][2]+box*offset.z, posq[i].z, tolerance);
    }
    EXPECT_TRUE(moved);
    for (int i = numAtoms; i < cc.getPaddedNumAtoms(); i++) {
        EXPECT_EQ(0.0, posq[i].x);
        EXPECT_EQ(0.0, velm[i].w);
    }

    // Each instance slot holds a whole molecule of its own group, in
    // template order, with its centre inside the box; consecutive instances
    // lie much closer together than in System order.
    for (const ComputeContext::MoleculeGroup& group : cc.getMoleculeGroups()) {
        // group.atoms is the template of one molecule, and group.offsets gives the first slot of
        // each instance.
        const int length = (int) group.atoms.size();
        double sortedPath = 0, systemPath = 0;
        Vec3 previousSorted, previousSystem;
        for (size_t k = 0; k < group.offsets.size(); k++) {
            const int o = group.offsets[k];
            const int first = index[o];
            // Waters are atoms 0 ... 2699, chains follow.
            EXPECT_EQ(first < 2700 ? 3 : 9, length);
            // The instance must start with the first atom of some molecule. Chains are counted
            // from atom 2700, so atom 2709 gives (2709-2700)%9 = 0.
            EXPECT_EQ(0, first < 2700 ? first%3 : (first-2700)%9);
            Vec3 centre, wrappedSystemCentre;
            for (int a = 0; a < length; a++) {
                EXPECT_EQ(first+a, index[o+a]);
                centre += Vec3(posq[o+a].x, posq[o+a].y, posq[o+a].z)*(1.0/length);
                wrappedSystemCentre += positions[o+a]*(1.0/length);
            }
            // Only the centre has to lie in the box. Single atoms may stick out, since a molecule
            // is shifted as a whole and is not split at the boundary.
            for (int d = 0; d < 3; d++) {
                EXPECT_GE(centre[d], -tolerance);
                EXPECT_LT(centre[d], box+tolerance);
                // The System-order centres are wrapped too, so that both paths are measured inside
                // the same box. For -0.5 the floor is -1 and the result is 2.5.
                wrappedSystemCentre[d] -= box*floor(wrappedSystemCentre[d]/box);
            }
            if (k > 0) {
                Vec3 d1 = centre-previousSorted, d2 = wrappedSystemCentre-previousSystem;
                sortedPath += sqrt(d1.dot(d1));
                systemPath += sqrt(d2.dot(d2));
            }
            previousSorted = centre;
            previousSystem = wrappedSystemCentre;
        }
        // Both paths visit the molecules of the same group, so their lengths compare directly. The
        // sorted one must be less than half as long.
        EXPECT_LT(sortedPath, 0.5*systemPath) << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, ReorderingInPrecision, ::testing::Values("single", "mixed", "double"));

// In this box c also has x and y components and b has an x component, so taking off c changes y
// and x, and taking off b changes x. Each coordinate is therefore settled only after the vectors
// that still affect it.
TEST(Reordering, TriclinicWrapAppliesThirdThenSecondThenFirstBoxVector) {
    // Molecules of two atoms 0.1 apart in x, one per case; centres and the
    // cell offsets recorded for them (the negated numbers of box vectors
    // subtracted) worked out by hand for this box.
    const Vec3 a(2, 0, 0), b(0.5, 2, 0), c(0.3, 0.4, 2);
    struct Case {
        Vec3 centre;
        mm_int4 offset;
    };
    // Third case: z = 0.4 needs no shift, y = 2.2 takes off one b and leaves (4.1, 0.2, 0.4), then
    // x = 4.1 takes off two a and leaves (0.1, 0.2, 0.4). The recorded offset is (-2, -1, 0).
    const Case cases[] = {
        {Vec3(1, 1, 1), mm_int4(0, 0, 0, 0)},
        {Vec3(1, 1, -0.5), mm_int4(0, 0, 1, 0)},
        {Vec3(4.6, 2.2, 0.4), mm_int4(-2, -1, 0, 0)},
        {Vec3(-0.2, -0.1, 4.5), mm_int4(1, 1, -2, 0)},
    };
    const int numCases = sizeof(cases)/sizeof(cases[0]);
    ChainSystem setup(vector<int>(numCases, 2), vector<double>(numCases, 1.0), "double", true, a, b, c);
    ComputeContext& cc = setup.cc();
    vector<Vec3> positions;
    // The two atoms sit symmetrically about the centre, so their mean is exactly the centre listed
    // for the case.
    for (const Case& k : cases) {
        positions.push_back(k.centre-Vec3(0.05, 0, 0));
        positions.push_back(k.centre+Vec3(0.05, 0, 0));
    }
    setup.setPositions(positions);
    cc.reorderAtoms();
    ASSERT_TRUE(cc.getAtomsWereReordered());
    const vector<mm_double4> posq = setup.getPosq();
    for (int i = 0; i < 2*numCases; i++) {
        const int atom = cc.getAtomIndex()[i];
        const mm_int4 offset = cc.getPosCellOffsets()[i];
        // The molecules are identical and may have changed places, so the expected offset is found
        // through the System atom: atoms 2k and 2k+1 belong to case k.
        const mm_int4 expected = cases[atom/2].offset;
        EXPECT_EQ(expected.x, offset.x) << atom;
        EXPECT_EQ(expected.y, offset.y) << atom;
        EXPECT_EQ(expected.z, offset.z) << atom;
        EXPECT_EQ(0, offset.w);
        // position - (offset.x a + offset.y b + offset.z c) is what it was.
        Vec3 unshifted = Vec3(posq[i].x, posq[i].y, posq[i].z)-(a*offset.x+b*offset.y+c*offset.z);
        for (int d = 0; d < 3; d++)
            EXPECT_NEAR(positions[atom][d], unshifted[d], 1e-12);
    }
}

TEST(Reordering, NonFiniteCoordinateFailsAndLeavesEverythingAsItWas) {
    const string message = "Particle coordinate is NaN.  For more information, see README.md#nan-coordinates";
    const double nan = numeric_limits<double>::quiet_NaN(), inf = numeric_limits<double>::infinity();
    struct Case {
        int atom, component;
        double value;
    };
    // The values cover each component, the first and last atoms, and both infinities as well as
    // NaN. All of them must give the same message. Each case builds a new context, so none depends
    // on the state left by the one before.
    for (Case k : {Case{4, 0, nan}, Case{7, 1, nan}, Case{0, 2, nan}, Case{11, 0, -inf}, Case{5, 2, inf}}) {
        SCOPED_TRACE(to_string(k.atom)+" "+to_string(k.component));
        ChainSystem setup(vector<int>(4, 3), vector<double>(4, 1.0), "single", true);
        ComputeContext& cc = setup.cc();
        vector<Vec3> positions;
        // y runs from 5.0 to 6.1, outside the box of edge 3, so a completed reordering would shift
        // these molecules, and the comparisons below would notice it.
        for (int i = 0; i < 12; i++)
            positions.push_back(Vec3(2.5-0.2*i, 5.0+0.1*i, 0.1*i));
        positions[k.atom][k.component] = k.value;
        setup.setPositions(positions);
        const vector<mm_double4> before = setup.getPosq();
        const vector<int> index = cc.getAtomIndex();
        const vector<mm_int4> offsets = cc.getPosCellOffsets();
        EXPECT_EQ(message, messageOf([&] { cc.reorderAtoms(); }));
        EXPECT_FALSE(cc.getAtomsWereReordered());
        // The counter and the force flag are the exception to the unchanged state: the failed
        // attempt still resets them, as a successful one does.
        EXPECT_EQ(0, cc.getStepsSinceReorder());
        EXPECT_FALSE(cc.getForceNextReorder());
        EXPECT_EQ(index, cc.getAtomIndex());
        const vector<mm_double4> after = setup.getPosq();
        for (int i = 0; i < 12; i++) {
            EXPECT_EQ(offsets[i].y, cc.getPosCellOffsets()[i].y);
            for (int d = 0; d < 3; d++) {
                const double x = (d == 0 ? after[i].x : d == 1 ? after[i].y : after[i].z);
                const double y = (d == 0 ? before[i].x : d == 1 ? before[i].y : before[i].z);
                // NaN is unequal to itself, so the bad coordinate needs its own test. An infinity
                // compares equal to itself and passes the first one.
                EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << i;
            }
        }
    }
}

TEST(Reordering, ValidateAtomOrderAcceptsSwappedIdenticalMoleculesOnly) {
    ChainSystem setup(vector<int>(40, 3), vector<double>(40, 1.0), "single", true);
    ComputeContext& cc = setup.cc();
    int listenerRuns = 0;
    cc.addReorderListener(new CountingListener(listenerRuns));
    vector<Vec3> positions;
    for (int i = 0; i < 120; i++)
        positions.push_back(Vec3(0.02*i, 0.5, 0.5));
    setup.setPositions(positions);

    vector<int> swapped = cc.getAtomIndex();
    // Exchanges molecule 0 with molecule 5, whose atoms are 15 to 17. The two are identical and
    // each stays whole and in order, so the new order is valid.
    for (int a = 0; a < 3; a++)
        swap(swapped[a], swapped[15+a]);
    cc.setAtomIndex(swapped);
    cc.validateAtomOrder();
    EXPECT_EQ(swapped, cc.getAtomIndex());
    EXPECT_EQ(0, listenerRuns);

    vector<int> broken = swapped;
    swap(broken[0], broken[1]);   // an oxygen-like first atom with the second atom
    cc.setAtomIndex(broken);
    cc.validateAtomOrder();
    EXPECT_EQ(2, listenerRuns);   // the reset, then the reordering
    EXPECT_TRUE(cc.getAtomsWereReordered());
    const vector<int>& index = cc.getAtomIndex();
    // Which molecule ends up in which slot is left open. Each slot must only hold an atom with the
    // right place in its molecule, so slot 4 may hold atom 1, 4, 7 and so on.
    for (int i = 0; i < 120; i++)
        EXPECT_EQ(i%3, index[i]%3) << i;
}
