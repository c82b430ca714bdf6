// VariableVerletIntegrator and VariableLangevinIntegrator on a Context of
// "VUD" in the three precision modes: every step equals
// sqrt(errorTol / sqrt(sum |F/m|^2 / 3N)) computed here from the forces read
// back, within the doubling, 10 % and maximum-step rules; stepTo lands
// exactly on the requested time; the energy error of variable Verlet falls
// with the error tolerance; variable Langevin holds the bath temperature;
// systems of one and two particles run; without forces stepTo moves free
// particles by v t, and a step that nothing bounds is refused with the
// state unchanged.

#include "IntegratorTestSystems.h"
#include "VarnTestSupport.h"
#include "IntegrationUtilities.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VariableLangevinIntegrator.h"
#include "raduvo/VariableVerletIntegrator.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

/** One of the two variable-step integrators behind one interface. */
struct Variable {
    std::unique_ptr<VariableVerletIntegrator> verlet;
    std::unique_ptr<VariableLangevinIntegrator> langevin;

    Variable(bool isLangevin, double errorTol, double temperature = 0, double friction = 0, int seed = 1) {
        if (isLangevin) {
            langevin.reset(new VariableLangevinIntegrator(temperature, friction, errorTol));
            langevin->setRandomNumberSeed(seed);
        }
        else
            verlet.reset(new VariableVerletIntegrator(errorTol));
    }
    Integrator& integrator() {
        return (verlet ? (Integrator&) *verlet : (Integrator&) *langevin);
    }
    std::string name() const {
        return (verlet ? "VariableVerletIntegrator" : "VariableLangevinIntegrator");
    }
    void stepTo(double time) {
        if (verlet)
            verlet->stepTo(time);
        else
            langevin->stepTo(time);
    }
    void setMaximumStepSize(double size) {
        if (verlet)
            verlet->setMaximumStepSize(size);
        else
            langevin->setMaximumStepSize(size);
    }
    double errorTolerance() const {
        return (verlet ? verlet->getErrorTolerance() : langevin->getErrorTolerance());
    }
};

/** The rules applied to a raw error-based step: doubling limit, 10 % hold, maximum. */
double applyRules(double raw, double previous, double maximum) {
    double dt = raw;
    if (previous > 0)
        dt = std::min(dt, 2*previous);
    if (dt > previous && dt < 1.1*previous)
        dt = previous;
    if (maximum > 0 && dt > maximum)
        dt = maximum;
    return dt;
}

class VariableTest : public VarnTest::PrecisionTest {
};

} // namespace

TEST_P(VariableTest, StepSizeFollowsTheErrorRule) {
    // Cases: 24 oscillators of three masses and two stiffnesses (48
    // particles with the massless anchors), and a single spring between two
    // particles; both integrators.
    struct Case {
        bool langevin;
        int oscillators;
    };
    const Case cases[] = {{false, 24}, {true, 24}, {false, 1}, {true, 1}};
    int doubled = 0, held = 0, capped = 0, free = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.langevin ? "Langevin" : "Verlet")+" with "+std::to_string(tc.oscillators)+" oscillators");
        VarnTest::Oscillators osc(tc.oscillators, {1.0, 2.0, 3.0}, {1000.0, 3000.0}, 0.03, 7);
        System& system = osc.system;
        if (tc.oscillators == 1) {
            // Two particles: make the anchor a massive particle.
            system.setParticleMass(osc.anchor[0], 5.0);
        }
        Variable v(tc.langevin, 1e-5, 300, 5, 3);
        Context context(system, v.integrator(), VarnTest::platform(), properties());
        context.setPositions(osc.positions);
        context.setVelocities(VarnTest::thermalVelocities(system, 300, 8));
        const int n = system.getNumParticles();
        // A first step cut by the time limit, so that the next ones are held
        // by the doubling rule.
        v.stepTo(1e-5);
        EXPECT_EQ(1e-5, context.getTime());
        EXPECT_EQ(1, context.getStepCount());
        // Relative tolerance of the step: the forces read back are rounded to
        // `real` and the device sums n terms in `mixed`; the step goes as the
        // sum to the power -1/4.
        const double tau = 20*realEps()*std::max(1, n/8);
        double maximum = 0;
        for (int s = 0; s < 40; s++) {
            if (s == 30) {
                maximum = 0.7*v.integrator().getStepSize();
                v.setMaximumStepSize(maximum);
            }
            const std::vector<Vec3> f = context.getForces(), x0 = context.getPositions();
            double sum = 0;
            for (int i = 0; i < n; i++) {
                const double m = system.getParticleMass(i);
                if (m != 0)
                    sum += f[i].dot(f[i])/(m*m);
            }
            const double raw = std::sqrt(v.errorTolerance()/std::sqrt(sum/(3*n)));
            const double previous = v.integrator().getStepSize();
            const double time = context.getTime();
            v.integrator().step(1);
            const double dt = v.integrator().getStepSize();
            // Accept the rules applied to the raw step perturbed by the
            // tolerance, so that a case at a threshold may go either way.
            bool match = false;
            for (double p : {1-tau, 1.0, 1+tau})
                match = match || std::fabs(applyRules(raw*p, previous, maximum)-dt) <= 2*tau*dt;
            EXPECT_TRUE(match) << "step " << s << ": took " << dt << ", raw " << raw << ", previous " << previous;
            const double expected = applyRules(raw, previous, maximum);
            if (maximum > 0 && expected == maximum)
                capped++;
            else if (previous > 0 && expected == 2*previous)
                doubled++;
            else if (expected == previous)
                held++;
            else
                free++;
            EXPECT_NEAR(time+dt, context.getTime(), 1e-15);
            // The step returned is the one the positions took: x' - x = dt v'.
            const std::vector<Vec3> x1 = context.getPositions(), v1 = context.getVelocities();
            for (int i = 0; i < n; i++)
                for (int c = 0; c < 3; c++)
                    EXPECT_NEAR(x1[i][c]-x0[i][c], dt*v1[i][c], 8*realEps()*(2+std::fabs(x1[i][c]))+20*mixedEps()*std::fabs(dt*v1[i][c]));
        }
    }
    // Every rule decided some steps.
    std::cout << precision() << ": steps doubled " << doubled << ", held " << held << ", capped " << capped << ", free " << free << std::endl;
    EXPECT_GT(doubled, 0);
    EXPECT_GT(held, 0);
    EXPECT_GT(capped, 0);
    EXPECT_GT(free, 0);
}

