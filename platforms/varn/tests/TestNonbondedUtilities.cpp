// Registration and set-up of the nonbonded utilities: refused disagreements,
// derivative names, the exclusion tiles, masks and partner lists against a
// brute-force construction, the arrays made with and without a cutoff, and
// the GPU device texts, which must at least build on this device with their
// defines.

#include "ComputeParameterInfo.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

/** A device context ("single") on a System of n particles in a 3 nm box. */
struct Fixture {
    // Builds the System before PlatformData, which takes it by reference, and sets the same cubic
    // box as the System's default and directly on the context.
    explicit Fixture(int n, const std::string& precision = "single") {
        system.reset(new System());
        for (int i = 0; i < n; i++)
            system->addParticle(1.0);
        system->setDefaultPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 3));
        data.reset(new VarnPlatform::PlatformData(*system, "", "", precision, "false", "false", 1, nullptr));
        context().setPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0, 3, 0), Vec3(0, 0, 3));
    }
    // The reference points into data, so it is valid only as long as the fixture lives.
    VarnContext& context() {
        return *data->contexts[0];
    }
    VarnNonbondedUtilities& nb() {
        return context().getNonbondedUtilities();
    }
    // Declared before data so that it is destroyed after it: members are torn down in reverse
    // order, and the platform data was built on this System.
    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

// Gives list i the single entry i, the smallest symmetric set of exclusions; callers append
// further partners to it.
std::vector<std::vector<int> > selfExclusions(int n) {
    std::vector<std::vector<int> > lists(n);
    for (int i = 0; i < n; i++)
        lists[i].push_back(i);
    return lists;
}

/** One registration of a refusal case: cutoff use, periodic use, cutoff, group, exclusion lists. */
struct Registration {
    bool cutoff, periodic;
    // Recorded even when cutoff is false: in the "no cutoff, other distances" case the maximum is
    // still expected to be 1.2 after registrations with 1.0 and 1.2.
    double distance;
    int group;
    int extraExclusion;     // -1: self lists; k: atom 0 also excludes atom k (and k atom 0)
    bool permuted;          // the same lists in reversed order
};

struct RefusalCase {
    const char* name;
    Registration first, second;
    const char* message;    // empty: accepted
};

// Builds symmetric lists on top of the self exclusions. With extraExclusion 5, list 0 becomes {0,
// 1, 5} and list 5 becomes {5, 0}. Needs n of at least 2 and extraExclusion below n, since neither
// is checked.
std::vector<std::vector<int> > listsFor(const Registration& r, int n) {
    std::vector<std::vector<int> > lists = selfExclusions(n);
    // The mutual 0-1 pair gives two lists a second entry. With self exclusions alone, reversing
    // would change nothing and the permuted case would test nothing.
    lists[0].push_back(1);
    lists[1].push_back(0);
    if (r.extraExclusion >= 0) {
        lists[0].push_back(r.extraExclusion);
        lists[r.extraExclusion].push_back(0);
    }
    // Reverses within each list only: list 0 goes from {0, 1} to {1, 0}, the same set in another
    // order, which the utilities must treat as identical.
    if (r.permuted)
        for (auto& list : lists)
            std::reverse(list.begin(), list.end());
    return lists;
}

} // namespace

// Each case registers two interactions on one object and checks the exact refusal text, or its
// absence, and then the state left behind.
TEST(NonbondedUtilitiesTest, DisagreeingRegistrationsAreRefused) {
    const RefusalCase cases[] = {
        {"cutoff then none", {true, false, 1.0, 0, -1, false}, {false, false, 1.0, 0, -1, false}, "All Forces must agree on whether to use a cutoff"},
        {"none then cutoff", {false, false, 0.0, 0, -1, false}, {true, false, 1.0, 1, -1, false}, "All Forces must agree on whether to use a cutoff"},
        {"periodic", {true, true, 1.0, 0, -1, false}, {true, false, 1.0, 0, -1, false}, "All Forces must agree on whether to use periodic boundary conditions"},
        {"same group, two cutoffs", {true, false, 1.0, 2, -1, false}, {true, false, 1.2, 2, -1, false}, "All Forces in a single force group must use the same cutoff distance"},
        {"two groups, two cutoffs", {true, false, 1.0, 2, -1, false}, {true, false, 1.2, 3, -1, false}, ""},
        {"no cutoff, other distances", {false, false, 1.0, 2, -1, false}, {false, false, 1.2, 2, -1, false}, ""},
        {"extra exclusion", {true, false, 1.0, 0, -1, false}, {true, false, 1.0, 0, 5, false}, "All Forces must have identical exceptions"},
        {"permuted exclusions", {true, false, 1.0, 0, -1, false}, {true, false, 1.0, 0, -1, true}, ""},
    };
    Fixture f(40);
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case keeps the registrations of one case from colliding with those of
        // the next; the context's own utilities are not used.
        std::unique_ptr<NonbondedUtilities> nb(f.context().createNonbondedUtilities());
        // Stands outside the try block on purpose: the first registration must be accepted in
        // every case, so an exception here fails the test.
        nb->addInteraction(c.first.cutoff, c.first.periodic, true, c.first.distance, listsFor(c.first, 40), "", c.first.group);
        // Stays empty when the second call does not throw, so one comparison with the expected
        // text covers both accepted and refused cases.
        std::string message;
        try {
            nb->addInteraction(c.second.cutoff, c.second.periodic, true, c.second.distance, listsFor(c.second, 40), "", c.second.group);
        }
        catch (const RaduVOException& e) {
            message = e.what();
        }
        EXPECT_EQ(std::string(c.message), message);
        // A refused call records nothing: the first registration stands.
        EXPECT_EQ(c.first.cutoff, nb->getUseCutoff());
        // An accepted pair must yield the larger distance, 1.2 for the two-group case. After a
        // refusal the first distance must stand: in "none then cutoff" that is 0.0, although the
        // refused call passed 1.0.
        if (message.empty())
            EXPECT_EQ(std::max(c.first.distance, c.second.distance), nb->getMaxCutoffDistance());
        else
            EXPECT_EQ(c.first.distance, nb->getMaxCutoffDistance());
    }
}

