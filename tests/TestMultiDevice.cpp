// Two device contexts on the one device ("DeviceIndex" "0,0"): every force
// evaluated in shares on the two contexts and combined on context 0 must give
// what one device context gives (itself checked against direct references by
// the force tests), with tolerances derived from the rounding of the share
// that is added in `real` precision. Also: the load-balancing step, the
// neighbour-list overflow, task failures, parameter updates, state transfer,
// dynamics and checkpoints.

#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnCalcNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnKernelFactory.h"
#include "VarnParallelCalcForcesAndEnergyKernel.h"
#include "VarnParallelForceKernels.h"
#include "VarnSerialForceKernel.h"
#include "VarnTestSupport.h"
#include "forces/CommonCalcCustomCentroidBondForceKernel.h"
#include "forces/CommonCalcGBSAOBCForceKernel.h"
#include "integrators/CommonIntegrateVerletStepKernel.h"
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/Context.h"
#include "raduvo/CustomAngleForce.h"
#include "raduvo/CustomBondForce.h"
#include "raduvo/CustomCVForce.h"
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/CustomCompoundBondForce.h"
#include "raduvo/CustomExternalForce.h"
#include "raduvo/CustomHbondForce.h"
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/CustomTorsionForce.h"
#include "raduvo/GayBerneForce.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/RBTorsionForce.h"
#include "raduvo/RMSDForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

using namespace RaduVO;

namespace {

const double PI = 3.14159265358979323846;

/** Energy, forces and parameter derivatives of one evaluation. */
struct Result {
    double energy;
    std::vector<Vec3> forces;
    std::map<std::string, double> derivatives;
};

Result evaluate(Context& context, int groups = -1) {
    Result r;
    r.energy = context.getPotentialEnergy(groups);
    r.forces = context.getForces(groups);
    r.derivatives = context.getEnergyParameterDerivatives(groups);
    return r;
}

VarnPlatform::PlatformData& platformData(Context& context) {
    return *static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData());
}

double largestForce(const std::vector<Vec3>& forces) {
    double largest = 0;
    for (const Vec3& f : forces)
        largest = std::max(largest, std::sqrt(f.dot(f)));
    return largest;
}

/** A zigzag chain of n atoms, 0.15 nm apart, with a small random offset. */
std::vector<Vec3> chain(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(-0.02, 0.02);
    std::vector<Vec3> pos;
    for (int i = 0; i < n; i++)
        pos.push_back(Vec3(0.12*i+jitter(random), 0.08*(i%2)+0.03*((i/2)%2)+jitter(random), 0.05*((i/3)%2)+jitter(random)));
    return pos;
}

/** n atoms on a jittered cubic lattice filling a periodic box of edge `box`. */
std::vector<Vec3> lattice(int n, double box, double fill, unsigned seed) {
    std::mt19937 random(seed);
    const int side = (int) std::ceil(std::cbrt((double) n));
    const double spacing = fill*box/side;
    std::uniform_real_distribution<double> jitter(-0.1*spacing, 0.1*spacing);
    std::vector<Vec3> pos;
    for (int i = 0; i < n; i++)
        pos.push_back(Vec3(spacing*(i%side+0.5)+jitter(random), spacing*((i/side)%side+0.5)+jitter(random),
                spacing*(i/(side*side)+0.5)+jitter(random)));
    return pos;
}

