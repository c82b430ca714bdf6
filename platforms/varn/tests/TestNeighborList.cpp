// The neighbour list: kept while atoms move less than half the padding,
// rebuilt when they move more, grown when an undersized list overflows (the
// evaluation is reported invalid and the repeated one is right), and refused
// for a box smaller than twice the cutoff.

#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "VarnTestSupport.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

using namespace RaduVO;

namespace {

const double FixedScale = 4294967296.0;

/*
 * A smooth soft repulsion, E = (1 - r^2/rc^2)^2 for r < rc, so that a pair at
 * the cutoff contributes nothing either way. dEdR = -(1/r) dE/dr.
 */
const char* SoftRepulsion =
    "if (!isExcluded && r2 < CUTOFF_SQUARED) {\n"
    "    real u = 1-r2/CUTOFF_SQUARED;\n"
    "    tempEnergy += u*u;\n"
    "    dEdR += 4*u/CUTOFF_SQUARED;\n"
    "}\n";

/** Random atoms in a periodic cubic box, with the soft repulsion registered in group 0. */
class NeighborListTest : public testing::TestWithParam<std::string> {
protected:
    void build(int n, double box, double cutoff) {
        std::mt19937 random(99);
        std::uniform_real_distribution<double> uniform(0.0, box);
        std::vector<Vec3> start(n);
        for (Vec3& p : start)
            p = Vec3(uniform(random), uniform(random), uniform(random));
        build(start, {Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box)}, cutoff);
    }
    /** excludedPairs: pairs of atoms (besides each atom with itself) the interaction skips. */
    void build(const std::vector<Vec3>& start, const std::vector<Vec3>& vectors, double cutoff,
               const std::vector<std::pair<int, int> >& excludedPairs = {}) {
        const int n = (int) start.size();
        excluded = excludedPairs;
        this->box = vectors[0][0];
        this->cutoff = cutoff;
        boxVectors = vectors;
        system.reset(new System());
        for (int i = 0; i < n; i++)
            system->addParticle(1.0);
        system->setDefaultPeriodicBoxVectors(vectors[0], vectors[1], vectors[2]);
        data.reset(new VarnPlatform::PlatformData(*system, "", "", GetParam(), "false", "false", 1, nullptr));
        context().setPeriodicBoxVectors(vectors[0], vectors[1], vectors[2]);
        std::vector<std::vector<int> > exclusions(n);
        for (int i = 0; i < n; i++)
            exclusions[i].push_back(i);
        for (const auto& pair : excludedPairs) {
            exclusions[pair.first].push_back(pair.second);
            exclusions[pair.second].push_back(pair.first);
        }
        nb().addInteraction(true, true, true, cutoff, exclusions, SoftRepulsion, 0);
        context().initializeContexts();
        positions = start;
        upload();
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    VarnNonbondedUtilities& nb() {
        return context().getNonbondedUtilities();
    }
    void upload() {
        const int padded = context().getPaddedNumAtoms();
        std::vector<double> values(4*padded, 0.0);
        for (size_t i = 0; i < positions.size(); i++)
            for (int k = 0; k < 3; k++)
                values[4*i+k] = positions[i][k];
        if (context().getUseDoublePrecision())
            context().getPosq().upload(values.data(), true);
        else {
            std::vector<float> narrow(values.begin(), values.end());
            context().getPosq().upload(narrow.data(), true);
            for (Vec3& p : positions)
                p = Vec3((float) p[0], (float) p[1], (float) p[2]);
        }
    }
    /** One evaluation, not repeated; returns whether the forces were valid. */
    bool evaluate(std::vector<Vec3>& forces, double& energy) {
        VarnContext& cc = context();
        cc.setForcesValid(true);
        cc.clearAutoclearBuffers();
        nb().prepareInteractions(1);
        nb().computeInteractions(1, true, true);
        const int padded = cc.getPaddedNumAtoms();
        std::vector<long long> fixed(3*padded);
        cc.getLongForceBuffer().download(fixed.data(), true);
        forces.resize(positions.size());
        for (size_t i = 0; i < positions.size(); i++)
            forces[i] = Vec3(fixed[i], fixed[i+padded], fixed[i+2*padded])*(1.0/FixedScale);
        energy = cc.reduceEnergy();
        return cc.getForcesValid();
    }
    int rebuildFlag() {
        std::vector<int> flag;
        nb().getRebuildNeighborList().download(flag);
        return flag[0];
    }
    unsigned int interactionCount() {
        std::vector<unsigned int> count;
        nb().getInteractionCount().download(count);
        return count[0];
    }
    /**
     * Brute force in double precision with the minimum image. Tolerance: each
     * term is a few epsilon of the device's real type; a few hundred terms per
     * atom stay below 1000 epsilon of the largest force (at most 4 n / rc^2).
     */
    void expectMatchesReference(const std::vector<Vec3>& forces, double energy) {
        const int n = (int) positions.size();
        std::vector<Vec3> ref(n);
        double refEnergy = 0;
        const double rc2 = cutoff*cutoff;
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                if (std::find(excluded.begin(), excluded.end(), std::make_pair(i, j)) != excluded.end() ||
                        std::find(excluded.begin(), excluded.end(), std::make_pair(j, i)) != excluded.end())
                    continue;
                Vec3 d = minimumImage(positions[i], positions[j]);
                double r2 = d.dot(d);
                if (r2 >= rc2)
                    continue;
                double u = 1-r2/rc2;
                refEnergy += u*u;
                ref[i] -= d*(4*u/rc2);
                ref[j] += d*(4*u/rc2);
            }
        const double eps = (context().getUseDoublePrecision() ? 2.2e-16 : 1.19e-7);
        double maxForce = 0;
        for (const Vec3& f : ref)
            maxForce = std::max(maxForce, std::sqrt(f.dot(f)));
        int bad = 0;
        for (int i = 0; i < n && bad < 5; i++)
            for (int k = 0; k < 3; k++)
                if (std::fabs(forces[i][k]-ref[i][k]) > 1000*eps*maxForce+1e-6) {
                    ADD_FAILURE() << "atom " << i << " component " << k << ": " << forces[i][k] << " vs " << ref[i][k];
                    bad++;
                }
        EXPECT_NEAR(refEnergy, energy, 1000*eps*refEnergy);
    }
    /** b - a at the nearest periodic images (double precision, every neighbouring image tried). */
    Vec3 minimumImage(const Vec3& a, const Vec3& b) const {
        Vec3 d = b-a;
        d -= boxVectors[2]*std::round(d[2]/boxVectors[2][2]);
        d -= boxVectors[1]*std::round(d[1]/boxVectors[1][1]);
        d -= boxVectors[0]*std::round(d[0]/boxVectors[0][0]);
        Vec3 best = d;
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                for (int k = -1; k <= 1; k++) {
                    const Vec3 e = d+boxVectors[0]*i+boxVectors[1]*j+boxVectors[2]*k;
                    if (e.dot(e) < best.dot(best))
                        best = e;
                }
        return best;
    }
    double minimumDistance(const Vec3& a, const Vec3& b) const {
        const Vec3 d = minimumImage(a, b);
        return std::sqrt(d.dot(d));
    }
    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
    std::vector<Vec3> positions;
    std::vector<Vec3> boxVectors;
    std::vector<std::pair<int, int> > excluded;
    double box = 0, cutoff = 0;
};

} // namespace