// Walks a single utilities object through its bookkeeping without initializing the context, so
// only recorded values are checked and no device arrays are read.
TEST(NonbondedUtilitiesTest, RegistrationRecordsGroupsCutoffsAndDerivatives) {
    Fixture f(40);
    std::unique_ptr<NonbondedUtilities> nb(f.context().createNonbondedUtilities());
    EXPECT_EQ(0.0, nb->getMaxCutoffDistance());
    // Padding is on by default and widens 1.0 to 1.1; with it switched off the cutoff comes back
    // unchanged.
    EXPECT_EQ(1.1, nb->padCutoff(1.0));
    nb->setUsePadding(false);
    EXPECT_EQ(1.0, nb->padCutoff(1.0));
    // Groups 4 and 7 may have different cutoffs, and the maximum spans both. The third argument
    // says that exclusions are not used, which is why the lists can be empty.
    nb->addInteraction(true, true, false, 0.8, {}, "", 4);     // empty code still registers its group
    nb->addInteraction(true, true, false, 1.1, {}, "", 7);
    EXPECT_EQ(1.1, nb->getMaxCutoffDistance());
    // Names are numbered in order of first request, and asking again for "a" returns its earlier
    // name instead of taking a new number.
    EXPECT_EQ("energyParamDeriv0", nb->addEnergyParameterDerivative("a"));
    EXPECT_EQ("energyParamDeriv1", nb->addEnergyParameterDerivative("b"));
    EXPECT_EQ("energyParamDeriv0", nb->addEnergyParameterDerivative("a"));
    // The parameter names are kept by the context, in request order and without the repeat, even
    // though nb is not the context's own utilities object.
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), f.context().getEnergyParamDerivNames());
    EXPECT_EQ(1, nb->getNumForceBuffers());
}

