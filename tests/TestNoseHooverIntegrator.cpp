// NoseHooverIntegrator on a Context of "VUD" in the three precision modes.
// The chain states and velocity scale factors of each step are compared with
// a double-precision reference of the chain equations written here (every
// Yoshida-Suzuki order, several sub-step counts and chain lengths, pairs,
// a step-size change); without a thermostat the step is velocity Verlet;
// particles outside every thermostat follow their own NVE motion; whole-
// system chains hold the canonical mean and variance of the kinetic energy of
// a Lennard-Jones fluid and a rigid-water box and conserve the extended
// energy; Drude-like pairs keep a cold relative motion behind a hard wall;
// chain states round-trip through the accessors and checkpoints, and damaged
// checkpoint sections are refused.

#include "IntegratorTestSystems.h"
#include "VarnContext.h"
#include "VarnTestSupport.h"
#include "raduvo/CMMotionRemover.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/NoseHooverIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <vector>

using namespace RaduVO;

namespace {

void expectMessage(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(message, std::string(e.what()));
    }
}

using VarnTest::thermalVelocities;

/**
 * Reference of one chain state in double precision: the chain equations of
 * motion integrated with numMTS sub-steps, each a Yoshida-Suzuki product of
 * the given weights, as the device does it. Returns the velocity scale
 * factor of the step; a kinetic energy below 1e-8 leaves everything alone
 * (returns 1, the velocities are then effectively at rest).
 */
double referencePropagate(std::vector<double>& eta, std::vector<double>& xi, double kineticEnergy, int numMTS,
                          const std::vector<double>& weights, int numDOFs, double kT, double frequency, double timeStep) {
    if (kineticEnergy < 1e-8)
        return 1.0;
    const int L = (int) eta.size();
    std::vector<double> Q(L, kT/(frequency*frequency)), G(L);
    Q[0] *= numDOFs;
    const double h = timeStep/numMTS;
    double scale = 1;
    G[0] = (2*kineticEnergy-numDOFs*kT)/Q[0];
    for (int b = 0; b+1 < L; b++)
        G[b+1] = (Q[b]*xi[b]*xi[b]-kT)/Q[b+1];
    for (int m = 0; m < numMTS; m++)
        for (double ys : weights) {
            const double w = ys*h;
            xi[L-1] += 0.5*w*G[L-1];
            for (int b = L-2; b >= 0; b--) {
                double a = std::exp(-0.25*w*xi[b+1]);
                xi[b] = a*(a*xi[b]+0.5*w*G[b]);
            }
            scale *= std::exp(-w*xi[0]);
            for (int b = 0; b < L; b++)
                eta[b] += xi[b]*w;
            G[0] = (scale*scale*2*kineticEnergy-numDOFs*kT)/Q[0];
            for (int b = 0; b+1 < L; b++) {
                double a = std::exp(-0.25*w*xi[b+1]);
                xi[b] = a*(a*xi[b]+0.5*w*G[b]);
                G[b+1] = (Q[b]*xi[b]*xi[b]-kT)/Q[b+1];
            }
            xi[L-1] += 0.5*w*G[L-1];
        }
    return scale;
}

/** The Yoshida-Suzuki weights; the device holds them as `real` (float except in "double"). */
std::vector<double> yoshidaSuzukiWeights(int count, bool asFloat) {
    static const std::map<int, std::vector<double>> weights = {
        {1, {1.0}},
        {3, {0.828981543588751, -0.657963087177502, 0.828981543588751}},
        {5, {0.2967324292201065, 0.2967324292201065, -0.186929716880426, 0.2967324292201065, 0.2967324292201065}},
        {7, {0.784513610477560, 0.235573213359357, -1.17767998417887, 1.31518632068391, -1.17767998417887,
             0.235573213359357, 0.784513610477560}}};
    std::vector<double> w = weights.at(count);
    if (asFloat)
        for (double& x : w)
            x = (float) x;
    return w;
}

double kineticEnergy(const System& system, const std::vector<Vec3>& v, const std::vector<int>& atoms) {
    double ke = 0;
    for (int i : atoms)
        ke += 0.5*system.getParticleMass(i)*v[i].dot(v[i]);
    return ke;
}

/** Centre-of-mass and relative kinetic energy of pairs. */
std::pair<double, double> pairEnergies(const System& system, const std::vector<Vec3>& v, const std::vector<std::pair<int, int>>& pairs) {
    double com = 0, rel = 0;
    for (const auto& p : pairs) {
        double m1 = system.getParticleMass(p.first), m2 = system.getParticleMass(p.second), M = m1+m2;
        Vec3 cv = (v[p.first]*m1+v[p.second]*m2)*(1/M), rv = v[p.second]-v[p.first];
        com += 0.5*M*cv.dot(cv);
        rel += 0.5*m1*m2/M*rv.dot(rv);
    }
    return {com, rel};
}

/** A chain of particles joined by springs, starting at offset (masses 4 to 8). */
std::vector<int> addSpringChain(System& system, HarmonicBondForce& bonds, std::vector<Vec3>& positions, int count, Vec3 offset, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    std::vector<int> atoms;
    for (int i = 0; i < count; i++) {
        atoms.push_back(system.addParticle(4.0+i%5));
        positions.push_back(offset+Vec3(0.15*i+u(gen), u(gen), u(gen)));
        if (i > 0)
            bonds.addBond(atoms[i-1], atoms[i], 0.15, 1000.0+100*(i%3));
    }
    return atoms;
}

/** An argon-like Lennard-Jones fluid (liquid density) with a switched cutoff. */
void buildLennardJonesFluid(System& system, std::vector<Vec3>& positions, int perSide) {
    const double spacing = 0.36, box = perSide*spacing;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* lj = new NonbondedForce();
    lj->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    lj->setCutoffDistance(std::min(0.9, 0.49*box));
    lj->setUseSwitchingFunction(true);
    lj->setSwitchingDistance(std::min(0.9, 0.49*box)-0.1);
    lj->setUseDispersionCorrection(false);
    system.addForce(lj);
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    for (int i = 0; i < perSide*perSide*perSide; i++) {
        system.addParticle(39.948);
        lj->addParticle(0.0, 0.3405, 0.996);
        positions.push_back(Vec3(spacing*(i%perSide+0.5)+u(gen), spacing*((i/perSide)%perSide+0.5)+u(gen), spacing*(i/(perSide*perSide)+0.5)+u(gen)));
    }
}