TEST_P(VariableTest, StepToLandsExactlyOnTheTime) {
    for (bool isLangevin : {false, true}) {
        SCOPED_TRACE(isLangevin ? "Langevin" : "Verlet");
        VarnTest::Oscillators osc(8, {1.0, 2.0}, {1000.0, 3000.0}, 0.03, 9);
        Variable v(isLangevin, 1e-5, 300, 5, 4);
        Context context(osc.system, v.integrator(), VarnTest::platform(), properties());
        context.setPositions(osc.positions);
        context.setVelocities(VarnTest::thermalVelocities(osc.system, 300, 10));
        // 0.0123 and 0.0223 are not floats: the last step of each stepTo is
        // cut to the remaining time and the clock set to the target itself.
        v.stepTo(0.0123);
        EXPECT_EQ(0.0123, context.getTime());
        const long long steps = context.getStepCount();
        EXPECT_GT(steps, 3);
        // A maximum step size below the error-based step decides every step;
        // the clock advances by the steps taken (it is not moved to the
        // unbounded limit of step()).
        const double maximum = 0.25*v.integrator().getStepSize()+1e-5;
        v.setMaximumStepSize(maximum);
        double sum = context.getTime();
        for (int s = 0; s < 3; s++) {
            v.integrator().step(1);
            EXPECT_NEAR(maximum, v.integrator().getStepSize(), maximum*mixedEps());
            sum += v.integrator().getStepSize();
            EXPECT_NEAR(sum, context.getTime(), 1e-15);
        }
        v.stepTo(0.0223);
        EXPECT_EQ(0.0223, context.getTime());
        EXPECT_GE(context.getStepCount(), steps+3+(long long) std::floor((0.0223-sum)/maximum));
        // A time already reached takes no step.
        const long long count = context.getStepCount();
        v.stepTo(0.02);
        v.stepTo(0.0223);
        EXPECT_EQ(count, context.getStepCount());
        EXPECT_EQ(0.0223, context.getTime());
    }
}