/** Every bonded force with a multi-device form, three or more terms each, on a 12-atom chain. */
void addBondedForces(System& system) {
    const int n = 12;
    for (int i = 0; i < n; i++)
        system.addParticle(12.0);
    HarmonicBondForce* bonds = new HarmonicBondForce();
    for (int i = 0; i+1 < n; i++)
        bonds->addBond(i, i+1, 0.13+0.002*i, 1000+50*i);
    system.addForce(bonds);
    HarmonicAngleForce* angles = new HarmonicAngleForce();
    for (int i = 0; i+2 < n; i++)
        angles->addAngle(i, i+1, i+2, 1.9+0.01*i, 100+5*i);
    system.addForce(angles);
    PeriodicTorsionForce* periodic = new PeriodicTorsionForce();
    for (int i = 0; i+3 < n; i++)
        periodic->addTorsion(i, i+1, i+2, i+3, 1+i%3, 0.1*i, 5+i);
    system.addForce(periodic);
    RBTorsionForce* rb = new RBTorsionForce();
    for (int i = 0; i+3 < n; i += 2)
        rb->addTorsion(i, i+1, i+2, i+3, 1.0, 0.5*i, -0.3, 0.2, 0.1, -0.05);
    system.addForce(rb);
    CMAPTorsionForce* cmap = new CMAPTorsionForce();
    const int size = 6;
    std::vector<double> map(size*size);
    for (int i = 0; i < size; i++)
        for (int j = 0; j < size; j++)
            map[i+size*j] = 3*std::sin(2*PI*i/size)+2*std::cos(2*PI*j/size)+std::sin(2*PI*(i+j)/size);
    cmap->addMap(size, map);
    for (int i = 0; i+4 < n; i += 2)
        cmap->addTorsion(0, i, i+1, i+2, i+3, i+1, i+2, i+3, i+4);
    system.addForce(cmap);
    CustomBondForce* customBond = new CustomBondForce("scale*k*(r-r0)^2");
    customBond->addPerBondParameter("k");
    customBond->addPerBondParameter("r0");
    customBond->addGlobalParameter("scale", 1.5);
    customBond->addEnergyParameterDerivative("scale");
    for (int i = 0; i+2 < n; i += 2)
        customBond->addBond(i, i+2, {200.0+i, 0.22});
    system.addForce(customBond);
    CustomAngleForce* customAngle = new CustomAngleForce("ka*(cos(theta)-c0)^2");
    customAngle->addPerAngleParameter("c0");
    customAngle->addGlobalParameter("ka", 40.0);
    for (int i = 0; i+3 < n; i += 2)
        customAngle->addAngle(i, i+2, i+3, {-0.3+0.05*i});
    system.addForce(customAngle);
    CustomTorsionForce* customTorsion = new CustomTorsionForce("kt*(1+cos(2*theta-p))");
    customTorsion->addPerTorsionParameter("p");
    customTorsion->addGlobalParameter("kt", 3.0);
    customTorsion->addEnergyParameterDerivative("kt");
    for (int i = 0; i+4 < n; i += 2)
        customTorsion->addTorsion(i, i+1, i+3, i+4, {0.2*i});
    system.addForce(customTorsion);
    CustomExternalForce* external = new CustomExternalForce("w*(x^2+y*z)+c");
    external->addPerParticleParameter("c");
    external->addGlobalParameter("w", 20.0);
    for (int i = 0; i < n; i += 2)
        external->addParticle(i, {0.1*i});
    system.addForce(external);
    CustomCompoundBondForce* compound = new CustomCompoundBondForce(3, "kc*(distance(p1,p3)-d0)^2+angle(p1,p2,p3)");
    compound->addPerBondParameter("d0");
    compound->addGlobalParameter("kc", 300.0);
    for (int i = 0; i+4 < n; i += 2)
        compound->addBond({i, i+2, i+4}, {0.4});
    system.addForce(compound);
}

/** 100 charged Lennard-Jones atoms in a 2.5 nm box with exceptions; `method` and the dispersion correction as given. */
NonbondedForce* addNonbondedForce(System& system, std::vector<Vec3>& pos, NonbondedForce::NonbondedMethod method) {
    const int n = 100;
    const double box = 2.5;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(method);
    force->setCutoffDistance(0.9);
    force->setUseDispersionCorrection(true);
    force->setEwaldErrorTolerance(1e-4);
    for (int i = 0; i < n; i++) {
        system.addParticle(10.0);
        force->addParticle((i%2 == 0 ? 0.5 : -0.5)*(1+0.1*(i%3)), 0.3+0.01*(i%4), 0.4+0.05*(i%5));
    }
    for (int i = 0; i+1 < n; i += 7)
        force->addException(i, i+1, 0.1*(i%3)-0.05, 0.3, 0.2);       // non-excluded
    for (int i = 3; i+2 < n; i += 11)
        force->addException(i, i+2, 0.0, 1.0, 0.0);                  // excluded
    system.addForce(force);
    pos = lattice(n, box, 1.0, 7);
    return force;
}

