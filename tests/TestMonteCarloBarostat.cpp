// MonteCarloBarostat on a Context of "VUD" in the three precision modes: an
// ideal gas samples the isothermal-isobaric volume distribution; on a
// periodic water box with wrapped atoms the scaling kernel restores exactly
// what it saved, a rejected trial gives back positions and box, and an
// accepted one scales every molecule centre and keeps every molecule rigid;
// the kernel itself scales single atoms by their positions and leaves
// "posqCorrection" alone. Barostat trials are run through the context's state
// update, without integration steps.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/MonteCarloBarostat.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/MonteCarloBarostatImpl.h"

#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

const double BOLTZ = 0.00831446261815324;              // kJ/(mol K)
const double BAR_TO_KJ_PER_MOL_NM3 = 0.0602214076;

/**
 * Rigid three-site waters on a cubic lattice in a periodic box, with a
 * cutoff; every third molecule is shifted out of the box. Force 1 is a
 * barostat (1 bar, 300 K, a trial at every state update).
 */
struct WaterBox {
    System system;
    std::vector<Vec3> positions;
    double edge;

    explicit WaterBox(int perSide) {
        const double spacing = 0.31, r = 0.1, theta = 109.47*M_PI/180;
        edge = perSide*spacing;
        system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
        NonbondedForce* nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
        nonbonded->setCutoffDistance(0.4);
        system.addForce(nonbonded);
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> angle(0, 2*M_PI);
        const int molecules = perSide*perSide*perSide;
        for (int i = 0; i < molecules; i++) {
            Vec3 o(spacing*(i%perSide+0.5), spacing*((i/perSide)%perSide+0.5), spacing*(i/(perSide*perSide)+0.5));
            if (i%3 == 1)
                o += Vec3(edge, -2*edge, 0);   // wrapped back by the first reordering
            const double phi = angle(gen);
            Vec3 u(std::cos(phi), std::sin(phi), 0), w(-std::sin(phi)*0.6, std::cos(phi)*0.6, 0.8);
            int a = system.addParticle(15.999), b = system.addParticle(1.008), c = system.addParticle(1.008);
            positions.push_back(o);
            positions.push_back(o+u*r);
            positions.push_back(o+(u*std::cos(theta)+w*std::sin(theta))*r);
            system.addConstraint(a, b, r);
            system.addConstraint(a, c, r);
            system.addConstraint(b, c, 2*r*std::sin(theta/2));
            nonbonded->addParticle(-0.8476, 0.316557, 0.650194);
            nonbonded->addParticle(0.4238, 1.0, 0.0);
            nonbonded->addParticle(0.4238, 1.0, 0.0);
            nonbonded->addException(a, b, 0.0, 1.0, 0.0);
            nonbonded->addException(a, c, 0.0, 1.0, 0.0);
            nonbonded->addException(b, c, 0.0, 1.0, 0.0);
        }
        MonteCarloBarostat* barostat = new MonteCarloBarostat(1.0, 300, 1);
        barostat->setRandomNumberSeed(99);
        system.addForce(barostat);
    }
};

/** The bytes of a device array. */
std::vector<char> bytes(ArrayInterface& array) {
    std::vector<char> data(array.getSize()*array.getElementSize());
    array.download(data.data(), true);
    return data;
}

/** Everything a rejected trial must give back, as the device holds it. */
struct DeviceState {
    std::vector<char> posq, posqCorrection, longForces, forces;
    std::vector<mm_int4> offsets;
    Vec3 box[3];

    explicit DeviceState(VarnContext& cc) {
        posq = bytes(cc.getPosq());
        if (cc.getUseMixedPrecision())
            posqCorrection = bytes(cc.getPosqCorrection());
        longForces = bytes(cc.getLongForceBuffer());
        forces = bytes(cc.getFloatForceBuffer());
        offsets = cc.getPosCellOffsets();
        cc.getPeriodicBoxVectors(box[0], box[1], box[2]);
    }
    void expectEqual(const DeviceState& other) const {
        EXPECT_TRUE(posq == other.posq) << "posq";
        EXPECT_TRUE(posqCorrection == other.posqCorrection) << "posqCorrection";
        EXPECT_TRUE(longForces == other.longForces) << "fixed-point forces";
        EXPECT_TRUE(forces == other.forces) << "floating-point forces";
        ASSERT_EQ(offsets.size(), other.offsets.size());
        for (size_t i = 0; i < offsets.size(); i++)
            EXPECT_TRUE(offsets[i].x == other.offsets[i].x && offsets[i].y == other.offsets[i].y && offsets[i].z == other.offsets[i].z)
                    << "cell offset " << i;
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(box[k], other.box[k]);
    }
};

