// The pair engine end to end: a test interaction (reaction-field Coulomb plus
// a soft-sphere repulsion, with per-atom parameters and an energy-parameter
// derivative) registered with the nonbonded utilities of a device context,
// evaluated through the exclusion tiles, the neighbour list and the generated
// interaction kernel, and compared with a brute-force O(N^2) double-precision
// sum, in every precision and boundary mode.

#include "ComputeParameterInfo.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <cmath>
#include <memory>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

const double Coulomb = 138.935456;   // kJ nm / (mol e^2)
const double FixedScale = 4294967296.0;

/*
 * The pair fragment. E = k q1 q2 (1/r + krf r^2 - crf) + eps1 eps2 (sig/r)^12
 * with sig the mean of the two sigmas; with a cutoff the Coulomb part is the
 * reaction-field form, which vanishes with its derivative at the cutoff, and
 * without one krf = crf = 0. dEdR = -(1/r) dE/dr. The Coulomb energy is also
 * the derivative with respect to "lambda" of lambda x Coulomb at lambda = 1.
 */
std::string fragment(const std::string& derivName) {
    return
        "#ifdef USE_CUTOFF\n"
        "if (!isExcluded && r2 < CUTOFF_SQUARED) {\n"
        "    const real krf = 0.5f/(CUTOFF*CUTOFF*CUTOFF);\n"
        "    const real crf = 1.5f/CUTOFF;\n"
        "#else\n"
        "if (!isExcluded) {\n"
        "    const real krf = 0;\n"
        "    const real crf = 0;\n"
        "#endif\n"
        "    real prefactor = ((real) 138.935456)*posq1.w*posq2.w;\n"
        "    real sig = 0.5f*(sigEps1.x+sigEps2.x);\n"
        "    real sr2 = sig*sig*invR*invR;\n"
        "    real sr12 = sr2*sr2*sr2*sr2*sr2*sr2;\n"
        "    real coulomb = prefactor*(invR+krf*r2-crf);\n"
        "    tempEnergy += coulomb+sigEps1.y*sigEps2.y*sr12;\n"
        "    dEdR += prefactor*(invR*invR*invR-2*krf)+12*sigEps1.y*sigEps2.y*sr12*invR*invR;\n"
        "    " + derivName + " += interactionScale*coulomb;\n"
        "}\n";
}

enum Boundary { NoCutoff, CutoffNonPeriodic, PeriodicRectangular, PeriodicTriclinic };

struct EngineCase {
    const char* name;
    Boundary boundary;
    int numAtoms;
    std::string precision;
};

struct Reference {
    double energy = 0, coulomb = 0, energyScale = 0;
    std::vector<Vec3> forces;
};

