/*
 * Lets a Context be built and stepped without computing physics. FakePlatform registers one
 * FakeFactory under each kernel name, and the factory picks the fake class by that name. Most
 * fakes write a line to the shared callLog and return fixed numbers that a test can recognise.
 * FakeStateKernel is the exception: it really stores time, positions, velocities and box, so what
 * a test sets can be read back. The log grows until a test clears it, so a test that compares it
 * whole must start from an empty one.
 */
#ifndef RADUVO_TESTS_HOSTFORCESFAKEPLATFORM_H_
#define RADUVO_TESTS_HOSTFORCESFAKEPLATFORM_H_

// A platform without a device: its kernels only record how the host drives
// them, so the tests of the host force classes and integrators can check
// dispatch (force groups, parameter updates, step order) without OpenCL.

#include "raduvo/BrownianIntegrator.h"
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/CMMotionRemover.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/KernelFactory.h"
#include "raduvo/LangevinIntegrator.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RBTorsionForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VariableLangevinIntegrator.h"
#include "raduvo/VariableVerletIntegrator.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace hostforcestest {

using namespace RaduVO;

/** Every call a fake kernel receives, in order, as short text lines. */
inline std::vector<std::string>& callLog() {
    // A static local of an inline function is one object across the translation units that include
    // this header, and it is built on first use. It is returned by non-const reference so that
    // tests can clear it.
    static std::vector<std::string> log;
    return log;
}

inline void record(const std::string& line) {
    callLog().push_back(line);
}

// Energy each bonded fake returns from execute, so that sums reveal which ran.
constexpr double BondEnergy = 1, AngleEnergy = 2, PeriodicEnergy = 4, RBEnergy = 8, CMAPEnergy = 16, NonbondedEnergy = 32;

// Logs only the start of a computation, with the group mask it was asked for.
class FakeForcesKernel : public CalcForcesAndEnergyKernel {
public:
    using CalcForcesAndEnergyKernel::CalcForcesAndEnergyKernel;
    void initialize(const System&) override {}
    void beginComputation(ContextImpl&, bool, bool, int groups) override {
        record("begin " + std::to_string(groups));
    }
    double finishComputation(ContextImpl&, bool, bool, int, bool& valid) override {
        // Reports the computation as valid at once, and the 0.0 below adds nothing to the energies
        // of the force fakes.
        valid = true;
        return 0.0;
    }
};

// Plain memory in place of device state. Getters copy out what the setters stored, and nothing
// here changes the positions or velocities on its own.
class FakeStateKernel : public UpdateStateDataKernel {
public:
    using UpdateStateDataKernel::UpdateStateDataKernel;
    // Sizes both arrays to the particle count, so that reads before any set call still return one
    // entry per particle.
    void initialize(const System& system) override { positions.resize(system.getNumParticles()); velocities = positions; }
    double getTime(const ContextImpl&) const override { return time; }
    void setTime(ContextImpl&, double t) override { time = t; }
    long long getStepCount(const ContextImpl&) const override { return steps; }
    void setStepCount(const ContextImpl&, long long count) override { steps = count; }
    void getPositions(ContextImpl&, std::vector<Vec3>& p) override { p = positions; }
    void setPositions(ContextImpl&, const std::vector<Vec3>& p) override { positions = p; }
    void getVelocities(ContextImpl&, std::vector<Vec3>& v) override { v = velocities; }
    void setVelocities(ContextImpl&, const std::vector<Vec3>& v) override { velocities = v; }
    // The time shift is ignored: with no real forces there is nothing to shift the velocities by.
    void computeShiftedVelocities(ContextImpl&, double, std::vector<Vec3>& v) override { v = velocities; }
    // Resizes the caller's vector to one default Vec3 per particle, whatever it held before.
    void getForces(ContextImpl&, std::vector<Vec3>& f) override { f.assign(positions.size(), Vec3()); }
    void getEnergyParameterDerivatives(ContextImpl&, std::map<std::string, double>&) override {}
    void getPeriodicBoxVectors(ContextImpl&, Vec3& a, Vec3& b, Vec3& c) const override { a = box[0]; b = box[1]; c = box[2]; }
    void setPeriodicBoxVectors(ContextImpl&, const Vec3& a, const Vec3& b, const Vec3& c) override { box[0] = a; box[1] = b; box[2] = c; }
    void createCheckpoint(ContextImpl&, std::ostream&) override {}
    void loadCheckpoint(ContextImpl&, std::istream&) override {}
private:
    double time = 0;
    long long steps = 0;
    std::vector<Vec3> positions, velocities;
    // Starts as a cube of edge 2, so box queries give a usable box before a test sets its own.
    Vec3 box[3] = {Vec3(2, 0, 0), Vec3(0, 2, 0), Vec3(0, 0, 2)};
};