bool anyOffset(const std::vector<mm_int4>& offsets) {
    for (const mm_int4& offset : offsets)
        if (offset.x != 0 || offset.y != 0 || offset.z != 0)
            return true;
    return false;
}

Vec3 centre(const std::vector<Vec3>& positions, const std::vector<int>& molecule) {
    Vec3 sum;
    for (int atom : molecule)
        sum += positions[atom];
    return sum/(double) molecule.size();
}

double distance(const Vec3& a, const Vec3& b) {
    Vec3 d = a-b;
    return std::sqrt(d.dot(d));
}

/** A 27-water box on a Context, positions set: the first reordering has wrapped the shifted molecules. */
struct BarostatBox {
    WaterBox water;
    VerletIntegrator integrator;
    Context context;
    VarnContext& cc;
    ContextImpl& impl;

    explicit BarostatBox(const std::map<std::string, std::string>& properties) :
            water(3), integrator(0.001), context(water.system, integrator, VarnTest::platform(), properties),
            cc(VarnTest::deviceContext(context)), impl(Platform::getContextImpl(context)) {
        context.setPositions(water.positions);
    }
    MonteCarloBarostatImpl& barostat() {
        return dynamic_cast<MonteCarloBarostatImpl&>(impl.getForceImpl(water.system.getForce(1)));
    }
    ApplyMonteCarloBarostatKernel& kernel() {
        return barostat().getKernel().getAs<ApplyMonteCarloBarostatKernel>();
    }
};

class BarostatTest : public VarnTest::PrecisionTest {
protected:
    static double volume(Context& context) {
        Vec3 a, b, c;
        context.getPeriodicBoxVectors(a, b, c);
        return a.x*b.y*c.z;
    }
};

} // namespace

TEST_P(BarostatTest, IdealGasSamplesTheVolumeDistribution) {
    // N free particles without forces: the volume is Gamma-distributed,
    // p(V) ~ V^N exp(-PV/kT), with mean (N+1) kT/P and variance (N+1) (kT/P)^2.
    // The volume step's cap of 0.3 V makes the proposals depend on the
    // current volume whenever it binds, which it does for an ideal gas; the
    // bias that follows falls off fast with N (about -20 % of the mean at
    // N = 4, -0.4 % at 32) and is far below the statistical error at 64.
    const int numParticles = 64;
    const double temperature = 300, pressure = 100;   // K, bar
    const double kTOverP = BOLTZ*temperature/(pressure*BAR_TO_KJ_PER_MOL_NM3);
    const double expectedMean = (numParticles+1)*kTOverP, expectedVariance = (numParticles+1)*kTOverP*kTOverP;
    System system;
    std::vector<Vec3> positions;
    for (int i = 0; i < numParticles; i++) {
        system.addParticle(1.0);
        positions.push_back(Vec3(0.1*i, 0.2*i, 0.3*i));
    }
    const double edge = std::cbrt(expectedMean);
    system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
    MonteCarloBarostat* barostat = new MonteCarloBarostat(pressure, temperature, 1);
    barostat->setRandomNumberSeed(1234);
    system.addForce(barostat);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    ContextImpl& impl = Platform::getContextImpl(context);
    // The volume step grows from 1 % of V towards its working size first.
    const int equilibration = 1000, batches = 20, perBatch = 300;
    for (int i = 0; i < equilibration; i++)
        impl.updateContextState();
    std::vector<double> batchMean(batches, 0.0), batchVariance(batches, 0.0);
    double sum = 0, sumSquares = 0;
    for (int b = 0; b < batches; b++) {
        double s = 0, s2 = 0;
        for (int i = 0; i < perBatch; i++) {
            impl.updateContextState();
            const double v = volume(context);
            s += v;
            s2 += v*v;
        }
        batchMean[b] = s/perBatch;
        batchVariance[b] = s2/perBatch-batchMean[b]*batchMean[b];
        sum += s;
        sumSquares += s2;
    }
    const double n = (double) batches*perBatch;
    const double mean = sum/n, variance = sumSquares/n-mean*mean;
    // Successive trials are correlated; batches much longer than the
    // correlation time are nearly independent, so the spread of the batch
    // values gives the standard errors of the mean and of the variance.
    double spreadMean = 0, spreadVariance = 0;
    for (int b = 0; b < batches; b++) {
        spreadMean += (batchMean[b]-mean)*(batchMean[b]-mean)/(batches-1);
        spreadVariance += (batchVariance[b]-variance)*(batchVariance[b]-variance)/(batches-1);
    }
    const double errorMean = std::sqrt(spreadMean/batches), errorVariance = std::sqrt(spreadVariance/batches);
    std::cout << precision() << ": <V> " << mean << " (expected " << expectedMean << ", standard error " << errorMean
              << "), var V " << variance << " (expected " << expectedVariance << ", standard error " << errorVariance << ")" << std::endl;
    EXPECT_NEAR(expectedMean, mean, 4*errorMean);
    EXPECT_NEAR(expectedVariance, variance, 4*errorVariance);
    // The errors themselves must be small enough for the check to mean
    // something: counting one molecule too few or too many shifts the mean by
    // 1/(N+1) = 1.5 %, several standard errors.
    EXPECT_LT(errorMean, 0.005*expectedMean);
    EXPECT_LT(errorVariance, 0.1*expectedVariance);
}

