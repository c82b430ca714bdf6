// Damaged input through the public API: every refused call names what is
// wrong and leaves the context as it was (it still gives its earlier
// energy), and a simulation that blew up fails its next evaluation with the
// NaN coordinate message instead of reading or writing outside its buffers.

#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const std::string nanMessage = "Particle coordinate is NaN.  For more information, see README.md#nan-coordinates";


/**
 * Twelve charged Lennard-Jones particles in a 2.4 nm periodic box (PME,
 * cutoff 1 nm), with two harmonic bonds and an angle among the first three.
 * The forces stay owned by the System; the pointers are for updates.
 */
struct Model {
    explicit Model(NonbondedForce::NonbondedMethod method = NonbondedForce::PME) {
        system.setDefaultPeriodicBoxVectors(Vec3(2.4, 0, 0), Vec3(0, 2.4, 0), Vec3(0, 0, 2.4));
        nonbonded = new NonbondedForce();
        nonbonded->setNonbondedMethod(method);
        nonbonded->setCutoffDistance(1.0);
        for (int i = 0; i < 12; i++) {
            system.addParticle(10.0+i);
            nonbonded->addParticle(i%2 == 0 ? 0.4 : -0.4, 0.3, 0.5);
            positions.push_back(Vec3(0.37*(i%4)+0.1, 0.41*((i/4)%3)+0.2, 0.29*(i%5)+0.05*i));
            velocities.push_back(Vec3(0.1*(i%3), -0.2, 0.05*i));
        }
        bonds = new HarmonicBondForce();
        bonds->addBond(0, 1, 0.35, 1000);
        bonds->addBond(1, 2, 0.4, 800);
        angles = new HarmonicAngleForce();
        angles->addAngle(0, 1, 2, 1.9, 100);
        for (int i = 0; i < 3; i++)
            for (int j = i+1; j < 3; j++)
                nonbonded->addException(i, j, 0, 1, 0);
        system.addForce(nonbonded);
        system.addForce(bonds);
        system.addForce(angles);
    }
    System system;
    NonbondedForce* nonbonded;
    HarmonicBondForce* bonds;
    HarmonicAngleForce* angles;
    std::vector<Vec3> positions, velocities;
};

/** Positions, velocities, time and step count, compared exactly. */
struct State {
    explicit State(Context& context) : positions(context.getPositions()), velocities(context.getVelocities()),
            time(context.getTime()), stepCount(context.getStepCount()) {
    }
    void expectEqual(const State& other) const {
        EXPECT_EQ(positions, other.positions);
        EXPECT_EQ(velocities, other.velocities);
        EXPECT_EQ(time, other.time);
        EXPECT_EQ(stepCount, other.stepCount);
    }
    std::vector<Vec3> positions, velocities;
    double time;
    long long stepCount;
};

class BadInput : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(BadInput, RefusedCallsNameTheValueAndChangeNothing) {
    Model model;
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    const double energy = context.getPotentialEnergy();
    ASSERT_TRUE(std::isfinite(energy));
    const State before(context);

