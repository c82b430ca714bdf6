// The host side of the HIPPO nonbonded force: parameters and settings as
// stored, the refused inputs and their messages, one exception per pair, the
// checks at context creation, and how the impl drives its kernel (force
// group, queries, parameter update), on a fake platform that records calls.

#include "ExpectMessage.h"
#include "HostForcesFakePlatform.h"

#include "raduvo/Context.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/HippoNonbondedForceImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

// Tests the host side of the HIPPO force with a fake kernel that writes a line to a shared call
// log and hands back fixed numbers. The fake platform registers a factory for the kernel's name,
// so creating a Context builds the fake kernel and initializes it with the System and the force.
// Some tests use the force alone and look at what it stores or refuses; the rest go through a
// Context and read the log. Because the log is shared, they clear it just before the step they
// want to observe.
constexpr double HippoEnergy = 64;

class FakeHippoKernel : public CalcHippoNonbondedForceKernel {
public:
    using CalcHippoNonbondedForceKernel::CalcHippoNonbondedForceKernel;
    // The logged line ends with the number of particles and then the number of exceptions, so "3
    // 1" means three particles and one exception. Tests match this text exactly; changing its
    // format means changing them too.
    void initialize(const System& system, const HippoNonbondedForce& force) override {
        record("initialize CalcHippoNonbondedForce " + std::to_string(system.getNumParticles()) + " " +
               std::to_string(force.getNumExceptions()));
    }
    // Ignores both flags and leaves the forces untouched. The fixed energy lets a test tell from
    // the context's total whether the kernel ran.
    double execute(ContextImpl&, bool, bool) override {
        record("execute CalcHippoNonbondedForce");
        return HippoEnergy;
    }
    // Resizes the caller's vector to the System's particle count and overwrites what it held. The
    // values differ from those of the induced dipoles, so a query sent to the wrong method is
    // noticed.
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override {
        record("permanent");
        dipoles.assign(context.getSystem().getNumParticles(), Vec3(1, 2, 3));
    }
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles) override {
        record("induced");
        dipoles.assign(context.getSystem().getNumParticles(), Vec3(-4, 5, -6));
    }
    void copyParametersToContext(ContextImpl&, const HippoNonbondedForce&) override {
        record("copy CalcHippoNonbondedForce");
    }
    // These values share nothing with the ones returned for DPME below, and the three grid sizes
    // differ among themselves, so mixed-up queries or swapped axes show in the test.
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override {
        alpha = 3.5; nx = 20; ny = 24; nz = 25;
    }
    void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override {
        alpha = 2.5; nx = 10; ny = 12; nz = 15;
    }
};

class HippoFactory : public KernelFactory {
public:
    // Builds the same kernel class whatever name it is given, which suffices because the platform
    // below registers the factory for a single kernel name.
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl&) const override {
        return new FakeHippoKernel(name, platform);
    }
};

class HippoFakePlatform : public FakePlatform {
public:
    HippoFakePlatform() {
        // Registering in the constructor makes the factory available before any Context can be
        // created on this platform.
        registerKernelFactory(CalcHippoNonbondedForceKernel::Name(), new HippoFactory());
    }
};

// Counts entries equal to the whole line; a partial match does not count, so callers must include
// the numbers that initialize appends.
int count(const std::string& line) {
    return (int) std::count(callLog().begin(), callLog().end(), line);
}

const std::vector<double> Dipole = {0.01, -0.02, 0.03};
// A symmetric 3 by 3 matrix written out in nine values, with zero trace: 0.1 + 0.4 - 0.5 = 0.
const std::vector<double> Quadrupole = {0.1, 0.2, 0.3, 0.2, 0.4, 0.5, 0.3, 0.5, -0.5};

