// The generated HIPPO field programs against direct double-precision sums:
// the permanent field (core charge undamped; valence charge, dipole and
// quadrupole damped with the source's exponent) and the field of induced
// dipoles (mutual damping), over the engine's exclusion tiles, its neighbour
// list or all block pairs, with the exceptions' scales, without a cutoff and
// with the real-space Ewald form within a periodic cutoff, in every precision.
// A neighbour list that overflowed leaves only the exclusion tiles and the
// exceptions.

#include "CommonAmoebaKernelSources.h"
#include "HippoFieldKernels.h"
#include "HippoReference.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const int NumAtoms = 150;           // five atom blocks, the last one partly padding
const double Box = 2.4;
const double Cutoff = 0.7;
const double EwaldAlpha = 3.2;
const double FixedScale = 4294967296.0;

struct FieldCase {
    const char* name;
    bool pme;
    std::string precision;
};

struct Exception {
    int a, b;
    double dipoleMultipoleScale, dipoleDipoleScale;
};

class HippoFieldTest : public testing::TestWithParam<FieldCase> {
protected:
    void SetUp() override {
        const FieldCase& c = GetParam();
        const bool single = (c.precision != "double");
        auto round = [&](double x) {
            return single ? VarnTest::toFloat(x) : x;
        };
        std::mt19937 random(2027);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<Vec3> positions;
        for (int i = 0; i < NumAtoms; i++)
            VarnTest::addSeparatedPoint(positions, Box, 0.17, random);
        // Exponents from a small set: pairs have equal exponents or ones at least 10% apart.
        const double alphas[] = {3.1, 3.6, 4.4, 3.1, 5.0};
        sites.resize(NumAtoms);
        for (int i = 0; i < NumAtoms; i++) {
            HippoReference::Site& s = sites[i];
            s.coreCharge = round(1+0.5*(i%3));
            s.valenceCharge = round(-s.coreCharge+0.3*uniform(random));
            s.alpha = round(alphas[i%5]);
            s.dipole = Vec3(round(0.02*uniform(random)), round(0.02*uniform(random)), round(0.02*uniform(random)));
            double q[5];
            for (double& v : q)
                v = round(0.004*uniform(random));
            const double zz = -(q[0]+q[3]);
            const double m[3][3] = {{q[0], q[1], q[2]}, {q[1], q[3], q[4]}, {q[2], q[4], zz}};
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++)
                    s.quadrupole[a][b] = m[a][b];
            induced.push_back(Vec3(round(0.01*uniform(random)), round(0.01*uniform(random)), round(0.01*uniform(random))));
        }
        // Exceptions: consecutive triples, as in small molecules (diagonal
        // exclusion tiles), and some pairs far apart in index (off-diagonal
        // ones). Without Ewald an exception whose scales are all zero only
        // excludes its pair; with Ewald every exception is evaluated.
        const double scales[][2] = {{0, 0}, {0.4, 0.7}, {0, 0.5}, {1.0, 0.25}};
        int k = 0;
        for (int i = 0; i+2 < NumAtoms; i += 3) {
            const int pairs[3][2] = {{i, i+1}, {i, i+2}, {i+1, i+2}};
            for (auto& p : pairs) {
                exceptions.push_back({p[0], p[1], round(scales[k%4][0]), round(scales[k%4][1])});
                k++;
            }
        }
        for (int i : {1, 12, 23, 70, 81}) {
            exceptions.push_back({i, i+33, round(scales[k%4][0]), round(scales[k%4][1])});
            k++;
        }
        for (const Exception& e : exceptions)
            if (evaluatesExceptions() && (c.pme || e.dipoleMultipoleScale != 0 || e.dipoleDipoleScale != 0))
                recorded.push_back(e);

        // The engine's exclusions and (with a cutoff) neighbour list come from a
        // NonbondedForce with the same exceptions. Distinct charges keep the
        // context from reordering atoms.
        system.reset(new System());
        NonbondedForce* nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(c.pme ? NonbondedForce::PME : NonbondedForce::NoCutoff);
        nonbonded->setCutoffDistance(Cutoff);
        for (int i = 0; i < NumAtoms; i++) {
            system->addParticle(1.0);
            nonbonded->addParticle(0.001*(i+1), 0.3, 0.0);
        }
        for (const Exception& e : exceptions)
            nonbonded->addException(e.a, e.b, 0.0, 0.3, 0.0);
        system->addForce(nonbonded);
        system->setDefaultPeriodicBoxVectors(Vec3(Box, 0, 0), Vec3(0, Box, 0), Vec3(0, 0, Box));
        integrator.reset(new VerletIntegrator(0.001));
        context.reset(new Context(*system, *integrator, VarnTest::platform(), {{"Precision", c.precision}}));
        context->setPositions(positions);
        context->getPotentialEnergy();     // builds the neighbour list for these positions