    std::vector<Vec3> nanVelocity = model.velocities, farPosition = model.positions;
    nanVelocity[3].y = NaN;
    farPosition[1].x = 1e30;
    HarmonicBondForce& bonds = *model.bonds;
    HarmonicAngleForce& angles = *model.angles;
    NonbondedForce& nonbonded = *model.nonbonded;
    struct Case {
        std::string message;
        std::function<void()> refused;
        std::function<void()> undo;     // puts the force's parameters back
    };
    const std::function<void()> nothing = [] {};
    const Case cases[] = {
        {"Context: the velocity of particle 3 is not finite", [&] { context.setVelocities(nanVelocity); }, nothing},
        {"Context: the position of particle 1 lies too far outside the periodic box", [&] { context.setPositions(farPosition); }, nothing},
        {"Periodic box vectors are not in reduced form",
            [&] { context.setPeriodicBoxVectors(Vec3(inf, 0, 0), Vec3(0, 2.4, 0), Vec3(0, 0, 2.4)); }, nothing},
        {"Context: the time must be finite, not nan", [&] { context.setTime(NaN); }, nothing},
        {"Context: the step count must not be negative, not -1", [&] { context.setStepCount(-1); }, nothing},
        {"VerletIntegrator: the step size must be positive and finite, not 0",
            [&] { integrator.setStepSize(0); integrator.step(1); }, [&] { integrator.setStepSize(0.001); }},
        {"VerletIntegrator: the step size must be positive and finite, not -0.001",
            [&] { integrator.setStepSize(-0.001); integrator.step(1); }, [&] { integrator.setStepSize(0.001); }},
        {"VerletIntegrator: the step size must be positive and finite, not nan",
            [&] { integrator.setStepSize(NaN); integrator.step(1); }, [&] { integrator.setStepSize(0.001); }},
        {"HarmonicBondForce: bond 1 has force constant nan; it must be finite and not negative",
            [&] { bonds.setBondParameters(1, 1, 2, 0.4, NaN); bonds.updateParametersInContext(context); },
            [&] { bonds.setBondParameters(1, 1, 2, 0.4, 800); }},
        {"HarmonicBondForce: bond 0 has length -0.25; it must be finite and not negative",
            [&] { bonds.setBondParameters(0, 0, 1, -0.25, 1000); bonds.updateParametersInContext(context); },
            [&] { bonds.setBondParameters(0, 0, 1, 0.35, 1000); }},
        {"HarmonicBondForce: bond 1 joins particle 2 to itself",
            [&] { bonds.setBondParameters(1, 2, 2, 0.4, 800); bonds.updateParametersInContext(context); },
            [&] { bonds.setBondParameters(1, 1, 2, 0.4, 800); }},
        {"HarmonicAngleForce: angle 0 has force constant inf; it must be finite and not negative",
            [&] { angles.setAngleParameters(0, 0, 1, 2, 1.9, inf); angles.updateParametersInContext(context); },
            [&] { angles.setAngleParameters(0, 0, 1, 2, 1.9, 100); }},
        {"HarmonicAngleForce: angle 0 names a particle twice (0, 1, 0)",
            [&] { angles.setAngleParameters(0, 0, 1, 0, 1.9, 100); angles.updateParametersInContext(context); },
            [&] { angles.setAngleParameters(0, 0, 1, 2, 1.9, 100); }},
        {"NonbondedForce: the charge of particle 4 must be finite, not nan",
            [&] { nonbonded.setParticleParameters(4, NaN, 0.3, 0.5); nonbonded.updateParametersInContext(context); },
            [&] { nonbonded.setParticleParameters(4, 0.4, 0.3, 0.5); }},
        {"NonbondedForce: the sigma of particle 7 must be finite and not negative, not -0.29999999999999999",
            [&] { nonbonded.setParticleParameters(7, -0.4, -0.3, 0.5); nonbonded.updateParametersInContext(context); },
            [&] { nonbonded.setParticleParameters(7, -0.4, 0.3, 0.5); }},
        {"NonbondedForce: the epsilon of particle 5 must be finite and not negative, not inf",
            [&] { nonbonded.setParticleParameters(5, -0.4, 0.3, inf); nonbonded.updateParametersInContext(context); },
            [&] { nonbonded.setParticleParameters(5, -0.4, 0.3, 0.5); }},
        {"NonbondedForce: the epsilon of exception 2 must be finite and not negative, not nan",
            [&] { nonbonded.setExceptionParameters(2, 1, 2, 0, 1, NaN); nonbonded.updateParametersInContext(context); },
            [&] { nonbonded.setExceptionParameters(2, 1, 2, 0, 1, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.message, VarnTest::messageOf(c.refused));
        c.undo();
        State(context).expectEqual(before);
        EXPECT_EQ(energy, context.getPotentialEnergy());
    }
    // The context still steps.
    integrator.step(2);
    EXPECT_EQ(2, context.getStepCount());
}

TEST_P(BadInput, NonFiniteCoordinatesFailTheEvaluation) {
    // A blown-up state written straight to the device, as a step with a NaN
    // force leaves it: the evaluation (PME spreading and interpolation, the
    // neighbour list) stays inside its buffers and fails with the NaN message;
    // with the positions set again the context gives its energy as before.
    // Without a cutoff nothing indexes memory by position, and the NaN
    // energy is what reveals the coordinates (an infinite coordinate there
    // only takes its particle out of reach of the others, so only NaN
    // values are tried).
    for (NonbondedForce::NonbondedMethod method : {NonbondedForce::PME, NonbondedForce::NoCutoff}) {
        const bool cutoff = (method != NonbondedForce::NoCutoff);
        SCOPED_TRACE(cutoff ? "PME" : "no cutoff");
        Model model(method);
        VerletIntegrator integrator(0.001);
        Context context(model.system, integrator, VarnTest::platform(), properties());
        context.setPositions(model.positions);
        const double energy = context.getPotentialEnergy();
        const std::vector<Vec3> forces = context.getForces();
        VarnContext& cc = VarnTest::deviceContext(context);
        const std::vector<RaduVO::mm_double4> posq = VarnTest::readVec4(cc.getPosq());
        struct Case {
            int atom, component;
            double value;
        };
        for (const Case& k : {Case{0, 0, NaN}, Case{5, 1, inf}, Case{11, 2, -inf}, Case{7, 2, NaN}}) {
            if (!cutoff && !std::isnan(k.value))
                continue;
            SCOPED_TRACE(std::to_string(k.atom)+" "+std::to_string(k.component));
            std::vector<RaduVO::mm_double4> bad = posq;
            (k.component == 0 ? bad[k.atom].x : k.component == 1 ? bad[k.atom].y : bad[k.atom].z) = k.value;
            VarnTest::writeVec4(cc.getPosq(), bad);
            EXPECT_EQ(nanMessage, VarnTest::messageOf([&] { context.getPotentialEnergy(); }));
            if (cutoff) {
                EXPECT_EQ(nanMessage, VarnTest::messageOf([&] { context.getForces(); }));
            }
            // The same positions set through the Context: refused by the
            // reordering that wraps them (with a cutoff) or by the evaluation.
            std::vector<Vec3> positions = model.positions;
            positions[k.atom][k.component] = k.value;
            EXPECT_EQ(nanMessage, VarnTest::messageOf([&] { context.setPositions(positions); context.getPotentialEnergy(); }));
            context.setPositions(model.positions);
            // Summation order may differ after a reordering: a few rounding units.
            EXPECT_NEAR(energy, context.getPotentialEnergy(), tolerance(200, std::fabs(energy)));
            const std::vector<Vec3> again = context.getForces();
            for (size_t i = 0; i < forces.size(); i++)
                for (int d = 0; d < 3; d++)
                    EXPECT_NEAR(forces[i][d], again[i][d], tolerance(200, std::fabs(forces[i][d])+100)) << i;
        }
    }
}

TEST_P(BadInput, ATinyMassBlowsUpAndTheNextEvaluationSaysSo) {
    // A mass of 1e-300 is a valid number, but a step with it sends the
    // particle towards infinity (in "single" its inverse mass already is).
    // Stepping never crashes and never reports a non-finite state as a
    // result: once a coordinate is no longer finite, the next evaluation
    // fails with the NaN message.
    Model model;
    model.system.setParticleMass(4, 1e-300);
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), properties());
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    const double energy = context.getPotentialEnergy();
    const std::string none = "no exception";
    std::string message = none;
    for (int i = 0; i < 20 && message == none; i++)
        message = VarnTest::messageOf([&] { integrator.step(1); });
    if (message == none) {
        for (const Vec3& p : context.getPositions())
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << p;
    }
    else
        EXPECT_EQ(nanMessage, message);
    if (precision() == "single") {
        EXPECT_EQ(nanMessage, message) << "an infinite inverse mass must blow up at once";
    }
    context.setPositions(model.positions);
    context.setVelocities(model.velocities);
    EXPECT_NEAR(energy, context.getPotentialEnergy(), tolerance(200, std::fabs(energy)));
}