/** Compares a two-context result with a one-context result; `budget` rounding units of `real`. */
void expectSame(const Result& single, const Result& multi, double eps, double budget, double energyScale) {
    const double energyTolerance = budget*eps*std::max(1.0, energyScale);
    EXPECT_NEAR(single.energy, multi.energy, energyTolerance);
    // Forces also round to 64-bit fixed point (2^-32) once per context.
    const double forceTolerance = budget*eps*std::max(1.0, largestForce(single.forces))+4*std::ldexp(1.0, -32);
    ASSERT_EQ(single.forces.size(), multi.forces.size());
    for (size_t i = 0; i < single.forces.size(); i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(single.forces[i][k], multi.forces[i][k], forceTolerance) << "atom " << i << " axis " << k;
    ASSERT_EQ(single.derivatives.size(), multi.derivatives.size());
    for (const auto& entry : single.derivatives) {
        ASSERT_EQ(1u, multi.derivatives.count(entry.first)) << entry.first;
        EXPECT_NEAR(entry.second, multi.derivatives.at(entry.first), budget*eps*std::max(1.0, std::fabs(entry.second)))
                << entry.first;
    }
}

/** The same System on one device context and on two, both at `pos`. */
struct ContextPair {
    ContextPair(const System& system, const std::vector<Vec3>& pos, const std::map<std::string, std::string>& one,
            const std::map<std::string, std::string>& two) : integrator1(0.001), integrator2(0.001),
            single(system, integrator1, VarnTest::platform(), one), multi(system, integrator2, VarnTest::platform(), two) {
        single.setPositions(pos);
        multi.setPositions(pos);
    }
    VerletIntegrator integrator1, integrator2;
    Context single, multi;
};

class MultiDevice : public VarnTest::PrecisionTest {
protected:
    std::map<std::string, std::string> twoContexts() const {
        std::map<std::string, std::string> props = properties();
        props["DeviceIndex"] = "0,0";
        return props;
    }
    /**
     * Evaluates `system` at `pos` on one and on two device contexts, for
     * every group mask of `groupMasks`, and compares. The share each context
     * adds in `real` (its total force, its energy sum) rounds once, and the
     * energy sums run in another order: 256 units of `real` on the larger of
     * the energy and the sum of the groups' absolute energies.
     */
    void compare(const System& system, const std::vector<Vec3>& pos, const std::vector<int>& groupMasks = {-1}) {
        ContextPair contexts(system, pos, properties(), twoContexts());
        Context& single = contexts.single;
        Context& multi = contexts.multi;
        ASSERT_EQ(2u, platformData(multi).contexts.size());
        for (int groups : groupMasks) {
            SCOPED_TRACE(groups);
            const Result one = evaluate(single, groups);
            const Result two = evaluate(multi, groups);
            EXPECT_LT(0.0, largestForce(one.forces));   // every compared mask has something to lose
            double scale = std::fabs(one.energy);
            for (int g = 0; g < 31; g++)
                if ((groups & (1 << g)) != 0)
                    scale += std::fabs(single.getPotentialEnergy(1 << g));
            expectSame(one, two, realEps(), 256, scale);
        }
    }
};

} // namespace

// ---- Every force: two contexts give what one gives ----

TEST_P(MultiDevice, BondedAndCmapAndCustomBondedForces) {
    System system;
    addBondedForces(system);
    for (int i = 0; i < system.getNumForces(); i++)
        system.getForce(i).setForceGroup(i);
    compare(system, chain(12, 3), {-1, 1 << 4, (1 << 5) | (1 << 8) | (1 << 9)});
}

TEST_P(MultiDevice, StandardNonbondedCutoffAndPme) {
    for (NonbondedForce::NonbondedMethod method : {NonbondedForce::CutoffPeriodic, NonbondedForce::PME}) {
        SCOPED_TRACE(method);
        System system;
        std::vector<Vec3> pos;
        addNonbondedForce(system, pos, method);
        compare(system, pos);
    }
}

TEST_P(MultiDevice, CustomNonbondedWithGroupsAndLongRangeCorrection) {
    const int n = 100;
    const double box = 2.5;
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    CustomNonbondedForce* plain = new CustomNonbondedForce("4*eps*((s/r)^12-(s/r)^6); s=0.5*(s1+s2)");
    CustomNonbondedForce* grouped = new CustomNonbondedForce("a*q1*q2/r");
    plain->addPerParticleParameter("s");
    plain->addGlobalParameter("eps", 0.6);
    plain->addEnergyParameterDerivative("eps");
    plain->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
    plain->setCutoffDistance(0.9);
    plain->setUseLongRangeCorrection(true);
    grouped->addPerParticleParameter("q");
    grouped->addGlobalParameter("a", 2.0);
    grouped->addEnergyParameterDerivative("a");
    grouped->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
    grouped->setCutoffDistance(0.9);
    grouped->setForceGroup(1);
    std::set<int> set1, set2;
    for (int i = 0; i < n; i++) {
        system.addParticle(10.0);
        plain->addParticle({0.3+0.01*(i%5)});
        grouped->addParticle({i%2 == 0 ? 0.4 : -0.3});
        (i < 40 ? set1 : set2).insert(i);
    }
    for (int i = 0; i+1 < n; i += 9) {
        plain->addExclusion(i, i+1);
        grouped->addExclusion(i, i+1);
    }
    grouped->addInteractionGroup(set1, set2);
    system.addForce(plain);
    system.addForce(grouped);
    compare(system, lattice(n, box, 1.0, 11), {-1, 1, 2});
}