/** Rigid three-site waters (reaction-field cutoff) on a cubic grid at liquid density. */
void buildWaterBox(System& system, std::vector<Vec3>& positions, int perSide) {
    const double spacing = 0.3107, r = 0.1, theta = 109.47*M_PI/180;
    const double box = perSide*spacing;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(std::min(0.9, 0.49*box));
    nonbonded->setUseDispersionCorrection(false);
    system.addForce(nonbonded);
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> angle(0, 2*M_PI);
    for (int i = 0; i < perSide*perSide*perSide; i++) {
        Vec3 o(spacing*(i%perSide+0.5), spacing*((i/perSide)%perSide+0.5), spacing*(i/(perSide*perSide)+0.5));
        double phi = angle(gen);
        Vec3 u(std::cos(phi), std::sin(phi), 0), w(-std::sin(phi)*0.6, std::cos(phi)*0.6, 0.8);
        int a = system.addParticle(15.9994), b = system.addParticle(1.008), c = system.addParticle(1.008);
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
}

/** Mean and variance of a sampled series with their errors from block averages, and the drift of a second series. */
struct SampleStatistics {
    double mean, meanError, variance, varianceError, drift, fluctuation;
    static SampleStatistics of(const std::vector<double>& x, const std::vector<double>& t, const std::vector<double>& e, int blocks) {
        SampleStatistics s;
        const int perBlock = (int) x.size()/blocks;
        std::vector<double> means, variances;
        for (int b = 0; b < blocks; b++) {
            double m = 0, m2 = 0;
            for (int i = b*perBlock; i < (b+1)*perBlock; i++) {
                m += x[i]/perBlock;
                m2 += x[i]*x[i]/perBlock;
            }
            means.push_back(m);
            variances.push_back(m2-m*m);
        }
        auto meanAndError = [blocks](const std::vector<double>& v, double& mean, double& error) {
            mean = 0;
            for (double y : v)
                mean += y/blocks;
            double var = 0;
            for (double y : v)
                var += (y-mean)*(y-mean)/(blocks-1);
            error = std::sqrt(var/blocks);
        };
        meanAndError(means, s.mean, s.meanError);
        double meanVariance;
        meanAndError(variances, meanVariance, s.varianceError);
        // The variance about the overall mean (block variances miss the spread of the block means).
        s.variance = 0;
        for (int i = 0; i < blocks*perBlock; i++)
            s.variance += (x[i]-s.mean)*(x[i]-s.mean)/(blocks*perBlock);
        s.drift = VarnTest::fitLine(t, e, s.fluctuation);
        return s;
    }
};

class NoseHooverTest : public VarnTest::PrecisionTest {
protected:
    /** Mixed-precision values rounded as the device holds a `mixed` argument. */
    double asMixed(double x) const {
        return precision() == "single" ? (double) (float) x : x;
    }
    /**
     * Runs a whole-system chain at temperature and checks the canonical
     * kinetic energy: <KE> = N_dof kT/2, Var(KE) = N_dof (kT)^2/2 (N_dof by
     * the host's rule), each within four block-average standard errors plus
     * a stated systematic allowance, and the drift of KE + PE + heat-bath
     * energy against a budget per ns and degree of freedom.
     */
    void checkCanonical(const System& system, const std::vector<Vec3>& positions, int expectedDof, double temperature, double frequency,
                        double dt, int equilibration, int samples, int stepsPerSample, double driftFloor) {
        NoseHooverIntegrator integrator(temperature, frequency, dt, 3, 3, 7);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        context.applyConstraints(1e-6);
        context.setVelocities(thermalVelocities(system, temperature, 21));
        context.applyVelocityConstraints(1e-6);
        ASSERT_EQ(expectedDof, integrator.getThermostat(0).getNumDegreesOfFreedom());
        integrator.step(equilibration);
        std::vector<double> ke, t, e;
        for (int s = 0; s < samples; s++) {
            integrator.step(stepsPerSample);
            const double kinetic = context.getKineticEnergy();
            ke.push_back(kinetic);
            if (s%10 == 0) {
                t.push_back(context.getTime());
                e.push_back(kinetic+context.getPotentialEnergy()+integrator.computeHeatBathEnergy());
            }
        }
        SampleStatistics stats = SampleStatistics::of(ke, t, e, 20);
        const double kT = BOLTZ*temperature;
        const double expectedMean = 0.5*expectedDof*kT, expectedVariance = 0.5*expectedDof*kT*kT;
        const double drift = stats.drift*1000/expectedDof;    // kJ/mol per ns per degree of freedom
        const double window = t.back()-t.front();
        // The slope that the energy's own fluctuation can fake over the window: 4 fluctuations per window.
        const double driftBudget = driftFloor+4*stats.fluctuation/window*1000/expectedDof;
        std::cout << precision() << ": <KE> " << stats.mean << " +- " << stats.meanError << " (expected " << expectedMean
                  << "), Var(KE) " << stats.variance << " +- " << stats.varianceError << " (expected " << expectedVariance
                  << "), extended-energy drift " << drift << " kJ/mol/ns/dof (budget " << driftBudget << ")" << std::endl;
        // Systematic allowances: the centre-of-mass momentum is conserved, so
        // the thermal degrees of freedom are 3 fewer than the chain's and the
        // variance is larger by N_dof/(N_dof-3); the half-step velocities
        // are canonical to O(dt^2). 0.5 % on the mean, 5 % on the variance.
        EXPECT_NEAR(expectedMean, stats.mean, 4*stats.meanError+0.005*expectedMean);
        EXPECT_NEAR(expectedVariance, stats.variance, 4*stats.varianceError+0.05*expectedVariance);
        // The errors must be small enough for the checks to mean something.
        EXPECT_LT(stats.meanError, 0.01*expectedMean);
        EXPECT_LT(stats.varianceError, 0.1*expectedVariance);
        EXPECT_LT(std::fabs(drift), driftBudget);
    }
};

} // namespace

