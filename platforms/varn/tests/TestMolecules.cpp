// Molecule identification: molecules from constraints, force groups and
// virtual sites; groups of identical molecules; the re-check after a
// parameter change.

#include "VarnContext.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VirtualSite.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

using namespace RaduVO;
using namespace std;

namespace {

/**
 * A force description from tables: one parameter per particle and one per
 * group. It counts the questions it is asked (from the pool's threads too).
 */
class TableForceInfo : public ComputeForceInfo {
public:
    // The tables are copied, so a test can later change the members of a registered description
    // without touching its own vectors.
    TableForceInfo(const vector<double>& particleParams, const vector<vector<int> >& groups, const vector<double>& groupParams) :
            particleParams(particleParams), groups(groups), groupParams(groupParams) {
    }
    // Exact comparison: 0.4 and 0.41 already make two particles different. The counter is atomic
    // because pool threads may ask at the same time.
    bool areParticlesIdentical(int particle1, int particle2) override {
        particleQuestions++;
        return particleParams[particle1] == particleParams[particle2];
    }
    int getNumParticleGroups() override {
        return (int) groups.size();
    }
    // Assignment replaces whatever the caller's vector held before.
    void getParticlesInGroup(int index, vector<int>& particles) override {
        particles = groups[index];
    }
    bool areGroupsIdentical(int group1, int group2) override {
        groupQuestions++;
        return groupParams[group1] == groupParams[group2];
    }
    // Public so that tests can edit parameters after registration and then ask the context to
    // check its molecules again.
    vector<double> particleParams;
    vector<vector<int> > groups;
    vector<double> groupParams;
    atomic<int> particleQuestions{0}, groupQuestions{0};
};

struct CountingListener : public ComputeContext::ReorderListener {
    explicit CountingListener(int& count) : count(count) {}
    void execute() override { count++; }
    // A reference, so the test reads the count from its own variable after handing the listener
    // over.
    int& count;
};

/** A single-precision device context on four pool threads; with a cutoff, the nonbonded engine has one periodic interaction. */
unique_ptr<VarnPlatform::PlatformData> makeData(const System& system, bool cutoff) {
    unique_ptr<VarnPlatform::PlatformData> data(new VarnPlatform::PlatformData(system, "", "", "single", "false", "false", 4, nullptr));
    // The tests depend on this choice: without a cutoff, invalidateMolecules() reports no change
    // even when parameters differ.
    if (cutoff)
        data->contexts[0]->getNonbondedUtilities().addInteraction(true, true, false, 1.0, {}, "", 0);
    return data;
}

/** Index of the molecule group that holds `atom`, -1 when none does. */
int groupOf(ComputeContext& cc, int atom) {
    // An atom's index is the offset of its molecule instance plus its template atom. In a box of
    // waters, atom 7 is found as offset 6 plus template atom 1.
    const vector<ComputeContext::MoleculeGroup>& groups = cc.getMoleculeGroups();
    for (size_t g = 0; g < groups.size(); g++)
        for (int offset : groups[g].offsets)
            for (int a : groups[g].atoms)
                if (offset+a == atom)
                    return (int) g;
    return -1;
}

/** Every sorted position holds an atom of the same group and the same template position. */
bool orderRespectsGroups(ComputeContext& cc) {
    const vector<int>& index = cc.getAtomIndex();
    // Two atoms may trade places only if they share a slot, which stands for one template position
    // in one group. An atom that no group covers keeps -1 and fails the check below.
    vector<int> slotOf(cc.getNumAtoms(), -1);
    int slot = 0;
    for (const ComputeContext::MoleculeGroup& group : cc.getMoleculeGroups()) {
        // The slot advances per template atom, not per instance, so every instance shares it. With
        // one water group the slots are 0, 1 and 2; a second group of one odd water gets 3, 4 and
        // 5.
        for (int a : group.atoms) {
            for (int offset : group.offsets)
                slotOf[offset+a] = slot;
            slot++;
        }
    }
    // Position i now holds atom index[i], and both must have the same slot.
    for (int i = 0; i < cc.getNumAtoms(); i++)
        if (slotOf[i] < 0 || slotOf[index[i]] != slotOf[i])
            return false;
    return true;
}

/** 1000 waters on a 10 x 10 x 10 grid in a 3.1 nm box; the description holds charges and the two O-H bonds. */
struct WaterBox {
    // The description must be registered before findMoleculeGroups() runs at the end, as its bonds
    // and charges take part in the grouping.
    WaterBox() {
        vector<double> charges;
        vector<vector<int> > bonds;
        for (int w = 0; w < 1000; w++) {
            int o = system.addParticle(16.0);
            system.addParticle(1.0);
            system.addParticle(1.0);
            // Water w owns atoms 3w to 3w+2, constraints 3w to 3w+2 and bonds 2w and 2w+1. The
            // tests compute their expected indices from this numbering.
            system.addConstraint(o, o+1, 0.1);
            system.addConstraint(o, o+2, 0.1);
            system.addConstraint(o+1, o+2, 0.163);
            charges.insert(charges.end(), {-0.8, 0.4, 0.4});
            bonds.push_back({o, o+1});
            bonds.push_back({o, o+2});
        }
        data = makeData(system, true);
        // Every bond gets the same parameter, so all waters start out identical.
        info = new TableForceInfo(charges, bonds, vector<double>(bonds.size(), 1.0));
        cc().addForce(info);
        cc().setPeriodicBoxVectors(Vec3(3.1, 0, 0), Vec3(0, 3.1, 0), Vec3(0, 0, 3.1));
        vector<mm_float4> posq(cc().getPaddedNumAtoms());
        for (int w = 0; w < 1000; w++) {
            // Waters in System order walk the grid backwards, so a reordering moves them.
            int cell = 999-w;
            // The decimal digits of the cell number are the grid coordinates. Water 0 has cell 999
            // and lies at 2.79 on each axis; water 999 has cell 0 and lies at the origin. Ten
            // steps of 0.31 fill the 3.1 box.
            float x = 0.31f*(cell%10), y = 0.31f*((cell/10)%10), z = 0.31f*(cell/100);
            posq[3*w] = mm_float4(x, y, z, 0);
            posq[3*w+1] = mm_float4(x+0.1f, y, z, 0);
            posq[3*w+2] = mm_float4(x, y+0.1f, z, 0);
        }
        cc().getPosq().upload(posq);
        cc().findMoleculeGroups();
    }
    VarnContext& cc() {
        return *data->contexts[0];
    }
    System system;
    unique_ptr<VarnPlatform::PlatformData> data;
    TableForceInfo* info;   // owned by the context
};

} // namespace