TEST_P(VariableTest, VerletEnergyErrorFallsWithTheTolerance) {
    // Oscillators of three masses and two stiffnesses (omega 18 to 55 /ps):
    // the leapfrog energy error goes as (omega dt)^2 and dt as the square
    // root of the tolerance, so a tenfold smaller tolerance must shrink the
    // energy error severalfold (tenfold in theory; at least threefold here).
    VarnTest::Oscillators osc(24, {1.0, 2.0, 3.0}, {1000.0, 3000.0}, 0.03, 12);
    const std::vector<Vec3> v0 = VarnTest::thermalVelocities(osc.system, 300, 13);
    const double tolerances[] = {1e-4, 1e-5};
    double rms[2], slope[2], meanStep[2];
    for (int t = 0; t < 2; t++) {
        VariableVerletIntegrator integrator(tolerances[t]);
        Context context(osc.system, integrator, VarnTest::platform(), properties());
        context.setPositions(osc.positions);
        context.setVelocities(v0);
        const int samples = 50;
        const double interval = 0.02;
        std::vector<double> time, energy;
        for (int s = 0; s <= samples; s++) {
            if (s > 0)
                integrator.stepTo(s*interval);
            context.getForces();           // forces of the current positions for the half-step shift
            time.push_back(context.getTime());
            energy.push_back(osc.energy(context.getPositions())+context.getKineticEnergy());
        }
        double sum2 = 0, mt = 0, me = 0, stt = 0, ste = 0;
        for (int s = 0; s <= samples; s++) {
            sum2 += (energy[s]-energy[0])*(energy[s]-energy[0]);
            mt += time[s]/(samples+1);
            me += energy[s]/(samples+1);
        }
        for (int s = 0; s <= samples; s++) {
            stt += (time[s]-mt)*(time[s]-mt);
            ste += (time[s]-mt)*(energy[s]-me);
        }
        rms[t] = std::sqrt(sum2/samples);
        slope[t] = ste/stt*1000/osc.degreesOfFreedom();     // kJ/mol/ns/dof
        meanStep[t] = samples*interval/context.getStepCount();
        std::cout << precision() << ": tolerance " << tolerances[t] << ": mean step " << meanStep[t] << " ps, energy error rms "
                  << rms[t] << " kJ/mol of " << energy[0] << ", drift " << slope[t] << " kJ/mol/ns/dof" << std::endl;
    }
    EXPECT_LT(rms[1], rms[0]/3);
    EXPECT_LT(std::fabs(slope[1]), std::fabs(slope[0])/3);
    // Rounding floor of the energy in "single": ~1e-6 of it per sample.
    EXPECT_LT(rms[1], 0.01*std::fabs(0.0+osc.degreesOfFreedom()*0.5*BOLTZ*300));
    // The drift at the smaller tolerance: a floor for rounding plus what the
    // oscillation of the error can fake over 1 ps.
    EXPECT_LT(std::fabs(slope[1]), (precision() == "single" ? 0.5 : 0.01)+4*rms[1]*1000/osc.degreesOfFreedom());
    EXPECT_GT(meanStep[0], 2*meanStep[1]);
}

TEST_P(VariableTest, LangevinHoldsTheTemperature) {
    // 64 identical critically damped oscillators (gamma = 2 omega). The
    // velocity correlation of the continuous process is
    // rho(t) = exp(-omega t) (1 - omega t), that of the kinetic energy
    // rho(t)^2, so the mean of n samples at spacing h has the standard error
    // sqrt(N/2) kT sqrt(g/n), g = 1 + 2 sum_j rho(j h)^4. Allowed besides
    // five standard errors: (omega dt)^2 of the value for the discretisation.
    const double mass = 4, k = 4000, temperature = 300;
    const double omega = std::sqrt(k/mass), friction = 2*omega;
    VarnTest::Oscillators osc(64, {mass}, {k}, 0.01, 21);
    VariableLangevinIntegrator integrator(temperature, friction, 2e-4);
    integrator.setRandomNumberSeed(77);
    Context context(osc.system, integrator, VarnTest::platform(), properties());
    context.setPositions(osc.positions);
    integrator.stepTo(0.6);
    const int samples = 600;
    const double h = 0.02;
    double sum = 0, largestStep = 0;
    for (int s = 1; s <= samples; s++) {
        integrator.stepTo(0.6+s*h);
        largestStep = std::max(largestStep, integrator.getStepSize());
        context.getForces();
        sum += context.getKineticEnergy();
    }
    const int dof = osc.degreesOfFreedom();
    const double kT = BOLTZ*temperature, expected = 0.5*dof*kT;
    double g = 1;
    for (int j = 1; j < 1000; j++) {
        const double rho = std::exp(-omega*j*h)*(1-omega*j*h);
        g += 2*rho*rho*rho*rho;
    }
    const double sigma = std::sqrt(0.5*dof)*kT*std::sqrt(g/samples);
    const double mean = sum/samples;
    const double bias = std::pow(omega*largestStep, 2)*expected;
    std::cout << precision() << ": <KE> " << mean << " expected " << expected << " +- " << sigma << ", omega dt up to " << omega*largestStep << std::endl;
    EXPECT_NEAR(expected, mean, 5*sigma+bias);
    EXPECT_LT(omega*largestStep, 0.15);
}