TEST_P(MultiDevice, CustomHbondWithAnExclusionOnTheSecondContext) {
    // Three donors: context 0 takes donor 0, context 1 donors 1 and 2, so the
    // exclusion of donor 1 is recorded on context 1.
    System system;
    std::vector<Vec3> pos = chain(10, 5);
    for (size_t i = 0; i < pos.size(); i++)
        system.addParticle(1.0);
    CustomHbondForce* force = new CustomHbondForce("k*(distance(d1,a1)-0.3)^2+angle(d2,d1,a1)");
    force->addPerDonorParameter("k");
    force->addDonor(0, 1, -1, {100.0});
    force->addDonor(2, 3, -1, {150.0});
    force->addDonor(4, 5, -1, {200.0});
    for (int a = 6; a < 10; a++)
        force->addAcceptor(a, -1, -1);
    force->addExclusion(1, 1);
    system.addForce(force);
    compare(system, pos);
}

TEST_P(MultiDevice, ForcesWithoutAMultiDeviceFormRunOnContextZero) {
    // Centroid bond, RMSD and collective-variable forces beside wrapped
    // forces whose tasks occupy context 0's worker during the evaluation.
    System system;
    addBondedForces(system);
    const std::vector<Vec3> pos = chain(12, 9);
    CustomCentroidBondForce* centroid = new CustomCentroidBondForce(2, "kg*(distance(g1,g2)-0.5)^2");
    centroid->addGlobalParameter("kg", 80.0);
    centroid->addGroup({0, 1, 2});
    centroid->addGroup({6, 7, 8, 9});
    centroid->addGroup({10, 11});
    centroid->addBond({0, 1});
    centroid->addBond({1, 2});
    system.addForce(centroid);
    std::vector<Vec3> reference = chain(12, 10);
    system.addForce(new RMSDForce(reference, {0, 2, 4, 6, 8, 10}));
    CustomCVForce* cv = new CustomCVForce("2*b^2");
    HarmonicBondForce* inner = new HarmonicBondForce();
    inner->addBond(0, 11, 1.0, 50);
    cv->addCollectiveVariable("b", inner);
    system.addForce(cv);
    centroid->setForceGroup(20);
    system.getForce(system.getNumForces()-2).setForceGroup(21);
    cv->setForceGroup(22);
    compare(system, pos, {-1, 1 << 20, 1 << 21, 1 << 22});
}

TEST_P(MultiDevice, ManyParticleAndGayBerneForcesRunOnContextZero) {
    // Twelve atoms: a three-body force over all of them and Gay-Berne
    // ellipsoids (atoms 0, 3, 6, 9 oriented by their chain neighbours),
    // beside the wrapped bonded forces.
    System system;
    addBondedForces(system);
    const std::vector<Vec3> pos = chain(12, 13);
    CustomManyParticleForce* threeBody = new CustomManyParticleForce(3, "c*(distance(p1,p2)+distance(p2,p3))^-2");
    threeBody->addGlobalParameter("c", 0.01);
    for (int i = 0; i < 12; i++)
        threeBody->addParticle();
    system.addForce(threeBody);
    GayBerneForce* gayBerne = new GayBerneForce();
    for (int i = 0; i < 12; i++) {
        if (i%3 == 0)
            gayBerne->addParticle(0.2, 0.3, i+1, i+2, 0.2, 0.15, 0.1, 1.0, 0.8, 0.6);
        else
            gayBerne->addParticle(0.2, 0.0, -1, -1, 0.1, 0.1, 0.1, 1, 1, 1);
    }
    system.addForce(gayBerne);
    threeBody->setForceGroup(20);
    gayBerne->setForceGroup(21);
    compare(system, pos, {-1, 1 << 20, 1 << 21});
}

// ---- The factory with two device contexts ----

TEST(MultiDeviceFactory, WrappedUnwrappedAndContextZeroRows) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnKernelFactory factory;
    auto make = [&](const std::string& name) {
        return std::unique_ptr<KernelImpl>(factory.createKernelImpl(name, VarnTest::platform(), impl));
    };
    for (const std::string& name : VarnKernelFactory::getMultiDeviceKernelNames()) {
        SCOPED_TRACE(name);
        std::unique_ptr<KernelImpl> kernel = make(name);
        EXPECT_EQ(name, kernel->getName());
    }
    EXPECT_NE(nullptr, dynamic_cast<VarnParallelCalcForcesAndEnergyKernel*>(make("CalcForcesAndEnergyKernel").get()));
    EXPECT_NE(nullptr, dynamic_cast<VarnParallelCalcNonbondedForceKernel*>(make("CalcNonbondedForce").get()));
    EXPECT_NE(nullptr, dynamic_cast<VarnParallelCalcCustomHbondForceKernel*>(make("CalcCustomHbondForce").get()));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcGBSAOBCForceKernel*>(make("CalcGBSAOBCForce").get()));
    EXPECT_NE(nullptr, dynamic_cast<CommonIntegrateVerletStepKernel*>(make("IntegrateVerletStep").get()));
    EXPECT_NE(nullptr, dynamic_cast<VarnSerialForceKernel<CommonCalcCustomCentroidBondForceKernel>*>(
            make("CalcCustomCentroidBondForce").get()));
    EXPECT_EQ("Tried to create kernel with illegal kernel name 'calcNonbondedForce'",
            VarnTest::messageOf([&] { make("calcNonbondedForce"); }));
}