TEST_P(BarostatTest, KernelRestoresExactlyWhatItSaved) {
    BarostatBox box(properties());
    VarnContext& cc = box.cc;
    ContextImpl& impl = box.impl;
    ASSERT_TRUE(anyOffset(cc.getPosCellOffsets())) << "the fixture should hold wrapped atoms";
    ApplyMonteCarloBarostatKernel& kernel = box.kernel();
    impl.calcForcesAndEnergy(true, true, -1);
    const DeviceState saved(cc);
    kernel.scaleCoordinates(impl, 1.01, 0.99, 1.02);
    impl.calcForcesAndEnergy(true, true, -1);
    const DeviceState scaled(cc);
    EXPECT_FALSE(scaled.posq == saved.posq);
    EXPECT_FALSE(scaled.longForces == saved.longForces);
    EXPECT_FALSE(scaled.forces == saved.forces);
    // Whatever happened to the cell offsets since the scaling is undone too.
    for (mm_int4& offset : cc.getPosCellOffsets())
        offset = mm_int4(0, 0, 0, 0);
    kernel.restoreCoordinates(impl);
    DeviceState(cc).expectEqual(saved);
    // A second restore returns to the same state again.
    kernel.restoreCoordinates(impl);
    DeviceState(cc).expectEqual(saved);
}

TEST_P(BarostatTest, TrialsRestoreOrScaleRigidly) {
    BarostatBox box(properties());
    Context& context = box.context;
    ContextImpl& impl = box.impl;
    VarnContext& cc = box.cc;
    const std::vector<std::vector<int>>& molecules = impl.getMolecules();
    ASSERT_EQ(27u, molecules.size());
    // Positions reach the host as posq - offset x box, up to about 3 box
    // edges from the origin here: a few rounding units of `real` at that
    // size. The scale factors reach the device as floats, which moves a
    // centre by up to one float unit of its size from s x centre.
    const double size = 3*box.water.edge;
    const double positionTolerance = 4*realEps()*size;
    int accepted = 0, rejected = 0;
    for (int trial = 0; trial < 40 && (accepted < 2 || rejected < 2); trial++) {
        SCOPED_TRACE(trial);
        // Every trial starts with wrapped atoms: a box change unwraps them, a
        // reordering wraps the molecule centres into the box again.
        cc.forceReorder();
        cc.reorderAtoms();
        ASSERT_TRUE(anyOffset(cc.getPosCellOffsets())) << "the fixture should hold wrapped atoms";
        const std::vector<Vec3> before = context.getPositions();
        Vec3 a0, b0, c0, a1, b1, c1;
        context.getPeriodicBoxVectors(a0, b0, c0);
        impl.updateContextState();
        EXPECT_FALSE(impl.getForcesValid());
        const std::vector<Vec3> after = context.getPositions();
        context.getPeriodicBoxVectors(a1, b1, c1);
        if (a1 == a0 && b1 == b0 && c1 == c0) {
            rejected++;
            for (size_t i = 0; i < before.size(); i++)
                for (int k = 0; k < 3; k++)
                    ASSERT_NEAR(before[i][k], after[i][k], positionTolerance) << "atom " << i;
            continue;
        }
        accepted++;
        const double s = a1.x/a0.x;
        EXPECT_NEAR(s, b1.y/b0.y, 4*DBL_EPSILON);
        EXPECT_NEAR(s, c1.z/c0.z, 4*DBL_EPSILON);
        EXPECT_NE(1.0, s);
        for (const std::vector<int>& molecule : molecules) {
            const Vec3 c = centre(before, molecule), scaledCentre = centre(after, molecule);
            for (int k = 0; k < 3; k++)
                ASSERT_NEAR(s*c[k], scaledCentre[k], positionTolerance+FLT_EPSILON*std::fabs(c[k])) << "molecule of atom " << molecule[0];
            for (size_t i = 0; i < molecule.size(); i++)
                for (size_t j = i+1; j < molecule.size(); j++)
                    ASSERT_NEAR(distance(before[molecule[i]], before[molecule[j]]), distance(after[molecule[i]], after[molecule[j]]),
                                2*positionTolerance);
        }
    }
    std::cout << precision() << ": " << accepted << " accepted and " << rejected << " rejected trials checked" << std::endl;
    EXPECT_GE(accepted, 2);
    EXPECT_GE(rejected, 2);
}

