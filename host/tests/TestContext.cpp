// Context and ContextImpl orchestration, checked against a fake platform
// defined here: every kernel records its initialisation and destruction in
// one event log.
#include "raduvo/Context.h"
#include "raduvo/Force.h"
#include "raduvo/Integrator.h"
#include "raduvo/KernelFactory.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/ForceImpl.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

using namespace RaduVO;

namespace {

// Drives the real Context, ContextImpl and Integrator code over kernels that keep their state in
// plain memory, then compares event sequences, values and exception messages. A Context asks
// FakePlatform for kernels by name, FakeFactory builds them, and the kernels reach per-context
// state through the platform data pointer. TestForce and TestIntegrator supply the force and
// stepping side of the same path. This vector is shared by the whole process, so a test clears it
// just before the calls whose order it checks.
std::vector<std::string> events;

// Records "destroy:<name>" when the kernel that holds it goes away.
struct DestroyRecorder {
    // Recorders are built in place, never copied: a copy would log a second destroy event when it
    // went away.
    std::string name;
    // Held as a member, the recorder logs on deletion of its kernel even when that kernel's
    // initialize threw, which is how the failure tests see the clean-up.
    ~DestroyRecorder() {
        events.push_back("destroy:" + name);
    }
};

// Per-context data of the fake platform: the state the state kernel serves.
struct FakeData {
    double time = 0;
    long long stepCount = 0;
    std::vector<Vec3> positions, velocities, forces;
    Vec3 box[3];
};

// Valid only between contextCreated and contextDestroyed, because the pointer is dereferenced
// without a check. The cast relies on contextCreated having stored a FakeData.
FakeData& data(ContextImpl& context) {
    return *static_cast<FakeData*>(context.getPlatformData());
}

class FakePlatform : public Platform {
public:
    FakePlatform();
    const std::string& getName() const override {
        static const std::string name = "Fake";
        return name;
    }
    double getSpeed() const override {
        return 10;
    }
    bool supportsDoublePrecision() const override {
        return true;
    }
    // Logs first and throws before anything is allocated, so a failure here leaves no FakeData
    // behind and createdProperties keeps its earlier value.
    void contextCreated(ContextImpl& context, const std::map<std::string, std::string>& properties) const override {
        events.push_back("contextCreated");
        if (failingKernel == "contextCreated")
            throw RaduVOException("initialisation of contextCreated failed");
        createdProperties = properties;
        context.setPlatformData(new FakeData());
    }
    // Frees what contextCreated allocated and clears the pointer so that the context keeps no
    // dangling address.
    void contextDestroyed(ContextImpl& context) const override {
        events.push_back("contextDestroyed");
        delete static_cast<FakeData*>(context.getPlatformData());
        context.setPlatformData(nullptr);
    }
    // Mutable because contextCreated is const. It holds the properties as the platform received
    // them, after synonyms were resolved.
    mutable std::map<std::string, std::string> createdProperties;
    // Read once, when the forces kernel initialises, so it must be set before the Context is
    // constructed.
    int invalidPasses = 0;           // finishComputation reports invalid this many times
    // The value "contextCreated" is also accepted and makes the platform hook itself throw.
    std::string failingKernel;       // "init:<label>" of a kernel whose initialize throws
};

// The event is pushed before the throw, so a failing kernel still shows its "init:" entry,
// followed later by its "destroy:" entry. The cast to a reference throws std::bad_cast if the
// kernel belongs to another kind of platform.
void recordInit(const KernelImpl& kernel, const std::string& label) {
    events.push_back("init:" + label);
    if (dynamic_cast<const FakePlatform&>(kernel.getPlatform()).failingKernel == "init:" + label)
        throw RaduVOException("initialisation of " + label + " failed");
}

// Serves positions, velocities, forces, time and box straight from FakeData. Methods given a const
// ContextImpl go through the stored pointer instead, because data() needs a non-const context.
class FakeUpdateState : public UpdateStateDataKernel {
public:
    using UpdateStateDataKernel::UpdateStateDataKernel;
    DestroyRecorder recorder{"UpdateTime"};
    // Not owned. The factory sets it right after construction, since initialize receives only the
    // System and would otherwise have no way to find the FakeData.
    ContextImpl* context = nullptr;
    void initialize(const System& system) override {
        recordInit(*this, "UpdateTime");
        FakeData& d = data(*context);
        int n = system.getNumParticles();
        // Sizing the arrays here is a precondition for the rest: the test force indexes forces by
        // particle, and loadCheckpoint takes its read length from positions.
        d.positions.assign(n, Vec3());
        d.velocities.assign(n, Vec3());
        d.forces.assign(n, Vec3());
        system.getDefaultPeriodicBoxVectors(d.box[0], d.box[1], d.box[2]);
    }
    double getTime(const ContextImpl&) const override {
        return data(*context).time;
    }
    void setTime(ContextImpl& c, double time) override {
        data(c).time = time;
    }
    long long getStepCount(const ContextImpl&) const override {
        return data(*context).stepCount;
    }
    void setStepCount(const ContextImpl&, long long count) override {
        data(*context).stepCount = count;
    }
    void getPositions(ContextImpl& c, std::vector<Vec3>& positions) override {
        positions = data(c).positions;
    }
    void setPositions(ContextImpl& c, const std::vector<Vec3>& positions) override {
        data(c).positions = positions;
    }
    void getVelocities(ContextImpl& c, std::vector<Vec3>& velocities) override {
        velocities = data(c).velocities;
    }
    void setVelocities(ContextImpl& c, const std::vector<Vec3>& velocities) override {
        data(c).velocities = velocities;
    }
    // The time shift is ignored, so the velocities come back unshifted.
    void computeShiftedVelocities(ContextImpl& c, double, std::vector<Vec3>& velocities) override {
        velocities = data(c).velocities;
    }
    void getForces(ContextImpl& c, std::vector<Vec3>& forces) override {
        forces = data(c).forces;
    }
    void getEnergyParameterDerivatives(ContextImpl&, std::map<std::string, double>& derivs) override {
        // A fixed answer, independent of the forces, which lets a test recognise that the value
        // came from this kernel.
        derivs = {{"testScale", 1.0}};
    }
    void getPeriodicBoxVectors(ContextImpl& c, Vec3& a, Vec3& b, Vec3& cc) const override {
        a = data(c).box[0];
        b = data(c).box[1];
        cc = data(c).box[2];
    }
    // Stores the vectors as given, without checking their shape.
    void setPeriodicBoxVectors(ContextImpl& c, const Vec3& a, const Vec3& b, const Vec3& cc) override {
        data(c).box[0] = a;
        data(c).box[1] = b;
        data(c).box[2] = cc;
    }
    // Section: time, step count, then the positions.
    void createCheckpoint(ContextImpl& c, std::ostream& stream) override {
        // Raw bytes in host layout, with no particle count in front. Velocities, forces and the
        // box are not part of the section.
        FakeData& d = data(c);
        stream.write(reinterpret_cast<const char*>(&d.time), sizeof(double));
        stream.write(reinterpret_cast<const char*>(&d.stepCount), sizeof(long long));
        stream.write(reinterpret_cast<const char*>(d.positions.data()), d.positions.size() * sizeof(Vec3));
    }
    void loadCheckpoint(ContextImpl& c, std::istream& stream) override {
        FakeData& d = data(c);
        stream.read(reinterpret_cast<char*>(&d.time), sizeof(double));
        stream.read(reinterpret_cast<char*>(&d.stepCount), sizeof(long long));
        // Reads exactly as many positions as the array already holds, so the context must have the
        // same number of particles as the one that wrote the section. The order of the three reads
        // must match createCheckpoint.
        stream.read(reinterpret_cast<char*>(d.positions.data()), d.positions.size() * sizeof(Vec3));
    }
};

class FakeApplyConstraints : public ApplyConstraintsKernel {
public:
    using ApplyConstraintsKernel::ApplyConstraintsKernel;
    DestroyRecorder recorder{"ApplyConstraints"};
    int applied = 0;
    void initialize(const System&) override {
        recordInit(*this, "ApplyConstraints");
    }
    void apply(ContextImpl&, double) override {
        applied++;
    }
    void applyToVelocities(ContextImpl&, double) override {
    }
};

class FakeVirtualSites : public VirtualSitesKernel {
public:
    using VirtualSitesKernel::VirtualSitesKernel;
    DestroyRecorder recorder{"VirtualSites"};
    void initialize(const System&) override {
        recordInit(*this, "VirtualSites");
    }
    void computePositions(ContextImpl&) override {
    }
};

class FakeForcesKernel : public CalcForcesAndEnergyKernel {
public:
    using CalcForcesAndEnergyKernel::CalcForcesAndEnergyKernel;
    DestroyRecorder recorder{"CalcForcesAndEnergyKernel"};
    // A private countdown per kernel, so a later change of invalidPasses does not affect a context
    // that already exists.
    int invalidLeft = 0;
    void initialize(const System&) override {
        recordInit(*this, "CalcForcesAndEnergyKernel");
        invalidLeft = dynamic_cast<const FakePlatform&>(getPlatform()).invalidPasses;
    }
    void beginComputation(ContextImpl& c, bool, bool, int) override {
        events.push_back("begin");
        // The test force kernels add to this array, so it must be zeroed at the start of a pass.
        // Without this, a repeated pass would count the same forces twice.
        for (Vec3& f : data(c).forces)
            f = Vec3();
    }
    // Contributes no energy of its own, so the total a test sees is the sum over the test forces.
    double finishComputation(ContextImpl&, bool, bool, int, bool& valid) override {
        events.push_back("finish");
        // With invalidPasses = 2, the first two calls set valid to false and the third leaves it
        // as the caller passed it, which ends the repetition after three passes. The flag is never
        // set to true here.
        if (invalidLeft > 0) {
            invalidLeft--;
            valid = false;
        }
        return 0.0;
    }
};

// A test-only force: energy scale*k, and a force (scale*k, 0, 0) on each of its particles.
class TestForce;

// Abstract interface between TestForceImpl and the kernel that the factory supplies: the impl
// casts its kernel handle to this type and need not know the concrete class.
class CalcTestForceKernel : public KernelImpl {
public:
    CalcTestForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    virtual void initialize(const System& system, const TestForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const TestForce& force) = 0;
};

// Holds the definition of the force, while the kernel works on its own copies of k and particles.
// Changing k therefore has no effect on an existing context until updateParametersInContext is
// called.
class TestForce : public Force {
public:
    TestForce(std::string label, double k, std::vector<int> particles = {}) : label(label), k(k), particles(particles) {
    }
    bool usesPeriodicBoundaryConditions() const override {
        return false;
    }
    // The copy constructor also copies the base class part, and the caller receives a raw pointer
    // to a new object.
    Force* clone() const override {
        return new TestForce(*this);
    }
    void updateParametersInContext(Context& context);
    std::string label;
    double k;
    std::vector<int> particles;   // consecutive ones are bonded
protected:
    ForceImpl* createImpl() const override;
};

// Ties one TestForce to one context. It keeps a reference to the force, not a copy, so the force
// must outlive it.
class TestForceImpl : public ForceImpl {
public:
    explicit TestForceImpl(const TestForce& owner) : owner(owner) {
    }
    const Force& getOwner() const override {
        return owner;
    }
    void initialize(ContextImpl& context) override {
        // The handle is stored before initialize runs, so if initialize throws, the kernel is
        // released together with this object.
        kernel = context.getPlatform().createKernel("CalcTestForce", context);
        kernel.getAs<CalcTestForceKernel>().initialize(context.getSystem(), owner);
    }
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override {
        // The groups argument is a bit mask. A force in group 1 tests bit 1<<1 = 2, so a call with
        // mask 1 returns zero energy and never reaches the kernel, leaving no execute event.
        if ((groups & (1 << owner.getForceGroup())) == 0)
            return 0;
        return kernel.getAs<CalcTestForceKernel>().execute(context, includeForces, includeEnergy);
    }
    std::map<std::string, double> getDefaultParameters() override {
        // "testScale" is shared: each TestForce offers it with the same default of 2.0. The second
        // name is particular to the force, for example "labelA" with 1.5, and the kernel does not
        // read it.
        return {{"testScale", 2.0}, {"label" + owner.label, owner.k}};
    }
    std::vector<std::string> getKernelNames() override {
        return {"CalcTestForce"};
    }
    std::vector<std::pair<int, int>> getBondedParticles() const override {
        std::vector<std::pair<int, int>> pairs;
        // Starts at 1 and looks back, so an empty or one-element list gives no pairs. Looping up
        // to size() - 1 would wrap around for an empty list because size() is unsigned. Particles
        // {5, 3} give the single pair (5, 3).
        for (size_t i = 1; i < owner.particles.size(); i++)
            pairs.emplace_back(owner.particles[i - 1], owner.particles[i]);
        return pairs;
    }
    void updateParametersInContext(ContextImpl& context) {
        kernel.getAs<CalcTestForceKernel>().copyParametersToContext(context, owner);
        // Forces computed with the old k are stale once the kernel has the new one, so they must
        // be marked for recomputation.
        context.setForcesValid(false);
    }
private:
    const TestForce& owner;
    Kernel kernel;
};

ForceImpl* TestForce::createImpl() const {
    return new TestForceImpl(*this);
}

void TestForce::updateParametersInContext(Context& context) {
    // implInContext finds the impl that belongs to this force in the given context and throws for
    // a force outside its System. The downcast holds because createImpl makes nothing but
    // TestForceImpl objects.
    dynamic_cast<TestForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

class FakeTestForceKernel : public CalcTestForceKernel {
public:
    using CalcTestForceKernel::CalcTestForceKernel;
    // Allocated in initialize rather than in place, because the label that goes into the event
    // name is known only once the force is passed in.
    std::unique_ptr<DestroyRecorder> recorder;
    double k = 0;
    std::vector<int> particles;
    void initialize(const System&, const TestForce& force) override {
        // Must come before recordInit: if that throws, the recorder already exists and the
        // destruction of this kernel still appears in the log.
        recorder.reset(new DestroyRecorder{"CalcTestForce:" + force.label});
        k = force.k;
        particles = force.particles;
        recordInit(*this, "CalcTestForce:" + force.label);
    }
    double execute(ContextImpl& context, bool, bool) override {
        // Strips the prefix from the recorder's name, turning "CalcTestForce:A" into "A".
        events.push_back("execute:" + recorder->name.substr(std::string("CalcTestForce:").size()));
        // For k = 1.5 and testScale = 2 the energy is 3. It is returned once, however many
        // particles there are, while each listed particle gets the full 3 as its x force. The
        // include flags are ignored, so both results are produced on every call.
        double energy = k * context.getParameter("testScale");
        for (int p : particles)
            data(context).forces[p] += Vec3(energy, 0, 0);
        return energy;
    }
    void copyParametersToContext(ContextImpl&, const TestForce& force) override {
        events.push_back("copyParameters:" + force.label);
        // Only k is taken over; the particle list stays as it was at initialisation.
        k = force.k;
    }
};

// A force-only integrator whose kernel advances the time by the step size.
class TestIntegrator;

// Records its creation and destruction only. The time is advanced by TestIntegrator::step, which
// never calls this kernel.
class FakeIntegrateKernel : public KernelImpl {
public:
    FakeIntegrateKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    DestroyRecorder recorder{"IntegrateTestStep"};
    void initialize(const System&, const TestIntegrator&) {
        recordInit(*this, "IntegrateTestStep");
    }
};

// Takes part in the context's life cycle like a real integrator: initialize runs when it is bound,
// cleanup when it is released, and both checkpoint methods handle its own section.
class TestIntegrator : public Integrator {
public:
    explicit TestIntegrator(double dt) {
        setStepSize(dt);
    }
    void step(int steps) override {
        // The base class pointer is null until a Context binds the integrator.
        if (context == nullptr)
            throw RaduVOException("Integrator is not bound to a Context");
        // Forces are evaluated at the time before the step, and the clock moves afterwards. Two
        // steps of 0.002 take the time from 0 to 0.004. The step count is not touched, and zero or
        // negative steps do nothing.
        for (int i = 0; i < steps; i++) {
            context->updateContextState();
            // Asks for forces without energy, and only for the groups selected for integration.
            context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
            context->setTime(context->getTime() + getStepSize());
        }
    }
    double extra = 0;   // carried in the integrator's checkpoint section
protected:
    void initialize(ContextImpl& c) override {
        kernel = c.getPlatform().createKernel("IntegrateTestStep", c);
        kernel.getAs<FakeIntegrateKernel>().initialize(c.getSystem(), *this);
    }
    void cleanup() override {
        // The integrator outlives the context in these tests, so the kernel has to be let go here,
        // while the context still exists. Doing it before the base clean-up puts its destroy event
        // at the head of the log.
        kernel = Kernel();
        Integrator::cleanup();
    }
    std::vector<std::string> getKernelNames() override {
        return {"IntegrateTestStep"};
    }
    double computeKineticEnergy() override {
        // An arbitrary constant that no kernel returns, so a test can tell that the context asked
        // the integrator.
        return 42.0;
    }
    void createCheckpoint(std::ostream& stream) const override {
        stream.write(reinterpret_cast<const char*>(&extra), sizeof(extra));
    }
    void loadCheckpoint(std::istream& stream) override {
        stream.read(reinterpret_cast<char*>(&extra), sizeof(extra));
    }
private:
    Kernel kernel;
};

class FakeFactory : public KernelFactory {
public:
    // Returns a newly allocated kernel that still has to be initialised by its user. Only the
    // state kernel needs the context this early.
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override {
        if (name == "UpdateTime") {
            auto* kernel = new FakeUpdateState(name, platform);
            // Must happen before initialize, which dereferences this pointer.
            kernel->context = &context;
            return kernel;
        }
        if (name == "ApplyConstraints")
            return new FakeApplyConstraints(name, platform);
        if (name == "VirtualSites")
            return new FakeVirtualSites(name, platform);
        if (name == "CalcForcesAndEnergyKernel")
            return new FakeForcesKernel(name, platform);
        if (name == "CalcTestForce")
            return new FakeTestForceKernel(name, platform);
        if (name == "IntegrateTestStep")
            return new FakeIntegrateKernel(name, platform);
        // Reached only if the factory is registered for a name it does not build. A name with no
        // registered factory is refused earlier, by the platform itself.
        throw RaduVOException("Tried to create kernel with illegal kernel name '" + name + "'");
    }
};

FakePlatform::FakePlatform() {
    // The names must be listed before a default is set, because setPropertyDefaultValue rejects
    // names it does not know.
    platformProperties = {"Precision", "DeviceIndex"};
    propertySynonyms["FakePrecision"] = "Precision";
    propertySynonyms["FakeDeviceIndex"] = "DeviceIndex";
    setPropertyDefaultValue("Precision", "single");
    // One factory object is registered under all six names and tells them apart by the name passed
    // to createKernelImpl.
    KernelFactory* factory = new FakeFactory();
    for (const char* name : {"UpdateTime", "ApplyConstraints", "VirtualSites", "CalcForcesAndEnergyKernel",
                             "CalcTestForce", "IntegrateTestStep"})
        registerKernelFactory(name, factory);
}

// Three particles; forces A (particles 0, 1) and B (particle 2, group 1).
class ContextTest : public ::testing::Test {
protected:
    ContextTest() {
        // The log is global and still holds the events of the test that ran before.
        events.clear();
        for (int i = 0; i < 3; i++)
            system.addParticle(1.0);
        system.addForce(new TestForce("A", 1.5, {0, 1}));
        // B sits in its own group so that masks can select either force: 1<<0 gives A with energy
        // 1.5 * 2 = 3, and 1<<1 gives B with 10 * 2 = 20.
        TestForce* b = new TestForce("B", 10.0, {2});
        b->setForceGroup(1);
        system.addForce(b);
    }
    TestForce& force(int i) {
        return dynamic_cast<TestForce&>(system.getForce(i));
    }
    // Members are destroyed in reverse order, so the platform goes last. A Context local to a test
    // body is gone before any of the three.
    FakePlatform platform;
    System system;
    TestIntegrator integrator{0.002};
};

// Catches only RaduVOException; another exception type escapes and fails the test. The text
// returned when nothing is thrown matches no expected message, so a missing exception shows up as
// a mismatch.
template <class F>
std::string messageOf(F f) {
    try {
        f();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "(no exception)";
}

// The inner scope ends the context's life before the second comparison, and the log is cleared
// inside it so that only destruction remains.
TEST_F(ContextTest, CreatesKernelsInOrderAndDestroysThemBeforeThePlatformHears) {
    {
        Context context(system, integrator, platform);
        std::vector<std::string> created = {"contextCreated", "init:UpdateTime", "init:ApplyConstraints",
            "init:VirtualSites", "init:CalcTestForce:A", "init:CalcTestForce:B", "init:CalcForcesAndEnergyKernel",
            "init:IntegrateTestStep"};
        EXPECT_EQ(created, events);
        EXPECT_EQ(&context, &Platform::getContextImpl(context).getOwner());
        EXPECT_EQ(2u, Platform::getContextImpl(context).getForceImpls().size());
        events.clear();
    }
    // Not an exact mirror of initialisation: CalcForcesAndEnergyKernel is initialised after the
    // forces but destroyed after them too. The platform is told last, since the kernels' state
    // lives in data that it frees.
    std::vector<std::string> destroyed = {"destroy:IntegrateTestStep", "destroy:CalcTestForce:B",
        "destroy:CalcTestForce:A", "destroy:CalcForcesAndEnergyKernel", "destroy:VirtualSites",
        "destroy:ApplyConstraints", "destroy:UpdateTime", "contextDestroyed"};
    EXPECT_EQ(destroyed, events);
}

TEST_F(ContextTest, FailedCreationIsUndoneAndReleasesTheIntegrator) {
    struct Case {
        std::string failing;
        std::vector<std::string> events;
    };
    // Each case lists the complete log. The kernel that failed is destroyed as well, kernels not
    // yet created leave no trace, and a failure inside contextCreated is not followed by
    // contextDestroyed.
    std::vector<Case> cases = {
        {"contextCreated", {"contextCreated"}},
        {"init:UpdateTime", {"contextCreated", "init:UpdateTime", "destroy:UpdateTime", "contextDestroyed"}},
        {"init:CalcTestForce:B", {"contextCreated", "init:UpdateTime", "init:ApplyConstraints", "init:VirtualSites",
            "init:CalcTestForce:A", "init:CalcTestForce:B", "destroy:CalcTestForce:B", "destroy:CalcTestForce:A",
            "destroy:VirtualSites", "destroy:ApplyConstraints", "destroy:UpdateTime", "contextDestroyed"}},
        {"init:IntegrateTestStep", {"contextCreated", "init:UpdateTime", "init:ApplyConstraints", "init:VirtualSites",
            "init:CalcTestForce:A", "init:CalcTestForce:B", "init:CalcForcesAndEnergyKernel", "init:IntegrateTestStep",
            "destroy:IntegrateTestStep", "destroy:CalcTestForce:B", "destroy:CalcTestForce:A",
            "destroy:CalcForcesAndEnergyKernel", "destroy:VirtualSites", "destroy:ApplyConstraints",
            "destroy:UpdateTime", "contextDestroyed"}},
    };
    for (const Case& c : cases) {
        platform.failingKernel = c.failing;
        events.clear();
        // Takes the text after the first colon. For "contextCreated" there is no colon: find
        // returns npos, npos + 1 wraps to 0, and the whole string is used.
        std::string label = c.failing.substr(c.failing.find(':') + 1);
        EXPECT_EQ("initialisation of " + label + " failed", messageOf([&] { Context ctx(system, integrator, platform); }));
        EXPECT_EQ(c.events, events) << c.failing;
    }
    // The integrator is free again.
    platform.failingKernel = "";
    // Construction would throw if a failed attempt had left the integrator bound.
    Context context(system, integrator, platform);
    EXPECT_EQ(0.0, context.getTime());
}

TEST_F(ContextTest, AnIntegratorBindsToOneContextOnly) {
    Context context(system, integrator, platform);
    events.clear();
    EXPECT_EQ("Integrator is already bound to a Context",
              messageOf([&] { Context second(system, integrator, platform); }));
    // The refusal comes before the platform is involved, so not even contextCreated is logged.
    EXPECT_TRUE(events.empty());
    integrator.step(2);   // still bound to the first context
    EXPECT_DOUBLE_EQ(0.004, context.getTime());
}

TEST_F(ContextTest, EvaluationRepeatsWhileTheForcesComeBackInvalid) {
    // Has to be set before the context exists, as the forces kernel copies it during
    // initialisation.
    platform.invalidPasses = 2;
    Context context(system, integrator, platform);
    events.clear();
    // A: 1.5 * testScale (2) = 3 in group 0; B: 20 in group 1.
    EXPECT_DOUBLE_EQ(23.0, context.getPotentialEnergy());
    std::vector<std::string> pass = {"begin", "execute:A", "execute:B", "finish"};
    std::vector<std::string> expected;
    // Two invalid passes and one valid one. The energy above is still 23 and not 69, because the
    // results of the discarded passes are not added up.
    for (int i = 0; i < 3; i++)
        expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(expected, events);
    // Asking for the energy alone does not make the stored forces count as valid.
    EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
    events.clear();
    EXPECT_DOUBLE_EQ(3.0, context.getPotentialEnergy(1 << 0));
    EXPECT_EQ((std::vector<std::string>{"begin", "execute:A", "finish"}), events);
    EXPECT_EQ(1 << 0, Platform::getContextImpl(context).getLastForceGroups());
    // The forces of A from the preceding evaluation must not show through: the new pass clears the
    // array, and only B's particle 2 has a force.
    std::vector<Vec3> forces = context.getForces(1 << 1);
    EXPECT_EQ((std::vector<Vec3>{Vec3(), Vec3(), Vec3(20, 0, 0)}), forces);
    EXPECT_TRUE(Platform::getContextImpl(context).getForcesValid());
}

TEST_F(ContextTest, ResolvesPropertySynonymsAndRejectsUnknownNames) {
    struct Case {
        std::map<std::string, std::string> given, resolved;
    };
    // No given properties means an empty map, so defaults are not filled in before the platform is
    // told. In the third case the real name beats its synonym: "mixed" stays, although
    // "FakePrecision" sorts first in the map.
    std::vector<Case> cases = {
        {{}, {}},
        {{{"FakePrecision", "double"}}, {{"Precision", "double"}}},
        {{{"Precision", "mixed"}, {"FakePrecision", "double"}, {"FakeDeviceIndex", "1"}},
         {{"Precision", "mixed"}, {"DeviceIndex", "1"}}},
    };
    for (const Case& c : cases) {
        // Scoped to the loop body so that the integrator is released before the next case binds
        // it.
        Context context(system, integrator, platform, c.given);
        EXPECT_EQ(c.resolved, platform.createdProperties);
    }
    events.clear();
    EXPECT_EQ("Illegal property name: Bogus",
              messageOf([&] { Context c(system, integrator, platform, {{"Bogus", "1"}}); }));
    EXPECT_TRUE(events.empty());
    Context context(system, integrator, platform);
    // Synonyms work for defaults too, and a context created without the property reports the
    // default value.
    EXPECT_EQ("single", platform.getPropertyDefaultValue("FakePrecision"));
    EXPECT_EQ("single", platform.getPropertyValue(context, "Precision"));
    EXPECT_EQ("Illegal property name: Bogus", messageOf([&] { platform.getPropertyValue(context, "Bogus"); }));
    EXPECT_EQ("Illegal property name: Bogus", messageOf([&] { platform.setPropertyValue(context, "Bogus", "x"); }));
    EXPECT_EQ("Illegal property name: Bogus", messageOf([&] { platform.setPropertyDefaultValue("Bogus", "x"); }));
}

TEST_F(ContextTest, UpdateParametersInContextReachesTheKernel) {
    Context context(system, integrator, platform);
    // Makes the forces valid first; otherwise the later check that they became invalid would prove
    // nothing.
    context.getForces();
    EXPECT_TRUE(Platform::getContextImpl(context).getForcesValid());
    events.clear();
    // Changes only the System's force object. The next line carries the value to the kernel, and
    // the energy of group 0 becomes 4 * 2 = 8.
    force(0).k = 4.0;
    force(0).updateParametersInContext(context);
    EXPECT_EQ((std::vector<std::string>{"copyParameters:A"}), events);
    EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
    EXPECT_DOUBLE_EQ(8.0, context.getPotentialEnergy(1 << 0));
    // Never added to the System, so the context has no impl for it.
    TestForce stranger("C", 1.0);
    EXPECT_EQ("Force is not part of this Context's System", messageOf([&] { stranger.updateParametersInContext(context); }));
}

TEST_F(ContextTest, CreateKernelUsesTheFactoryOfTheName) {
    Context context(system, integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    // Creates another kernel besides the one the context already holds. It is never initialised,
    // and as the later local it goes away before the context.
    Kernel kernel = platform.createKernel("ApplyConstraints", impl);
    EXPECT_EQ("ApplyConstraints", kernel.getName());
    EXPECT_NO_THROW(kernel.getAs<ApplyConstraintsKernel>());
    EXPECT_EQ("Platform Fake does not support the kernel CalcPmeReciprocalForce",
              messageOf([&] { platform.createKernel("CalcPmeReciprocalForce", impl); }));
}

TEST_F(ContextTest, ParametersHaveDefaultsAndRejectUnknownNames) {
    Context context(system, integrator, platform);
    // The shared "testScale" appears once although both forces supply it.
    std::map<std::string, double> expected = {{"labelA", 1.5}, {"labelB", 10.0}, {"testScale", 2.0}};
    EXPECT_EQ(expected, context.getParameters());
    context.getForces();
    // Forces and energies depend on the parameter, so setting it must invalidate the stored
    // forces. The new energy of A is 1.5 * 3 = 4.5.
    context.setParameter("testScale", 3.0);
    EXPECT_FALSE(Platform::getContextImpl(context).getForcesValid());
    EXPECT_DOUBLE_EQ(4.5, context.getPotentialEnergy(1 << 0));
    EXPECT_EQ("Unknown context parameter: nope", messageOf([&] { context.getParameter("nope"); }));
    EXPECT_EQ("Unknown context parameter: nope", messageOf([&] { context.setParameter("nope", 1); }));
}

TEST_F(ContextTest, StateSettersCheckTheirInput) {
    Context context(system, integrator, platform);
    EXPECT_EQ("Context: wrong number of positions", messageOf([&] { context.setPositions({Vec3()}); }));
    EXPECT_EQ("Context: wrong number of velocities", messageOf([&] { context.setVelocities({}); }));
    // In reduced form the x component of the second vector may be at most half the first vector's
    // length. Here 1.5 exceeds 2 / 2 = 1.
    EXPECT_EQ("Periodic box vectors are not in reduced form",
              messageOf([&] { context.setPeriodicBoxVectors(Vec3(2, 0, 0), Vec3(1.5, 2, 0), Vec3(0, 0, 2)); }));
    std::vector<Vec3> positions = {Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9)};
    context.setPositions(positions);
    EXPECT_EQ(positions, context.getPositions());
    // Accepted because the off-diagonal components 1, -1 and 1 stay within half of 3, and negative
    // values are allowed.
    context.setPeriodicBoxVectors(Vec3(3, 0, 0), Vec3(1, 3, 0), Vec3(-1, 1, 3));
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    EXPECT_EQ(Vec3(-1, 1, 3), c);
    EXPECT_DOUBLE_EQ(42.0, context.getKineticEnergy());
    EXPECT_EQ((std::map<std::string, double>{{"testScale", 1.0}}), context.getEnergyParameterDerivatives());
}

TEST_F(ContextTest, CheckpointRestoresStateParametersAndIntegratorSection) {
    Context context(system, integrator, platform);
    std::vector<Vec3> positions = {Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9)};
    context.setPositions(positions);
    context.setTime(1.25);
    context.setParameter("testScale", 5.0);
    integrator.extra = 7.0;
    std::stringstream stream;
    context.createCheckpoint(stream);
    std::string bytes = stream.str();

    // Overwrites each value with something different, so that the checks after loading can pass
    // only if the checkpoint restored them.
    context.setPositions(std::vector<Vec3>(3));
    context.setTime(0);
    context.setParameter("testScale", 1.0);
    integrator.extra = 0;
    std::istringstream in(bytes);
    context.loadCheckpoint(in);
    EXPECT_EQ(positions, context.getPositions());
    // Exact comparison is right here, as the doubles are stored as raw bytes and not converted to
    // text.
    EXPECT_EQ(1.25, context.getTime());
    EXPECT_EQ(5.0, context.getParameter("testScale"));
    EXPECT_EQ(7.0, integrator.extra);

    // Header checks, in order: format, particle count, platform name.
    struct Case {
        size_t offset;
        int32_t value;
        std::string message;
    };
    // Each case damages one header field of a good checkpoint: the format at offset 0, the
    // particle count at 4 (4 instead of 3), and the first character of the platform name at 12.
    std::vector<Case> cases = {
        {0, 2, "Checkpoint has an unknown format"},
        {4, 4, "Checkpoint is for a System with a different number of particles"},
        {8 + 4, 'G', "Checkpoint was created on a different platform"},   // first letter of "Fake"
    };
    for (const Case& c : cases) {
        std::string corrupt = bytes;
        // Only one byte is replaced for the name. Writing four would overwrite all of "Fake"
        // instead of just its first letter.
        if (c.offset == 12)
            corrupt[c.offset] = static_cast<char>(c.value);
        else
            corrupt.replace(c.offset, 4, reinterpret_cast<const char*>(&c.value), 4);
        std::istringstream bad(corrupt);
        EXPECT_EQ(c.message, messageOf([&] { context.loadCheckpoint(bad); }));
    }
    // With nothing to read, the first header check already fails, so the format message is
    // expected.
    std::istringstream empty("");
    EXPECT_EQ("Checkpoint has an unknown format", messageOf([&] { context.loadCheckpoint(empty); }));
}

TEST_F(ContextTest, ReinitializeRebuildsWithOrWithoutTheState) {
    Context context(system, integrator, platform, {{"FakePrecision", "double"}});
    std::vector<Vec3> positions = {Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9)};
    context.setPositions(positions);
    context.setParameter("testScale", 5.0);
    context.reinitialize(true);
    EXPECT_EQ(positions, context.getPositions());
    EXPECT_EQ(5.0, context.getParameter("testScale"));
    // Rebuilding passes the platform the resolved properties of the original construction, so the
    // caller need not give them again.
    EXPECT_EQ((std::map<std::string, std::string>{{"Precision", "double"}}), platform.createdProperties);
    events.clear();
    context.reinitialize(false);
    // Without the saved state the positions are the zeros set by the state kernel's initialize,
    // and the parameter falls back to its default of 2.
    EXPECT_EQ(std::vector<Vec3>(3), context.getPositions());
    EXPECT_EQ(2.0, context.getParameter("testScale"));
    // The old kernels are torn down before new ones are built, with the integrator's kernel first
    // to go and last to be initialised.
    EXPECT_EQ("destroy:IntegrateTestStep", events.front());
    EXPECT_EQ("init:IntegrateTestStep", events.back());
}

TEST_F(ContextTest, ConstraintsAndStepsMarkForcesInvalid) {
    Context context(system, integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    // The forces must be valid at this point for the check after applyConstraints to mean
    // anything.
    context.getForces();
    context.applyConstraints(1e-5);
    EXPECT_FALSE(impl.getForcesValid());
    // A false result says that no force changed the state of the context.
    EXPECT_FALSE(impl.updateContextState());
    // The integrator passes this mask on in step, so A is skipped without an execute event.
    integrator.setIntegrationForceGroups(1 << 1);
    events.clear();
    integrator.step(1);
    EXPECT_EQ((std::vector<std::string>{"begin", "execute:B", "finish"}), events);
    EXPECT_EQ(1 << 1, impl.getLastForceGroups());
}

TEST_F(ContextTest, SystemIsValidatedBeforeThePlatformIsTold) {
    struct Case {
        std::function<void(System&)> change;
        std::string message;
    };
    // With three particles the valid indices are 0 to 2, so 3 is just past the end and -1 just
    // before it. The last case first sets the mass of particle 2 to zero; otherwise the mass check
    // would fire before the parent index is looked at.
    std::vector<Case> cases = {
        {[](System& s) { s.addConstraint(0, 3, 0.1); }, "Constraint 0: particle index out of range"},
        {[](System& s) { s.addConstraint(-1, 1, 0.1); }, "Constraint 0: particle index out of range"},
        {[](System& s) { s.setVirtualSite(2, new TwoParticleAverageSite(0, 1, 0.5, 0.5)); },
         "Virtual site 2 must have zero mass"},
        {[](System& s) { s.setParticleMass(2, 0); s.setVirtualSite(2, new TwoParticleAverageSite(0, 5, 0.5, 0.5)); },
         "Virtual site 2: particle index out of range"},
    };
    for (const Case& c : cases) {
        // A new System for each case, so that one case's invalid entry does not leak into the
        // next.
        System s;
        for (int i = 0; i < 3; i++)
            s.addParticle(1.0);
        c.change(s);
        events.clear();
        EXPECT_EQ(c.message, messageOf([&] { Context context(s, integrator, platform); }));
        // An empty log shows that validation ran before contextCreated, so there is nothing to
        // undo.
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(ContextTest, MoleculesJoinConstraintsBondedTermsAndVirtualSites) {
    // Particles 0..7: force A bonds 0-1 (the fixture), C bonds 5-3, a
    // constraint 6-4, a site 7 on parents 4 and 3; particle 2 stays alone.
    System s;
    // Particle 7 becomes a virtual site, which must have zero mass to pass validation.
    for (int i = 0; i < 8; i++)
        s.addParticle(i == 7 ? 0.0 : 1.0);
    s.addForce(new TestForce("A", 1.0, {0, 1}));
    s.addForce(new TestForce("C", 1.0, {5, 3}));
    s.addConstraint(6, 4, 0.1);
    s.setVirtualSite(7, new TwoParticleAverageSite(4, 3, 0.5, 0.5));
    Context context(s, integrator, platform);
    // Site 7 joins its two parents, linking the pair 5-3 with the pair 6-4, so 3 to 7 form one
    // molecule. Within a molecule the indices are sorted, regardless of the order in which the
    // bonds were given.
    std::vector<std::vector<int>> expected = {{0, 1}, {2}, {3, 4, 5, 6, 7}};
    EXPECT_EQ(expected, Platform::getContextImpl(context).getMolecules());
}

TEST(FindMolecules, ComponentsAreSortedAndOrderedBySmallestAtom) {
    struct Case {
        int numParticles;
        std::vector<std::pair<int, int>> edges;
        std::vector<std::vector<int>> molecules;
    };
    // Covers no particles, isolated ones, edges given in mixed order with the self-bond 4-4, and a
    // closed ring. A self-bond must neither duplicate its particle nor attach it to another.
    std::vector<Case> cases = {
        {0, {}, {}},
        {3, {}, {{0}, {1}, {2}}},
        {6, {{5, 0}, {3, 1}, {0, 2}, {4, 4}}, {{0, 2, 5}, {1, 3}, {4}}},
        {5, {{4, 3}, {3, 2}, {2, 1}, {1, 0}, {0, 4}}, {{0, 1, 2, 3, 4}}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<int>> bonds(c.numParticles);
        // Each bond is entered in both lists, so either end leads to the other. The self-bond
        // therefore puts 4 into its own list twice.
        for (const auto& e : c.edges) {
            bonds[e.first].push_back(e.second);
            bonds[e.second].push_back(e.first);
        }
        EXPECT_EQ(c.molecules, ContextImpl::findMolecules(c.numParticles, bonds));
    }
    // Two lists with an index of 7. For two particles the index is what fails; for three the
    // missing list is reported although the index is still wrong, so the count is checked first.
    std::vector<std::vector<int>> bad = {{1}, {7}};
    EXPECT_EQ("findMolecules: particle index out of range", messageOf([&] { ContextImpl::findMolecules(2, bad); }));
    EXPECT_EQ("findMolecules: there must be one adjacency list per particle",
              messageOf([&] { ContextImpl::findMolecules(3, bad); }));
}

} // namespace