class NonbondedEngineTest : public testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
        const EngineCase& c = GetParam();
        const int n = c.numAtoms;
        system.reset(new System());
        for (int i = 0; i < n; i++)
            system->addParticle(1.0);
        // A jittered lattice keeps every pair apart (>= 0.15 nm).
        const int side = (int) std::ceil(std::cbrt((double) n));
        const double spacing = 0.3;
        const double edge = side*spacing;
        boxA = Vec3(edge, 0, 0);
        boxB = Vec3(c.boundary == PeriodicTriclinic ? 0.3*edge : 0, edge, 0);
        boxC = Vec3(c.boundary == PeriodicTriclinic ? -0.25*edge : 0, c.boundary == PeriodicTriclinic ? 0.2*edge : 0, edge);
        system->setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
        cutoff = (c.boundary == NoCutoff ? 0.0 : 0.9);
        std::mt19937 random(12345+n);
        std::uniform_real_distribution<double> jitter(-0.075, 0.075);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<int> order(side*side*side);
        for (size_t i = 0; i < order.size(); i++)
            order[i] = (int) i;
        std::shuffle(order.begin(), order.end(), random);
        for (int i = 0; i < n; i++) {
            int cell = order[i];
            int ix = cell%side, iy = (cell/side)%side, iz = cell/(side*side);
            positions.push_back(Vec3((ix+0.5)*spacing+jitter(random), (iy+0.5)*spacing+jitter(random), (iz+0.5)*spacing+jitter(random)));
            charges.push_back(i%2 == 0 ? 0.4+0.2*unit(random) : -0.4-0.2*unit(random));
            sigmas.push_back(0.12+0.04*unit(random));
            epsilons.push_back(0.5+unit(random));
        }
        if (c.boundary == PeriodicRectangular || c.boundary == PeriodicTriclinic) {
            // Lattice in the rectangular cell, moved off it by whole box vectors
            // where it tests the wrapping (the images are the same system).
            for (int i = 0; i < n; i += 7)
                positions[i] = positions[i]+boxA*(i%3-1.0)+boxB*((i/3)%3-1.0)-boxC;
        }
        // Exclusions: consecutive triples (as in small molecules), plus pairs far
        // apart in index, which make off-diagonal exclusion tiles.
        exclusionLists.resize(n);
        for (int i = 0; i < n; i++)
            exclusionLists[i].push_back(i);
        auto exclude = [&](int a, int b) {
            if (std::find(exclusionLists[a].begin(), exclusionLists[a].end(), b) == exclusionLists[a].end()) {
                exclusionLists[a].push_back(b);
                exclusionLists[b].push_back(a);
            }
        };
        for (int i = 0; i+2 < n; i += 3) {
            exclude(i, i+1);
            exclude(i, i+2);
            exclude(i+1, i+2);
        }
        for (int i = 0; i < n; i += 37)
            exclude(i, (i*7+n/2)%n);
        data.reset(new VarnPlatform::PlatformData(*system, "", deviceIndexProperty(), c.precision, "false", "false", 1, nullptr));
    }

    /** The "DeviceIndex" property: one automatically chosen device. */
    virtual std::string deviceIndexProperty() {
        return "";
    }

    VarnContext& context() {
        return *data->contexts[0];
    }

    /** Register the interaction, initialise, upload positions. */
    void setUpEngine(int forceGroup = 0) {
        const EngineCase& c = GetParam();
        VarnContext& cc = context();
        VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
        cc.setPeriodicBoxVectors(boxA, boxB, boxC);
        bool periodic = (c.boundary == PeriodicRectangular || c.boundary == PeriodicTriclinic);
        const bool useDouble = cc.getUseDoublePrecision();
        const int padded = cc.getPaddedNumAtoms();
        params.initialize(cc, padded, useDouble ? 16 : 8, "sigEps", CL_MEM_READ_WRITE);
        std::vector<double> values(2*padded, 0.0);
        for (int i = 0; i < c.numAtoms; i++) {
            values[2*i] = sigmas[i];
            values[2*i+1] = std::sqrt(epsilons[i]);
        }
        uploadReal(params, values);
        std::string deriv = nb.addEnergyParameterDerivative("lambda");
        nb.addParameter(ComputeParameterInfo(params, "sigEps", useDouble ? "double" : "float", 2, true));
        nb.addInteraction(c.boundary != NoCutoff, periodic, true, cutoff, exclusionLists, fragment(deriv), forceGroup);
        cc.initializeContexts();
        uploadPositions();
    }

    void uploadReal(VarnArray& array, const std::vector<double>& values) {
        if (context().getUseDoublePrecision())
            array.upload(values.data(), true);
        else {
            std::vector<float> narrow(values.begin(), values.end());
            array.upload(narrow.data(), true);
        }
    }

    /** posq in the device's precision; the reference uses the positions as stored. */
    void uploadPositions() {
        const int padded = context().getPaddedNumAtoms();
        std::vector<double> values(4*padded, 0.0);
        for (size_t i = 0; i < positions.size(); i++) {
            values[4*i] = positions[i][0];
            values[4*i+1] = positions[i][1];
            values[4*i+2] = positions[i][2];
            values[4*i+3] = charges[i];
        }
        uploadReal(context().getPosq(), values);
        if (!context().getUseDoublePrecision()) {
            for (size_t i = 0; i < positions.size(); i++) {
                positions[i] = Vec3((float) positions[i][0], (float) positions[i][1], (float) positions[i][2]);
                charges[i] = (float) charges[i];
            }
            for (size_t i = 0; i < sigmas.size(); i++) {
                sigmas[i] = (float) sigmas[i];
                epsilons[i] = (float) std::sqrt(epsilons[i])*(double) (float) std::sqrt(epsilons[i]);
            }
        }
    }

    /**
     * One evaluation through the engine, repeated as the host repeats it while
     * the neighbour list overflows: forces (sorted order is System order here,
     * nothing reorders) and energy.
     */
    double evaluate(std::vector<Vec3>& forces, int groups = 1) {
        VarnContext& cc = context();
        VarnNonbondedUtilities& nb = cc.getNonbondedUtilities();
        for (int attempt = 0; attempt < 3; attempt++) {
            cc.setForcesValid(true);
            cc.clearAutoclearBuffers();
            nb.prepareInteractions(groups);
            nb.computeInteractions(groups, true, true);
            if (cc.getForcesValid())
                break;
        }
        const int padded = cc.getPaddedNumAtoms();
        std::vector<long long> fixed(3*padded);
        cc.getLongForceBuffer().download(fixed.data(), true);
        forces.resize(positions.size());
        for (size_t i = 0; i < positions.size(); i++)
            forces[i] = Vec3(fixed[i], fixed[i+padded], fixed[i+2*padded])*(1.0/FixedScale);
        return cc.reduceEnergy();
    }

    double derivativeSum() {
        VarnArray& buffer = context().getEnergyParamDerivBuffer();
        std::vector<double> values(buffer.getSize());
        if (buffer.getElementSize() == 8)
            buffer.download(values.data(), true);
        else {
            std::vector<float> narrow(buffer.getSize());
            buffer.download(narrow.data(), true);
            values.assign(narrow.begin(), narrow.end());
        }
        double sum = 0;
        for (double v : values)
            sum += v;
        return sum;
    }

    /** Minimum image by search over the 27 neighbouring cells of the reduced difference. */
    Vec3 periodicDelta(Vec3 d) const {
        d -= boxC*std::round(d[2]/boxC[2]);
        d -= boxB*std::round(d[1]/boxB[1]);
        d -= boxA*std::round(d[0]/boxA[0]);
        Vec3 best = d;
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                for (int k = -1; k <= 1; k++) {
                    Vec3 trial = d+boxA*i+boxB*j+boxC*k;
                    if (trial.dot(trial) < best.dot(best))
                        best = trial;
                }
        return best;
    }

    Reference reference() const {
        const EngineCase& c = GetParam();
        const int n = c.numAtoms;
        Reference ref;
        ref.forces.assign(n, Vec3());
        std::vector<std::set<int> > excluded(n);
        for (int i = 0; i < n; i++)
            excluded[i].insert(exclusionLists[i].begin(), exclusionLists[i].end());
        const bool periodic = (c.boundary == PeriodicRectangular || c.boundary == PeriodicTriclinic);
        const double krf = (cutoff > 0 ? 0.5/(cutoff*cutoff*cutoff) : 0.0);
        const double crf = (cutoff > 0 ? 1.5/cutoff : 0.0);
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                if (excluded[i].count(j))
                    continue;
                Vec3 d = positions[j]-positions[i];
                if (periodic)
                    d = periodicDelta(d);
                double r2 = d.dot(d);
                if (cutoff > 0 && r2 >= cutoff*cutoff)
                    continue;
                double r = std::sqrt(r2);
                double prefactor = Coulomb*charges[i]*charges[j];
                double sig = 0.5*(sigmas[i]+sigmas[j]);
                double eps = std::sqrt(epsilons[i]*epsilons[j]);
                double sr12 = std::pow(sig/r, 12);
                double coulomb = prefactor*(1/r+krf*r2-crf);
                double e = coulomb+eps*sr12;
                double dEdR = prefactor*(1/(r*r2)-2*krf)+12*eps*sr12/r2;
                ref.energy += e;
                ref.coulomb += coulomb;
                ref.energyScale += std::fabs(coulomb)+eps*sr12;
                ref.forces[i] -= d*dEdR;
                ref.forces[j] += d*dEdR;
            }
        return ref;
    }

    /**
     * Tolerances. Every pair term carries a relative rounding error of a few
     * epsilon of the device's real type; sums over a few hundred terms per
     * atom keep the error below 1000 epsilon of the summed magnitudes. The
     * energy is compared against the sum of the magnitudes of its terms.
     */
    double relativeTolerance() {
        return context().getUseDoublePrecision() ? 1e-11 : 1000*1.19e-7;
    }

    void expectMatchesReference(const std::vector<Vec3>& forces, double energy) {
        Reference ref = reference();
        double tol = relativeTolerance();
        double forceScale = 0;
        for (const Vec3& f : ref.forces)
            forceScale = std::max(forceScale, std::sqrt(f.dot(f)));
        // Fixed-point forces add 2^-32 per contribution.
        double forceTol = tol*forceScale+1e-6;
        int bad = 0;
        for (size_t i = 0; i < forces.size() && bad < 5; i++)
            for (int k = 0; k < 3; k++)
                if (std::fabs(forces[i][k]-ref.forces[i][k]) > forceTol) {
                    ADD_FAILURE() << "atom " << i << " component " << k << ": " << forces[i][k] << " vs " << ref.forces[i][k];
                    bad++;
                }
        EXPECT_NEAR(ref.energy, energy, tol*ref.energyScale);
        EXPECT_NEAR(ref.coulomb, derivativeSum(), tol*ref.energyScale);
    }

    std::unique_ptr<System> system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
    VarnArray params;
    Vec3 boxA, boxB, boxC;
    double cutoff = 0;
    std::vector<Vec3> positions;
    std::vector<double> charges, sigmas, epsilons;
    std::vector<std::vector<int> > exclusionLists;
};

} // namespace