// The exclusion data against a direct construction: every block pair scanned
// for excluded atom pairs, each atom excluded from itself.
TEST(NonbondedUtilitiesTest, ExclusionTilesMatchBruteForce) {
    // Not a multiple of 32: 203 atoms fill six blocks and leave 11 atoms in a seventh, so the
    // padding slots of a partial block are checked too.
    const int n = 203;
    Fixture f(n);
    // The fixed seed makes each run use the same exclusions, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> atom(0, n-1);
    // Sets drop repeated pairs and yield sorted lists, so random draws that coincide do no harm.
    std::vector<std::set<int> > excluded(n);
    for (int i = 0; i < n; i++)
        excluded[i].insert(i);
    for (int k = 0; k < 150; k++) {
        // Even k pairs an atom with one 1 to 5 places further on, clamped to the last atom, which
        // mostly fills diagonal tiles. Odd k takes any atom, which mostly fills tiles between
        // different blocks. A draw of a equal to b merely repeats the self exclusion.
        int a = atom(random), b = (k%2 == 0 ? std::min(n-1, a+1+k%5) : atom(random));
        excluded[a].insert(b);
        excluded[b].insert(a);
    }
    std::vector<std::vector<int> > lists(n);
    for (int i = 0; i < n; i++)
        lists[i].assign(excluded[i].begin(), excluded[i].end());
    // The registration has to come before initializeContexts, and the downloads below after it,
    // because the exclusion arrays are made from the registered lists.
    f.nb().addInteraction(false, false, true, 0.0, lists, "", 0);
    f.context().initializeContexts();

    // Rounds up to whole blocks: (203+31)/32 = 7.
    const int blocks = (n+31)/32;
    std::vector<mm_int2> tiles;
    std::vector<unsigned int> masks;
    // Visits each block pair once, with x not below y, in the order (0,0), (1,0), ... (6,0), (1,1)
    // and so on. The order matters, because the device tiles are compared entry by entry.
    for (int y = 0; y < blocks; y++)
        for (int x = y; x < blocks; x++) {
            // A set bit means the pair interacts. Word i belongs to atom i of block x and bit j to
            // atom j of block y. Excluding atoms 37 and 2 touches tile (1, 0): i = 5, j = 2, so
            // word 5 loses bit 2 and becomes 0xFFFFFFFB.
            std::vector<unsigned int> tileMasks(32, 0xFFFFFFFFu);
            bool any = false;
            for (int i = 0; i < 32; i++)
                for (int j = 0; j < 32; j++) {
                    int a = 32*x+i, b = 32*y+j;
                    // The range tests come first because slots past the last atom have no set to
                    // look up; their mask bits stay set.
                    if (a < n && b < n && excluded[a].count(b)) {
                        tileMasks[i] &= ~(1u<<j);
                        any = true;
                    }
                }
            // Diagonal tiles are kept without exception, since each atom excludes itself. Masks
            // are appended in tile order, so those of tile t start at word 32*t.
            if (any) {
                tiles.push_back(mm_int2(x, y));
                masks.insert(masks.end(), tileMasks.begin(), tileMasks.end());
            }
        }
    std::vector<mm_int2> deviceTiles;
    std::vector<unsigned int> deviceMasks, deviceIndices, deviceRows;
    f.nb().getExclusionTiles().download(deviceTiles);
    f.nb().getExclusions().download(deviceMasks);
    f.nb().getExclusionIndices().download(deviceIndices);
    f.nb().getExclusionRowIndices().download(deviceRows);
    // Fatal on a mismatch, because the loop below indexes both vectors by the same t.
    ASSERT_EQ(tiles.size(), deviceTiles.size());
    for (size_t t = 0; t < tiles.size(); t++) {
        EXPECT_EQ(tiles[t].x, deviceTiles[t].x) << "tile " << t;
        EXPECT_EQ(tiles[t].y, deviceTiles[t].y) << "tile " << t;
    }
    EXPECT_EQ(masks, deviceMasks);
    // Partner lists: per block, the other block of every exclusion tile containing it.
    ASSERT_EQ((size_t) blocks+1, deviceRows.size());
    EXPECT_EQ(0u, deviceRows[0]);
    for (int b = 0; b < blocks; b++) {
        // Multisets ignore the order of partners within a row but still notice a partner listed
        // twice or left out.
        std::multiset<unsigned int> expected, actual;
        for (const mm_int2& t : tiles) {
            // Tile (2, 0) adds partner 2 to block 0 and partner 0 to block 2. The else keeps a
            // diagonal tile from adding its block twice.
            if (t.x == b)
                expected.insert(t.y);
            else if (t.y == b)
                expected.insert(t.x);
        }
        // Row b occupies the half-open range from rows[b] to rows[b+1], which is why there is one
        // more row entry than there are blocks.
        for (unsigned int k = deviceRows[b]; k < deviceRows[b+1]; k++)
            actual.insert(deviceIndices[k]);
        EXPECT_EQ(expected, actual) << "block " << b;
    }
    // Without a cutoff there is no neighbour list.
    EXPECT_FALSE(f.nb().getInteractingTiles().isInitialized());
    EXPECT_FALSE(f.nb().getBlockCenters().isInitialized());
    EXPECT_FALSE(f.nb().getRebuildNeighborList().isInitialized());
}

// Registers without exclusions, so the self exclusions checked below must come from the utilities
// themselves.
TEST(NonbondedUtilitiesTest, DefaultExclusionsAreTheDiagonalTiles) {
    // Gives three blocks, the last with only 6 atoms (64 to 69).
    const int n = 70;
    Fixture f(n);
    f.nb().addInteraction(true, true, false, 1.0, {}, "", 0);
    f.context().initializeContexts();
    std::vector<mm_int2> tiles;
    std::vector<unsigned int> masks;
    f.nb().getExclusionTiles().download(tiles);
    f.nb().getExclusions().download(masks);
    ASSERT_EQ(3u, tiles.size());
    for (int b = 0; b < 3; b++) {
        EXPECT_EQ(b, tiles[b].x);
        EXPECT_EQ(b, tiles[b].y);
        // A real atom has just its own bit cleared, so atom 65 (block 2, i = 1) gets 0xFFFFFFFD.
        // Slots 6 to 31 of the last block are padding and keep all bits set.
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(32*b+i < n ? ~(1u<<i) : 0xFFFFFFFFu, masks[32*b+i]) << "block " << b << " atom " << i;
    }
    // With a cutoff the neighbour-list arrays exist: capacity min(tiles, 20 n).
    EXPECT_EQ(6u, f.nb().getInteractingTiles().getSize());
    EXPECT_EQ(6u*32, f.nb().getInteractingAtoms().getSize());
    EXPECT_EQ(3u, f.nb().getBlockCenters().getSize());
    EXPECT_EQ(6, f.nb().getNumTiles());
    EXPECT_EQ(0, f.nb().getStartTileIndex());
}