// Does nothing and logs nothing, so positions and velocities stay exactly as the test set them.
class FakeConstraintsKernel : public ApplyConstraintsKernel {
public:
    using ApplyConstraintsKernel::ApplyConstraintsKernel;
    void initialize(const System&) override {}
    void apply(ContextImpl&, double) override {}
    void applyToVelocities(ContextImpl&, double) override {}
};

class FakeSitesKernel : public VirtualSitesKernel {
public:
    using VirtualSitesKernel::VirtualSitesKernel;
    void initialize(const System&) override {}
    void computePositions(ContextImpl&) override {}
};

// One fake for each standard bonded kernel interface.
template <class Base, class F>
class FakeBondedKernel : public Base {
public:
    // The factory passes the energy in. The values are distinct powers of two, so a total names
    // its terms: 5 can only be bond (1) plus periodic torsion (4).
    FakeBondedKernel(std::string name, const Platform& platform, double energy) : Base(name, platform), energy(energy) {}
    // Base depends on a template parameter, so getName must be reached through this-> for the
    // compiler to look it up there.
    void initialize(const System&, const F&) override { record("initialize " + this->getName()); }
    // Returns the same energy whether or not energy was requested; a test sees which forces ran,
    // not which flags they got.
    double execute(ContextImpl&, bool, bool) override {
        record("execute " + this->getName());
        return energy;
    }
    void copyParametersToContext(ContextImpl&, const F&) override { record("copy " + this->getName()); }
private:
    double energy;
};

// Separate from FakeBondedKernel because its execute takes two more flags, for the direct and
// reciprocal parts.
class FakeNonbondedKernel : public CalcNonbondedForceKernel {
public:
    using CalcNonbondedForceKernel::CalcNonbondedForceKernel;
    void initialize(const System&, const NonbondedForce&) override { record("initialize CalcNonbondedForce"); }
    double execute(ContextImpl&, bool, bool, bool includeDirect, bool includeReciprocal) override {
        // std::to_string prints a bool as 0 or 1, so a call for the direct part alone logs
        // "direct=1 recip=0".
        record("execute CalcNonbondedForce direct=" + std::to_string(includeDirect) + " recip=" + std::to_string(includeReciprocal));
        // The full 32 comes back for each call, even for one part alone, so separate calls for the
        // direct and reciprocal parts would sum to 64.
        return NonbondedEnergy;
    }
    void copyParametersToContext(ContextImpl&, const NonbondedForce&) override { record("copy CalcNonbondedForce"); }
    // Each number differs from its counterpart in getLJPMEParameters, so a host that mixes up the
    // two queries, or the order of nx, ny and nz, gets visibly wrong values.
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override { alpha = 1.25; nx = 7; ny = 8; nz = 9; }
    void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override { alpha = 0.75; nx = 4; ny = 5; nz = 6; }
};

class FakeRemoveCMKernel : public RemoveCMMotionKernel {
public:
    using RemoveCMMotionKernel::RemoveCMMotionKernel;
    void initialize(const System&, const CMMotionRemover&) override { record("initialize RemoveCMMotion"); }
    void execute(ContextImpl&) override { record("execute RemoveCMMotion"); }
};

// Integrator fakes record the step together with what the host prepared:
// whether forces were valid and for which groups they were computed.
template <class Base, class I>
class FakeIntegratorKernel : public Base {
public:
    using Base::Base;
    void initialize(const System&, const I&) override { record("initialize " + this->getName()); }
    // Reads the validity flag and groups at the moment of the call, which shows whether the host
    // computed forces before the step. It changes neither positions nor time.
    void execute(ContextImpl& context, const I&) override {
        record("execute " + this->getName() + " valid=" + std::to_string(context.getForcesValid()) +
               " groups=" + std::to_string(context.getLastForceGroups()));
    }
    // A fixed value, so a test can tell that the kinetic energy came from the integrator's kernel.
    double computeKineticEnergy(ContextImpl&, const I&) override { return 42.0; }
};

// Variable-step fakes record the time limit and take steps of 0.004, cut to
// the limit, advancing the context's clock as a platform does.
template <class Base, class I>
class FakeVariableIntegratorKernel : public Base {
public:
    using Base::Base;
    void initialize(const System&, const I&) override { record("initialize " + this->getName()); }
    double execute(ContextImpl& context, const I&, double maxTime) override {
        record("execute " + this->getName() + " valid=" + std::to_string(context.getForcesValid()) +
               " groups=" + std::to_string(context.getLastForceGroups()) + " maxTime=" + std::to_string(maxTime));
        // From time 0 with maxTime 0.01 the steps are 0.004, 0.004 and then the remaining 0.002 or
        // so.
        const double dt = std::min(0.004, maxTime - context.getTime());
        // When the step was cut to the limit, the clock is set to maxTime itself and not to a sum,
        // so rounding cannot leave it just short and cause one more tiny step. The comparison
        // works because the time has not changed since dt was computed.
        context.setTime(dt == maxTime - context.getTime() ? maxTime : context.getTime() + dt);
        return dt;
    }
    double computeKineticEnergy(ContextImpl&, const I&) override { return 42.0; }
};