TEST_P(NonbondedEngineTest, MatchesBruteForceSum) {
    setUpEngine();
    std::vector<Vec3> forces;
    double energy = evaluate(forces);
    ASSERT_TRUE(context().getForcesValid());
    expectMatchesReference(forces, energy);
    // A second evaluation (list kept, buffers cleared again) gives the same result.
    std::vector<Vec3> again;
    double energy2 = evaluate(again);
    EXPECT_EQ(energy, energy2);
    for (size_t i = 0; i < forces.size(); i++)
        ASSERT_EQ(forces[i], again[i]) << "atom " << i;
}

TEST_P(NonbondedEngineTest, OtherForceGroupsDoNothing) {
    setUpEngine(3);
    std::vector<Vec3> forces;
    // Group 0 alone: nothing registered there, nothing runs.
    EXPECT_EQ(0.0, evaluate(forces, 1));
    for (const Vec3& f : forces)
        ASSERT_EQ(Vec3(), f);
    double energy = evaluate(forces, 1<<3);
    expectMatchesReference(forces, energy);
}

namespace {

/*
 * A pair term that reads a three-component parameter (passed as three
 * scalars per atom) and an extra argument passed whole:
 * E = s (a1 b2 + b1 a2 + c1 c2) (1 - r^2/rc^2)^2 for r < rc, s = scaleTable[0].
 */
const char* ThreeComponentFragment =
    "if (!isExcluded && r2 < CUTOFF_SQUARED) {\n"
    "    real c = scaleTable[0]*(abc1.x*abc2.y+abc1.y*abc2.x+abc1.z*abc2.z);\n"
    "    real u = 1-r2/CUTOFF_SQUARED;\n"
    "    tempEnergy += c*u*u;\n"
    "    dEdR += 4*c*u/CUTOFF_SQUARED;\n"
    "}\n";

class NonbondedEngineArgumentTest : public NonbondedEngineTest {
};

} // namespace