// ---- Load balancing, a pure step over completion times ----

TEST(MultiDeviceBalancing, OneStepOverCompletionTimes) {
    struct Case {
        std::vector<long long> times;
        std::vector<double> fractions, expected;
        std::vector<std::pair<double, double> > ranges;
    };
    const Case cases[] = {
        // Equal times: the lower index is both slowest and fastest; nothing moves.
        {{100, 100}, {0.5, 0.5}, {0.5, 0.5}, {{0.0, 0.5}, {0.5, 1.0}}},
        // Context 1 finished last: it gives 0.001 to context 0.
        {{100, 250}, {0.5, 0.5}, {0.501, 0.499}, {{0.0, 0.501}, {0.501, 1.0}}},
        {{300, 250}, {0.5, 0.5}, {0.499, 0.501}, {{0.0, 0.499}, {0.499, 1.0}}},
        // A slowest context below 0.001 gives all of it away.
        {{10, 900}, {0.9996, 0.0004}, {1.0, 0.0}, {{0.0, 1.0}, {1.0, 1.0}}},
        // Three contexts: slowest 2, fastest 1; ties among the rest do not matter.
        {{50, 20, 70}, {0.3, 0.3, 0.4}, {0.3, 0.301, 0.399}, {{0.0, 0.3}, {0.3, 0.601}, {0.601, 1.0}}},
    };
    for (const Case& c : cases) {
        std::vector<double> fractions = c.fractions;
        const std::vector<std::pair<double, double> > ranges =
                VarnParallelCalcForcesAndEnergyKernel::balanceStep(c.times, fractions);
        ASSERT_EQ(c.expected.size(), fractions.size());
        for (size_t i = 0; i < fractions.size(); i++) {
            EXPECT_NEAR(c.expected[i], fractions[i], 1e-15) << i;
            EXPECT_NEAR(c.ranges[i].first, ranges[i].first, 1e-15) << i;
            EXPECT_NEAR(c.ranges[i].second, ranges[i].second, 1e-15) << i;
        }
        EXPECT_EQ(1.0, ranges.back().second);   // exactly, whatever the sums round to
        for (size_t i = 1; i < ranges.size(); i++)
            EXPECT_EQ(ranges[i-1].second, ranges[i].first);
    }
    // Fractions whose running sum rounds below 1: the last range still ends at 1.0.
    std::vector<double> fractions(10, 0.1);
    const auto ranges = VarnParallelCalcForcesAndEnergyKernel::balanceStep(std::vector<long long>(10, 5), fractions);
    EXPECT_EQ(1.0, ranges.back().second);
    EXPECT_NE(1.0, ranges[8].second+0.1);   // the sum itself is not 1
}