TEST(Molecules, IdenticalWatersFormOneGroup) {
    WaterBox box;
    ComputeContext& cc = box.cc();
    // Only one description was added by hand. findMoleculeGroups() appends the one for virtual
    // sites, even though this System has none.
    ASSERT_EQ(2u, cc.getForceInfos().size());
    EXPECT_EQ(box.info, cc.getForceInfos()[0]);
    EXPECT_NE(nullptr, dynamic_cast<ComputeContext::VirtualSiteInfo*>(cc.getForceInfos()[1]));
    ASSERT_EQ(1000u, cc.getMolecules().size());
    // Samples waters 0, 333, 666 and 999, which includes both ends.
    for (int w = 0; w < 1000; w += 333) {
        const ComputeContext::Molecule& mol = cc.getMolecules()[w];
        EXPECT_EQ((vector<int>{3*w, 3*w+1, 3*w+2}), mol.atoms);
        EXPECT_EQ((vector<int>{3*w, 3*w+1, 3*w+2}), mol.constraints);
        // A molecule keeps one list of groups per description, in registration order: the two
        // bonds first, then the empty list of the virtual sites.
        ASSERT_EQ(2u, mol.groups.size());
        EXPECT_EQ((vector<int>{2*w, 2*w+1}), mol.groups[0]);
        EXPECT_TRUE(mol.groups[1].empty());
    }
    ASSERT_EQ(1u, cc.getMoleculeGroups().size());
    const ComputeContext::MoleculeGroup& group = cc.getMoleculeGroups()[0];
    // Template atoms are relative; adding an instance's offset 3w gives its real atoms.
    EXPECT_EQ((vector<int>{0, 1, 2}), group.atoms);
    ASSERT_EQ(1000u, group.instances.size());
    for (int w = 0; w < 1000; w++) {
        EXPECT_EQ(w, group.instances[w]);
        EXPECT_EQ(3*w, group.offsets[w]);
    }
}