TEST_P(NonbondedEngineArgumentTest, ThreeComponentParameterAndExtraArgument) {
    const int n = GetParam().numAtoms;
    VarnContext& cc = context();
    const bool useDouble = cc.getUseDoublePrecision();
    const int realSize = (useDouble ? 8 : 4);
    const std::string realType = (useDouble ? "double" : "float");
    cc.setPeriodicBoxVectors(boxA, boxB, boxC);
    VarnArray abc(cc, 3*cc.getPaddedNumAtoms(), realSize, "abc");
    VarnArray table(cc, 1, realSize, "scaleTable");
    std::vector<double> abcValues(3*cc.getPaddedNumAtoms(), 0.0);
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            abcValues[3*i+k] = 0.5+0.1*((i*(k+3))%7);
    uploadReal(abc, abcValues);
    uploadReal(table, std::vector<double>(1, 2.5));
    cc.getNonbondedUtilities().addParameter(ComputeParameterInfo(abc, "abc", realType, 3, true));
    cc.getNonbondedUtilities().addArgument(ComputeParameterInfo(table, "scaleTable", realType, 1, true));
    cc.getNonbondedUtilities().addInteraction(true, true, true, cutoff, exclusionLists, ThreeComponentFragment, 0);
    cc.initializeContexts();
    uploadPositions();
    std::vector<Vec3> forces;
    double energy = evaluate(forces);

    std::vector<Vec3> ref(n);
    double refEnergy = 0, scale = 0;
    std::vector<std::set<int> > excluded(n);
    for (int i = 0; i < n; i++)
        excluded[i].insert(exclusionLists[i].begin(), exclusionLists[i].end());
    const double rc2 = cutoff*cutoff;
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++) {
            Vec3 d = periodicDelta(positions[j]-positions[i]);
            double r2 = d.dot(d);
            if (excluded[i].count(j) || r2 >= rc2)
                continue;
            const double* a = &abcValues[3*i];
            const double* b = &abcValues[3*j];
            double c = 2.5*(a[0]*b[1]+a[1]*b[0]+a[2]*b[2]);
            double u = 1-r2/rc2;
            refEnergy += c*u*u;
            scale += std::fabs(c*u*u);
            ref[i] -= d*(4*c*u/rc2);
            ref[j] += d*(4*c*u/rc2);
        }
    // Parameters 0.5-1.1 are exact in float up to 1 ulp; budget as in expectMatchesReference.
    const double tol = relativeTolerance();
    double maxForce = 0;
    for (const Vec3& f : ref)
        maxForce = std::max(maxForce, std::sqrt(f.dot(f)));
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(ref[i][k], forces[i][k], tol*maxForce+1e-6) << "atom " << i;
    EXPECT_NEAR(refEnergy, energy, tol*scale);
}