TEST_P(NeighborListTest, KeptForSmallMovesRebuiltForLargeOnes) {
    build(600, 3.0, 1.0);     // padding 0.1: rebuild beyond 0.05 nm
    std::vector<Vec3> forces;
    double energy;
    ASSERT_TRUE(evaluate(forces, energy));
    EXPECT_EQ(1, rebuildFlag());
    expectMatchesReference(forces, energy);
    const unsigned int count = interactionCount();
    std::vector<int> tiles, atoms;
    nb().getInteractingTiles().download(tiles);
    nb().getInteractingAtoms().download(atoms);

    // Every atom moves 0.04 nm: the list is kept, and still covers every pair.
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Vec3> start = positions;
    for (Vec3& p : positions) {
        Vec3 step(normal(random), normal(random), normal(random));
        p += step*(0.04/std::sqrt(step.dot(step)));
    }
    upload();
    ASSERT_TRUE(evaluate(forces, energy));
    EXPECT_EQ(0, rebuildFlag());
    EXPECT_EQ(count, interactionCount());
    std::vector<int> tiles2, atoms2;
    nb().getInteractingTiles().download(tiles2);
    nb().getInteractingAtoms().download(atoms2);
    EXPECT_EQ(tiles, tiles2);
    EXPECT_EQ(atoms, atoms2);
    expectMatchesReference(forces, energy);

    // One atom moves 0.06 nm from where the list was built: rebuilt.
    positions = start;
    positions[17] += Vec3(0.06, 0, 0);
    upload();
    ASSERT_TRUE(evaluate(forces, energy));
    EXPECT_EQ(1, rebuildFlag());
    expectMatchesReference(forces, energy);
}