// Free particles (no forces): a step changes velocities only by the chain
// scale factors, so every chain's state and every velocity after each step
// follow from the reference chain alone. Five chains of different
// Yoshida-Suzuki orders, sub-step counts and lengths, one of them with pairs
// only, plus particles in no thermostat, over a change of the step size.
TEST_P(NoseHooverTest, ChainStatesAndScalesMatchTheReference) {
    struct ChainCase {
        int ys, mts, length;
        double temperature, frequency;
        int atoms;
    };
    const ChainCase cases[] = {{1, 1, 1, 300, 20, 6}, {3, 2, 3, 200, 35, 5}, {5, 3, 4, 400, 10, 7}, {7, 1, 2, 250, 50, 4},
                               {7, 3, 5, 150, 25, 3}};
    System system;
    NoseHooverIntegrator integrator(0.002);
    std::vector<std::vector<int>> chainAtoms;
    std::vector<Vec3> positions;
    for (const ChainCase& c : cases) {
        std::vector<int> atoms;
        for (int i = 0; i < c.atoms; i++) {
            atoms.push_back(system.addParticle(2.0+3*i+c.length));
            positions.push_back(Vec3(0.1*positions.size(), 0, 0));
        }
        chainAtoms.push_back(atoms);
        integrator.addSubsystemThermostat(atoms, {}, c.temperature, c.frequency, c.temperature, c.frequency, c.length, c.mts, c.ys);
    }
    // A chain of pairs only: centre-of-mass motion at 300 K, relative motion at 5 K.
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 4; i++) {
        int a = system.addParticle(12.0+i), b = system.addParticle(0.5+0.1*i);
        positions.push_back(Vec3(0, 0.1*i, 1));
        positions.push_back(Vec3(0.01, 0.1*i, 1));
        pairs.push_back({a, b});
    }
    const int pairChain = integrator.addSubsystemThermostat({}, pairs, 300, 15, 5, 40, 3, 2, 3);
    // Two particles under no thermostat.
    std::vector<int> free = {system.addParticle(7.0), system.addParticle(9.0)};
    positions.push_back(Vec3(2, 2, 2));
    positions.push_back(Vec3(3, 2, 2));
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    std::vector<Vec3> velocities = thermalVelocities(system, 500, 11);
    context.setVelocities(velocities);
    velocities = context.getVelocities();     // as the precision stores them

    const bool floatWeights = (precision() != "double");
    const int numChains = integrator.getNumThermostats();
    std::vector<std::vector<double>> refEta(2*numChains), refXi(2*numChains);
    for (int c = 0; c < numChains; c++) {
        const NoseHooverChain& chain = integrator.getThermostat(c);
        const bool pairsOnly = !chain.getThermostatedPairs().empty();
        if (pairsOnly || !chain.getThermostatedAtoms().empty()) {
            refEta[2*c].assign(chain.getChainLength(), 0.0);
            refXi[2*c].assign(chain.getChainLength(), 0.0);
        }
        if (pairsOnly) {
            refEta[2*c+1].assign(chain.getChainLength(), 0.0);
            refXi[2*c+1].assign(chain.getChainLength(), 0.0);
        }
    }
    EXPECT_EQ(3*(int) pairs.size(), integrator.getThermostat(pairChain).getNumDegreesOfFreedom());
    // Tolerance: chains of up to 5 beads x 21 weighted sub-steps, each a few
    // exponentials; 2e4 rounding units of `mixed` cover it with room.
    const double budget = 2e4*mixedEps();
    const double steps[] = {0.002, 0.002, 0.002, 0.001, 0.001};
    for (double dt : steps) {
        integrator.setStepSize(dt);
        const double timeStep = (float) dt;    // the chain kernel takes the step as a float
        for (int c = 0; c < numChains; c++) {
            const NoseHooverChain& chain = integrator.getThermostat(c);
            const std::vector<double> weights = yoshidaSuzukiWeights(chain.getNumYoshidaSuzukiTimeSteps(), floatWeights);
            const double frequency = (float) chain.getCollisionFrequency();
            const double relFrequency = (float) chain.getRelativeCollisionFrequency();
            // One measurement of the energies, then both states: the chain's own
            // (atoms and pair centres of mass) and the pairs' relative motion.
            const std::vector<int>& atoms = chain.getThermostatedAtoms();
            const std::vector<std::pair<int, int>>& chainPairs = chain.getThermostatedPairs();
            if (atoms.empty() && chainPairs.empty())
                continue;
            std::pair<double, double> pairKE = pairEnergies(system, velocities, chainPairs);
            double ke = kineticEnergy(system, velocities, atoms)+pairKE.first;
            double s = referencePropagate(refEta[2*c], refXi[2*c], ke, chain.getNumMultiTimeSteps(), weights,
                                          chain.getNumDegreesOfFreedom(), asMixed(BOLTZ*chain.getTemperature()), frequency, timeStep);
            double sRel = 1;
            if (!chainPairs.empty())
                sRel = referencePropagate(refEta[2*c+1], refXi[2*c+1], pairKE.second, chain.getNumMultiTimeSteps(), weights,
                                          3*(int) chainPairs.size(), asMixed(BOLTZ*chain.getRelativeTemperature()), relFrequency, timeStep);
            for (int i : atoms)
                velocities[i] = velocities[i]*s;
            for (const auto& p : chainPairs) {
                double m1 = system.getParticleMass(p.first), m2 = system.getParticleMass(p.second), M = m1+m2;
                Vec3 cv = (velocities[p.first]*m1+velocities[p.second]*m2)*(1/M), rv = velocities[p.second]-velocities[p.first];
                velocities[p.first] = cv*s-rv*(sRel*m2/M);
                velocities[p.second] = cv*s+rv*(sRel*m1/M);
            }
        }
        integrator.step(1);
        std::vector<std::vector<double>> eta, xi;
        integrator.getChainStates(eta, xi);
        ASSERT_EQ(refEta.size(), eta.size());
        for (size_t k = 0; k < refEta.size(); k++) {
            ASSERT_EQ(refEta[k].size(), eta[k].size()) << "state " << k;
            double etaScale = 0, xiScale = 0;
            for (size_t b = 0; b < refEta[k].size(); b++) {
                etaScale = std::max(etaScale, std::fabs(refEta[k][b]));
                xiScale = std::max(xiScale, std::fabs(refXi[k][b]));
            }
            for (size_t b = 0; b < refEta[k].size(); b++) {
                EXPECT_NEAR(refEta[k][b], eta[k][b], budget*etaScale) << "state " << k << " bead " << b << " dt " << dt;
                EXPECT_NEAR(refXi[k][b], xi[k][b], budget*xiScale) << "state " << k << " bead " << b << " dt " << dt;
            }
        }
        // Velocities: scaled by the chains, untouched outside every thermostat.
        std::vector<Vec3> v = context.getVelocities();
        for (size_t i = 0; i < v.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(velocities[i][k], v[i][k], budget*std::sqrt(velocities[i].dot(velocities[i]))) << "particle " << i << " dt " << dt;
        for (int i : free)
            EXPECT_EQ(velocities[i][0], v[i][0]);
    }
    EXPECT_NEAR(0.008, context.getTime(), 1e-12);
}