INSTANTIATE_TEST_SUITE_P(Precisions, NonbondedEngineArgumentTest, testing::Values(
        EngineCase{"Periodic", PeriodicRectangular, 500, "single"},
        EngineCase{"Periodic", PeriodicRectangular, 500, "mixed"},
        EngineCase{"Triclinic", PeriodicTriclinic, 500, "double"}), [](const testing::TestParamInfo<EngineCase>& info) {
    return std::string(info.param.name)+"_"+info.param.precision;
});

namespace {

/** Two device contexts on the one device of this machine, each computing its share. */
class NonbondedEngineTwoContextTest : public NonbondedEngineTest {
protected:
    std::string deviceIndexProperty() override {
        return "0,0";
    }
};

} // namespace

TEST_P(NonbondedEngineTwoContextTest, SharesAddUpToTheWhole) {
    const EngineCase& c = GetParam();
    ASSERT_EQ(2u, data->contexts.size());
    const bool periodic = (c.boundary == PeriodicRectangular || c.boundary == PeriodicTriclinic);
    std::vector<std::unique_ptr<VarnArray> > arrays;
    for (VarnContext* cc : data->contexts) {
        cc->setPeriodicBoxVectors(boxA, boxB, boxC);
        const int padded = cc->getPaddedNumAtoms();
        const bool useDouble = cc->getUseDoublePrecision();
        arrays.emplace_back(new VarnArray(*cc, padded, useDouble ? 16 : 8, "sigEps"));
        std::vector<double> values(2*padded, 0.0);
        for (int i = 0; i < c.numAtoms; i++) {
            values[2*i] = sigmas[i];
            values[2*i+1] = std::sqrt(epsilons[i]);
        }
        if (useDouble)
            arrays.back()->upload(values.data(), true);
        else {
            std::vector<float> narrow(values.begin(), values.end());
            arrays.back()->upload(narrow.data(), true);
        }
        VarnNonbondedUtilities& nb = cc->getNonbondedUtilities();
        std::string deriv = nb.addEnergyParameterDerivative("lambda");
        nb.addParameter(ComputeParameterInfo(*arrays.back(), "sigEps", useDouble ? "double" : "float", 2, true));
        nb.addInteraction(c.boundary != NoCutoff, periodic, true, cutoff, exclusionLists, fragment(deriv), 0);
    }
    context().initializeContexts();
    // The shares: blocks and tiles [0, 1/2) and [1/2, 1) of the whole, truncated.
    const int blocks = context().getNumAtomBlocks();
    const long long tiles = (long long) blocks*(blocks+1)/2;
    VarnNonbondedUtilities& second = data->contexts[1]->getNonbondedUtilities();
    EXPECT_EQ(0, context().getNonbondedUtilities().getStartTileIndex());
    EXPECT_EQ((int) (0.5*tiles), context().getNonbondedUtilities().getNumTiles());
    EXPECT_EQ((int) (0.5*tiles), second.getStartTileIndex());
    EXPECT_EQ((int) (tiles-(int) (0.5*tiles)), second.getNumTiles());
    EXPECT_EQ((int) (0.5*blocks), second.getStartBlockIndex());

    std::vector<Vec3> total(c.numAtoms);
    double energy = 0, derivative = 0;
    for (int k = 1; k >= 0; k--) {
        // Position upload and evaluation on each context in turn (context 0 last,
        // so that the fixture's helpers, which use context 0, see its share).
        std::swap(data->contexts[0], data->contexts[k]);
        uploadPositions();     // the reference's rounding is the same for both
        std::vector<Vec3> forces;
        energy += evaluate(forces);
        derivative += derivativeSum();
        for (int i = 0; i < c.numAtoms; i++)
            total[i] += forces[i];
        std::swap(data->contexts[0], data->contexts[k]);
    }
    Reference ref = reference();
    const double tol = relativeTolerance();
    double forceScale = 0;
    for (const Vec3& f : ref.forces)
        forceScale = std::max(forceScale, std::sqrt(f.dot(f)));
    for (int i = 0; i < c.numAtoms; i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(ref.forces[i][k], total[i][k], tol*forceScale+1e-6) << "atom " << i;
    EXPECT_NEAR(ref.energy, energy, tol*ref.energyScale);
    EXPECT_NEAR(ref.coulomb, derivative, tol*ref.energyScale);
}

INSTANTIATE_TEST_SUITE_P(Shares, NonbondedEngineTwoContextTest, testing::Values(
        EngineCase{"NoCutoff", NoCutoff, 700, "single"},
        EngineCase{"Periodic", PeriodicRectangular, 1000, "double"}), [](const testing::TestParamInfo<EngineCase>& info) {
    return std::string(info.param.name)+"_"+info.param.precision;
});

static std::string caseName(const testing::TestParamInfo<EngineCase>& info) {
    return std::string(info.param.name)+"_"+info.param.precision;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, NonbondedEngineTest, testing::Values(
        EngineCase{"NoCutoff", NoCutoff, 300, "single"},
        EngineCase{"NoCutoff", NoCutoff, 1000, "mixed"},
        EngineCase{"NoCutoff", NoCutoff, 300, "double"},
        EngineCase{"Cutoff", CutoffNonPeriodic, 2000, "single"},
        EngineCase{"Cutoff", CutoffNonPeriodic, 700, "mixed"},
        EngineCase{"Cutoff", CutoffNonPeriodic, 700, "double"},
        EngineCase{"Periodic", PeriodicRectangular, 1000, "single"},
        EngineCase{"Periodic", PeriodicRectangular, 1000, "mixed"},
        EngineCase{"Periodic", PeriodicRectangular, 3000, "double"},
        EngineCase{"Triclinic", PeriodicTriclinic, 1000, "single"},
        EngineCase{"Triclinic", PeriodicTriclinic, 2000, "mixed"},
        EngineCase{"Triclinic", PeriodicTriclinic, 1000, "double"}), caseName);

namespace {

/*
 * A template given with setKernelSource runs in groups of 32 on every device,
 * so a warp template (32 lanes sharing local memory) works on a CPU device
 * too, reading the neighbour list the engine builds there. The engine's GPU
 * template is such a text; given as a template of its own (a copy with one
 * more line, so that no device takes it for its own template) the results
 * must still be those of the brute-force sum. Launched one work item per group, as the
 * engine's CPU template is, its lanes would not meet and the sums would be
 * wrong.
 */
class NonbondedEngineWarpTemplateTest : public NonbondedEngineTest {
};

} // namespace

TEST_P(NonbondedEngineWarpTemplateTest, CustomTemplateRunsInGroupsOf32) {
    VarnNonbondedUtilities& nb = context().getNonbondedUtilities();
    const int ownSize = nb.getForceThreadBlockSize();
    nb.setKernelSource(VarnKernelSources::nonbonded+"\n");
    EXPECT_EQ(32, nb.getForceThreadBlockSize());
    setUpEngine();
    std::vector<Vec3> forces;
    double energy = evaluate(forces);
    ASSERT_TRUE(context().getForcesValid());
    expectMatchesReference(forces, energy);
    // The engine's own template for the device keeps its launch.
    const bool cpu = (context().getDevice().getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
    nb.setKernelSource(cpu ? VarnKernelSources::nonbonded_cpu : VarnKernelSources::nonbonded);
    EXPECT_EQ(ownSize, nb.getForceThreadBlockSize());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, NonbondedEngineWarpTemplateTest, testing::Values(
        EngineCase{"NoCutoff", NoCutoff, 300, "single"},
        EngineCase{"Periodic", PeriodicRectangular, 1000, "mixed"},
        EngineCase{"Triclinic", PeriodicTriclinic, 1000, "double"}), caseName);
