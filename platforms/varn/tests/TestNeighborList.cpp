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
        this->box = box;
        this->cutoff = cutoff;
        system.reset(new System());
        for (int i = 0; i < n; i++)
            system->addParticle(1.0);
        system->setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        data.reset(new VarnPlatform::PlatformData(*system, "", "", GetParam(), "false", "false", 1, nullptr));
        context().setPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        std::vector<std::vector<int> > exclusions(n);
        for (int i = 0; i < n; i++)
            exclusions[i].push_back(i);
        nb().addInteraction(true, true, true, cutoff, exclusions, SoftRepulsion, 0);
        context().initializeContexts();
        std::mt19937 random(99);
        std::uniform_real_distribution<double> uniform(0.0, box);
        positions.resize(n);
        for (Vec3& p : positions)
            p = Vec3(uniform(random), uniform(random), uniform(random));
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
                Vec3 d = positions[j]-positions[i];
                for (int k = 0; k < 3; k++)
                    d[k] -= box*std::round(d[k]/box);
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
    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
    std::vector<Vec3> positions;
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