namespace {

/*
 * A softened Coulomb pair with a per-atom float2 parameter: E = q1 q2 s1 s2 /
 * sqrt(r^2 + 0.01), s = sigEps.y; dEdR = -(1/r) dE/dr. Group 0's cutoff.
 */
const char* SoftCoulomb =
    "#ifdef USE_CUTOFF\n"
    "if (!isExcluded && r2 < CUTOFF_0_SQUARED) {\n"
    "#else\n"
    "if (!isExcluded) {\n"
    "#endif\n"
    "    real soft = RSQRT(r2+0.01f);\n"
    "    real prefactor = posq1.w*posq2.w*sigEps1.y*sigEps2.y;\n"
    "    tempEnergy += prefactor*soft;\n"
    "    dEdR += prefactor*soft*soft*soft;\n"
    "}\n";

/** The interaction template with the generated texts for one float2 parameter "sigEps" written out. */
std::string gpuNonbondedSource(VarnContext& context) {
    // Maps each placeholder of the template to its text. The names must agree across entries: what
    // ATOM_PARAMETER_DATA declares is written by the load texts and read back by
    // LOAD_ATOM2_PARAMETERS.
    std::map<std::string, std::string> r;
    r["COMPUTE_INTERACTION"] = SoftCoulomb;
    r["ATOM_PARAMETER_DATA"] = "float sigEps_x;\nfloat sigEps_y;\n";
    // The leading comma lets the text follow an existing argument list. The parameter buffer is
    // therefore bound after the other arguments: index 7 without a cutoff, 18 with one.
    r["PARAMETER_ARGUMENTS"] = ", __global const float2* restrict global_sigEps";
    r["LOAD_LOCAL_PARAMETERS_FROM_1"] = "localData[localAtomIndex].sigEps_x = sigEps1.x;\nlocalData[localAtomIndex].sigEps_y = sigEps1.y;\n";
    r["DECLARE_LOCAL_PARAMETERS"] = "";
    r["LOAD_LOCAL_PARAMETERS_FROM_GLOBAL"] = "float2 temp_sigEps = global_sigEps[j];\n"
        "localData[localAtomIndex].sigEps_x = temp_sigEps.x;\nlocalData[localAtomIndex].sigEps_y = temp_sigEps.y;\n";
    r["LOAD_ATOM1_PARAMETERS"] = "float2 sigEps1 = global_sigEps[atom1];\n";
    // Rebuilds the float2 from the two separate floats of the local copy, so that SoftCoulomb can
    // read sigEps2.y just as it reads sigEps1.y.
    r["LOAD_ATOM2_PARAMETERS"] = "float2 sigEps2 = (float2) (localData[atom2].sigEps_x, localData[atom2].sigEps_y);\n";
    r["CLEAR_LOCAL_PARAMETERS"] = "localData[localAtomIndex].sigEps_x = 0;\nlocalData[localAtomIndex].sigEps_y = 0;\n";
    r["INIT_DERIVATIVES"] = "";
    r["SAVE_DERIVATIVES"] = "";
    return context.replaceStrings(VarnKernelSources::nonbonded, r);
}

// Produces the macros for one variant of the template. The default of 3 exclusion tiles matches 70
// atoms with only diagonal tiles; a kernel that is really run needs the actual number.
std::map<std::string, std::string> gpuNonbondedDefines(VarnContext& context, int groupSize, bool cutoff, bool periodic,
        int numExclusionTiles = 3) {
    std::map<std::string, std::string> d;
    if (cutoff)
        d["USE_CUTOFF"] = "1";
    if (periodic)
        d["USE_PERIODIC"] = "1";
    d["USE_EXCLUSIONS"] = "1";
    d["USE_SYMMETRIC"] = "1";
    d["INCLUDE_FORCES"] = "1";
    d["INCLUDE_ENERGY"] = "1";
    // Pruning is switched on only for a cutoff with groups of 32, so the 256 variants build the
    // other branch of the template.
    if (cutoff && groupSize == 32)
        d["PRUNE_BY_CUTOFF"] = "1";
    d["THREAD_BLOCK_SIZE"] = context.intToString(groupSize);
    d["FORCE_WORK_GROUP_SIZE"] = context.intToString(groupSize);
    // Without a cutoff these become 0.0, which does not affect SoftCoulomb: with USE_CUTOFF
    // undefined its distance test is compiled out.
    d["CUTOFF_0"] = context.doubleToString(cutoff ? 1.0 : 0.0);
    d["CUTOFF_0_SQUARED"] = context.doubleToString(cutoff ? 1.0 : 0.0);
    d["MAX_CUTOFF"] = context.doubleToString(cutoff ? 1.0 : 0.0);
    d["NUM_ATOMS"] = context.intToString(context.getNumAtoms());
    d["PADDED_NUM_ATOMS"] = context.intToString(context.getPaddedNumAtoms());
    d["NUM_BLOCKS"] = context.intToString(context.getNumAtomBlocks());
    d["TILE_SIZE"] = "32";
    d["NUM_TILES_WITH_EXCLUSIONS"] = context.intToString(numExclusionTiles);
    // First and last span all exclusion tiles, so one device handles the whole range.
    d["FIRST_EXCLUSION_TILE"] = "0";
    d["LAST_EXCLUSION_TILE"] = context.intToString(numExclusionTiles);
    d["PARAMETER_SIZE_IS_EVEN"] = "1";
    return d;
}

} // namespace