TEST(MultiDeviceBalancing, OnlyEvaluationsWithValidForcesBeforeThe200th) {
    struct Case {
        bool includeForces, valid;
        int count;
        bool balances;
    };
    const Case cases[] = {
        {true, true, 1, true}, {true, true, 199, true}, {true, true, 200, false}, {true, true, 1000, false},
        {false, true, 5, false}, {true, false, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.balances, VarnParallelCalcForcesAndEnergyKernel::shouldBalance(c.includeForces, c.valid, c.count))
                << c.includeForces << c.valid << c.count;
}

TEST_P(MultiDevice, BalancedSplitKeepsTheTotals) {
    // Forty evaluations with forces move the split away from one half; the
    // shifted ranges still cover every tile once.
    System system;
    std::vector<Vec3> pos;
    addNonbondedForce(system, pos, NonbondedForce::CutoffPeriodic);
    ContextPair contexts(system, pos, properties(), twoContexts());
    Context& single = contexts.single;
    Context& multi = contexts.multi;
    for (int i = 0; i < 40; i++)
        multi.getForces();
    // 100 atoms: 4 blocks, 10 tiles; wherever the split has moved, the two
    // ranges meet and cover all of them.
    VarnNonbondedUtilities& nb0 = VarnTest::deviceContext(multi, 0).getNonbondedUtilities();
    VarnNonbondedUtilities& nb1 = VarnTest::deviceContext(multi, 1).getNonbondedUtilities();
    EXPECT_EQ(0, nb0.getStartTileIndex());
    EXPECT_EQ(nb0.getNumTiles(), nb1.getStartTileIndex());
    EXPECT_EQ(10, nb0.getNumTiles()+nb1.getNumTiles());
    expectSame(evaluate(single), evaluate(multi), realEps(), 256, std::fabs(single.getPotentialEnergy()));
}

// ---- Overflow and failures ----

TEST_P(MultiDevice, NeighbourListOverflowRepeatsTheEvaluation) {
    // 2744 atoms (86 blocks) spread over a 6 nm box, then gathered into a
    // 1.2 nm corner: nearly every tile interacts, far more than the 20 per
    // block the list starts with.
    const int n = 2744;
    const double box = 6.0;
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    force->setCutoffDistance(0.9);
    for (int i = 0; i < n; i++) {
        system.addParticle(10.0);
        force->addParticle(0.0, 0.05, 0.3);
    }
    system.addForce(force);
    const std::vector<Vec3> spread = lattice(n, box, 1.0, 3), gathered = lattice(n, box, 0.2, 4);
    ContextPair contexts(system, spread, properties(), twoContexts());
    Context& single = contexts.single;
    Context& multi = contexts.multi;
    std::vector<size_t> before(2);
    expectSame(evaluate(single), evaluate(multi), realEps(), 256, std::fabs(single.getPotentialEnergy()));
    for (int c = 0; c < 2; c++)
        before[c] = VarnTest::deviceContext(multi, c).getNonbondedUtilities().getInteractingTiles().getSize();
    single.setPositions(gathered);
    multi.setPositions(gathered);
    // The dense cluster has P ~ 10^6 pairs in range, summed in `real` per
    // work item in another order on two contexts: the rounding errors add up
    // like a random walk, 8 sqrt(P) units on the sum of the pairs' absolute
    // energies (a lost share or an unrepeated evaluation misses far more).
    double absoluteSum = 0;
    long long pairs = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++) {
            const Vec3 d = gathered[i]-gathered[j];
            const double r2 = d.dot(d);
            if (r2 < 0.81) {
                const double s6 = std::pow(0.05*0.05/r2, 3);
                absoluteSum += 4*0.3*(s6*s6+s6);
                pairs++;
            }
        }
    expectSame(evaluate(single), evaluate(multi), realEps(), 8*std::sqrt((double) pairs), absoluteSum);
    bool grew = false;
    for (int c = 0; c < 2; c++)
        grew = grew || VarnTest::deviceContext(multi, c).getNonbondedUtilities().getInteractingTiles().getSize() > before[c];
    EXPECT_TRUE(grew);
}

TEST_P(MultiDevice, TaskFailureResurfacesAndTheNextEvaluationWorks) {
    System system;
    std::vector<Vec3> pos;
    addNonbondedForce(system, pos, NonbondedForce::CutoffPeriodic);
    ContextPair contexts(system, pos, properties(), twoContexts());
    Context& single = contexts.single;
    Context& multi = contexts.multi;
    multi.getPotentialEnergy();
    std::vector<Vec3> bad = pos;
    bad[57] = Vec3(std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0);
    multi.setPositions(bad);
    for (int attempt = 0; attempt < 2; attempt++)
        EXPECT_EQ(ComputeContext::NanCoordinateMessage, VarnTest::messageOf([&] { multi.getForces(); }));
    multi.setPositions(pos);
    expectSame(evaluate(single), evaluate(multi), realEps(), 256, std::fabs(single.getPotentialEnergy()));
}

TEST_P(MultiDevice, FailureOfABeginTaskSurfacesBeforeAForceOnContextZero) {
    // A box below twice the cutoff fails both begin tasks; the centroid
    // force, which runs on context 0 after waiting for its worker, reports
    // it. Nothing is left behind: the next evaluation works.
    System system;
    std::vector<Vec3> pos;
    addNonbondedForce(system, pos, NonbondedForce::CutoffPeriodic);
    CustomCentroidBondForce* centroid = new CustomCentroidBondForce(2, "kg*distance(g1,g2)^2");
    centroid->addGlobalParameter("kg", 5.0);
    centroid->addGroup({0, 1, 2});
    centroid->addGroup({50, 51});
    centroid->addBond({0, 1});
    system.addForce(centroid);
    ContextPair contexts(system, pos, properties(), twoContexts());
    contexts.multi.getPotentialEnergy();
    contexts.multi.setPeriodicBoxVectors(Vec3(1.7, 0, 0), Vec3(0, 2.5, 0), Vec3(0, 0, 2.5));
    for (int attempt = 0; attempt < 2; attempt++)
        EXPECT_EQ("The periodic box size has decreased to less than twice the nonbonded cutoff.",
                VarnTest::messageOf([&] { contexts.multi.getForces(); }));
    contexts.multi.setPeriodicBoxVectors(Vec3(2.5, 0, 0), Vec3(0, 2.5, 0), Vec3(0, 0, 2.5));
    contexts.multi.setPositions(pos);
    expectSame(evaluate(contexts.single), evaluate(contexts.multi), realEps(), 256,
            std::fabs(contexts.single.getPotentialEnergy()));
}

