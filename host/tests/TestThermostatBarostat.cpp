// AndersenThermostat and MonteCarloBarostat on the host: parameters and
// their checks, the collision groups, and the barostat's accept/reject
// driver (order of box change, scaling and restore; the Metropolis decision;
// the volume-step adaptation; frequency; a failed trial) on a fake platform
// whose kernels only record calls.

#include "ExpectMessage.h"
#include "HostForcesFakePlatform.h"

#include "raduvo/AndersenThermostat.h"
#include "raduvo/Context.h"
#include "raduvo/MonteCarloBarostat.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/internal/AndersenThermostatImpl.h"
#include "raduvo/internal/MonteCarloBarostatImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace RaduVO;
using namespace hostforcestest;

namespace {

/**
 * What the fake kernels share: the energy is scaledEnergy per scaling not
 * undone by a restore, and with failWhenScaled an evaluation after a scaling fails.
 */
struct Controls {
    // A rejected or failed trial brings the count back to its earlier value, while an accepted one
    // leaves it one higher for the rest of the test. The fake energy therefore depends on the
    // history, but the difference between the two evaluations of one trial is one scaledEnergy.
    int scalings = 0;   // scalings not undone by a restore
    double scaledEnergy = 0;
    bool failWhenScaled = false;
};

// One static object serves every kernel and test in the process, because a test has no direct
// handle on the kernels a Context creates. State from an earlier test survives, so each test that
// drives the barostat assigns a fresh Controls() before its trials.
Controls& controls() {
    static Controls c;
    return c;
}

// With 17 significant digits two different doubles give different text, so comparing log entries
// is as strict as comparing the edges themselves. The x component of the first vector is enough
// here because the barostat scales the three axes equally.
std::string edgeText(const Vec3& a) {
    std::stringstream s;
    s.precision(17);
    s << a.x;
    return s.str();
}

class ControlledForcesKernel : public CalcForcesAndEnergyKernel {
public:
    using CalcForcesAndEnergyKernel::CalcForcesAndEnergyKernel;
    void initialize(const System&) override {}
    void beginComputation(ContextImpl&, bool, bool, int) override {
        // The throw comes before the record, so a failed evaluation leaves no "evaluate" in the
        // log. The condition on scalings lets the first evaluation of a trial, on the unscaled
        // state, succeed and makes the second one fail.
        if (controls().failWhenScaled && controls().scalings > 0)
            throw RaduVOException("evaluation failed");
        record("evaluate");
    }
    double finishComputation(ContextImpl&, bool, bool, int, bool& valid) override {
        valid = true;
        // With no scaling outstanding the energy is 0. A trial then sees 0 before and scaledEnergy
        // after the scaling, which lets a test choose the energy change the Metropolis decision
        // works with.
        return controls().scalings*controls().scaledEnergy;
    }
};

class RecordingStateKernel : public FakeStateKernel {
public:
    using FakeStateKernel::FakeStateKernel;
    void setPeriodicBoxVectors(ContextImpl& context, const Vec3& a, const Vec3& b, const Vec3& c) override {
        // The entry is logged before the base class stores the box, and the base call must stay:
        // the tests read the box back through the Context to compute volumes.
        record("box " + edgeText(a));
        FakeStateKernel::setPeriodicBoxVectors(context, a, b, c);
    }
};

class FakeBarostatKernel : public ApplyMonteCarloBarostatKernel {
public:
    using ApplyMonteCarloBarostatKernel::ApplyMonteCarloBarostatKernel;
    void initialize(const System&, const Force&, bool rigidMolecules) override {
        record(std::string("initialize barostat rigid=") + (rigidMolecules ? "1" : "0"));
    }
    void scaleCoordinates(ContextImpl&, double scaleX, double scaleY, double scaleZ) override {
        // The tests rebuild the new box and volume from one factor s, as a*s and s*s*s, which
        // holds only if the three axes get the same factor.
        EXPECT_EQ(scaleX, scaleY);
        EXPECT_EQ(scaleX, scaleZ);
        scales.push_back(scaleX);
        controls().scalings++;
        record("scale");
    }
    void restoreCoordinates(ContextImpl&) override {
        // Undoes the count of one scaleCoordinates call, so the energy reported after a rejected
        // trial equals the one before it. The entry in scales stays, which keeps one recorded
        // factor per trial, accepted or not.
        controls().scalings--;
        record("restore");
    }
    // Static so that tests can read the factors without reaching the kernel inside the Context. It
    // outlives each Context, so a test must clear it before counting entries or using index 0.
    static std::vector<double> scales;
};

std::vector<double> FakeBarostatKernel::scales;

class FakeAndersenKernel : public ApplyAndersenThermostatKernel {
public:
    using ApplyAndersenThermostatKernel::ApplyAndersenThermostatKernel;
    void initialize(const System&, const AndersenThermostat& thermostat) override {
        record("initialize Andersen seed=" + std::to_string(thermostat.getRandomNumberSeed()));
    }
    void execute(ContextImpl&) override {
        record("execute Andersen");
    }
};

class Factory : public KernelFactory {
public:
    // The kernels whose behaviour the tests control or log in detail are built here, and any other
    // name goes to the shared fake factory. A new controlled kernel needs a branch here and its
    // name in the platform constructor's list.
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override {
        if (name == CalcForcesAndEnergyKernel::Name()) return new ControlledForcesKernel(name, platform);
        if (name == UpdateStateDataKernel::Name()) return new RecordingStateKernel(name, platform);
        if (name == ApplyMonteCarloBarostatKernel::Name()) return new FakeBarostatKernel(name, platform);
        if (name == ApplyAndersenThermostatKernel::Name()) return new FakeAndersenKernel(name, platform);
        return fallback.createKernelImpl(name, platform, context);
    }
private:
    FakeFactory fallback;
};

class ThermostatBarostatPlatform : public Platform {
public:
    ThermostatBarostatPlatform() {
        // The same factory object is registered under all seven names; createKernelImpl tells them
        // apart by the name it is given.
        Factory* factory = new Factory();
        for (const char* name : {"CalcForcesAndEnergyKernel", "UpdateTime", "ApplyConstraints", "VirtualSites",
                                 "ApplyMonteCarloBarostat", "ApplyAndersenThermostat", "IntegrateVerletStep"})
            registerKernelFactory(name, factory);
    }
    const std::string& getName() const override {
        // The function returns a reference, so the string must outlive the call; a static local
        // does.
        static const std::string name = "ThermostatBarostatFake";
        return name;
    }
    double getSpeed() const override { return 1; }
    bool supportsDoublePrecision() const override { return true; }
};

/** Four free particles in a box of edge 2 with a barostat (the force at index 0). */
struct BarostatModel {
    // The Context built from a model uses this system and integrator, so the model must be
    // declared before the Context and outlive it. The tests do so, which makes the Context go
    // first at scope end.
    System system;
    VerletIntegrator integrator{0.001};
    MonteCarloBarostat* barostat;
    explicit BarostatModel(double pressure, double temperature, int frequency, int seed = 7) {
        for (int i = 0; i < 4; i++)
            system.addParticle(1.0);
        barostat = new MonteCarloBarostat(pressure, temperature, frequency);
        // A fixed seed makes the sequence of trials repeatable, so the accept and reject counts in
        // the tests do not vary between runs.
        barostat->setRandomNumberSeed(seed);
        system.addForce(barostat);
    }
};

// Relies on the barostat being force 0, as BarostatModel arranges. The cast is to a reference, so
// another force at that index throws std::bad_cast instead of giving a null pointer.
MonteCarloBarostatImpl& barostatImpl(Context& context, const System& system) {
    return dynamic_cast<MonteCarloBarostatImpl&>(Platform::getContextImpl(context).getForceImpl(system.getForce(0)));
}

double volume(Context& context) {
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    // The product of the diagonal is the volume of a box whose vectors are in the usual lower
    // triangular form. For the cubic box of edge 2 it gives 2*2*2 = 8.
    return a.x*b.y*c.z;
}

} // namespace