TEST_P(NeighborListTest, AMoveInAnyBlockRebuildsTheListAndOnlyThen) {
    // 600 atoms: blocks 0-17 full, block 18 holds atoms 576-599. The move test
    // runs per block, so one atom is moved in the first, a middle and the last
    // block; evaluations in a row without a move must keep the list each time.
    build(600, 3.0, 1.0);     // padding 0.1: rebuild beyond 0.05 nm
    std::vector<Vec3> forces;
    double energy;
    ASSERT_TRUE(evaluate(forces, energy));
    EXPECT_EQ(1, rebuildFlag());
    const std::vector<Vec3> start = positions;
    for (int atom : {17, 300, 599}) {
        SCOPED_TRACE(atom);
        // The list was last built at start.
        positions = start;
        positions[atom] += Vec3(0, 0.04, 0);
        upload();
        ASSERT_TRUE(evaluate(forces, energy));
        EXPECT_EQ(0, rebuildFlag());
        expectMatchesReference(forces, energy);
        positions = start;
        positions[atom] += Vec3(0, 0.06, 0);
        upload();
        ASSERT_TRUE(evaluate(forces, energy));
        EXPECT_EQ(1, rebuildFlag());
        expectMatchesReference(forces, energy);
        const unsigned int count = interactionCount();
        for (int repeat = 0; repeat < 3; repeat++) {
            ASSERT_TRUE(evaluate(forces, energy));
            EXPECT_EQ(0, rebuildFlag());
            EXPECT_EQ(count, interactionCount());
        }
        expectMatchesReference(forces, energy);
        // Back to start: 0.06 nm from where the list was built, so rebuilt.
        positions = start;
        upload();
        ASSERT_TRUE(evaluate(forces, energy));
        EXPECT_EQ(1, rebuildFlag());
        expectMatchesReference(forces, energy);
    }
}