        VarnContext& cc = VarnTest::deviceContext(*context);
        for (int i = 0; i < NumAtoms; i++)
            ASSERT_EQ(i, cc.getAtomIndex()[i]);
        // The reference uses the positions as the device holds them.
        std::vector<mm_double4> posq = VarnTest::readVec4(cc.getPosq());
        for (int i = 0; i < NumAtoms; i++)
            sites[i].pos = Vec3(posq[i].x, posq[i].y, posq[i].z);
        uploadArrays();
    }

    /** Whether the exceptions' scaled fields are evaluated (else the exception pairs are only excluded). */
    virtual bool evaluatesExceptions() const {
        return true;
    }

    void uploadArrays() {
        VarnContext& cc = VarnTest::deviceContext(*context);
        const int padded = cc.getPaddedNumAtoms();
        const int realSize = (cc.getUseDoublePrecision() ? 8 : 4);
        std::vector<double> values[8];
        for (auto& v : values)
            v.assign(padded, 0.0);
        std::vector<double> dipoles(3*padded, 0.0), inducedDipoles(3*padded, 0.0);
        for (int i = 0; i < NumAtoms; i++) {
            const HippoReference::Site& s = sites[i];
            values[0][i] = s.coreCharge;
            values[1][i] = s.valenceCharge;
            values[2][i] = s.alpha;
            values[3][i] = s.quadrupole[0][0];
            values[4][i] = s.quadrupole[0][1];
            values[5][i] = s.quadrupole[0][2];
            values[6][i] = s.quadrupole[1][1];
            values[7][i] = s.quadrupole[1][2];
            for (int k = 0; k < 3; k++) {
                dipoles[3*i+k] = s.dipole[k];
                inducedDipoles[3*i+k] = induced[i][k];
            }
        }
        const char* names[] = {"coreCharge", "valenceCharge", "alpha", "qXX", "qXY", "qXZ", "qYY", "qYZ"};
        for (int k = 0; k < 8; k++) {
            scalars[k].initialize(cc, padded, realSize, names[k]);
            scalars[k].upload(values[k], true);
        }
        dipole.initialize(cc, 3*padded, realSize, "dipole");
        dipole.upload(dipoles, true);
        inducedDipole.initialize(cc, 3*padded, realSize, "inducedDipole");
        inducedDipole.upload(inducedDipoles, true);
        field.initialize(cc, 3*padded, 8, "field");
        inducedField.initialize(cc, 3*padded, 8, "inducedField");
        if (!recorded.empty()) {
            std::vector<mm_int2> atoms;
            std::vector<double> dm, dd;
            for (const Exception& e : recorded) {
                atoms.push_back(mm_int2(e.a, e.b));
                dm.push_back(e.dipoleMultipoleScale);
                dd.push_back(e.dipoleDipoleScale);
            }
            exceptionAtoms.initialize<mm_int2>(cc, atoms.size(), "exceptionAtoms");
            exceptionAtoms.upload(atoms);
            dmScale.initialize(cc, dm.size(), realSize, "dmScale");
            dmScale.upload(dm, true);
            ddScale.initialize(cc, dd.size(), realSize, "ddScale");
            ddScale.upload(dd, true);
        }
    }

    /** The tile capacity the kernels get: the list's, or every block pair without a cutoff. */
    int maxTiles() {
        VarnContext& cc = VarnTest::deviceContext(*context);
        const int blocks = cc.getNumAtomBlocks();
        return GetParam().pme ? (int) cc.getNonbondedUtilities().getInteractingTiles().getSize() : blocks*(blocks+1)/2;
    }

    int fieldThreadBlockSize() {
        return std::max(32, VarnTest::deviceContext(*context).getNonbondedUtilities().getForceThreadBlockSize());
    }

    void createKernels(bool mutual, ComputeKernel& kernel, ComputeKernel& exceptionKernel) {
        VarnContext& cc = VarnTest::deviceContext(*context);
        std::vector<ComputeArray*> params;
        if (mutual)
            params = {&scalars[2], &inducedDipole};
        else
            params = {&scalars[0], &scalars[1], &scalars[2], &dipole, &scalars[3], &scalars[4], &scalars[5], &scalars[6], &scalars[7]};
        createHippoFieldKernel(cc, mutual ? CommonAmoebaKernelSources::hippoMutualField : CommonAmoebaKernelSources::hippoFixedField,
                params, mutual ? inducedField : field, recorded.empty() ? nullptr : &exceptionAtoms,
                recorded.empty() ? nullptr : (mutual ? &ddScale : &dmScale), GetParam().pme, EwaldAlpha, Cutoff,
                fieldThreadBlockSize(), maxTiles(), kernel, exceptionKernel);
        ASSERT_TRUE(kernel != nullptr);
        ASSERT_EQ(!recorded.empty(), exceptionKernel != nullptr);
    }

    /** Runs the two kernels into `array` (cleared first) with tile capacity `capacity`; the fields per atom. */
    std::vector<Vec3> runKernels(ComputeKernel& kernel, ComputeKernel& exceptionKernel, ComputeArray& array, int capacity) {
        VarnContext& cc = VarnTest::deviceContext(*context);
        NonbondedUtilities& nb = cc.getNonbondedUtilities();
        cc.clearBuffer(array);
        const int threads = fieldThreadBlockSize();
        if (GetParam().pme) {
            setPeriodicBoxArgs(cc, kernel, 6);
            kernel->setPrimitiveArg(11, (unsigned int) capacity);
        }
        kernel->execute(nb.getNumForceThreadBlocks()*threads, threads);
        if (exceptionKernel != nullptr) {
            if (GetParam().pme)
                setPeriodicBoxArgs(cc, exceptionKernel, 4);
            exceptionKernel->execute((int) recorded.size());
        }
        std::vector<long long> fixed(array.getSize());
        array.download(fixed.data(), true);
        const int padded = cc.getPaddedNumAtoms();
        std::vector<Vec3> result(NumAtoms);
        for (int i = 0; i < NumAtoms; i++)
            result[i] = Vec3(fixed[i], fixed[i+padded], fixed[i+2*padded])*(1/FixedScale);
        // Padding atoms receive nothing.
        for (int i = NumAtoms; i < padded; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(0, fixed[i+k*padded]) << "padding atom " << i;
        return result;
    }

    /**
     * The scale of the rounding error of one field term: a bound of the
     * undamped field (damping factors 1 - P(u) e^-u lose their relative
     * accuracy where they are small, so the error goes with the undamped
     * size), times, for the mutual damping of unequal exponents, the
     * cancellation of its A^2 and B^2 terms (A = ak^2/(ak^2 - ai^2), B = 1 - A),
     * which multiply the rounding of exponentials near 1.
     */
    static double roundingScale(const HippoReference::Site& at, const HippoReference::Site& source, const Vec3& dipole,
            bool mutual) {
        const Vec3 d = source.pos-at.pos;
        const double r = std::sqrt(d.dot(d));
        if (mutual) {
            double amplification = 1;
            if (at.alpha != source.alpha) {
                const double ai2 = at.alpha*at.alpha, ak2 = source.alpha*source.alpha;
                const double A = ak2/(ak2-ai2), B = ai2/(ai2-ak2);
                amplification = A*A*(1+2*std::fabs(B))+B*B*(1+2*std::fabs(A));
            }
            return amplification*4*std::sqrt(dipole.dot(dipole))/(r*r*r);
        }
        double qmax = 0;
        for (int a = 0; a < 3; a++)
            for (int b = 0; b < 3; b++)
                qmax = std::max(qmax, std::fabs(source.quadrupole[a][b]));
        return (std::fabs(source.coreCharge)+std::fabs(source.valenceCharge))/(r*r)+
                4*std::sqrt(source.dipole.dot(source.dipole))/(r*r*r)+63*qmax/(r*r*r*r);
    }

    /**
     * The direct sum: for each ordered pair (at, source), the field of the
     * source (permanent moments or induced dipole) at `at`, with the pair's
     * exception scale, the nearest image and the cutoff with Ewald. `include`
     * selects the non-exception pairs that count (all, or those of the
     * exclusion tiles). magnitude[i] collects roundingScale of the terms.
     */
    std::vector<Vec3> reference(bool mutual, std::vector<double>& magnitude, const std::function<bool(int, int)>& include) {
        const bool pme = GetParam().pme;
        std::map<std::pair<int, int>, const Exception*> excluded;
        for (const Exception& e : exceptions)
            excluded[{e.a, e.b}] = nullptr;
        for (const Exception& e : recorded)
            excluded[{e.a, e.b}] = &e;
        std::vector<Vec3> result(NumAtoms);
        magnitude.assign(NumAtoms, 0.0);
        const Vec3 a(Box, 0, 0), b(0, Box, 0), c(0, 0, Box);
        for (int i = 0; i < NumAtoms; i++)
            for (int j = 0; j < NumAtoms; j++) {
                if (i == j)
                    continue;
                double scale = 1;
                auto found = excluded.find({std::min(i, j), std::max(i, j)});
                if (found != excluded.end()) {
                    if (found->second == nullptr)
                        continue;
                    scale = (mutual ? found->second->dipoleDipoleScale : found->second->dipoleMultipoleScale);
                }
                else if (!include(i, j))
                    continue;
                HippoReference::Site source = sites[j];
                if (pme) {
                    const Vec3 d = VarnTest::nearestImageBySearch(sites[j].pos-sites[i].pos, a, b, c);
                    if (d.dot(d) >= Cutoff*Cutoff)
                        continue;
                    source.pos = sites[i].pos+d;
                }
                const double alpha = (pme ? EwaldAlpha : 0.0);
                const Vec3 f = (mutual ? HippoReference::dipoleField(sites[i], source, induced[j], scale, alpha) :
                                         HippoReference::permanentField(sites[i], source, scale, alpha));
                result[i] += f;
                magnitude[i] += roundingScale(sites[i], source, induced[j], mutual);
            }
        return result;
    }

    /**
     * Tolerance per atom: budget x epsilon of the device's real type x the sum
     * of the rounding scales of the atom's terms. Each term is a few dozen
     * operations on values of that scale; in single and mixed precision the
     * erfc approximation adds an absolute 1.5e-7 (about 1 epsilon of float,
     * relative to erfc(0) = 1) to each Ewald term. Each fixed-point addition
     * truncates by less than 2^-32; an atom receives at most 20 of them (one
     * per tile of its block, at most five blocks each for the exclusion tiles
     * and the others, and one per exception), which bounds the error in
     * "double" precision.
     */
    double tolerance(double magnitude) const {
        return Budget*VarnTest::realEpsilon(GetParam().precision)*magnitude+20/FixedScale;
    }
    static constexpr double Budget = 50;

    void expectFields(const std::vector<Vec3>& device, const std::vector<Vec3>& ref, const std::vector<double>& magnitude,
            const char* what) {
        int bad = 0;
        for (int i = 0; i < NumAtoms && bad < 5; i++)
            for (int k = 0; k < 3; k++)
                if (!(std::fabs(device[i][k]-ref[i][k]) <= tolerance(magnitude[i]))) {
                    ADD_FAILURE() << what << ": atom " << i << " component " << k << ": " << device[i][k] << " vs " << ref[i][k]
                                  << " (terms " << magnitude[i] << ")";
                    bad++;
                }
    }

    std::unique_ptr<System> system;
    std::unique_ptr<VerletIntegrator> integrator;
    std::unique_ptr<Context> context;
    std::vector<HippoReference::Site> sites;
    std::vector<Vec3> induced;
    std::vector<Exception> exceptions, recorded;
    ComputeArray scalars[8], dipole, inducedDipole, field, inducedField, exceptionAtoms, dmScale, ddScale;
};

} // namespace