// The GPU texts do not run on this CPU device, but each variant must build
// with the defines the engine would give it on a GPU: warps of 32 in groups of
// 32 (SIMD width below 32) or 256 (SIMD width 32), and the wide-SIMD search.
TEST(NonbondedUtilitiesTest, GpuDeviceTextsBuild) {
    Fixture f(70);
    VarnContext& cc = f.context();
    // Four builds in all; periodic boundaries are switched on together with the cutoff.
    for (int groupSize : {32, 256})
        for (bool cutoff : {false, true}) {
            SCOPED_TRACE("computeNonbonded, group size " + std::to_string(groupSize) + (cutoff ? ", cutoff" : ""));
            cl::Program program = cc.createProgram(gpuNonbondedSource(cc), gpuNonbondedDefines(cc, groupSize, cutoff, cutoff));
            // Creating the kernel object also checks that the built program has an entry point of
            // this name.
            EXPECT_NO_THROW(cl::Kernel(program, "computeNonbonded"));
        }
    struct SearchVariant {
        int simdWidth, groupSize, maxExclusions;
        bool triclinic;
    };
    // The variants change exclusion limit and box shape along with the widths, so both TRICLINIC
    // branches and a small and a large MAX_EXCLUSIONS are compiled.
    for (const SearchVariant& v : {SearchVariant{32, 32, 3, false}, SearchVariant{32, 256, 40, true}, SearchVariant{64, 256, 3, true}}) {
        SCOPED_TRACE("findBlocksWithInteractions, SIMD width " + std::to_string(v.simdWidth) + ", group size " + std::to_string(v.groupSize));
        std::map<std::string, std::string> d;
        d["TILE_SIZE"] = "32";
        d["NUM_ATOMS"] = "70";
        // These three values belong together: cutoff 1.0 plus padding 0.1 gives 1.1, whose square
        // is 1.21. Change them as a set.
        d["PADDING"] = cc.doubleToString(0.1);
        d["PADDED_CUTOFF"] = cc.doubleToString(1.1);
        d["PADDED_CUTOFF_SQUARED"] = cc.doubleToString(1.21);
        d["NUM_TILES_WITH_EXCLUSIONS"] = "3";
        d["NUM_BLOCKS"] = "3";
        d["SIMD_WIDTH"] = cc.intToString(v.simdWidth);
        d["USE_PERIODIC"] = "1";
        if (v.triclinic)
            d["TRICLINIC"] = "1";
        d["MAX_EXCLUSIONS"] = cc.intToString(v.maxExclusions);
        d["BUFFER_GROUPS"] = "2";
        d["GROUP_SIZE"] = cc.intToString(v.groupSize);
        cl::Program program = cc.createProgram(VarnKernelSources::findInteractingBlocks, d);
        for (const char* name : {"findBlockBounds", "sortBoxData", "findBlocksWithInteractions"})
            EXPECT_NO_THROW(cl::Kernel(program, name)) << name;
    }
}