// Excluded pairs across blocks make exclusion tiles between neighbouring
// blocks; those block pairs are evaluated from the exclusion tiles only, so
// the list must leave them out (a listed tile would count their other pairs
// twice and the excluded ones at all). Compact blocks of 32 atoms in a box
// with room for one periodic copy, and atoms scattered over a small box, so
// that both forms of the atom test meet such partners.
TEST_P(NeighborListTest, ExclusionPartnersStayOutOfTheList) {
    struct BoxCase {
        const char* name;
        double edge;
        bool compact;
    };
    for (const BoxCase& c : {BoxCase{"compact blocks", 4.0, true}, BoxCase{"scattered atoms", 3.0, false}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(23);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        const int numBlocks = 20, n = 32*numBlocks-7;
        std::vector<Vec3> start(n);
        for (int b = 0; b < numBlocks; b++) {
            // Consecutive blocks side by side, so that partners are near each other.
            const Vec3 centre = Vec3(0.45*b, 0.3*(b%3), 0.2*(b%4))+Vec3(0.5, 0.5, 0.5);
            for (int k = 0; k < 32 && 32*b+k < n; k++)
                start[32*b+k] = (c.compact ? centre+Vec3(uniform(random)-0.5, uniform(random)-0.5, uniform(random)-0.5)*0.5 :
                                 Vec3(uniform(random), uniform(random), uniform(random))*c.edge);
        }
        std::vector<std::pair<int, int> > pairs;
        for (int i = 3; i+37 < n; i += 29)
            pairs.push_back(std::make_pair(i, i+37));
        build(start, {Vec3(c.edge, 0, 0), Vec3(0, c.edge, 0), Vec3(0, 0, c.edge)}, 1.0, pairs);
        std::vector<Vec3> forces;
        double energy;
        ASSERT_TRUE(evaluate(forces, energy));
        EXPECT_EQ(1, rebuildFlag());
        expectMatchesReference(forces, energy);
        // No tile of the list joins two blocks that share an exclusion tile.
        const unsigned int count = interactionCount();
        std::vector<int> tiles, atoms;
        nb().getInteractingTiles().download(tiles);
        nb().getInteractingAtoms().download(atoms);
        int joined = 0;
        for (unsigned int t = 0; t < count; t++)
            for (int k = 0; k < 32; k++) {
                const int a = atoms[32*t+k];
                if (a == n)
                    continue;
                for (const auto& pair : pairs)
                    joined += ((pair.first/32 == tiles[t] && pair.second/32 == a/32) || (pair.second/32 == tiles[t] && pair.first/32 == a/32));
            }
        EXPECT_EQ(0, joined);
    }
}

TEST_P(NeighborListTest, OverflowGrowsTheList) {
    // Unsorted random atoms: every block spans the box, so nearly every block
    // pair is a tile, far beyond the initial 20 tiles per block.
    build(2048, 4.0, 1.5);
    const unsigned int capacity = nb().getMaxTiles();
    EXPECT_EQ(20u*64, capacity);
    std::vector<Vec3> forces;
    double energy;
    EXPECT_FALSE(evaluate(forces, energy));
    const unsigned int count = interactionCount();
    ASSERT_GT(count, capacity);
    const unsigned int expected = std::min((unsigned int) (1.2*count), 64u*65/2);
    EXPECT_EQ(expected, nb().getMaxTiles());
    EXPECT_EQ(32u*expected, nb().getInteractingAtoms().getSize());
    ASSERT_TRUE(evaluate(forces, energy));
    EXPECT_EQ(count, interactionCount());
    expectMatchesReference(forces, energy);
}

TEST_P(NeighborListTest, BoxSmallerThanTwiceTheCutoffIsRefused) {
    build(100, 3.0, 1.0);
    struct BoxCase {
        double edge;
        bool accepted;
    };
    for (const BoxCase& c : {BoxCase{2.0, true}, BoxCase{1.9999, false}, BoxCase{3.0, true}}) {
        SCOPED_TRACE(c.edge);
        context().setPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(0, c.edge, 0), Vec3(0, 0, 3));
        std::string message;
        try {
            nb().prepareInteractions(1);
            nb().computeInteractions(1, true, true);
        }
        catch (const RaduVOException& e) {
            message = e.what();
        }
        EXPECT_EQ(c.accepted ? "" : "The periodic box size has decreased to less than twice the nonbonded cutoff.", message);
    }
}