/** A force of n particles, each framed on its neighbours (ZThenX), parameters distinct per particle. */
HippoNonbondedForce* makeForce(int n) {
    HippoNonbondedForce* force = new HippoNonbondedForce();
    // The axis atoms wrap around: for n = 3, particle 2 gets Z atom 0 and X atom 1. For n = 2 the
    // X atom is the particle itself; that size is used where no Context is created. Charges rise
    // from -0.5 in steps of 0.1.
    for (int i = 0; i < n; i++)
        force->addParticle(-0.5+0.1*i, Dipole, Quadrupole, 1+i, 40+i, 0.5, 38, 1.2, 20, 2, 45, 0.001,
                           HippoNonbondedForce::ZThenX, (i+1)%n, (i+2)%n, -1);
    return force;
}

// The System takes over the force, so callers do not delete it and may use their raw pointer only
// while the System lives.
std::unique_ptr<System> makeSystem(int n, Force* force) {
    auto system = std::make_unique<System>();
    for (int i = 0; i < n; i++)
        system->addParticle(1.0);
    system->addForce(force);
    return system;
}

} // namespace

// Every value comes back in its own slot (distinct values, so a swapped or
// dropped field shows), before and after a set.
TEST(HippoNonbondedForce, ParametersAndSettingsRoundTrip) {
    HippoNonbondedForce force;
    // The axis atoms 3, 4 and 5 do not exist in a force with one particle. Storing them is
    // allowed, since such indices are checked when a Context is created.
    EXPECT_EQ(force.addParticle(0.25, Dipole, Quadrupole, 6, 41, 0.7, 39, 1.3, 21, 2.5, 46, 0.0011,
                                HippoNonbondedForce::ZBisect, 3, 4, 5), 0);
    EXPECT_EQ(force.getNumParticles(), 1);
    // Captures the force by reference, so each call reads what is stored at that moment. The nine
    // values are expected in the order of the getter's arguments, from core to polarizability.
    auto check = [&](double q, const std::vector<double>& d, const std::vector<double>& quad, double values[9],
                     int axis, int z, int x, int y) {
        double charge, core, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability;
        std::vector<double> dipole, quadrupole;
        int axisType, atomZ, atomX, atomY;
        force.getParticleParameters(0, charge, dipole, quadrupole, core, alpha, epsilon, damping, c6, pauliK, pauliQ,
                                    pauliAlpha, polarizability, axisType, atomZ, atomX, atomY);
        EXPECT_EQ(charge, q);
        EXPECT_EQ(dipole, d);
        EXPECT_EQ(quadrupole, quad);
        const double got[9] = {core, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha, polarizability};
        for (int k = 0; k < 9; k++)
            EXPECT_EQ(got[k], values[k]) << "value " << k;
        EXPECT_EQ(axisType, axis);
        EXPECT_EQ(atomZ, z);
        EXPECT_EQ(atomX, x);
        EXPECT_EQ(atomY, y);
    };
    double first[9] = {6, 41, 0.7, 39, 1.3, 21, 2.5, 46, 0.0011};
    check(0.25, Dipole, Quadrupole, first, HippoNonbondedForce::ZBisect, 3, 4, 5);
    const std::vector<double> otherDipole = {0.4, 0.5, 0.6};
    // Neither symmetric nor traceless (1 + 5 + 9 = 15): the setter checks the number of components
    // and keeps the values as they are.
    const std::vector<double> otherQuadrupole = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    force.setParticleParameters(0, -0.75, otherDipole, otherQuadrupole, 7, 42, 0.8, 40, 1.4, 22, 3.5, 47, 0.0012,
                                HippoNonbondedForce::ThreeFold, 6, 7, 8);
    double second[9] = {7, 42, 0.8, 40, 1.4, 22, 3.5, 47, 0.0012};
    check(-0.75, otherDipole, otherQuadrupole, second, HippoNonbondedForce::ThreeFold, 6, 7, 8);

    EXPECT_EQ(force.addException(2, 5, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6), 0);
    EXPECT_EQ(force.getNumExceptions(), 1);
    int p1, p2;
    double s[6];
    force.getExceptionParameters(0, p1, p2, s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_EQ(p1, 2);
    EXPECT_EQ(p2, 5);
    const double added[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(s[k], added[k]) << "scale " << k;
    // Replaces the pair as well as the scales. The new scales run from 1.5 to 6.5, which is k+1.5
    // in the loop below.
    force.setExceptionParameters(0, 5, 1, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5);
    force.getExceptionParameters(0, p1, p2, s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_EQ(p1, 5);
    EXPECT_EQ(p2, 1);
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(s[k], k+1.5) << "scale " << k;

    // Defaults, then the settings as set.
    EXPECT_EQ(force.getNonbondedMethod(), HippoNonbondedForce::NoCutoff);
    EXPECT_FALSE(force.usesPeriodicBoundaryConditions());
    EXPECT_EQ(force.getCutoffDistance(), 1.0);
    EXPECT_EQ(force.getSwitchingDistance(), 0.9);
    EXPECT_EQ(force.getEwaldErrorTolerance(), 1e-4);
    // Three coefficients by default; the setter below replaces the list with one of two, so the
    // length is not fixed.
    EXPECT_EQ(force.getExtrapolationCoefficients(), std::vector<double>({0.042, 0.635, 0.414}));
    double alpha;
    int nx, ny, nz;
    force.getPMEParameters(alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 0); EXPECT_EQ(nx, 0); EXPECT_EQ(ny, 0); EXPECT_EQ(nz, 0);
    force.getDPMEParameters(alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 0); EXPECT_EQ(nx, 0); EXPECT_EQ(ny, 0); EXPECT_EQ(nz, 0);

    // The method decides periodicity: the same query that was false for NoCutoff must now be true,
    // with no separate setting.
    force.setNonbondedMethod(HippoNonbondedForce::PME);
    force.setCutoffDistance(0.7);
    force.setSwitchingDistance(0.6);
    force.setEwaldErrorTolerance(2e-5);
    force.setExtrapolationCoefficients({0.1, 0.9});
    force.setPMEParameters(3.25, 24, 27, 30);
    force.setDPMEParameters(2.75, 16, 18, 20);
    EXPECT_EQ(force.getNonbondedMethod(), HippoNonbondedForce::PME);
    EXPECT_TRUE(force.usesPeriodicBoundaryConditions());
    EXPECT_EQ(force.getCutoffDistance(), 0.7);
    EXPECT_EQ(force.getSwitchingDistance(), 0.6);
    EXPECT_EQ(force.getEwaldErrorTolerance(), 2e-5);
    EXPECT_EQ(force.getExtrapolationCoefficients(), std::vector<double>({0.1, 0.9}));
    force.getPMEParameters(alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 3.25); EXPECT_EQ(nx, 24); EXPECT_EQ(ny, 27); EXPECT_EQ(nz, 30);
    force.getDPMEParameters(alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 2.75); EXPECT_EQ(nx, 16); EXPECT_EQ(ny, 18); EXPECT_EQ(nz, 20);

    // A clone is a deep, independent copy.
    std::unique_ptr<Force> copy(force.clone());
    // Casting to a reference throws if the clone lost its concrete type, so this line is a check
    // in itself.
    auto& hippo = dynamic_cast<HippoNonbondedForce&>(*copy);
    // Changes the original after cloning; the clone must still report the 0.7 that was set before.
    force.setCutoffDistance(0.8);
    EXPECT_EQ(hippo.getCutoffDistance(), 0.7);
    EXPECT_EQ(hippo.getNumParticles(), 1);
    EXPECT_EQ(hippo.getNumExceptions(), 1);
}

// Each refused call throws its message and leaves the force as it was.
TEST(HippoNonbondedForce, RefusedInputsThrowAndChangeNothing) {
    // This force is not given to a System, so the test owns it. It has particles 0 and 1 and will
    // have exception 0, which makes 2 and 1 the first indices out of range.
    std::unique_ptr<HippoNonbondedForce> force(makeForce(2));
    force->addException(0, 1, 0, 0, 0, 0, 0, 0);
    // These variables only fill the output arguments of calls that are expected to throw; their
    // contents do not matter there.
    double d;
    int i;
    std::vector<double> v;
    const std::vector<double> shortDipole = {1, 2};
    const std::vector<double> shortQuadrupole = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string range = "HippoNonbondedForce: index out of range";
    struct Case {
        std::function<void()> action;
        std::string message;
    };
    // The actions capture the local variables by reference and run one after another on the same
    // force, so a change that slipped through would still be there for the checks after the loop.
    const Case cases[] = {
        {[&] { force->getParticleParameters(2, d, v, v, d, d, d, d, d, d, d, d, d, i, i, i, i); }, range},
        {[&] { force->getParticleParameters(-1, d, v, v, d, d, d, d, d, d, d, d, d, i, i, i, i); }, range},
        {[&] { force->setParticleParameters(2, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, -1, -1, -1); }, range},
        {[&] { force->getExceptionParameters(1, i, i, d, d, d, d, d, d); }, range},
        {[&] { force->setExceptionParameters(-1, 0, 1, 0, 0, 0, 0, 0, 0); }, range},
        {[&] { force->addParticle(0, shortDipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, -1, -1, -1); },
         "HippoNonbondedForce: a dipole has 3 components"},
        {[&] { force->addParticle(0, Dipole, shortQuadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, -1, -1, -1); },
         "HippoNonbondedForce: a quadrupole has 9 components"},
        {[&] { force->setParticleParameters(0, 0, shortDipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, -1, -1, -1); },
         "HippoNonbondedForce: a dipole has 3 components"},
        {[&] { force->setNonbondedMethod((HippoNonbondedForce::NonbondedMethod) 2); },
         "HippoNonbondedForce: illegal nonbonded method"},
        {[&] { force->setCutoffDistance(0); }, "HippoNonbondedForce: the cutoff distance must be positive"},
        {[&] { force->setSwitchingDistance(-0.1); },
         "HippoNonbondedForce: the switching distance must not be negative"},
        {[&] { force->setEwaldErrorTolerance(0); }, "HippoNonbondedForce: the Ewald error tolerance must be positive"},
        {[&] { force->setExtrapolationCoefficients({}); },
         "HippoNonbondedForce: at least one extrapolation coefficient is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expectMessage(c.action, c.message);
    }
    EXPECT_EQ(force->getNumParticles(), 2);
    EXPECT_EQ(force->getNumExceptions(), 1);
    double charge, alpha;
    std::vector<double> dipole, quadrupole;
    force->getParticleParameters(0, charge, dipole, quadrupole, d, alpha, d, d, d, d, d, d, d, i, i, i, i);
    // One refused call passed charge 0 for particle 0 together with a dipole that was too short.
    // Reading -0.5 shows that the arguments are checked before any value is stored.
    EXPECT_EQ(charge, -0.5);
    EXPECT_EQ(dipole, Dipole);
    EXPECT_EQ(force->getNonbondedMethod(), HippoNonbondedForce::NoCutoff);
    EXPECT_EQ(force->getCutoffDistance(), 1.0);
    EXPECT_EQ(force->getSwitchingDistance(), 0.9);
    EXPECT_EQ(force->getEwaldErrorTolerance(), 1e-4);
    EXPECT_EQ(force->getExtrapolationCoefficients().size(), 3u);
}

TEST(HippoNonbondedForce, ExceptionsAreUniquePerPair) {
    std::unique_ptr<HippoNonbondedForce> force(makeForce(4));
    EXPECT_EQ(force->addException(0, 1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(force->addException(2, 3, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5), 1);
    // A pair has no direction, so 1 and 0 clash with the existing 0 and 1. The message keeps the
    // order the caller used.
    expectMessage([&] { force->addException(1, 0, 1, 1, 1, 1, 1, 1); },
                  "HippoNonbondedForce: There is already an exception for particles 1 and 0");
    EXPECT_EQ(force->getNumExceptions(), 2);
    // replace overwrites the pair's exception in place.
    EXPECT_EQ(force->addException(1, 0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, true), 0);
    EXPECT_EQ(force->getNumExceptions(), 2);
    int p1, p2;
    double s[6];
    force->getExceptionParameters(0, p1, p2, s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_EQ(p1, 1);
    EXPECT_EQ(p2, 0);
    EXPECT_EQ(s[2], 0.3);
    EXPECT_EQ(s[5], 0.6);
    expectMessage([&] { force->setExceptionParameters(1, 0, 1, 0, 0, 0, 0, 0, 0); },
                  "HippoNonbondedForce: There is already an exception for particles 0 and 1");
    // The refused change must leave exception 1 on its own pair, 2 and 3.
    force->getExceptionParameters(1, p1, p2, s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_EQ(p1, 2);
    EXPECT_EQ(p2, 3);
    // Moving an exception to a new pair frees its old pair.
    force->setExceptionParameters(1, 0, 2, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(force->addException(3, 2, 0, 0, 0, 0, 0, 0), 2);
    expectMessage([&] { force->addException(2, 0, 0, 0, 0, 0, 0, 0); },
                  "HippoNonbondedForce: There is already an exception for particles 2 and 0");
}

// Inconsistent forces are refused when the context is created, before the
// kernel exists; the accepted ones reach the kernel's initialize.
TEST(HippoNonbondedForce, ContextCreationChecksTheForce) {
    HippoFakePlatform platform;
    struct Case {
        std::function<void(HippoNonbondedForce&)> change;
        std::string message;   // empty: accepted
    };
    // Many cases sit right at a limit: axis type 6 follows the accepted 5, atom 3 is the first one
    // missing among three, and a switching distance of 1.0 equals the default cutoff, though it
    // must be strictly smaller. Axis type 2 needs its Y atom, so -1 is refused there although Z
    // and X are valid.
    const Case cases[] = {
        {[](HippoNonbondedForce& f) { f.addParticle(0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, -1, -1, -1); },
         "HippoNonbondedForce must have exactly as many particles as the System it belongs to."},
        {[](HippoNonbondedForce& f) {
             f.setParticleParameters(1, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, -1, -1, -1); },
         "HippoNonbondedForce: particle 1 has an illegal axis type"},
        {[](HippoNonbondedForce& f) {
             f.setParticleParameters(2, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, -1); },
         "HippoNonbondedForce: particle 2 has an axis atom index out of range"},
        {[](HippoNonbondedForce& f) {
             f.setParticleParameters(0, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, -1); },
         "HippoNonbondedForce: particle 0 has an axis atom index out of range"},
        {[](HippoNonbondedForce& f) { f.addException(0, 3, 0, 0, 0, 0, 0, 0); },
         "HippoNonbondedForce: exception 0 has an illegal particle index"},
        {[](HippoNonbondedForce& f) { f.addException(1, 1, 0, 0, 0, 0, 0, 0); },
         "HippoNonbondedForce: exception 0 has an illegal particle index"},
        {[](HippoNonbondedForce& f) { f.setNonbondedMethod(HippoNonbondedForce::PME); f.setSwitchingDistance(1.0); },
         "HippoNonbondedForce: the switching distance must be less than the cutoff distance"},
        // Without a cutoff nothing is switched.
        {[](HippoNonbondedForce& f) { f.setSwitchingDistance(1.0); }, ""},
        // Frames that need no atoms accept any index.
        {[](HippoNonbondedForce& f) {
             // Axis type 5 uses none of its three atoms, so 9 is accepted in every slot. Type 4 on
             // the next line has a valid Z atom, and its X and Y are ignored.
             f.setParticleParameters(0, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 9, 9, 9);
             f.setParticleParameters(1, 0, Dipole, Quadrupole, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 9, 9); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh force for each case keeps one change from reaching the next. The changes are
        // made before the force goes into the System, ahead of the checks at context creation.
        HippoNonbondedForce* force = makeForce(3);
        c.change(*force);
        auto system = makeSystem(3, force);
        VerletIntegrator integrator(0.001);
        callLog().clear();
        if (c.message.empty()) {
            Context context(*system, integrator, platform);
            // Both accepted cases leave three particles and add no exception, hence "3 0".
            EXPECT_EQ(count("initialize CalcHippoNonbondedForce 3 0"), 1);
        }
        else {
            expectMessage([&] { Context context(*system, integrator, platform); }, c.message);
            // Other entries may be in the log; what must be missing is the initialization of this
            // kernel, with whatever counts.
            for (const std::string& line : callLog())
                EXPECT_EQ(line.find("initialize CalcHippoNonbondedForce"), std::string::npos);
        }
    }
}

TEST(HippoNonbondedForce, QueriesAndUpdatesReachTheKernel) {
    HippoFakePlatform platform;
    HippoNonbondedForce* force = makeForce(3);
    force->addException(0, 1, 0, 0, 0, 0, 0, 0);
    // Must be set before the Context is created below. Group 3 corresponds to bit 3 of the mask,
    // the value 8.
    force->setForceGroup(3);
    auto system = makeSystem(3, force);
    VerletIntegrator integrator(0.001);
    callLog().clear();
    Context context(*system, integrator, platform);
    EXPECT_EQ(count("initialize CalcHippoNonbondedForce 3 1"), 1);
    // Gives access to the flag that tells whether the computed forces are still current, which the
    // end of the test relies on.
    ContextImpl& impl = Platform::getContextImpl(context);

    // The force runs only when its group is asked for.
    EXPECT_EQ(context.getPotentialEnergy(1 << 3), HippoEnergy);
    callLog().clear();
    // The mask holds every group except 3. The System has no other force, so the energy is exactly
    // zero, and the log cleared above shows that the kernel did not run.
    EXPECT_EQ(context.getPotentialEnergy(~(1 << 3)), 0.0);
    EXPECT_EQ(count("execute CalcHippoNonbondedForce"), 0);

    std::vector<Vec3> dipoles;
    force->getLabFramePermanentDipoles(context, dipoles);
    ASSERT_EQ(dipoles.size(), 3u);
    EXPECT_EQ(dipoles[2][2], 3);
    // The same vector is passed again, so the permanent dipoles left in it must be overwritten: x
    // changes from 1 to -4.
    force->getInducedDipoles(context, dipoles);
    ASSERT_EQ(dipoles.size(), 3u);
    EXPECT_EQ(dipoles[1][0], -4);
    double alpha;
    int nx, ny, nz;
    // The force's own PME settings were left at their default zeros, so 3.5 and the 20 by 24 by 25
    // grid can come only from the kernel.
    force->getPMEParametersInContext(context, alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 3.5); EXPECT_EQ(nx, 20); EXPECT_EQ(ny, 24); EXPECT_EQ(nz, 25);
    force->getDPMEParametersInContext(context, alpha, nx, ny, nz);
    EXPECT_EQ(alpha, 2.5); EXPECT_EQ(nx, 10); EXPECT_EQ(ny, 12); EXPECT_EQ(nz, 15);

    // Computes the forces so that they are valid first; otherwise the check that the update
    // invalidates them would prove nothing.
    context.getForces();
    ASSERT_TRUE(impl.getForcesValid());
    callLog().clear();
    force->updateParametersInContext(context);
    // Comparing the whole log shows that the update copies the parameters and does nothing else:
    // the kernel is neither initialized again nor executed. The forces are marked as outdated
    // instead.
    EXPECT_EQ(callLog(), std::vector<std::string>({"copy CalcHippoNonbondedForce"}));
    EXPECT_FALSE(impl.getForcesValid());

    // A copy is not part of the context's System.
    HippoNonbondedForce other = *force;
    EXPECT_THROW(other.getPMEParametersInContext(context, alpha, nx, ny, nz), RaduVOException);
    EXPECT_THROW(other.updateParametersInContext(context), RaduVOException);
}