TEST(ThermostatBarostatTest, ParametersAndChecks) {
    AndersenThermostat thermostat(310, 2.5);
    EXPECT_EQ("AndersenTemperature", AndersenThermostat::Temperature());
    EXPECT_EQ("AndersenCollisionFrequency", AndersenThermostat::CollisionFrequency());
    EXPECT_EQ(310, thermostat.getDefaultTemperature());
    EXPECT_EQ(2.5, thermostat.getDefaultCollisionFrequency());
    EXPECT_EQ(0, thermostat.getRandomNumberSeed());
    EXPECT_FALSE(thermostat.usesPeriodicBoundaryConditions());
    MonteCarloBarostat barostat(1.5, 300);
    EXPECT_EQ("MonteCarloPressure", MonteCarloBarostat::Pressure());
    EXPECT_EQ("MonteCarloTemperature", MonteCarloBarostat::Temperature());
    EXPECT_EQ(1.5, barostat.getDefaultPressure());
    EXPECT_EQ(300, barostat.getDefaultTemperature());
    EXPECT_EQ(25, barostat.getFrequency());
    EXPECT_EQ(0, barostat.getRandomNumberSeed());
    EXPECT_FALSE(barostat.usesPeriodicBoundaryConditions());
    // Each case pairs a call that must be refused with its exact message. The NAN case matters
    // because NaN < 0 is false: a check written as a plain comparison with zero would let it
    // through.
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[] { AndersenThermostat(-1, 1); }, "AndersenThermostat: the temperature must not be negative"},
        {[] { AndersenThermostat(300, -0.5); }, "AndersenThermostat: the collision frequency must not be negative"},
        {[&] { thermostat.setDefaultTemperature(NAN); }, "AndersenThermostat: the temperature must not be negative"},
        {[] { MonteCarloBarostat(1, -3); }, "MonteCarloBarostat: the temperature must not be negative"},
        {[] { MonteCarloBarostat(INFINITY, 300); }, "MonteCarloBarostat: the pressure must be a finite number"},
        {[&] { barostat.setFrequency(-1); }, "MonteCarloBarostat: the frequency must not be negative"},
    };
    for (const auto& c : cases)
        expectMessage(c.action, c.message);
    // Refused calls change nothing.
    EXPECT_EQ(310, thermostat.getDefaultTemperature());
    EXPECT_EQ(25, barostat.getFrequency());
}