// The list itself against a double-precision search: compact blocks of 32
// atoms (some across the box faces) and a few blocks spread over the whole box
// (which need a periodic correction per pair), in a cubic and a triclinic
// box. Every pair of atoms of different blocks within the padded cutoff is in
// the list exactly once (atom j in a tile of i's block or atom i in a tile of
// j's block, never both), every listed atom lies within the padded cutoff of
// an atom of its tile's block, and empty slots hold the atom count.
// Distances within a relative 1e-5 of the padded cutoff are not judged: the
// device compares them in its own precision (positions up to 5 nm in float:
// a few 1e-7 relative).
TEST_P(NeighborListTest, HoldsEveryPairWithinThePaddedCutoffOnce) {
    struct BoxCase {
        const char* name;
        std::vector<Vec3> vectors;
    };
    const BoxCase cases[] = {{"cubic", {Vec3(3.6, 0, 0), Vec3(0, 3.6, 0), Vec3(0, 0, 3.6)}},
                             {"triclinic", {Vec3(3.6, 0, 0), Vec3(0.9, 3.5, 0), Vec3(-1.1, 0.8, 3.4)}}};
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(17);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        const int numBlocks = 24, n = 32*numBlocks-5;
        std::vector<Vec3> start(n);
        for (int b = 0; b < numBlocks; b++) {
            const Vec3 centre = c.vectors[0]*uniform(random)+c.vectors[1]*uniform(random)+c.vectors[2]*uniform(random);
            for (int k = 0; k < 32 && 32*b+k < n; k++) {
                Vec3 p = (b%7 == 3 ? c.vectors[0]*uniform(random)+c.vectors[1]*uniform(random)+c.vectors[2]*uniform(random) :
                          centre+Vec3(uniform(random)-0.5, uniform(random)-0.5, uniform(random)-0.5)*0.5);
                start[32*b+k] = p;
            }
        }
        build(start, c.vectors, 1.0);
        std::vector<Vec3> forces;
        double energy;
        ASSERT_TRUE(evaluate(forces, energy));
        EXPECT_EQ(1, rebuildFlag());
        const unsigned int count = interactionCount();
        ASSERT_LE(count, nb().getMaxTiles());
        std::vector<int> tiles, atoms;
        nb().getInteractingTiles().download(tiles);
        nb().getInteractingAtoms().download(atoms);
        const double padded = 1.1;
        std::vector<std::vector<int> > listed(numBlocks, std::vector<int>(n, 0));
        for (unsigned int t = 0; t < count; t++) {
            const int x = tiles[t];
            ASSERT_TRUE(x >= 0 && x < numBlocks);
            for (int k = 0; k < 32; k++) {
                const int a = atoms[32*t+k];
                if (a == n)
                    continue;
                ASSERT_TRUE(a >= 0 && a < n);
                EXPECT_NE(x, a/32);
                listed[x][a]++;
                double nearest = 1e10;
                for (int i = 32*x; i < std::min(32*x+32, n); i++)
                    nearest = std::min(nearest, minimumDistance(positions[i], positions[a]));
                EXPECT_LT(nearest, padded*(1+1e-5)) << "atom " << a << " in a tile of block " << x;
            }
        }
        int missing = 0, twice = 0;
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                if (i/32 == j/32 || minimumDistance(positions[i], positions[j]) >= padded*(1-1e-5))
                    continue;
                const int times = listed[i/32][j]+listed[j/32][i];
                missing += (times == 0);
                twice += (times > 1);
            }
        EXPECT_EQ(0, missing);
        EXPECT_EQ(0, twice);
        expectMatchesReference(forces, energy);
    }
}

INSTANTIATE_TEST_SUITE_P(Precisions, NeighborListTest, testing::Values("single", "double"));

// The search variant of Apple devices (sub-group ballots, SIMD groups of 32
// lanes) cannot run here; it is compiled through the prelude's Apple
// sub-group bridge with the defines an Apple GPU gets (SIMD width 32, work
// groups of 256, SYNC_WARPS a memory fence), with and without periodic
// boundaries, a triclinic box and long exclusion lists.
TEST(NeighborListApple, BallotSearchCompiles) {
    System system;
    system.addParticle(1.0);
    VarnPlatform::PlatformData data(system, "", "", "single", "false", "false", 1, nullptr);
    VarnContext& context = *data.contexts[0];
    struct Case {
        bool periodic, triclinic;
        int maxExclusions;
    };
    for (const Case c : {Case{false, false, 32}, Case{true, false, 32}, Case{true, true, 32}, Case{true, false, 40}}) {
        SCOPED_TRACE(std::to_string(c.periodic)+" "+std::to_string(c.triclinic)+" "+std::to_string(c.maxExclusions));
        std::map<std::string, std::string> defines = {
            {"TILE_SIZE", "32"}, {"NUM_ATOMS", "1000"}, {"PADDING", "0.1"}, {"PADDED_CUTOFF", "1.1"},
            {"PADDED_CUTOFF_SQUARED", "1.21"}, {"NUM_TILES_WITH_EXCLUSIONS", "40"}, {"NUM_BLOCKS", "32"},
            {"SIMD_WIDTH", "32"}, {"MAX_EXCLUSIONS", std::to_string(c.maxExclusions)}, {"BUFFER_GROUPS", "2"},
            {"GROUP_SIZE", "256"}, {"SYNC_WARPS", "mem_fence(CLK_LOCAL_MEM_FENCE)"}};
        if (c.periodic)
            defines["USE_PERIODIC"] = "1";
        if (c.triclinic)
            defines["TRICLINIC"] = "1";
        EXPECT_EQ("", VarnTest::compileAsApple(context, VarnKernelSources::findInteractingBlocks, defines));
    }
}