// Without a thermostat the middle-arrangement step (kick, two half drifts)
// is the leapfrog step of the Verlet integrator: the same trajectory to
// rounding, and so the same energy conservation.
TEST_P(NoseHooverTest, WithoutThermostatTheStepIsVelocityVerlet) {
    System system;
    HarmonicBondForce* bonds = new HarmonicBondForce();
    system.addForce(bonds);
    std::vector<Vec3> positions;
    addSpringChain(system, *bonds, positions, 24, Vec3(0, 0, 0), 3);
    const std::vector<Vec3> velocities = thermalVelocities(system, 300, 4);
    std::vector<std::vector<Vec3>> finals;
    std::vector<double> energies;
    for (int run = 0; run < 2; run++) {
        NoseHooverIntegrator noseHoover(0.001);
        VerletIntegrator verlet(0.001);
        Integrator& integrator = (run == 0 ? (Integrator&) noseHoover : (Integrator&) verlet);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        context.setVelocities(velocities);
        const double e0 = context.getPotentialEnergy();
        integrator.step(200);
        finals.push_back(context.getPositions());
        energies.push_back(context.getPotentialEnergy()-e0);
    }
    // 200 steps of leapfrog in the same arithmetic, differing only in how
    // the displacement is formed (v dt against two halves): a rounding unit
    // of the positions per step, amplified mildly by the springs.
    const double tol = 200*20*VarnTest::realEpsilon(precision());
    for (size_t i = 0; i < finals[0].size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(finals[1][i][k], finals[0][i][k], tol*(1+std::fabs(finals[1][i][k]))) << "particle " << i;
    EXPECT_GT(std::fabs(energies[1]), 1e-3);    // the springs did move the particles
}

// A thermostat on one of two independent spring chains: the other chain
// follows exactly the NVE trajectory it has under the Verlet integrator,
// while the thermostatted one is cooled from 300 K towards 30 K.
TEST_P(NoseHooverTest, ParticlesOutsideTheThermostatKeepTheirNveMotion) {
    System system;
    HarmonicBondForce* bonds = new HarmonicBondForce();
    system.addForce(bonds);
    std::vector<Vec3> positions;
    const std::vector<int> hot = addSpringChain(system, *bonds, positions, 16, Vec3(0, 0, 0), 5);
    const std::vector<int> plain = addSpringChain(system, *bonds, positions, 16, Vec3(0, 5, 0), 6);
    const std::vector<Vec3> velocities = thermalVelocities(system, 300, 7);
    std::vector<std::vector<Vec3>> finals;
    std::vector<double> hotTemperature;
    for (int run = 0; run < 2; run++) {
        NoseHooverIntegrator noseHoover(0.001);
        noseHoover.addSubsystemThermostat(hot, {}, 30, 50, 30, 50, 3, 3, 7);
        VerletIntegrator verlet(0.001);
        Integrator& integrator = (run == 0 ? (Integrator&) noseHoover : (Integrator&) verlet);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        context.setVelocities(velocities);
        double sum = 0;
        for (int s = 0; s < 20; s++) {
            integrator.step(25);
            if (s >= 10)
                sum += 2*kineticEnergy(system, context.getVelocities(), hot)/(3*hot.size()*BOLTZ)/10;
        }
        finals.push_back(context.getPositions());
        hotTemperature.push_back(sum);
        if (run == 0) {
            EXPECT_EQ(3*(int) hot.size(), noseHoover.getThermostat(0).getNumDegreesOfFreedom());
        }
    }
    std::cout << precision() << ": thermostatted chain at " << hotTemperature[0] << " K, without thermostat " << hotTemperature[1] << " K" << std::endl;
    const double tol = 500*20*VarnTest::realEpsilon(precision());
    for (int i : plain)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(finals[1][i][k], finals[0][i][k], tol*(1+std::fabs(finals[1][i][k]))) << "particle " << i;
    EXPECT_LT(hotTemperature[0], 100.0);
    EXPECT_GT(hotTemperature[1], 100.0);
}

TEST_P(NoseHooverTest, LennardJonesFluidIsCanonical) {
    System system;
    std::vector<Vec3> positions;
    buildLennardJonesFluid(system, positions, 5);    // 125 atoms
    // With a motion remover the host's rule takes the 3 centre-of-mass
    // degrees of freedom off the chain: N_dof = 3 N - 3.
    system.addForce(new CMMotionRemover(1));
    // 25 ps sampled every 25 fs; drift floor 0.5 ("single") or 0.02 kJ/mol/ns/dof.
    checkCanonical(system, positions, 3*125-3, 120, 20, 0.005, 500, 1000, 5, precision() == "single" ? 0.5 : 0.02);
}

TEST_P(NoseHooverTest, RigidWaterBoxIsCanonical) {
    System system;
    std::vector<Vec3> positions;
    buildWaterBox(system, positions, 5);             // 125 rigid waters
    // 10 ps sampled every 10 fs; the unswitched reaction-field cutoff heats
    // the box slowly, so the drift floor is 0.5 kJ/mol/ns/dof in every mode.
    checkCanonical(system, positions, 6*125, 300, 20, 0.002, 500, 1000, 5, 0.5);
}

// Drude-like pairs: a Lennard-Jones fluid of heavy cores, each carrying a
// light particle on a stiff spring, under one chain of the pairs only. The
// centre-of-mass motion holds the bath temperature, the relative motion
// (heated by the forces on the cores) stays near its own 1 K, and no pair
// ends a step beyond the wall.
TEST_P(NoseHooverTest, DrudePairsKeepTheirTwoTemperatures) {
    const int perSide = 5, numPairs = perSide*perSide*perSide;
    const double spacing = 0.36, box = perSide*spacing, maxDistance = 0.02;
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    NonbondedForce* lj = new NonbondedForce();
    lj->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    lj->setCutoffDistance(0.85);
    lj->setUseSwitchingFunction(true);
    lj->setSwitchingDistance(0.75);
    lj->setUseDispersionCorrection(false);
    HarmonicBondForce* springs = new HarmonicBondForce();
    system.addForce(lj);
    system.addForce(springs);
    std::vector<std::pair<int, int>> pairs;
    std::vector<Vec3> positions;
    std::mt19937 gen(31);
    std::uniform_real_distribution<double> u(-0.02, 0.02), d(-0.002, 0.002);
    for (int i = 0; i < numPairs; i++) {
        int core = system.addParticle(39.548), shell = system.addParticle(0.4);
        lj->addParticle(0.0, 0.3405, 0.996);
        lj->addParticle(0.0, 1.0, 0.0);
        lj->addException(core, shell, 0.0, 1.0, 0.0);
        springs->addBond(core, shell, 0.0, 1e5);    // relative oscillation: omega = 500/ps
        Vec3 p(spacing*(i%perSide+0.5)+u(gen), spacing*((i/perSide)%perSide+0.5)+u(gen), spacing*(i/(perSide*perSide)+0.5)+u(gen));
        positions.push_back(p);
        positions.push_back(p+Vec3(d(gen), d(gen), d(gen)));
        pairs.push_back({core, shell});
    }
    const double temperature = 120, relativeTemperature = 1;
    NoseHooverIntegrator integrator(0.001);
    integrator.addSubsystemThermostat({}, pairs, temperature, 20, relativeTemperature, 50, 3, 3, 7);
    integrator.setMaximumPairDistance(maxDistance);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    std::vector<Vec3> v = thermalVelocities(system, temperature, 32);
    for (const auto& p : pairs)
        v[p.second] = v[p.first];     // no relative motion at the start
    context.setVelocities(v);
    EXPECT_EQ(3*numPairs, integrator.getThermostat(0).getNumDegreesOfFreedom());
    integrator.step(500);
    std::vector<double> com, rel, empty;
    double farthest = 0;
    for (int s = 0; s < 600; s++) {
        integrator.step(5);
        std::vector<Vec3> vel = context.getVelocities();
        std::pair<double, double> ke = pairEnergies(system, vel, pairs);
        com.push_back(2*ke.first/(3*numPairs*BOLTZ));
        rel.push_back(2*ke.second/(3*numPairs*BOLTZ));
        if (s%20 == 0) {
            std::vector<Vec3> pos = context.getPositions();
            for (const auto& p : pairs) {
                Vec3 delta = pos[p.first]-pos[p.second];
                farthest = std::max(farthest, std::sqrt(delta.dot(delta)));
            }
        }
    }
    SampleStatistics c = SampleStatistics::of(com, empty, empty, 20), r = SampleStatistics::of(rel, empty, empty, 20);
    std::cout << precision() << ": centre of mass " << c.mean << " +- " << c.meanError << " K, relative " << r.mean << " +- "
              << r.meanError << " K, farthest pair " << farthest << " nm" << std::endl;
    // Four standard errors; 1 % for the conserved total momentum (3 of the
    // chain's degrees of freedom do not take part) and the finite step.
    EXPECT_NEAR(temperature, c.mean, 4*c.meanError+0.01*temperature);
    EXPECT_NEAR(relativeTemperature, r.mean, 4*r.meanError+0.05*relativeTemperature);
    EXPECT_LT(c.meanError, 0.02*temperature);
    EXPECT_LT(r.meanError, 0.1*relativeTemperature);
    EXPECT_LE(farthest, maxDistance*(1+10*VarnTest::realEpsilon(precision())));
}

// The hard wall on one pair of each kind, without forces and with a
// thermostat too weak to matter in one step: a pair beyond the wall ends
// inside it, moving inwards along the bond at the thermal speed
// sqrt(kT_rel/m1) (shared in mass proportion), whatever its bond velocity
// was (outwards, zero or already inwards); with one massless particle the
// other bounces alone at its own thermal speed; a massless pair and a pair
// within the wall are left alone. Everything stays finite.
TEST_P(NoseHooverTest, HardWallFixtures) {
    struct WallCase {
        const char* name;
        double m1, m2, v1, v2, distance;   // velocities along the bond direction (p1 - p2), nm/ps; distance in nm
    };
    const WallCase cases[] = {
        {"separating", 10, 1, 0.5, -0.5, 0.03}, {"at rest", 10, 1, 0, 0, 0.03}, {"approaching", 10, 1, -0.5, 0.5, 0.03},
        {"massless second, at rest", 10, 0, 0, 0, 0.03}, {"massless first, at rest", 0, 2, 0, 0, 0.03},
        {"massless pair", 0, 0, 0, 0, 0.03}, {"inside", 10, 1, 0, 0, 0.01}};
    const double maxDistance = 0.02, relativeTemperature = 10, dt = 0.001;
    System system;
    std::vector<std::pair<int, int>> pairs;
    std::vector<Vec3> positions, velocities;
    for (const WallCase& c : cases) {
        int a = system.addParticle(c.m1), b = system.addParticle(c.m2);
        pairs.push_back({a, b});
        Vec3 origin(0.3*pairs.size(), 0.1, 0.1);
        positions.push_back(origin+Vec3(c.distance, 0, 0));
        positions.push_back(origin);
        velocities.push_back(Vec3(c.v1, 0.2, 0));     // a perpendicular component the wall must keep
        velocities.push_back(Vec3(c.v2, 0, -0.1));
    }
    NoseHooverIntegrator integrator(dt);
    integrator.addSubsystemThermostat({}, pairs, 300, 1e-3, relativeTemperature, 1e-3, 3, 1, 1);
    integrator.setMaximumPairDistance(maxDistance);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(velocities);
    positions = context.getPositions();
    velocities = context.getVelocities();
    integrator.step(1);
    const std::vector<Vec3> pos = context.getPositions(), vel = context.getVelocities();
    const double kT = BOLTZ*(double) (float) relativeTemperature;
    const double tol = 100*VarnTest::realEpsilon(precision());
    for (size_t i = 0; i < pairs.size(); i++) {
        const WallCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const int a = pairs[i].first, b = pairs[i].second;
        for (int k = 0; k < 3; k++)
            ASSERT_TRUE(std::isfinite(pos[a][k]) && std::isfinite(pos[b][k]) && std::isfinite(vel[a][k]) && std::isfinite(vel[b][k]));
        // Massless particles never move.
        for (int p : {a, b})
            if (system.getParticleMass(p) == 0)
                for (int k = 0; k < 3; k++) {
                    EXPECT_EQ(positions[p][k], pos[p][k]);
                    EXPECT_EQ(velocities[p][k], vel[p][k]);
                }
        const Vec3 delta = pos[a]-pos[b];
        const double r = std::sqrt(delta.dot(delta));
        if (c.m1 == 0 && c.m2 == 0)
            continue;
        if (c.distance < maxDistance) {
            const Vec3 drifted = positions[a]-positions[b]+(velocities[a]-velocities[b])*dt;
            EXPECT_NEAR(std::sqrt(drifted.dot(drifted)), r, tol);
            continue;
        }
        // Inward bond speed and the distance it reaches after one step at that speed from the wall.
        const double speed = (c.m2 == 0 ? std::sqrt(kT/c.m1) : c.m1 == 0 ? std::sqrt(kT/c.m2) : std::sqrt(kT/c.m1));
        EXPECT_NEAR(maxDistance-dt*speed, r, 1e-3*dt*speed+tol);
        EXPECT_LT(r, maxDistance);
        // The wall acts along the bond as it is after the drift, which the
        // final positions keep (they move along it).
        const Vec3 bond = delta*(1/r);
        const double bondVelocity = (vel[a]-vel[b]).dot(bond);
        EXPECT_NEAR(-speed, bondVelocity, 1e-4*speed+tol);
        // The components across the bond are kept (a thermostat this weak
        // changes them by less than 1e-9).
        for (int p : {a, b}) {
            if (system.getParticleMass(p) == 0)
                continue;
            const Vec3 before = velocities[p]-bond*velocities[p].dot(bond), after = vel[p]-bond*vel[p].dot(bond);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(before[k], after[k], tol+1e-9) << "particle " << p;
        }
    }
}

/** The heat-bath energy of one chain state: sum of Q_b xi_b^2/2 + N_b kT eta_b, N_0 = N_dof and 1 for the other beads. */
double referenceHeatBathEnergy(const std::vector<double>& eta, const std::vector<double>& xi, int numDOFs, double kT, double frequency) {
    double energy = 0;
    for (size_t b = 0; b < eta.size(); b++) {
        const double prefac = (b == 0 ? numDOFs : 1);
        energy += 0.5*prefac*kT/(frequency*frequency)*xi[b]*xi[b]+prefac*kT*eta[b];
    }
    return energy;
}

// Two atom-only chains use the keys 0 and 2; the accessors number their
// entries by key, the values set are the ones propagated next, the heat-bath
// energy follows from them, and a set that does not fit the chains is
// refused without changing anything.
TEST_P(NoseHooverTest, ChainStatesRoundTripAndArePropagated) {
    System system;
    std::vector<int> first, second;
    std::vector<Vec3> positions;
    for (int i = 0; i < 8; i++) {
        (i < 5 ? first : second).push_back(system.addParticle(3.0+i));
        positions.push_back(Vec3(0.2*i, 0, 0));
    }
    NoseHooverIntegrator integrator(0.002);
    integrator.addSubsystemThermostat(first, {}, 300, 30, 300, 30, 3, 2, 3);
    integrator.addSubsystemThermostat(second, {}, 200, 15, 200, 15, 2, 1, 5);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(thermalVelocities(system, 400, 41));
    std::vector<std::vector<double>> eta, xi;
    integrator.getChainStates(eta, xi);
    ASSERT_EQ(4u, eta.size());     // two entries per thermostat, none filled before the first step
    for (size_t k = 0; k < 4; k++)
        EXPECT_TRUE(eta[k].empty() && xi[k].empty());
    EXPECT_EQ(0.0, integrator.computeHeatBathEnergy());

    std::vector<std::vector<double>> setEta = {{0.1, -0.2, 0.3}, {}, {0.05, 0.07}, {}};
    std::vector<std::vector<double>> setXi = {{1.5, -0.5, 2.0}, {}, {-1.0, 0.4}, {}};
    integrator.setChainStates(setEta, setXi);
    auto stored = [this](double x) { return precision() == "single" ? (double) (float) x : x; };
    auto expectStates = [&](const std::vector<std::vector<double>>& wantEta, const std::vector<std::vector<double>>& wantXi) {
        std::vector<std::vector<double>> e, x;
        integrator.getChainStates(e, x);
        ASSERT_EQ(wantEta.size(), e.size());
        for (size_t k = 0; k < e.size(); k++) {
            ASSERT_EQ(wantEta[k].size(), e[k].size()) << "state " << k;
            for (size_t b = 0; b < e[k].size(); b++) {
                EXPECT_EQ(stored(wantEta[k][b]), e[k][b]) << "state " << k << " bead " << b;
                EXPECT_EQ(stored(wantXi[k][b]), x[k][b]) << "state " << k << " bead " << b;
            }
        }
    };
    expectStates(setEta, setXi);
    {
        const NoseHooverChain& c0 = integrator.getThermostat(0);
        const NoseHooverChain& c1 = integrator.getThermostat(1);
        std::vector<double> e0(3), x0(3), e2(2), x2(2);
        for (int b = 0; b < 3; b++) {
            e0[b] = stored(setEta[0][b]);
            x0[b] = stored(setXi[0][b]);
        }
        for (int b = 0; b < 2; b++) {
            e2[b] = stored(setEta[2][b]);
            x2[b] = stored(setXi[2][b]);
        }
        const double expected = referenceHeatBathEnergy(e0, x0, c0.getNumDegreesOfFreedom(), BOLTZ*300, (float) 30.0)+
                                referenceHeatBathEnergy(e2, x2, c1.getNumDegreesOfFreedom(), BOLTZ*200, (float) 15.0);
        EXPECT_NEAR(expected, integrator.computeHeatBathEnergy(), 100*mixedEps()*std::fabs(expected));
    }

    // Refused sets change nothing.
    expectMessage([&] { integrator.setChainStates({{0.1, 0.2}, {}, {0.1, 0.2}, {}}, {{0.1, 0.2}, {}, {0.1, 0.2}, {}}); },
                  "setChainStates: chain state 0 has 2 beads, but its thermostat's chain length is 3");
    expectMessage([&] { integrator.setChainStates({{}, {0.1, 0.2, 0.3}}, {{}, {0.1, 0.2, 0.3}}); },
                  "setChainStates: no thermostat uses chain state 1");
    expectMessage([&] { integrator.setChainStates({{0.1, 0.2, 0.3}}, {{0.1, 0.2}}); },
                  "setChainStates: chain state 0 has different numbers of positions and velocities");
    expectMessage([&] { integrator.setChainStates({{0.1, 0.2, 0.3}}, {}); },
                  "setChainStates: there must be as many chain velocity vectors as position vectors");
    expectStates(setEta, setXi);

    // One step from the set values against the reference.
    std::vector<Vec3> v = context.getVelocities();
    std::vector<std::vector<double>> refEta(4), refXi(4);
    for (int c = 0; c < 2; c++) {
        const NoseHooverChain& chain = integrator.getThermostat(c);
        for (size_t b = 0; b < setEta[2*c].size(); b++) {
            refEta[2*c].push_back(stored(setEta[2*c][b]));
            refXi[2*c].push_back(stored(setXi[2*c][b]));
        }
        referencePropagate(refEta[2*c], refXi[2*c], kineticEnergy(system, v, chain.getThermostatedAtoms()), chain.getNumMultiTimeSteps(),
                           yoshidaSuzukiWeights(chain.getNumYoshidaSuzukiTimeSteps(), precision() != "double"),
                           chain.getNumDegreesOfFreedom(), asMixed(BOLTZ*chain.getTemperature()),
                           (float) chain.getCollisionFrequency(), (float) 0.002);
    }
    integrator.step(1);
    integrator.getChainStates(eta, xi);
    for (int k : {0, 2})
        for (size_t b = 0; b < refEta[k].size(); b++) {
            EXPECT_NEAR(refEta[k][b], eta[k][b], 1e4*mixedEps()*(1+std::fabs(refEta[k][b]))) << "state " << k << " bead " << b;
            EXPECT_NEAR(refXi[k][b], xi[k][b], 1e4*mixedEps()*(1+std::fabs(refXi[k][b]))) << "state " << k << " bead " << b;
        }
    EXPECT_TRUE(eta[1].empty() && eta[3].empty());
}

// A checkpoint written mid-run continues bit for bit, chain states included;
// a damaged chain section is refused with a clear message and leaves the
// chain states as they were.
TEST_P(NoseHooverTest, CheckpointContinuesBitForBitAndDamageIsRefused) {
    System system;
    std::vector<Vec3> positions;
    buildLennardJonesFluid(system, positions, 4);    // 64 atoms
    std::vector<int> first, second;
    for (int i = 0; i < 64; i++)
        (i%2 == 0 ? first : second).push_back(i);
    NoseHooverIntegrator integrator(0.005);
    integrator.addSubsystemThermostat(first, {}, 120, 20, 120, 20, 3, 3, 7);
    integrator.addSubsystemThermostat(second, {}, 150, 10, 150, 10, 2, 2, 5);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(thermalVelocities(system, 200, 51));
    integrator.step(50);
    std::stringstream checkpoint;
    context.createCheckpoint(checkpoint);
    const std::string saved = checkpoint.str();
    struct Snapshot {
        std::vector<Vec3> positions, velocities;
        std::vector<std::vector<double>> eta, xi;
        double heatBath;
    };
    auto snapshot = [&] {
        Snapshot s;
        s.positions = context.getPositions();
        s.velocities = context.getVelocities();
        integrator.getChainStates(s.eta, s.xi);
        s.heatBath = integrator.computeHeatBathEnergy();
        return s;
    };
    integrator.step(30);
    const Snapshot first30 = snapshot();
    {
        std::stringstream in(saved);
        context.loadCheckpoint(in);
    }
    integrator.step(30);
    const Snapshot second30 = snapshot();
    for (size_t i = 0; i < first30.positions.size(); i++)
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(first30.positions[i][k], second30.positions[i][k]);
            EXPECT_EQ(first30.velocities[i][k], second30.velocities[i][k]);
        }
    EXPECT_EQ(first30.eta, second30.eta);
    EXPECT_EQ(first30.xi, second30.xi);
    EXPECT_EQ(first30.heatBath, second30.heatBath);
    ASSERT_EQ(3u, second30.eta[0].size());
    ASSERT_EQ(2u, second30.eta[2].size());

    // The chain section closes the checkpoint: count, then (key, length, data) for the keys 0 and 2.
    const int elementSize = (precision() == "single" ? 8 : 16);
    const size_t sectionSize = 4+(8+3*elementSize)+(8+2*elementSize);
    const size_t section = saved.size()-sectionSize;
    auto withInt = [&](size_t offset, int value) {
        std::string damaged = saved;
        std::memcpy(&damaged[offset], &value, sizeof(int));
        return damaged;
    };
    const std::string incomplete = "Checkpoint is damaged: the Nose-Hoover chain section is incomplete";
    const std::string invalid = "Checkpoint is damaged: the Nose-Hoover chain section is invalid";
    const std::string mismatch = "Checkpoint does not match this Context: its Nose-Hoover chain states do not belong to the integrator's thermostats";
    const size_t secondEntry = section+4+8+3*elementSize;
    const std::vector<std::pair<std::string, std::string>> damages = {
        {saved.substr(0, saved.size()-1), incomplete},
        {saved.substr(0, section+2), incomplete},
        {saved.substr(0, secondEntry+6), incomplete},
        {withInt(section, -1), invalid},
        {withInt(section, 5), mismatch},
        {withInt(section+4, 1), mismatch},
        {withInt(section+8, 4), mismatch},
        {withInt(secondEntry, 0), invalid},
        {withInt(secondEntry+4, -2), invalid},
    };
    for (size_t d = 0; d < damages.size(); d++) {
        SCOPED_TRACE("damage " + std::to_string(d));
        // Move the chains away from the saved states first, so that a partial load would show.
        integrator.step(3);
        const Snapshot before = snapshot();
        std::stringstream in(damages[d].first);
        expectMessage([&] { context.loadCheckpoint(in); }, damages[d].second);
        std::vector<std::vector<double>> eta, xi;
        integrator.getChainStates(eta, xi);
        EXPECT_EQ(before.eta, eta);
        EXPECT_EQ(before.xi, xi);
    }
}