TEST(ThermostatBarostatTest, ContextParametersAndThermostatDispatch) {
    ThermostatBarostatPlatform platform;
    System system;
    for (int i = 0; i < 3; i++)
        system.addParticle(1.0);
    AndersenThermostat* thermostat = new AndersenThermostat(280, 4);
    thermostat->setRandomNumberSeed(21);
    system.addForce(thermostat);
    system.addForce(new MonteCarloBarostat(2, 290, 0));
    VerletIntegrator integrator(0.001);
    // Cleared before the Context is built, since its construction is what calls the kernels'
    // initialize and the next log comparison expects those entries. They come in the order the
    // forces were added, with the integrator last.
    callLog().clear();
    Context context(system, integrator, platform);
    EXPECT_EQ(280, context.getParameter("AndersenTemperature"));
    EXPECT_EQ(4, context.getParameter("AndersenCollisionFrequency"));
    EXPECT_EQ(2, context.getParameter("MonteCarloPressure"));
    EXPECT_EQ(290, context.getParameter("MonteCarloTemperature"));
    EXPECT_EQ((std::vector<std::string>{"initialize Andersen seed=21", "initialize barostat rigid=1", "initialize IntegrateVerletStep"}),
              callLog());
    // The thermostat acts once per step, before the forces; the barostat with
    // frequency 0 never.
    callLog().clear();
    integrator.step(2);
    EXPECT_EQ((std::vector<std::string>{"execute Andersen", "evaluate", "execute IntegrateVerletStep valid=1 groups=-1",
                                        "execute Andersen", "evaluate", "execute IntegrateVerletStep valid=1 groups=-1"}),
              callLog());
}