TEST_P(HippoFieldTest, FixedAndMutualFieldsMatchDirectSums) {
    auto all = [](int, int) {
        return true;
    };
    for (bool mutual : {false, true}) {
        ComputeKernel kernel, exceptionKernel;
        createKernels(mutual, kernel, exceptionKernel);
        std::vector<Vec3> device = runKernels(kernel, exceptionKernel, mutual ? inducedField : field, maxTiles());
        std::vector<double> magnitude;
        std::vector<Vec3> ref = reference(mutual, magnitude, all);
        expectFields(device, ref, magnitude, mutual ? "mutual field" : "fixed field");
        // A second launch gives the same sums (fixed point: exactly).
        std::vector<Vec3> again = runKernels(kernel, exceptionKernel, mutual ? inducedField : field, maxTiles());
        for (int i = 0; i < NumAtoms; i++)
            ASSERT_EQ(device[i], again[i]) << "atom " << i;
    }
}

namespace {

/** The neighbour-list cases (with a cutoff). */
class HippoFieldOverflowTest : public HippoFieldTest {
};

} // namespace

TEST_P(HippoFieldOverflowTest, OverflowedNeighborListLeavesExclusionTilesAndExceptions) {
    VarnContext& cc = VarnTest::deviceContext(*context);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    std::vector<unsigned int> count(nb.getInteractionCount().getSize());
    nb.getInteractionCount().download(count.data(), true);
    ASSERT_GT(count[0], 0u);
    std::vector<mm_int2> tiles(nb.getExclusionTiles().getSize());
    nb.getExclusionTiles().download(tiles.data(), true);
    std::set<std::pair<int, int> > exclusionTiles;
    for (const mm_int2& t : tiles)
        exclusionTiles.insert({t.x, t.y});
    auto inExclusionTile = [&](int i, int j) {
        const int x = i/32, y = j/32;
        return exclusionTiles.count({std::max(x, y), std::min(x, y)}) > 0;
    };
    ComputeKernel kernel, exceptionKernel;
    createKernels(false, kernel, exceptionKernel);
    // A capacity below the listed count: the listed tiles are skipped.
    std::vector<Vec3> device = runKernels(kernel, exceptionKernel, field, (int) count[0]-1);
    std::vector<double> magnitude, fullMagnitude;
    std::vector<Vec3> ref = reference(false, magnitude, inExclusionTile);
    expectFields(device, ref, magnitude, "fixed field of the exclusion tiles");
    // The listed tiles matter here: the whole sum differs from the partial one.
    std::vector<Vec3> full = reference(false, fullMagnitude, [](int, int) {
        return true;
    });
    double difference = 0;
    for (int i = 0; i < NumAtoms; i++)
        difference = std::max(difference, std::sqrt((full[i]-ref[i]).dot(full[i]-ref[i])));
    EXPECT_GT(difference, 1.0);
}