namespace {

// Fills five consecutive arguments for a cubic box: edge lengths, their inverses and the three box
// vectors. Starting at index 1 it takes 1 to 5, so the next free index is 6. The edge must not be
// zero.
void setBox(cl::Kernel& kernel, int index, float edge) {
    kernel.setArg<mm_float4>(index, mm_float4(edge, edge, edge, 0));
    kernel.setArg<mm_float4>(index+1, mm_float4(1/edge, 1/edge, 1/edge, 0));
    kernel.setArg<mm_float4>(index+2, mm_float4(edge, 0, 0, 0));
    kernel.setArg<mm_float4>(index+3, mm_float4(0, edge, 0, 0));
    kernel.setArg<mm_float4>(index+4, mm_float4(0, 0, edge, 0));
}

/** Soft Coulomb atoms in a 3 nm box, with exclusions in and across blocks, registered with the engine. */
struct GpuRunFixture : Fixture {
    GpuRunFixture(int n, bool cutoff) : Fixture(n), n(n) {
        VarnContext& cc = context();
        // Device arrays are sized by the padded atom count, so the extra slots need defined
        // contents as well.
        const int padded = cc.getPaddedNumAtoms();
        params.initialize(cc, padded, 8, "sigEps", CL_MEM_READ_WRITE);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        // Zero filling gives padding atoms charge 0 and scale 0, so any pair with them has a zero
        // prefactor. The x component of sigEps also stays 0, as SoftCoulomb reads only y.
        std::vector<float> values(2*padded, 0.0f), posq(4*padded, 0.0f);
        for (int i = 0; i < n; i++) {
            values[2*i+1] = (float) (0.5+uniform(random));
            for (int k = 0; k < 3; k++)
                posq[4*i+k] = (float) (3*uniform(random));
            // Charges alternate in sign with magnitudes from 0.5 to 1.5, so both attractive and
            // repulsive pairs occur.
            posq[4*i+3] = (float) (i%2 == 0 ? 1 : -1)*(float) (0.5+uniform(random));
        }
        params.upload(values.data(), true);
        std::vector<std::vector<int> > exclusions = selfExclusions(n);
        // Even i excludes i+1 and odd i excludes i+40, which lies in another block: 6 pairs with
        // 7, 3 with 43. The bound keeps both partners below n. Partners leave remainder 1 when
        // divided by 3, so they are not themselves visited and no pair is entered twice.
        for (int i = 0; i+40 < n; i += 3) {
            exclusions[i].push_back(i+(i%2 == 0 ? 1 : 40));
            exclusions[i+(i%2 == 0 ? 1 : 40)].push_back(i);
        }
        nb().addParameter(ComputeParameterInfo(params, "sigEps", "float", 2, true));
        std::string code = std::string(SoftCoulomb);
        // The engine's text uses CUTOFF_SQUARED, whereas the hand-built program gets
        // CUTOFF_0_SQUARED from gpuNonbondedDefines; the interaction is otherwise the same.
        code = cc.replaceStrings(code, {{"CUTOFF_0_SQUARED", "CUTOFF_SQUARED"}});
        nb().addInteraction(cutoff, cutoff, true, cutoff ? 1.0 : 0.0, exclusions, code, 0);
        // Comes after the parameter and the interaction are registered; the positions are uploaded
        // last, over whatever the set-up left there.
        cc.initializeContexts();
        cc.getPosq().upload(posq.data(), true);
    }
    /** Forces (fixed point, converted) and energy after the kernels enqueued by `launch`. */
    double run(const std::function<void()>& launch, std::vector<double>& forces) {
        // Resets the flag so that an overflow in an earlier run is not mistaken for one in this
        // run; engine() reads it afterwards.
        context().setForcesValid(true);
        // Clearing before the launch keeps forces and energy of a previous path from being added
        // to this one.
        context().clearAutoclearBuffers();
        launch();
        std::vector<long long> fixed(3*context().getPaddedNumAtoms());
        context().getLongForceBuffer().download(fixed.data(), true);
        forces.assign(fixed.begin(), fixed.end());
        for (double& f : forces)
            f /= 4294967296.0;
        return context().reduceEnergy();
    }
    /** The engine's own (CPU) evaluation, repeated after an overflow. */
    double engine(std::vector<double>& forces) {
        double energy = 0;
        // An overflow clears the valid flag and the evaluation is repeated, at most three times in
        // total. run() clears the buffers each time, so a discarded attempt adds nothing.
        for (int attempt = 0; attempt < 3; attempt++) {
            energy = run([&]() {
                // The interactions must be prepared before they are computed. The argument 1 is a
                // bit mask that selects group 0, the group used at registration.
                nb().prepareInteractions(1);
                nb().computeInteractions(1, true, true);
            }, forces);
            if (context().getForcesValid())
                break;
        }
        return energy;
    }
    int n;
    // Destroyed before the base class part, so the array is released while its context still
    // exists.
    VarnArray params;
};

/** Device results of two paths agree within float rounding of the largest force (different summation order). */
void expectSameResults(const std::vector<double>& expected, double expectedEnergy, const std::vector<double>& actual, double energy) {
    // The largest force component sets one tolerance for all entries: a scale of 200 allows 0.02.
    // Judging small components by their own size would fail on rounding left over from cancelling
    // large terms.
    double scale = 0;
    for (double f : expected)
        scale = std::max(scale, std::fabs(f));
    ASSERT_EQ(expected.size(), actual.size());
    // Stops after five reported entries, so a broken kernel does not flood the log.
    int bad = 0;
    for (size_t i = 0; i < expected.size() && bad < 5; i++)
        if (std::fabs(expected[i]-actual[i]) > 1e-4*scale) {
            ADD_FAILURE() << "force entry " << i << ": " << actual[i] << " vs " << expected[i];
            bad++;
        }
    // The absolute term matters when charges of both signs nearly cancel. For an energy of 500 the
    // tolerance is 0.005+0.001 = 0.006.
    EXPECT_NEAR(expectedEnergy, energy, 1e-5*std::fabs(expectedEnergy)+1e-3);
}

} // namespace