TEST(ThermostatBarostatTest, ParticleGroups) {
    System system;
    for (int i = 0; i < 7; i++)
        system.addParticle(1.0);
    system.addConstraint(5, 3, 0.1);
    system.addConstraint(1, 3, 0.1);
    // This third constraint closes the ring 5-3-1 and must neither add a group nor list a particle
    // twice. The result is ordered by the lowest index, with unconstrained particles as groups of
    // one.
    system.addConstraint(5, 1, 0.1);
    EXPECT_EQ((std::vector<std::vector<int>>{{0}, {1, 3, 5}, {2}, {4}, {6}}), AndersenThermostatImpl::calcParticleGroups(system));
    // With seven particles the valid indices are 0 to 6, so 7 is one past the end. addConstraint
    // accepts it here, and the group calculation reports it under its constraint index, 3, as the
    // fourth one added.
    system.addConstraint(6, 7, 0.1);
    expectMessage([&] { AndersenThermostatImpl::calcParticleGroups(system); },
                  "AndersenThermostat: constraint 3 has a particle index out of range");
}

TEST(ThermostatBarostatTest, TrialOrderAndMetropolisDecision) {
    // At 0 K and without energy change w = P dV: with P > 0 every compression
    // is accepted and every expansion rejected.
    ThermostatBarostatPlatform platform;
    BarostatModel model(10, 0, 1);
    Context context(model.system, model.integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    controls() = Controls();
    FakeBarostatKernel::scales.clear();
    int accepted = 0, rejected = 0;
    // Nine trials stay below the ten after which the volume step adapts, so the bound of 0.08
    // checked in the loop holds for each of them.
    for (int trial = 0; trial < 9; trial++) {
        SCOPED_TRACE(trial);
        Vec3 a, b, c;
        // The box must be read before the trial: an accepted trial replaces it, and both the
        // expected new edge and the expected old edge are derived from this value.
        context.getPeriodicBoxVectors(a, b, c);
        const double v0 = volume(context);
        callLog().clear();
        // The return value is true for a rejected trial too, because the positions were moved and
        // put back and the forces have to be computed again.
        EXPECT_TRUE(impl.updateContextState());
        const double s = FakeBarostatKernel::scales.back();
        const std::string newBox = edgeText(a*s), oldBox = edgeText(a);
        if (s < 1) {
            accepted++;
            EXPECT_EQ((std::vector<std::string>{"evaluate", "box " + newBox, "scale", "evaluate"}), callLog());
            // Three rounded edge products make up the new volume, so a small relative tolerance is
            // needed. The rejected branch compares exactly, because there the saved box is set
            // again and nothing is recomputed.
            EXPECT_NEAR(v0*s*s*s, volume(context), 1e-13*v0);
        }
        else {
            rejected++;
            // The kernel restores before the old box is set again.
            EXPECT_EQ((std::vector<std::string>{"evaluate", "box " + newBox, "scale", "evaluate", "restore", "box " + oldBox}), callLog());
            EXPECT_EQ(v0, volume(context));
        }
        // A trial changes the volume by at most the initial step of 1 % of V0 = 8.
        EXPECT_LE(std::fabs(v0*(s*s*s-1)), 0.08*(1+1e-12));
        EXPECT_FALSE(impl.getForcesValid());
    }
    // Without these two checks the loop would also pass if the seed produced only compressions or
    // only expansions, leaving one branch untested.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);

    // An energy rise is accepted with probability exp(-w/kT): here w = 1000 kT at
    // 300 K, so never.
    context.setParameter("MonteCarloTemperature", 300);
    context.setParameter("MonteCarloPressure", 0);
    // Scalings accepted in the first part are still counted, which does no harm. With 4 of them
    // the energies are 4000 kT before and 5000 kT after, still 1000 kT apart, and exp(-1000)
    // underflows to 0 in a double.
    controls().scaledEnergy = 1000*BOLTZ*300;
    const double v = volume(context);
    for (int trial = 0; trial < 5; trial++) {
        impl.updateContextState();
        EXPECT_EQ(v, volume(context));
    }
}

TEST(ThermostatBarostatTest, VolumeStepAdaptsEveryTenTrials) {
    ThermostatBarostatPlatform platform;
    // w = 0 for every trial (0 K, no pressure, no energy change): all accepted,
    // so the step grows by 1.1 every 10 trials up to 0.3 V.
    {
        BarostatModel model(0, 0, 1);
        Context context(model.system, model.integrator, platform);
        ContextImpl& impl = Platform::getContextImpl(context);
        controls() = Controls();
        MonteCarloBarostatImpl& barostat = barostatImpl(context, model.system);
        // The first step is 1 % of the initial volume, 0.01*8 = 0.08, and this variable follows
        // the rule for later steps in parallel with the barostat.
        double expected = 0.01*8;
        EXPECT_EQ(expected, barostat.getVolumeStep());
        int capped = 0;
        for (int round = 0; round < 60; round++) {
            for (int trial = 0; trial < 10; trial++)
                impl.updateContextState();
            // Must come before expected is updated, since it asks whether the cap binds in this
            // round. At a constant volume of 8 the cap would be 2.4, first exceeded in round 36
            // (0.08*1.1^36 is about 2.47), so 60 rounds leave room for the volume to drift.
            capped += (0.3*volume(context) < expected*1.1);
            // The cap uses the volume after the tenth trial of the round, so a shrinking box can
            // also lower the step.
            expected = std::min(expected*1.1, 0.3*volume(context));
            // An assertion that stops the test, because each later round builds on this value and
            // would fail as well.
            ASSERT_NEAR(expected, barostat.getVolumeStep(), 1e-12*expected) << "round " << round;
            EXPECT_EQ(0, barostat.getNumAttempted());
        }
        EXPECT_GT(capped, 0);
    }
    // Every trial rejected: the step shrinks by 1.1 every 10 trials.
    {
        BarostatModel model(0, 300, 1);
        Context context(model.system, model.integrator, platform);
        ContextImpl& impl = Platform::getContextImpl(context);
        controls() = Controls();
        controls().scaledEnergy = 1e6;
        MonteCarloBarostatImpl& barostat = barostatImpl(context, model.system);
        for (int trial = 0; trial < 35; trial++)
            impl.updateContextState();
        // 35 trials hold three full groups of ten, so the step is 0.08/1.331, about 0.0601. The
        // remaining five appear in the attempt counter, which restarts after each adaptation.
        EXPECT_NEAR(0.08/std::pow(1.1, 3), barostat.getVolumeStep(), 1e-15);
        EXPECT_EQ(5, barostat.getNumAttempted());
        EXPECT_EQ(0, barostat.getNumAccepted());
        EXPECT_EQ(8.0, volume(context));
    }
}

TEST(ThermostatBarostatTest, FrequencySeedAndFailedTrial) {
    ThermostatBarostatPlatform platform;
    // Frequency 3: a trial on every third state update only.
    std::vector<double> firstScales;
    for (int run = 0; run < 2; run++) {
        BarostatModel model(1, 300, 3, 55);
        Context context(model.system, model.integrator, platform);
        ContextImpl& impl = Platform::getContextImpl(context);
        controls() = Controls();
        FakeBarostatKernel::scales.clear();
        for (int call = 1; call <= 9; call++) {
            // Calls 3, 6 and 9 make a trial and return true; the others return false and leave the
            // scale list alone. The integer division call/3 gives the trials so far, for example
            // 8/3 = 2.
            EXPECT_EQ(call%3 == 0, impl.updateContextState()) << "call " << call;
            EXPECT_EQ((size_t) (call/3), FakeBarostatKernel::scales.size());
        }
        // The same seed gives the same trials.
        if (run == 0)
            firstScales = FakeBarostatKernel::scales;
        else
            EXPECT_EQ(firstScales, FakeBarostatKernel::scales);
    }
    // An evaluation that fails after the scaling leaves positions and box as
    // they were and reaches the caller.
    BarostatModel model(1, 300, 1);
    Context context(model.system, model.integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    controls() = Controls();
    controls().failWhenScaled = true;
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    FakeBarostatKernel::scales.clear();
    callLog().clear();
    expectMessage([&] { impl.updateContextState(); }, "evaluation failed");
    // Stops the test when no scaling took place, since the next check reads scales[0].
    ASSERT_EQ(1u, FakeBarostatKernel::scales.size());
    // The second "evaluate" is missing because that call throws. What follows is the same undo as
    // for a rejected trial: first the coordinates, then the old box.
    EXPECT_EQ((std::vector<std::string>{"evaluate", "box " + edgeText(a*FakeBarostatKernel::scales[0]), "scale", "restore", "box " + edgeText(a)}),
              callLog());
    EXPECT_EQ(8.0, volume(context));
    EXPECT_FALSE(impl.getForcesValid());
}