namespace {

/** Exceptions that only exclude their pairs: no exception kernel is made. */
class HippoFieldWithoutExceptionsTest : public HippoFieldTest {
protected:
    bool evaluatesExceptions() const override {
        return false;
    }
};

} // namespace

TEST_P(HippoFieldWithoutExceptionsTest, ExcludedPairsGiveNothing) {
    ComputeKernel kernel, exceptionKernel;
    createKernels(false, kernel, exceptionKernel);
    EXPECT_TRUE(exceptionKernel == nullptr);
    std::vector<Vec3> device = runKernels(kernel, exceptionKernel, field, maxTiles());
    std::vector<double> magnitude;
    std::vector<Vec3> ref = reference(false, magnitude, [](int, int) {
        return true;
    });
    expectFields(device, ref, magnitude, "fixed field without exceptions");
}

static std::string caseName(const testing::TestParamInfo<FieldCase>& info) {
    return std::string(info.param.name)+"_"+info.param.precision;
}

INSTANTIATE_TEST_SUITE_P(Methods, HippoFieldTest, testing::Values(
        FieldCase{"NoCutoff", false, "single"},
        FieldCase{"NoCutoff", false, "mixed"},
        FieldCase{"NoCutoff", false, "double"},
        FieldCase{"PME", true, "single"},
        FieldCase{"PME", true, "mixed"},
        FieldCase{"PME", true, "double"}), caseName);

INSTANTIATE_TEST_SUITE_P(Methods, HippoFieldWithoutExceptionsTest, testing::Values(
        FieldCase{"NoCutoff", false, "single"}), caseName);

INSTANTIATE_TEST_SUITE_P(Methods, HippoFieldOverflowTest, testing::Values(
        FieldCase{"PME", true, "single"},
        FieldCase{"PME", true, "mixed"},
        FieldCase{"PME", true, "double"}), caseName);