// Maps a kernel name to a new fake. The names come from the interfaces' own Name() functions,
// while FakePlatform lists them as literals, so a new fake needs an entry in both places.
class FakeFactory : public KernelFactory {
public:
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl&) const override {
        if (name == CalcForcesAndEnergyKernel::Name()) return new FakeForcesKernel(name, platform);
        if (name == UpdateStateDataKernel::Name()) return new FakeStateKernel(name, platform);
        if (name == ApplyConstraintsKernel::Name()) return new FakeConstraintsKernel(name, platform);
        if (name == VirtualSitesKernel::Name()) return new FakeSitesKernel(name, platform);
        if (name == CalcHarmonicBondForceKernel::Name())
            return new FakeBondedKernel<CalcHarmonicBondForceKernel, HarmonicBondForce>(name, platform, BondEnergy);
        if (name == CalcHarmonicAngleForceKernel::Name())
            return new FakeBondedKernel<CalcHarmonicAngleForceKernel, HarmonicAngleForce>(name, platform, AngleEnergy);
        if (name == CalcPeriodicTorsionForceKernel::Name())
            return new FakeBondedKernel<CalcPeriodicTorsionForceKernel, PeriodicTorsionForce>(name, platform, PeriodicEnergy);
        if (name == CalcRBTorsionForceKernel::Name())
            return new FakeBondedKernel<CalcRBTorsionForceKernel, RBTorsionForce>(name, platform, RBEnergy);
        if (name == CalcCMAPTorsionForceKernel::Name())
            return new FakeBondedKernel<CalcCMAPTorsionForceKernel, CMAPTorsionForce>(name, platform, CMAPEnergy);
        if (name == CalcNonbondedForceKernel::Name()) return new FakeNonbondedKernel(name, platform);
        if (name == RemoveCMMotionKernel::Name()) return new FakeRemoveCMKernel(name, platform);
        if (name == IntegrateVerletStepKernel::Name())
            return new FakeIntegratorKernel<IntegrateVerletStepKernel, VerletIntegrator>(name, platform);
        if (name == IntegrateLangevinMiddleStepKernel::Name())
            return new FakeIntegratorKernel<IntegrateLangevinMiddleStepKernel, LangevinMiddleIntegrator>(name, platform);
        if (name == IntegrateLangevinStepKernel::Name())
            return new FakeIntegratorKernel<IntegrateLangevinStepKernel, LangevinIntegrator>(name, platform);
        if (name == IntegrateBrownianStepKernel::Name())
            return new FakeIntegratorKernel<IntegrateBrownianStepKernel, BrownianIntegrator>(name, platform);
        if (name == IntegrateVariableVerletStepKernel::Name())
            return new FakeVariableIntegratorKernel<IntegrateVariableVerletStepKernel, VariableVerletIntegrator>(name, platform);
        if (name == IntegrateVariableLangevinStepKernel::Name())
            return new FakeVariableIntegratorKernel<IntegrateVariableLangevinStepKernel, VariableLangevinIntegrator>(name, platform);
        // Reached when a name is registered but has no branch above; throwing names the gap at
        // once, where a null result would fail later and less clearly.
        throw RaduVOException("FakeFactory: no kernel " + name);
    }
};

class FakePlatform : public Platform {
public:
    FakePlatform() {
        // One factory object serves all the names below, which works because it has no state and
        // decides by name on each call.
        FakeFactory* factory = new FakeFactory();
        for (const char* name : {"CalcForcesAndEnergyKernel", "UpdateTime", "ApplyConstraints", "VirtualSites",
                                 "CalcHarmonicBondForce", "CalcHarmonicAngleForce", "CalcPeriodicTorsionForce",
                                 "CalcRBTorsionForce", "CalcCMAPTorsionForce", "CalcNonbondedForce", "RemoveCMMotion",
                                 "IntegrateVerletStep", "IntegrateLangevinMiddleStep", "IntegrateLangevinStep",
                                 "IntegrateBrownianStep", "IntegrateVariableVerletStep", "IntegrateVariableLangevinStep"})
            registerKernelFactory(name, factory);
    }
    const std::string& getName() const override {
        // Static because the method returns a reference, which would dangle if the string were an
        // ordinary local.
        static const std::string name = "HostForcesFake";
        return name;
    }
    double getSpeed() const override { return 1; }
    bool supportsDoublePrecision() const override { return true; }
};

} // namespace hostforcestest

#endif