// ---- Updates, queries and state ----

TEST_P(MultiDevice, UpdatesReachEveryContextAndRefusalsChangeNone) {
    System system;
    addBondedForces(system);
    std::vector<Vec3> chainPos = chain(12, 21);
    // Two donors: context 0 takes donor 0, context 1 donor 1. A third donor
    // leaves context 0's share as it is and changes context 1's.
    CustomHbondForce* hbond = new CustomHbondForce("k*(distance(d1,a1)-0.3)^2");
    hbond->addPerDonorParameter("k");
    hbond->addDonor(0, -1, -1, {100.0});
    hbond->addDonor(1, -1, -1, {120.0});
    for (int a = 8; a < 12; a++)
        hbond->addAcceptor(a, -1, -1);
    system.addForce(hbond);
    HarmonicBondForce* bonds = dynamic_cast<HarmonicBondForce*>(&system.getForce(0));
    ASSERT_NE(nullptr, bonds);
    ContextPair contexts(system, chainPos, properties(), twoContexts());
    Context& single = contexts.single;
    Context& multi = contexts.multi;

    // Accepted updates: new bond constants and a new global value.
    for (int i = 0; i < bonds->getNumBonds(); i++) {
        int p1, p2;
        double length, k;
        bonds->getBondParameters(i, p1, p2, length, k);
        bonds->setBondParameters(i, p1, p2, length*1.05, k*0.7);
    }
    bonds->updateParametersInContext(single);
    bonds->updateParametersInContext(multi);
    single.setParameter("scale", 0.75);
    multi.setParameter("scale", 0.75);
    expectSame(evaluate(single), evaluate(multi), realEps(), 256, std::fabs(single.getPotentialEnergy()));

    // Refused updates: a changed first term plus one term more changes
    // nothing, on context 0 either.
    const double before = multi.getPotentialEnergy();
    hbond->setDonorParameters(0, 0, -1, -1, {900.0});
    hbond->addDonor(2, -1, -1, {50.0});
    EXPECT_EQ("updateParametersInContext: The number of donors has changed",
            VarnTest::messageOf([&] { hbond->updateParametersInContext(multi); }));
    HarmonicAngleForce* angles = dynamic_cast<HarmonicAngleForce*>(&system.getForce(1));
    ASSERT_NE(nullptr, angles);
    int p1, p2, p3;
    double angle, k;
    angles->getAngleParameters(0, p1, p2, p3, angle, k);
    angles->setAngleParameters(0, p1, p2, p3, angle, 5*k);
    angles->addAngle(0, 5, 11, 1.0, 10.0);
    // 10 angles become 11: context 0's share stays angles 0-4, context 1's grows.
    EXPECT_EQ("updateParametersInContext: The number of angles has changed",
            VarnTest::messageOf([&] { angles->updateParametersInContext(multi); }));
    EXPECT_EQ(before, multi.getPotentialEnergy());
}

TEST_P(MultiDevice, RefusedExceptionUpdateChangesNoContext) {
    System system;
    std::vector<Vec3> pos;
    NonbondedForce* force = addNonbondedForce(system, pos, NonbondedForce::PME);
    force->addException(40, 70, 0.1, 0.3, 0.2);
    ASSERT_EQ(16, (int) VarnCalcNonbondedForceKernel::getNonExcludedExceptions(*force).size());
    VerletIntegrator integrator(0.001);
    Context multi(system, integrator, VarnTest::platform(), twoContexts());
    multi.setPositions(pos);
    const double before = multi.getPotentialEnergy();
    // 16 non-excluded exceptions become 17, the first one changed: context 0
    // keeps exceptions 0-7, context 1 would get 9 instead of 8.
    int p1, p2;
    double chargeProd, sigma, epsilon;
    force->getExceptionParameters(0, p1, p2, chargeProd, sigma, epsilon);
    force->setExceptionParameters(0, p1, p2, chargeProd+0.3, sigma, epsilon+0.5);
    force->addException(50, 60, 0.2, 0.3, 0.1);
    EXPECT_EQ("updateParametersInContext: The set of non-excluded exceptions has changed",
            VarnTest::messageOf([&] { force->updateParametersInContext(multi); }));
    EXPECT_EQ(before, multi.getPotentialEnergy());
}