// The messages of the chain operations, raised through the kernel itself:
// an unsupported Yoshida-Suzuki count, and a chain that comes back with
// another number of atoms or pairs. The masked kinetic energies it returns
// match the reference.
TEST_P(NoseHooverTest, ChainOperationMessagesAndMaskedEnergies) {
    System system;
    std::vector<Vec3> positions;
    for (int i = 0; i < 7; i++) {
        system.addParticle(1.0+i);
        positions.push_back(Vec3(0.3*i, 0, 0));
    }
    {
        NoseHooverIntegrator integrator(300, 10, 0.001, 3, 3, 2);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(positions);
        EXPECT_EQ(2, integrator.getThermostat(0).getNumYoshidaSuzukiTimeSteps());
        expectMessage([&] { integrator.step(1); }, "Number of Yoshida Suzuki time steps has to be 1, 3, 5, or 7.");
    }
    NoseHooverIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    std::vector<Vec3> v = thermalVelocities(system, 300, 61);
    context.setVelocities(v);
    v = context.getVelocities();
    ContextImpl& impl = Platform::getContextImpl(context);
    Kernel kernel = impl.getPlatform().createKernel(IntegrateNoseHooverStepKernel::Name(), impl);
    IntegrateNoseHooverStepKernel& nh = kernel.getAs<IntegrateNoseHooverStepKernel>();
    nh.initialize(system, integrator);
    const std::vector<std::pair<int, int>> pairs = {{3, 4}, {5, 6}};
    NoseHooverChain atoms(300, 300, 10, 10, 9, 3, 3, 7, 0, {0, 1, 2}, {});
    NoseHooverChain pairChain(300, 1, 10, 10, 6, 3, 3, 7, 1, {}, pairs);
    std::pair<double, double> ke = nh.computeMaskedKineticEnergy(impl, atoms, true);
    const double eps = 10*mixedEps();
    EXPECT_NEAR(kineticEnergy(system, v, {0, 1, 2}), ke.first, eps*ke.first);
    EXPECT_EQ(0.0, ke.second);
    ke = nh.computeMaskedKineticEnergy(impl, pairChain, true);
    std::pair<double, double> expected = pairEnergies(system, v, pairs);
    EXPECT_NEAR(expected.first, ke.first, eps*expected.first);
    EXPECT_NEAR(expected.second, ke.second, eps*expected.second);
    EXPECT_EQ(std::make_pair(0.0, 0.0), nh.computeMaskedKineticEnergy(impl, atoms, false));
    NoseHooverChain fewerAtoms(300, 300, 10, 10, 6, 3, 3, 7, 0, {0, 1}, {});
    NoseHooverChain fewerPairs(300, 1, 10, 10, 3, 3, 3, 7, 1, {}, {{3, 4}});
    expectMessage([&] { nh.computeMaskedKineticEnergy(impl, fewerAtoms, true); },
                  "Number of atoms changed. Cannot be handled by the same Nose-Hoover thermostat.");
    expectMessage([&] { nh.computeMaskedKineticEnergy(impl, fewerPairs, true); },
                  "Number of thermostated pairs changed. Cannot be handled by the same Nose-Hoover thermostat.");
    NoseHooverChain badCount(300, 300, 10, 10, 9, 3, 3, 4, 0, {0, 1, 2}, {});
    expectMessage([&] { nh.propagateChain(impl, badCount, std::make_pair(0.0, 0.0), 0.001); },
                  "Number of Yoshida Suzuki time steps has to be 1, 3, 5, or 7.");
    EXPECT_EQ(0.0, nh.computeHeatBathEnergy(impl, atoms));    // never propagated
}