TEST_P(VariableTest, WithoutForcesStepToMovesFreeParticlesAndAnUnboundedStepIsRefused) {
    // Cases: one free particle; three particles, one of them massless; for
    // both integrators (the Langevin one at T = 0 and friction 0, where it
    // is the Verlet step).
    struct Case {
        bool langevin;
        int particles;
    };
    const Case cases[] = {{false, 1}, {true, 1}, {false, 3}, {true, 3}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::string(tc.langevin ? "Langevin" : "Verlet")+" with "+std::to_string(tc.particles)+" particles");
        VarnTest::FreeParticles free(tc.particles, 1);
        const System& system = free.system;
        const std::vector<Vec3>& positions = free.positions;
        const std::vector<Vec3>& velocities = free.velocities;
        Variable v(tc.langevin, 1e-4);
        Context context(system, v.integrator(), VarnTest::platform(), properties());
        context.setPositions(positions);
        context.setVelocities(velocities);
        const std::vector<Vec3> x0 = context.getPositions(), v0 = context.getVelocities();
        IntegrationUtilities& integration = VarnTest::deviceContext(context).getIntegrationUtilities();
        // Nothing bounds the first step of step(): refused, nothing changes.
        try {
            v.integrator().step(1);
            ADD_FAILURE() << "an unbounded step was taken";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(v.name()+": no force acts on any particle and no maximum step size is set, so the step size is unbounded; "
                      "set a maximum step size or use stepTo()", std::string(e.what()));
        }
        EXPECT_EQ(0.0, context.getTime());
        EXPECT_EQ(0, context.getStepCount());
        EXPECT_EQ(0.0, integration.getLastStepSize());
        const std::vector<Vec3> x1 = context.getPositions(), v1 = context.getVelocities();
        for (int i = 0; i < tc.particles; i++)
            for (int c = 0; c < 3; c++) {
                EXPECT_EQ(x0[i][c], x1[i][c]);
                EXPECT_EQ(v0[i][c], v1[i][c]);
            }
        // stepTo: the time limit bounds it, one step to exactly the target;
        // each particle moves by v t.
        const double t = 0.01;
        v.stepTo(t);
        EXPECT_EQ(t, context.getTime());
        EXPECT_EQ(1, context.getStepCount());
        EXPECT_NEAR(t, v.integrator().getStepSize(), t*mixedEps());
        std::vector<Vec3> x2 = context.getPositions(), v2 = context.getVelocities();
        for (int i = 0; i < tc.particles; i++)
            for (int c = 0; c < 3; c++) {
                const double moved = (system.getParticleMass(i) == 0 ? 0.0 : v0[i][c]*t);
                EXPECT_NEAR(x0[i][c]+moved, x2[i][c], 4*realEps()*(1+std::fabs(x2[i][c]))+4*mixedEps()*std::fabs(moved)) << "particle " << i;
                EXPECT_NEAR(v0[i][c], v2[i][c], 8*realEps()*(1+std::fabs(x2[i][c]))/t+4*mixedEps()*std::fabs(v0[i][c])) << "particle " << i;
            }
        // Later zero-force steps take the largest step the rules allow:
        // twice the previous one, then the maximum step size.
        v.integrator().step(1);
        EXPECT_NEAR(2*t, v.integrator().getStepSize(), 2*t*mixedEps());
        EXPECT_NEAR(3*t, context.getTime(), 4*mixedEps()*3*t);     // the steps are `mixed` values
        v.setMaximumStepSize(0.015);
        v.integrator().step(2);
        EXPECT_NEAR(0.015, v.integrator().getStepSize(), 0.015*mixedEps());
        EXPECT_NEAR(0.06, context.getTime(), 8*mixedEps()*0.06);
        x2 = context.getPositions();
        for (int i = 0; i < tc.particles; i++)
            for (int c = 0; c < 3; c++) {
                const double moved = (system.getParticleMass(i) == 0 ? 0.0 : v0[i][c]*0.06);
                EXPECT_NEAR(x0[i][c]+moved, x2[i][c], 16*realEps()*(1+std::fabs(x2[i][c]))+16*mixedEps()*std::fabs(moved)) << "particle " << i;
            }
    }
}

TEST_P(VariableTest, ARefusedLangevinStepDrawsNoRandomNumbers) {
    // Two contexts with the same seed at 300 K; one first tries a refused
    // step. Both then follow the same noise exactly.
    std::vector<Vec3> result[2];
    for (int run = 0; run < 2; run++) {
        System system;
        for (int i = 0; i < 4; i++)
            system.addParticle(1.0+i);
        std::vector<Vec3> positions = {Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1)};
        VariableLangevinIntegrator integrator(300, 5, 1e-4);
        integrator.setRandomNumberSeed(5);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        if (run == 1) {
            EXPECT_THROW(integrator.step(1), RaduVOException);
        }
        integrator.stepTo(0.01);
        integrator.setMaximumStepSize(0.004);
        integrator.step(3);
        result[run] = context.getPositions();
        std::vector<Vec3> vel = context.getVelocities();
        EXPECT_GT(vel[0].dot(vel[0]), 0.0);
    }
    for (int i = 0; i < 4; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(result[0][i][c], result[1][i][c]);
}

VARN_INSTANTIATE_PRECISIONS(VariableTest);