TEST_P(BarostatTest, KernelScalesAtomsByTheirPositionsAndLeavesTheCorrection) {
    BarostatBox box(properties());
    VarnContext& cc = box.cc;
    ContextImpl& impl = box.impl;
    const System& system = box.water.system;
    // The barostat's own kernel scales rigid molecules; a second one scales atoms.
    Kernel atomic = box.context.getPlatform().createKernel(ApplyMonteCarloBarostatKernel::Name(), impl);
    atomic.getAs<ApplyMonteCarloBarostatKernel>().initialize(system, system.getForce(1), false);
    ApplyMonteCarloBarostatKernel& rigid = box.kernel();
    struct Case {
        ApplyMonteCarloBarostatKernel* kernel;
        double scale[3];
    };
    const Case cases[] = {
        {&rigid, {1, 1, 1}},
        {&atomic.getAs<ApplyMonteCarloBarostatKernel>(), {1, 1, 1}},
        {&atomic.getAs<ApplyMonteCarloBarostatKernel>(), {1.01, 0.98, 1.003}},
    };
    const int numAtoms = system.getNumParticles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel == &rigid ? "rigid" : "atoms");
        SCOPED_TRACE(c.scale[1]);
        const std::vector<char> posqBefore = bytes(cc.getPosq());
        const std::vector<char> correctionBefore = (cc.getUseMixedPrecision() ? bytes(cc.getPosqCorrection()) : std::vector<char>());
        const std::vector<mm_double4> before = VarnTest::readVec4(cc.getPosq());
        c.kernel->scaleCoordinates(impl, c.scale[0], c.scale[1], c.scale[2]);
        const std::vector<mm_double4> after = VarnTest::readVec4(cc.getPosq());
        if (cc.getUseMixedPrecision()) {
            EXPECT_TRUE(correctionBefore == bytes(cc.getPosqCorrection())) << "posqCorrection changed";
        }
        if (c.scale[0] == 1 && c.scale[1] == 1 && c.scale[2] == 1) {
            EXPECT_TRUE(posqBefore == bytes(cc.getPosq())) << "unit scaling changed posq";
        }
        else {
            for (int i = 0; i < numAtoms; i++) {
                // Each atom moves by x (s - 1), s as the float the device receives;
                // the product and the sum round once each.
                const double x[3] = {before[i].x, before[i].y, before[i].z}, y[3] = {after[i].x, after[i].y, after[i].z};
                for (int k = 0; k < 3; k++) {
                    const double expected = x[k]+x[k]*((double) (float) c.scale[k]-1);
                    ASSERT_NEAR(expected, y[k], 2*realEps()*std::fabs(x[k])) << "atom " << i << " component " << k;
                }
                ASSERT_EQ(before[i].w, after[i].w);
            }
        }
        c.kernel->restoreCoordinates(impl);
        EXPECT_TRUE(posqBefore == bytes(cc.getPosq()));
        if (cc.getUseMixedPrecision()) {
            EXPECT_TRUE(correctionBefore == bytes(cc.getPosqCorrection())) << "posqCorrection changed";
        }
    }
}

VARN_INSTANTIATE_PRECISIONS(BarostatTest);