TEST_P(MultiDevice, PmeQueriesTimeStepCountAndBox) {
    System system;
    std::vector<Vec3> pos;
    NonbondedForce* force = addNonbondedForce(system, pos, NonbondedForce::PME);
    ContextPair contexts(system, pos, properties(), twoContexts());
    Context& single = contexts.single;
    Context& multi = contexts.multi;
    double alpha1, alpha2;
    int n1[3], n2[3];
    force->getPMEParametersInContext(single, alpha1, n1[0], n1[1], n1[2]);
    force->getPMEParametersInContext(multi, alpha2, n2[0], n2[1], n2[2]);
    EXPECT_EQ(alpha1, alpha2);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(n1[k], n2[k]);
    multi.setTime(2.5);
    multi.setStepCount(41);
    multi.setPeriodicBoxVectors(Vec3(2.6, 0, 0), Vec3(0, 2.7, 0), Vec3(0, 0, 2.8));
    for (int c = 0; c < 2; c++) {
        VarnContext& cc = VarnTest::deviceContext(multi, c);
        EXPECT_EQ(2.5, cc.getTime());
        EXPECT_EQ(41, cc.getStepCount());
        Vec3 a, b, d;
        cc.getPeriodicBoxVectors(a, b, d);
        EXPECT_EQ(2.6, a[0]);
        EXPECT_EQ(2.7, b[1]);
        EXPECT_EQ(2.8, d[2]);
    }
}

// ---- Dynamics and checkpoints, double precision ----

TEST(MultiDeviceDynamics, VerletRunAndCheckpointFollowTheSingleContext) {
    // 40 Verlet steps of the charged Lennard-Jones box. The share context 1
    // adds is rounded once to 64-bit fixed point (2^-32 kJ/mol/nm) where one
    // context rounds the sum: over 40 steps of 1 fs that moves an atom by far
    // less than 1e-9 nm.
    System system;
    std::vector<Vec3> pos;
    NonbondedForce* nonbonded = addNonbondedForce(system, pos, NonbondedForce::PME);
    // Two kinds of atom only, so that reordering has identical molecules to swap.
    for (int i = 0; i < nonbonded->getNumParticles(); i++)
        nonbonded->setParticleParameters(i, (i%2 == 0 ? 0.5 : -0.5), 0.3, 0.5);
    // A custom nonbonded force with an interaction group: atoms are
    // reordered on context 0 only, and context 1's group data must still
    // match the positions it receives.
    CustomNonbondedForce* grouped = new CustomNonbondedForce("0.2*(s1+s2)/r^6");
    grouped->addPerParticleParameter("s");
    grouped->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
    grouped->setCutoffDistance(0.9);
    std::set<int> set1, set2;
    for (int i = 0; i < system.getNumParticles(); i++) {
        grouped->addParticle({0.001*(1+i%2)});
        (i%3 == 0 ? set1 : set2).insert(i);
    }
    grouped->addInteractionGroup(set1, set2);
    system.addForce(grouped);
    const std::map<std::string, std::string> one = {{"Precision", "double"}};
    const std::map<std::string, std::string> two = {{"Precision", "double"}, {"DeviceIndex", "0,0"}};
    VerletIntegrator integrator1(0.001), integrator2(0.001), integrator3(0.001);
    Context single(system, integrator1, VarnTest::platform(), one);
    Context multi(system, integrator2, VarnTest::platform(), two);
    single.setPositions(pos);
    multi.setPositions(pos);
    VarnTest::deviceContext(single, 0).forceReorder();
    VarnTest::deviceContext(multi, 0).forceReorder();
    integrator1.step(40);
    integrator2.step(20);
    // Context 0 has reordered its atoms; context 1 kept its own order.
    std::vector<int> identity(system.getNumParticles());
    for (size_t i = 0; i < identity.size(); i++)
        identity[i] = (int) i;
    std::vector<int> order = VarnTest::deviceContext(multi, 0).getAtomIndex();
    order.resize(identity.size());
    EXPECT_NE(identity, order);
    std::stringstream checkpoint;
    multi.createCheckpoint(checkpoint);
    Context resumed(system, integrator3, VarnTest::platform(), two);
    resumed.loadCheckpoint(checkpoint);
    integrator3.step(20);
    const std::vector<Vec3> expected = single.getPositions(), actual = resumed.getPositions();
    for (size_t i = 0; i < expected.size(); i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(expected[i][k], actual[i][k], 1e-9) << i;
    EXPECT_EQ(40, resumed.getStepCount());
    EXPECT_NEAR(single.getPotentialEnergy(), resumed.getPotentialEnergy(), 1e-7*std::fabs(single.getPotentialEnergy()));
}

VARN_INSTANTIATE_PRECISIONS(MultiDevice);