TEST(Molecules, ParameterChangeSplitsGroupOnlyWhenInstancesDiffer) {
    WaterBox box;
    ComputeContext& cc = box.cc();
    int listenerRuns = 0;
    cc.addReorderListener(new CountingListener(listenerRuns));
    cc.reorderAtoms();
    ASSERT_TRUE(cc.getAtomsWereReordered());
    ASSERT_EQ(1, listenerRuns);
    // A copy, to be compared after the next check. The assertion below makes sure atoms really
    // moved, as otherwise an unchanged order would prove nothing.
    const vector<int> order = cc.getAtomIndex();
    ASSERT_NE(0, order[0]);

    // A change every instance shares: nothing is touched.
    for (int w = 0; w < 1000; w++)
        box.info->particleParams[3*w+1] = box.info->particleParams[3*w+2] = 0.41;
    // All hydrogens went to 0.41 together, so each water still equals the others. The question
    // counters show that the answer came from comparing and not from skipping the check.
    EXPECT_FALSE(cc.invalidateMolecules(box.info));
    EXPECT_GT(box.info->particleQuestions, 0);
    EXPECT_GT(box.info->groupQuestions, 0);
    EXPECT_EQ(1u, cc.getMoleculeGroups().size());
    EXPECT_EQ(order, cc.getAtomIndex());
    EXPECT_EQ(1, listenerRuns);
    EXPECT_EQ(0, cc.getStepsSinceReorder());

    // One water's charge differs: reset (listener), regroup, reorder (listener).
    box.info->particleParams[3*500] = -0.9;
    EXPECT_TRUE(cc.invalidateMolecules(box.info));
    // One run came from the first reordering; the reset and the new reordering add two.
    EXPECT_EQ(3, listenerRuns);
    EXPECT_TRUE(cc.getAtomsWereReordered());
    ASSERT_EQ(2u, cc.getMoleculeGroups().size());
    EXPECT_EQ(999u, cc.getMoleculeGroups()[0].instances.size());
    EXPECT_EQ((vector<int>{500}), cc.getMoleculeGroups()[1].instances);
    EXPECT_EQ((vector<int>{1500}), cc.getMoleculeGroups()[1].offsets);
    EXPECT_EQ(2u, cc.getForceInfos().size());   // the virtual-site description is registered once
    // Mixing the odd water with the others would hand its atoms the wrong parameters, so the new
    // order must stay within the groups.
    EXPECT_TRUE(orderRespectsGroups(cc));
    EXPECT_EQ(1500, cc.getAtomIndex()[1500]);   // the odd water cannot move

    // One bond parameter differs: found through the groups of the description.
    box.info->groupParams[2*7+1] = 2.0;
    // Entry 2*7+1 = 15 is the second bond of water 7. No particle parameter changed, so only the
    // group comparison can find it.
    EXPECT_TRUE(cc.invalidateMolecules(box.info));
    EXPECT_EQ(3u, cc.getMoleculeGroups().size());
    // Water 7 comes before water 500, so its new group takes index 1, which water 500's group held
    // until now.
    EXPECT_EQ((vector<int>{7}), cc.getMoleculeGroups()[1].instances);
    EXPECT_TRUE(orderRespectsGroups(cc));

    // The whole-context check stops at the first description that regroups.
    box.info->particleParams[3*900+2] = 0.5;
    int before = listenerRuns;
    cc.invalidateMolecules();
    // Two runs are one reset and one reordering. Handling every description separately after the
    // first regrouping could add more.
    EXPECT_EQ(before+2, listenerRuns);
    EXPECT_EQ(4u, cc.getMoleculeGroups().size());
    // The groups now match the current parameters, so a repeated check changes nothing.
    cc.invalidateMolecules();
    EXPECT_EQ(before+2, listenerRuns);
}