// The device lists name particles by position, so atom reordering (on with
// a cutoff) may only exchange particles the thermostats treat alike: a
// thermostatted atom never takes the place of an unthermostatted one, and
// the thermostat keeps acting on the atoms it lists.
TEST_P(NoseHooverTest, ReorderingKeepsEachParticleInItsThermostat) {
    System system;
    std::vector<Vec3> positions;
    buildLennardJonesFluid(system, positions, 4);    // 64 identical atoms
    std::vector<int> cold;
    for (int i = 0; i < 64; i += 2)
        cold.push_back(i);
    NoseHooverIntegrator integrator(0.005);
    integrator.addSubsystemThermostat(cold, {}, 20, 50, 20, 50, 3, 3, 7);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    context.setVelocities(thermalVelocities(system, 150, 71));
    VarnContext& cc = VarnTest::deviceContext(context);
    int moved = 0;
    for (int round = 0; round < 5; round++) {
        cc.forceReorder();
        integrator.step(20);
        for (int i = 0; i < cc.getNumAtoms(); i++) {
            EXPECT_EQ(i%2, cc.getAtomIndex()[i]%2) << "position " << i;
            moved += (cc.getAtomIndex()[i] != i);
        }
    }
    EXPECT_GT(moved, 0);    // the atoms were reordered
    // The listed atoms are held near 20 K while the others stay warmer (they
    // exchange heat only through the collisions of 0.5 ps).
    std::vector<int> warm;
    for (int i = 1; i < 64; i += 2)
        warm.push_back(i);
    const std::vector<Vec3> v = context.getVelocities();
    const double coldT = 2*kineticEnergy(system, v, cold)/(3*cold.size()*BOLTZ);
    const double warmT = 2*kineticEnergy(system, v, warm)/(3*warm.size()*BOLTZ);
    std::cout << precision() << ": thermostatted atoms at " << coldT << " K, the others at " << warmT << " K" << std::endl;
    EXPECT_LT(coldT, warmT);
}

VARN_INSTANTIATE_PRECISIONS(NoseHooverTest);