TEST_P(BadInput, FarAwayParticlesWithoutPeriodicBoundaries) {
    // Without a periodic box nothing is wrapped: a particle at 1e30 nm only
    // stretches the box that atom reordering bins the molecules in. Its
    // energy is that of a particle out of every other's reach, as at 1e3 nm.
    Model model(NonbondedForce::CutoffNonPeriodic);
    VerletIntegrator integrator(0.001);
    Context context(model.system, integrator, VarnTest::platform(), properties());
    std::vector<Vec3> positions = model.positions;
    positions[9] = Vec3(1e3, -1e3, 1e3);
    context.setPositions(positions);
    const double reachable = context.getPotentialEnergy();
    positions[9] = Vec3(1e30, -1e30, 1e30);
    context.setPositions(positions);
    EXPECT_NEAR(reachable, context.getPotentialEnergy(), tolerance(200, std::fabs(reachable)));
    for (int d = 0; d < 3; d++)
        EXPECT_NEAR(positions[9][d], context.getPositions()[9][d], 1e30*realEps());
}

VARN_INSTANTIATE_PRECISIONS(BadInput);

TEST(BadInputAtCreation, SystemsTheForcesCannotUseAreRefused) {
    // Each case damages one item of the model; the Context is refused with a
    // message naming the item and its value.
    struct Case {
        std::string message;
        std::function<void(Model&)> damage;
    };
    const Case cases[] = {
        {"Constraint 0: the distance must be positive and finite, not 0", [](Model& m) { m.system.addConstraint(3, 4, 0); }},
        {"Constraint 1: the distance must be positive and finite, not nan",
            [](Model& m) { m.system.addConstraint(3, 4, 0.1); m.system.addConstraint(5, 6, NaN); }},
        {"Constraint 1: particles 3 and 4 are already constrained by constraint 0",
            [](Model& m) { m.system.addConstraint(3, 4, 0.1); m.system.addConstraint(4, 3, 0.1); }},
        {"HarmonicBondForce: bond 2 has force constant -5; it must be finite and not negative",
            [](Model& m) { m.bonds->addBond(5, 6, 0.1, -5); }},
        {"HarmonicBondForce: bond 2 joins particle 6 to itself", [](Model& m) { m.bonds->addBond(6, 6, 0.1, 5); }},
        {"HarmonicAngleForce: angle 1 has angle nan; it must be finite and not negative",
            [](Model& m) { m.angles->addAngle(3, 4, 5, NaN, 10); }},
        {"HarmonicAngleForce: angle 1 names a particle twice (3, 3, 5)", [](Model& m) { m.angles->addAngle(3, 3, 5, 1, 10); }},
        {"NonbondedForce: the charge of particle 0 must be finite, not nan",
            [](Model& m) { m.nonbonded->setParticleParameters(0, NaN, 0.3, 0.5); }},
        {"NonbondedForce: the PME grid dimension 100000 is not between 1 and 16384",
            [](Model& m) { m.nonbonded->setPMEParameters(3.0, 100000, 100000, 100000); }},
        {"NonbondedForce: the PME Ewald alpha must be positive and finite, not inf",
            [](Model& m) { m.nonbonded->setPMEParameters(inf, 20, 20, 20); }},
        {"NonbondedForce: the Ewald error tolerance asks for a PME grid dimension of 4.2031070586379553e+61, more than 16384",
            [](Model& m) { m.nonbonded->setEwaldErrorTolerance(1e-300); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Model model;
        c.damage(model);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "single"}}); }));
    }
    // The host refuses an infinite mass or integrator setting outright.
    System system;
    EXPECT_EQ("System: the mass of particle 0 must be finite, not inf", VarnTest::messageOf([&] { system.addParticle(inf); }));
    system.addParticle(1.0);
    EXPECT_EQ("System: the mass of particle 0 must be finite, not inf", VarnTest::messageOf([&] { system.setParticleMass(0, inf); }));
    EXPECT_EQ(1.0, system.getParticleMass(0));
    LangevinMiddleIntegrator langevin(300, 1, 0.002);
    EXPECT_EQ("LangevinMiddleIntegrator: the friction coefficient must be finite, not inf", VarnTest::messageOf([&] { langevin.setFriction(inf); }));
    EXPECT_EQ("LangevinMiddleIntegrator: the temperature must be finite, not inf", VarnTest::messageOf([&] { langevin.setTemperature(inf); }));
    EXPECT_EQ(1.0, langevin.getFriction());
    EXPECT_EQ(300.0, langevin.getTemperature());
}

TEST(BadInputAtCreation, LangevinStepSizeIsCheckedBeforeTheStep) {
    Model model;
    LangevinMiddleIntegrator integrator(300, 1, 0.002);
    Context context(model.system, integrator, VarnTest::platform(), {{"Precision", "single"}});
    context.setPositions(model.positions);
    const double energy = context.getPotentialEnergy();
    integrator.setStepSize(inf);
    EXPECT_EQ("LangevinMiddleIntegrator: the step size must be positive and finite, not inf", VarnTest::messageOf([&] { integrator.step(1); }));
    EXPECT_EQ(0, context.getStepCount());
    EXPECT_NEAR(model.positions[0].x, context.getPositions()[0].x, 1e-7);
    EXPECT_EQ(energy, context.getPotentialEnergy());
}