TEST(Molecules, DifferencesThatSeparateMolecules) {
    // Base: molecules {0, 1, 2} and {3, 4, 5} (masses 12, 1, 1; constraint
    // first-second; bonds first-second, second-third) and a single atom 6.
    struct Setup {
        // The first two molecules match in every table, so each case below has to introduce the
        // difference by itself.
        vector<double> masses = {12, 1, 1, 12, 1, 1, 1};
        vector<double> constraintLengths = {0.1, 0.1};
        vector<vector<int> > constraints = {{0, 1}, {3, 4}};
        vector<double> particleParams = vector<double>(7, 0.0);
        vector<vector<int> > bonds = {{0, 1}, {1, 2}, {3, 4}, {4, 5}};
        vector<double> bondParams = {1, 2, 1, 2};
    };
    struct Case {
        string name;
        // Applied to a fresh Setup for each case, so changes do not add up.
        function<void(Setup&)> change;
        bool identical;
    };
    // The pattern cases keep masses and parameters equal and change only the relative indices. In
    // "bond pattern" the second molecule has bonds 0-2 and 2-1 instead of 0-1 and 1-2. In "atom
    // pattern" it becomes {3, 5, 6}, with relative atoms 0, 2, 3 instead of 0, 1, 2, and atom 4 is
    // left single.
    const Case cases[] = {
        {"unchanged", [](Setup&) {}, true},
        {"mass", [](Setup& s) { s.masses[5] = 2; }, false},
        {"constraint length", [](Setup& s) { s.constraintLengths[1] = 0.11; }, false},
        {"constraint pattern", [](Setup& s) { s.constraints[1] = {3, 5}; }, false},
        {"bond parameter", [](Setup& s) { s.bondParams[3] = 3; }, false},
        {"particle parameter", [](Setup& s) { s.particleParams[4] = 1; }, false},
        {"bond pattern", [](Setup& s) { s.bonds[2] = {3, 5}; s.bonds[3] = {5, 4}; }, false},
        {"atom pattern", [](Setup& s) { s.constraints[1] = {3, 5}; s.bonds[2] = {3, 5}; s.bonds[3] = {5, 6};
                s.masses[4] = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setup s;
        c.change(s);
        System system;
        for (double mass : s.masses)
            system.addParticle(mass);
        for (size_t i = 0; i < s.constraints.size(); i++)
            system.addConstraint(s.constraints[i][0], s.constraints[i][1], s.constraintLengths[i]);
        unique_ptr<VarnPlatform::PlatformData> data = makeData(system, false);
        ComputeContext& cc = *data->contexts[0];
        cc.addForce(new TableForceInfo(s.particleParams, s.bonds, s.bondParams));
        cc.findMoleculeGroups();
        // Every case still yields three molecules, so a failed match comes from comparing them and
        // not from a change in their number.
        ASSERT_EQ(3u, cc.getMolecules().size());
        EXPECT_EQ(c.identical, groupOf(cc, 0) == groupOf(cc, 3));
    }
}

TEST(Molecules, VirtualSitesCompareByKindAndWeights) {
    // Two molecules of three atoms, each with a site (particles 3 and 7)
    // built from its atoms; the sites alone join each molecule.
    typedef function<VirtualSite*(int first)> SiteMaker;
    // Each maker fixes the weights and takes the first atom of the molecule, so one maker can
    // build the site for either molecule.
    auto three = [](double w0) { return SiteMaker([=](int p) { return new ThreeParticleAverageSite(p, p+1, p+2, w0, 0.3, 0.2); }); };
    auto outOfPlane = [](double w) { return SiteMaker([=](int p) { return new OutOfPlaneSite(p, p+1, p+2, w, 0.3, 0.2); }); };
    auto two = [](double w0) { return SiteMaker([=](int p) { return new TwoParticleAverageSite(p, p+1, w0, 1-w0); }); };
    // Only the origin weights depend on w0; the axis weights and the local position are the same
    // for both sites.
    auto local = [](double w0) {
        return SiteMaker([=](int p) {
            return new LocalCoordinatesSite({p, p+1, p+2}, {w0, 1-w0, 0}, {-1, 1, 0}, {-1, 0, 1}, Vec3(0.1, 0, 0));
        });
    };
    struct Case {
        string name;
        SiteMaker first, second;
        bool identical;
    };
    // NaN never equals itself, so two sites with the same NaN weight count as different and their
    // molecules are kept apart.
    const Case cases[] = {
        {"same three-particle sites", three(0.5), three(0.5), true},
        {"three-particle weights", three(0.5), three(0.4), false},
        {"NaN weight", three(nan("")), three(nan("")), false},
        {"out-of-plane weights", outOfPlane(0.5), outOfPlane(0.6), false},
        {"two-particle weights", two(0.5), two(0.25), false},
        {"kinds", three(0.5), outOfPlane(0.5), false},
        {"local-coordinates weights are not compared", local(0.5), local(0.25), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        System system;
        // Particles 3 and 7 are the sites and get zero mass.
        for (int i = 0; i < 8; i++)
            system.addParticle(i%4 == 3 ? 0.0 : 1.0);
        system.setVirtualSite(3, c.first(0));
        system.setVirtualSite(7, c.second(4));
        unique_ptr<VarnPlatform::PlatformData> data = makeData(system, false);
        ComputeContext& cc = *data->contexts[0];
        cc.findMoleculeGroups();
        // No force was registered, so the single description is the one for virtual sites, with
        // one group per site.
        ASSERT_EQ(1u, cc.getForceInfos().size());
        ComputeForceInfo& sites = *cc.getForceInfos()[0];
        ASSERT_EQ(2, sites.getNumParticleGroups());
        // Five old entries, more than any expected result, show that the call replaces the
        // contents instead of appending or overwriting in part.
        vector<int> particles = {9, 9, 9, 9, 9};
        sites.getParticlesInGroup(1, particles);
        // The site itself comes first, then the particles it depends on. A two-particle site does
        // not reach atom 6, which therefore stays outside its molecule.
        EXPECT_EQ(system.getVirtualSite(3).getNumParticles() == 2 ? (vector<int>{7, 4, 5}) : (vector<int>{7, 4, 5, 6}), particles);
        EXPECT_EQ(c.identical, groupOf(cc, 0) == groupOf(cc, 4));
    }
}

TEST(Molecules, ReCheckAsksOnlyWhatIsNeeded) {
    // Two identical molecules {0, 1} and {2, 3}, bonded through the description.
    System system;
    for (int i = 0; i < 4; i++)
        system.addParticle(1.0);
    for (bool cutoff : {false, true}) {
        SCOPED_TRACE(cutoff ? "cutoff" : "no cutoff");
        unique_ptr<VarnPlatform::PlatformData> data = makeData(system, cutoff);
        ComputeContext& cc = *data->contexts[0];
        TableForceInfo* registered = new TableForceInfo(vector<double>(4, 0.0), {{0, 1}, {2, 3}}, {1, 1});
        cc.addForce(registered);
        cc.findMoleculeGroups();
        ASSERT_EQ(1u, cc.getMoleculeGroups().size());
        // A description that was never registered: only its particles are asked about.
        TableForceInfo differentGroups(vector<double>(4, 0.0), {{0, 1}, {2, 3}}, {1, 2});
        // Only particle 3 differs, and there are no groups, so any change reported must come from
        // the particle comparison.
        TableForceInfo differentParticles({0, 0, 0, 1}, {}, {});
        EXPECT_FALSE(cc.invalidateMolecules(&differentGroups));
        EXPECT_EQ(0, differentGroups.groupQuestions);
        // Molecule {2, 3} is compared with {0, 1} atom by atom, which takes two questions. Without
        // a cutoff nothing is asked.
        EXPECT_EQ(cutoff ? 2 : 0, differentGroups.particleQuestions);
        EXPECT_EQ(cutoff, cc.invalidateMolecules(&differentParticles));
        // Regrouping consults the registered descriptions only, so the foreign one can trigger it
        // but cannot split the group.
        EXPECT_EQ(1u, cc.getMoleculeGroups().size());
        // Finding the groups has already asked questions, so the counters are cleared to count the
        // re-check alone.
        registered->particleQuestions = 0;
        registered->groupQuestions = 0;
        registered->groupParams[1] = 2;
        EXPECT_EQ(cutoff, cc.invalidateMolecules(registered));
        EXPECT_EQ(cutoff, registered->groupQuestions > 0);
        EXPECT_EQ(cutoff, registered->particleQuestions > 0);
        // Regrouping rebuilt the groups from the current answers.
        EXPECT_EQ(cutoff ? 2u : 1u, cc.getMoleculeGroups().size());
    }
}