// The GPU texts run on this device where their synchronisation allows it:
// the interaction template in groups of one warp (SYNC_WARPS is then a group
// barrier, reached by every lane), the narrow search in groups of one warp and
// the wide search in groups of 64 and 256. They must give the CPU texts' forces.
TEST(NonbondedUtilitiesTest, GpuDeviceTextsRunInWarpSizedGroups) {
    for (bool cutoff : {false, true}) {
        SCOPED_TRACE(cutoff ? "cutoff" : "no cutoff");
        GpuRunFixture f(300, cutoff);
        VarnContext& cc = f.context();
        std::vector<double> expected, actual;
        // The engine's result is the reference for every kernel below, taken on the same
        // positions, parameters and exclusions.
        const double expectedEnergy = f.engine(expected);
        const int numExclusionTiles = (int) f.nb().getExclusionTiles().getSize();
        const int blocks = cc.getNumAtomBlocks();
        cl::Program program = cc.createProgram(gpuNonbondedSource(cc), gpuNonbondedDefines(cc, 32, cutoff, cutoff, numExclusionTiles));
        cl::Kernel kernel(program, "computeNonbonded");
        kernel.setArg<cl::Buffer>(0, cc.getLongForceBuffer().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(1, cc.getEnergyBuffer().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(2, cc.getPosq().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(3, cc.unwrap(f.nb().getExclusions()).getDeviceBuffer());
        kernel.setArg<cl::Buffer>(4, cc.unwrap(f.nb().getExclusionTiles()).getDeviceBuffer());
        kernel.setArg<cl_uint>(5, 0);
        // The number of block pairs: 300 atoms make 10 blocks and 55 pairs. The cast comes first,
        // so the product is formed in 64 bits.
        kernel.setArg<cl_ulong>(6, (cl_ulong) blocks*(blocks+1)/2);
        // Arguments 0 to 6 are common to both variants. Without a cutoff only the parameter buffer
        // follows, and there is no neighbour list to build.
        if (!cutoff) {
            kernel.setArg<cl::Buffer>(7, f.params.getDeviceBuffer());
            double energy = f.run([&]() { cc.executeKernel(kernel, cc.getNumThreadBlocks()*32, 32); }, actual);
            expectSameResults(expected, expectedEnergy, actual, energy);
            continue;
        }
        // The neighbour list from the GPU search, in arrays of the test's own.
        const unsigned int capacity = blocks*(blocks+1)/2;
        VarnArray center(cc, blocks, 16, "center"), box(cc, blocks, 16, "box"), sorted(cc, blocks, 8, "sorted");
        VarnArray sortedCenter(cc, blocks+1, 16, "sortedCenter"), sortedBox(cc, blocks+1, 16, "sortedBox");
        VarnArray old(cc, f.n, 16, "old"), rebuild(cc, 1, 4, "rebuild"), count(cc, 1, 4, "count");
        VarnArray tiles(cc, capacity, 4, "tiles"), atoms(cc, 32*capacity, 4, "atoms");
        std::vector<unsigned int> rows;
        f.nb().getExclusionRowIndices().download(rows);
        // The longest partner row becomes the compile-time MAX_EXCLUSIONS of the search, so it
        // must cover every block.
        int maxExclusions = 0;
        for (int b = 0; b < blocks; b++)
            maxExclusions = std::max(maxExclusions, (int) (rows[b+1]-rows[b]));
        struct SearchVariant {
            int simdWidth, groupSize;
        };
        for (const SearchVariant& v : {SearchVariant{32, 32}, SearchVariant{64, 64}, SearchVariant{64, 256}}) {
            SCOPED_TRACE("SIMD width " + std::to_string(v.simdWidth) + ", group size " + std::to_string(v.groupSize));
            std::map<std::string, std::string> d;
            d["TILE_SIZE"] = "32";
            d["NUM_ATOMS"] = cc.intToString(f.n);
            d["PADDING"] = cc.doubleToString(0.1);
            d["PADDED_CUTOFF"] = cc.doubleToString(1.1);
            d["PADDED_CUTOFF_SQUARED"] = cc.doubleToString(1.21);
            d["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString(numExclusionTiles);
            d["NUM_BLOCKS"] = cc.intToString(blocks);
            d["SIMD_WIDTH"] = cc.intToString(v.simdWidth);
            d["USE_PERIODIC"] = "1";
            d["MAX_EXCLUSIONS"] = cc.intToString(maxExclusions);
            d["BUFFER_GROUPS"] = "2";
            d["GROUP_SIZE"] = cc.intToString(v.groupSize);
            cl::Program search = cc.createProgram(VarnKernelSources::findInteractingBlocks, d);
            cl::Kernel bounds(search, "findBlockBounds"), sortBox(search, "sortBoxData"), find(search, "findBlocksWithInteractions");
            bounds.setArg<cl_int>(0, f.n);
            setBox(bounds, 1, 3.0f);
            bounds.setArg<cl::Buffer>(6, cc.getPosq().getDeviceBuffer());
            bounds.setArg<cl::Buffer>(7, center.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(8, box.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(9, rebuild.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(10, sorted.getDeviceBuffer());
            // Any block order is a valid one for the search; the blocks stay unsorted.
            VarnArray* sortArgs[] = {&sorted, &center, &box, &sortedCenter, &sortedBox, &cc.getPosq(), &old, &count, &rebuild};
            // The position in sortArgs is the kernel argument index, so the order of that list
            // must not change.
            for (int k = 0; k < 9; k++)
                sortBox.setArg<cl::Buffer>(k, sortArgs[k]->getDeviceBuffer());
            sortBox.setArg<cl_int>(9, 1);
            setBox(find, 0, 3.0f);
            find.setArg<cl::Buffer>(5, count.getDeviceBuffer());
            find.setArg<cl::Buffer>(6, tiles.getDeviceBuffer());
            find.setArg<cl::Buffer>(7, atoms.getDeviceBuffer());
            find.setArg<cl::Buffer>(8, cc.getPosq().getDeviceBuffer());
            find.setArg<cl_uint>(9, capacity);
            // Starting at 0 with a count of blocks makes the search cover every block.
            find.setArg<cl_uint>(10, 0);
            find.setArg<cl_uint>(11, blocks);
            find.setArg<cl::Buffer>(12, sorted.getDeviceBuffer());
            find.setArg<cl::Buffer>(13, sortedCenter.getDeviceBuffer());
            find.setArg<cl::Buffer>(14, sortedBox.getDeviceBuffer());
            find.setArg<cl::Buffer>(15, cc.unwrap(f.nb().getExclusionIndices()).getDeviceBuffer());
            find.setArg<cl::Buffer>(16, cc.unwrap(f.nb().getExclusionRowIndices()).getDeviceBuffer());
            find.setArg<cl::Buffer>(17, old.getDeviceBuffer());
            find.setArg<cl::Buffer>(18, rebuild.getDeviceBuffer());
            // The search's outputs become inputs here: tiles go from its argument 6 to 7, the
            // count from 5 to 8, the atoms from 7 to 17. Both kernels must get the same capacity.
            kernel.setArg<cl::Buffer>(7, tiles.getDeviceBuffer());
            kernel.setArg<cl::Buffer>(8, count.getDeviceBuffer());
            setBox(kernel, 9, 3.0f);
            kernel.setArg<cl_uint>(14, capacity);
            kernel.setArg<cl::Buffer>(15, center.getDeviceBuffer());
            kernel.setArg<cl::Buffer>(16, box.getDeviceBuffer());
            kernel.setArg<cl::Buffer>(17, atoms.getDeviceBuffer());
            // The cutoff variant inserts eleven arguments, 7 to 17, which moves the parameter
            // buffer from 7 to 18.
            kernel.setArg<cl::Buffer>(18, f.params.getDeviceBuffer());
            // The order is a data chain: the bounds feed the sorted boxes, the search reads those
            // and writes the list, and the force kernel consumes the list. It all runs inside
            // run(), after the force and energy buffers are cleared.
            double energy = f.run([&]() {
                cc.executeKernel(bounds, f.n);
                cc.executeKernel(sortBox, f.n);
                cc.executeKernel(find, f.n, v.groupSize);
                cc.executeKernel(kernel, cc.getNumThreadBlocks()*32, 32);
            }, actual);
            std::vector<unsigned int> tileCount;
            count.download(tileCount);
            // A count of zero would mean that nothing was found, and one above capacity that the
            // list did not fit; checking both separates a search failure from a force failure.
            EXPECT_GT(tileCount[0], 0u);
            EXPECT_LE(tileCount[0], capacity);
            expectSameResults(expected, expectedEnergy, actual, energy);
        }
    }
}
