// The AMOEBA van der Waals force on a host Context, in each precision: pair
// energies against the analytic 14-7 and Lennard-Jones forms; a periodic
// fluid against a direct minimum-image sum with the taper written here in
// double precision (sigma, epsilon and reduction factors rounded to float, as
// the device holds them), with forces against central differences of that
// sum; bond-reduced sites with forces on the real atoms beside another force;
// softcore scaling and the lambda context parameter; the dispersion
// correction over the volume; parameter updates and their messages; the
// one-device rule.

#include "VarnTestSupport.h"
#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaVdwForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <set>
#include <vector>

using namespace RaduVO;

namespace {

/** One particle of a test system, with its own sigma and epsilon. */
struct Particle {
    int parent;
    double sigma, epsilon, factor;
    bool alchemical;
};

/** The reference's settings beside the particles. */
struct Settings {
    AmoebaVdwForce::PotentialFunction function = AmoebaVdwForce::Buffered147;
    AmoebaVdwForce::AlchemicalMethod alchemical = AmoebaVdwForce::None;
    double lambda = 1.0;
    int softcorePower = 5;
    double softcoreAlpha = 0.7;
    double cutoff = 0;          // 0: no cutoff
    double box = 0;             // cubic box edge with a cutoff
};

/**
 * Magnitudes of what the reference summed, from which tolerances are derived.
 * A pair's distance on the device carries the rounding of coordinates as
 * large as the largest one, so its energy is off by up to about |dE/dr| x
 * (largest coordinate + 1 nm) x eps, plus a few roundings of |E| in the pair
 * code: energy budgets of 5-10 units of this scale.
 */
struct Scale {
    double energy = 0;          // sum of |E| and |dE/dr| x (largest coordinate + 1 nm) over pairs
    double force = 0;           // sum of |dE/dr| over pairs
};

/** The combining rules by default: CUBIC-MEAN for sigma, HHG for epsilon. */
double cubicMean(double s1, double s2) {
    return (s1*s1*s1+s2*s2*s2)/(s1*s1+s2*s2);
}

double hhg(double e1, double e2) {
    const double root = std::sqrt(e1)+std::sqrt(e2);
    return (root == 0 ? 0.0 : 4*e1*e2/(root*root));
}

/** E and dE/dr of one pair, with softcore term `softcore` (0: none). */
void pairTerm(AmoebaVdwForce::PotentialFunction function, double sigma, double epsilon, double softcore, double r,
              double& energy, double& dEdr) {
    if (function == AmoebaVdwForce::LennardJones) {
        const double p6 = std::pow(sigma/r, 6);
        energy = 4*epsilon*(p6*p6-p6);
        dEdr = -24*epsilon*(2*p6*p6-p6)/r;
        return;
    }
    const double rho = r/sigma;
    const double a = softcore+std::pow(rho+0.07, 7);
    const double b = softcore+std::pow(rho, 7)+0.12;
    const double t1 = std::pow(1.07, 7)/a, t2 = 1.12/b;
    energy = epsilon*t1*(t2-2);
    const double dt1 = -t1*7*std::pow(rho+0.07, 6)/a, dt2 = -t2*7*std::pow(rho, 6)/b;
    dEdr = epsilon*(dt1*(t2-2)+t1*dt2)/sigma;
}

/** The taper factor between 0.9 rc and rc: 1 - 10 y^3 + 15 y^4 - 6 y^5 with y the fraction of the way. */
double taperFactor(double r, double rc, double& dTaper) {
    const double w = 0.1*rc;
    const double y = (r-0.9*rc)/w;
    dTaper = (-30*y*y+60*y*y*y-30*y*y*y*y)/w;
    return 1-10*y*y*y+15*y*y*y*y-6*y*y*y*y*y;
}

/**
 * The direct sum over included pairs of the bond-reduced sites (minimum image
 * with a cutoff; tapered beyond 0.9 rc); particle data rounded to float.
 */
double referenceEnergy(const std::vector<Particle>& particles, const std::set<std::pair<int, int>>& excluded,
                       const Settings& s, const std::vector<Vec3>& pos, Scale* scale = nullptr) {
    const int n = (int) particles.size();
    std::vector<Vec3> sites(n);
    double largest = 0;
    for (int i = 0; i < n; i++) {
        const double f = VarnTest::toFloat(particles[i].factor);
        const Vec3& p = pos[i];
        const Vec3& q = pos[particles[i].parent];
        sites[i] = Vec3(f*p.x+(1-f)*q.x, f*p.y+(1-f)*q.y, f*p.z+(1-f)*q.z);
        largest = std::max(largest, std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z))));
    }
    double total = 0;
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++) {
            if (excluded.count({i, j}) != 0)
                continue;
            Vec3 d = sites[j]-sites[i];
            if (s.cutoff > 0)
                for (int k = 0; k < 3; k++)
                    d[k] -= s.box*std::round(d[k]/s.box);
            const double r = std::sqrt(VarnTest::dot(d, d));
            if (s.cutoff > 0 && r >= s.cutoff)
                continue;
            const Particle& a = particles[i];
            const Particle& b = particles[j];
            // The pair values are combined in double and held in float.
            const double sigma = VarnTest::toFloat(cubicMean(a.sigma, b.sigma));
            double epsilon = VarnTest::toFloat(hhg(a.epsilon, b.epsilon));
            double softcore = 0;
            const bool scaled = (s.alchemical == AmoebaVdwForce::Decouple ? a.alchemical != b.alchemical :
                                 s.alchemical == AmoebaVdwForce::Annihilate ? (a.alchemical || b.alchemical) : false);
            if (scaled) {
                epsilon *= std::pow(s.lambda, s.softcorePower);
                softcore = s.softcoreAlpha*(1-s.lambda)*(1-s.lambda);
            }
            double energy, dEdr;
            pairTerm(s.function, sigma, epsilon, softcore, r, energy, dEdr);
            if (s.cutoff > 0 && r > 0.9*s.cutoff) {
                double dTaper;
                const double taper = taperFactor(r, s.cutoff, dTaper);
                dEdr = dEdr*taper+energy*dTaper;
                energy *= taper;
            }
            total += energy;
            if (scale != nullptr) {
                scale->energy += std::fabs(energy)+std::fabs(dEdr)*(largest+1);
                scale->force += std::fabs(dEdr);
            }
        }
    return total;
}

/** The force of a test system: explicit parameters, exclusions from `excluded`. */
AmoebaVdwForce* makeForce(const std::vector<Particle>& particles, const std::set<std::pair<int, int>>& excluded, const Settings& s) {
    AmoebaVdwForce* force = new AmoebaVdwForce();
    for (const Particle& p : particles)
        force->addParticle(p.parent, p.sigma, p.epsilon, p.factor, p.alchemical);
    std::vector<std::vector<int>> lists(particles.size());
    for (const auto& pair : excluded) {
        lists[pair.first].push_back(pair.second);
        lists[pair.second].push_back(pair.first);
    }
    for (size_t i = 0; i < particles.size(); i++)
        force->setParticleExclusions((int) i, lists[i]);
    force->setPotentialFunction(s.function);
    force->setAlchemicalMethod(s.alchemical);
    force->setSoftcorePower(s.softcorePower);
    force->setSoftcoreAlpha(s.softcoreAlpha);
    if (s.cutoff > 0) {
        force->setNonbondedMethod(AmoebaVdwForce::CutoffPeriodic);
        force->setCutoffDistance(s.cutoff);
    }
    return force;
}

System makeSystem(size_t n, double box) {
    System system;
    for (size_t i = 0; i < n; i++)
        system.addParticle(1.0);
    if (box > 0)
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    return system;
}

/**
 * Device forces against central differences of the reference: per component
 * within (eps x 300 + 1e-9) x (largest force + the force scale), where 1e-9
 * covers the 2^-32 steps of the fixed-point sums.
 */
void expectForcesMatch(const std::vector<Vec3>& forces, const std::function<double(const std::vector<Vec3>&)>& energy,
                       const std::vector<Vec3>& pos, double eps, double forceScale) {
    const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces(energy, pos, 1e-5);
    double largest = 0;
    for (const Vec3& f : expected)
        largest = std::max(largest, VarnTest::norm(f));
    const double tol = (eps*300+1e-9)*(largest+forceScale);
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expected[i][k], forces[i][k], tol) << "atom " << i << " component " << k;
}

class AmoebaVdw : public VarnTest::PrecisionTest {};

// Two particles without cutoff: the 14-7 minimum is -epsilon at r = sigma,
// and both forms equal their closed expressions at a table of distances;
// the force is -dE/dr along the line.
TEST_P(AmoebaVdw, PairEnergiesAreAnalytic) {
    const double sigma = 0.35, epsilon = 0.8;   // equal particles: the combined values are these
    const double ratios[] = {0.8, 0.95, 1.0, 1.2, 1.7, 2.5};
    for (AmoebaVdwForce::PotentialFunction function : {AmoebaVdwForce::Buffered147, AmoebaVdwForce::LennardJones}) {
        SCOPED_TRACE(function == AmoebaVdwForce::Buffered147 ? "14-7" : "LJ");
        System system = makeSystem(2, 0);
        Settings s;
        s.function = function;
        std::vector<Particle> particles = {{0, sigma, epsilon, 1.0, false}, {1, sigma, epsilon, 1.0, false}};
        system.addForce(makeForce(particles, {}, s));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        const double sf = VarnTest::toFloat(sigma), ef = VarnTest::toFloat(epsilon);
        for (double ratio : ratios) {
            const double r = ratio*sf;
            context.setPositions({Vec3(0.1, 0.2, 0.3), Vec3(0.1+r*0.6, 0.2+r*0.8, 0.3)});
            const double rho = r/sf;
            const double expected = (function == AmoebaVdwForce::LennardJones ?
                                     4*ef*(std::pow(sf/r, 12)-std::pow(sf/r, 6)) :
                                     ef*std::pow(1.07/(rho+0.07), 7)*(1.12/(std::pow(rho, 7)+0.12)-2));
            const double h = 1e-6;
            auto e = [&](double x) {
                double energy, dEdr;
                pairTerm(function, sf, ef, 0, x, energy, dEdr);
                return energy;
            };
            const double dEdr = (e(r+h)-e(r-h))/(2*h);
            // Rounding of r (positions ~0.5 nm) moves E by |dE/dr| x eps x 0.5 nm; the pair code adds tens of roundings.
            const double scale = std::fabs(expected)+std::fabs(dEdr)*1.0;
            EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*100*scale) << "r/sigma = " << ratio;
            if (function == AmoebaVdwForce::Buffered147 && ratio == 1.0) {
                EXPECT_NEAR(-ef, context.getPotentialEnergy(), realEps()*100*scale);
            }
            const std::vector<Vec3> forces = context.getForces();
            const Vec3 along(0.6, 0.8, 0);
            for (int k = 0; k < 3; k++) {
                EXPECT_NEAR(dEdr*along[k], forces[0][k], (realEps()*300+1e-8)*(std::fabs(dEdr)+1)) << "r/sigma = " << ratio;
                EXPECT_NEAR(-dEdr*along[k], forces[1][k], (realEps()*300+1e-8)*(std::fabs(dEdr)+1)) << "r/sigma = " << ratio;
            }
        }
    }
}

/** A periodic fluid: three kinds of particle at random, separated, positions, with a few exclusions. */
struct Fluid {
    std::vector<Particle> particles;
    std::set<std::pair<int, int>> excluded;
    std::vector<Vec3> positions;
    Settings settings;
    explicit Fluid(int n, double box, double cutoff, unsigned seed) {
        const double kinds[3][2] = {{0.37, 0.45}, {0.33, 0.9}, {0.29, 0.2}};
        std::mt19937 random(seed);
        for (int i = 0; i < n; i++) {
            particles.push_back({i, kinds[i%3][0], kinds[i%3][1], 1.0, false});
            VarnTest::addSeparatedPoint(positions, box, 0.27, random);
        }
        for (int i = 0; i+1 < n; i += 7)
            excluded.insert({i, i+1});
        settings.cutoff = cutoff;
        settings.box = box;
    }
};

// A fluid of 150 particles in a 2.6 nm box with a 1.1 nm cutoff (so many
// pairs lie in the taper region) against the direct minimum-image sum; the
// whole state energy also carries the correction over the volume, checked
// against the host's coefficient, which its own test checks. Forces against
// central differences of the direct sum.
TEST_P(AmoebaVdw, PeriodicFluidMatchesMinimumImageSum) {
    const double box = 2.6;
    Fluid fluid(150, box, 1.1, 11);
    System system = makeSystem(fluid.particles.size(), box);
    AmoebaVdwForce* force = makeForce(fluid.particles, fluid.excluded, fluid.settings);
    system.addForce(force);
    const double correction = AmoebaVdwForceImpl::calcDispersionCorrection(system, *force)/(box*box*box);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    // Atoms outside the box too, so that the minimum image is exercised.
    std::vector<Vec3> pos = fluid.positions;
    for (size_t i = 0; i < pos.size(); i += 4)
        pos[i] += Vec3(box*(i%3 == 0 ? 1 : -1), 0, -box);
    context.setPositions(pos);
    Scale scale;
    const double expected = referenceEnergy(fluid.particles, fluid.excluded, fluid.settings, pos, &scale);
    EXPECT_LT(correction, 0);
    EXPECT_NEAR(expected+correction, context.getPotentialEnergy(), realEps()*5*scale.energy);
    auto energy = [&](const std::vector<Vec3>& p) {
        return referenceEnergy(fluid.particles, fluid.excluded, fluid.settings, p);
    };
    expectForcesMatch(context.getForces(), energy, pos, realEps(), scale.force/10);
}

// One pair in a periodic box at distances up to the cutoff: the tapered
// energy and force equal the reference, and both go continuously to 0 at the
// cutoff (the last distance is within 1e-4 nm of it).
TEST_P(AmoebaVdw, TaperReachesZeroAtTheCutoff) {
    const double box = 3.0, cutoff = 1.0;
    Settings s;
    s.cutoff = cutoff;
    s.box = box;
    std::vector<Particle> particles = {{0, 0.36, 2.0, 1.0, false}, {1, 0.36, 2.0, 1.0, false}};
    System system = makeSystem(2, box);
    AmoebaVdwForce* force = makeForce(particles, {}, s);
    force->setUseDispersionCorrection(false);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    const double distances[] = {0.85, 0.9, 0.93, 0.97, 0.999, 0.9999, 1.05};
    double untapered, dUntapered;
    pairTerm(AmoebaVdwForce::Buffered147, VarnTest::toFloat(0.36), VarnTest::toFloat(2.0), 0, 0.9, untapered, dUntapered);
    for (double r : distances) {
        const std::vector<Vec3> pos = {Vec3(0.2, 0.3, 0.4), Vec3(0.2+r, 0.3, 0.4)};
        context.setPositions(pos);
        const double expected = referenceEnergy(particles, {}, s, pos);
        const double energy = context.getPotentialEnergy();
        EXPECT_NEAR(expected, energy, realEps()*100*(std::fabs(untapered)+std::fabs(dUntapered))) << "r = " << r;
        const double fx = context.getForces()[1].x;
        auto e = [&](const std::vector<Vec3>& p) {
            return referenceEnergy(particles, {}, s, p);
        };
        const double expectedF = VarnTest::finiteDifferenceForces(e, pos, 1e-6)[1].x;
        EXPECT_NEAR(expectedF, fx, (realEps()*300+1e-8)*(std::fabs(dUntapered)+1)) << "r = " << r;
        if (r > 0.9995) {
            // Within 1e-4 nm of the cutoff the taper leaves (1e-4/0.1)^3 of the energy and (1e-4/0.1)^2 x 30/0.1 of the slope.
            EXPECT_LT(std::fabs(energy), 1e-8*std::fabs(untapered)+realEps()*100*std::fabs(untapered));
            EXPECT_LT(std::fabs(fx), 1e-3*std::fabs(untapered)+realEps()*300*std::fabs(dUntapered));
        }
        if (r > cutoff) {
            EXPECT_EQ(0.0, energy);
            EXPECT_EQ(0.0, fx);
        }
    }
}

/**
 * Three water-like molecules: O is its own parent (with a reduction factor
 * that must not move it), each H has O as parent with factor 0.91. Pairs
 * within a molecule are excluded, and a harmonic bond force joins each O-H.
 */
struct Waters {
    std::vector<Particle> particles;
    std::set<std::pair<int, int>> excluded;
    std::vector<Vec3> positions;
    Settings settings;
    Waters() {
        const Vec3 centres[3] = {Vec3(0, 0, 0), Vec3(0.31, 0.05, -0.02), Vec3(0.12, 0.29, 0.07)};
        for (int m = 0; m < 3; m++) {
            const int o = 3*m;
            particles.push_back({o, 0.3405, 0.46, 0.7, false});
            particles.push_back({o, 0.2655, 0.056, 0.91, false});
            particles.push_back({o, 0.2655, 0.056, 0.91, false});
            const Vec3& c = centres[m];
            const double t = 0.7*m;
            positions.push_back(c);
            positions.push_back(c+Vec3(0.0957*std::cos(t), 0.0957*std::sin(t), 0.01));
            positions.push_back(c+Vec3(0.0957*std::cos(t+1.82), 0.0957*std::sin(t+1.82), -0.02));
            excluded.insert({o, o+1});
            excluded.insert({o, o+2});
            excluded.insert({o+1, o+2});
        }
    }
};

/** The O-H bonds' energy; the device holds the bond parameters in float. */
double bondEnergy(const std::vector<Vec3>& pos) {
    double total = 0;
    for (int m = 0; m < 3; m++)
        for (int h = 1; h <= 2; h++) {
            const Vec3 d = pos[3*m+h]-pos[3*m];
            const double dr = VarnTest::norm(d)-VarnTest::toFloat(0.1);
            total += 0.5*40000.0*dr*dr;
        }
    return total;
}

// The pair code sees the reduced sites; the forces on the real atoms are the
// central differences in the real atoms' positions of the total energy, so
// the harmonic bonds' forces, computed before the vdW kernel, survive.
TEST_P(AmoebaVdw, BondReducedForcesMatchCentralDifferences) {
    Waters w;
    System system = makeSystem(w.particles.size(), 0);
    system.addForce(makeForce(w.particles, w.excluded, w.settings));
    HarmonicBondForce* bonds = new HarmonicBondForce();
    for (int m = 0; m < 3; m++)
        for (int h = 1; h <= 2; h++)
            bonds->addBond(3*m, 3*m+h, 0.1, 40000.0);
    system.addForce(bonds);
    bonds->setForceGroup(1);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(w.positions);
    Scale scale;
    const double vdw = referenceEnergy(w.particles, w.excluded, w.settings, w.positions, &scale);
    const double bond = bondEnergy(w.positions);
    EXPECT_NEAR(vdw+bond, context.getPotentialEnergy(), realEps()*10*(scale.energy+std::fabs(bond)));
    auto energy = [&](const std::vector<Vec3>& p) {
        return referenceEnergy(w.particles, w.excluded, w.settings, p)+bondEnergy(p);
    };
    expectForcesMatch(context.getForces(), energy, w.positions, realEps(), scale.force);
    // The reduction is real: with every factor 1 the energy differs.
    std::vector<Particle> unreduced = w.particles;
    for (Particle& p : unreduced)
        p.factor = 1.0;
    EXPECT_GT(std::fabs(referenceEnergy(unreduced, w.excluded, w.settings, w.positions)-vdw), 1e-3*std::fabs(vdw));
}

// Atoms bonded to their parents by nothing but the reduction, beside a
// nonbonded force with a cutoff (so the context reorders molecules): once
// reordered, the energy and forces are those of the same positions.
// A hydrogen must move only together with its oxygen, else it would be
// reduced towards another molecule's oxygen.
TEST_P(AmoebaVdw, ReorderingKeepsParentsWithTheirAtoms) {
    const double box = 2.2;
    std::vector<Particle> particles;
    std::set<std::pair<int, int>> excluded;
    std::vector<Vec3> pos;
    std::mt19937 random(3);
    std::vector<Vec3> centres;
    for (int m = 0; m < 30; m++)
        VarnTest::addSeparatedPoint(centres, box, 0.3, random);
    for (int m = 0; m < 30; m++) {
        const int o = 3*m;
        particles.push_back({o, 0.3405, 0.46, 1.0, false});
        particles.push_back({o, 0.2655, 0.056, 0.91, false});
        particles.push_back({o, 0.2655, 0.056, 0.91, false});
        pos.push_back(centres[m]);
        pos.push_back(centres[m]+Vec3(0.0757, 0.0586, 0));
        pos.push_back(centres[m]+Vec3(-0.0757, 0.0586, 0));
        excluded.insert({o, o+1});
        excluded.insert({o, o+2});
        excluded.insert({o+1, o+2});
    }
    Settings s;
    s.cutoff = 0.9;
    s.box = box;
    System system = makeSystem(particles.size(), box);
    AmoebaVdwForce* force = makeForce(particles, excluded, s);
    force->setUseDispersionCorrection(false);
    system.addForce(force);
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    nonbonded->setCutoffDistance(0.9);
    nonbonded->setUseDispersionCorrection(false);
    for (size_t i = 0; i < particles.size(); i++)
        nonbonded->addParticle(0.0, 0.3, 0.0);
    system.addForce(nonbonded);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    Scale scale;
    const double expected = referenceEnergy(particles, excluded, s, pos, &scale);
    // The first evaluation reorders the molecules along a space-filling curve.
    EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*5*scale.energy);
    std::vector<int> identity(particles.size());
    for (size_t i = 0; i < identity.size(); i++)
        identity[i] = (int) i;
    ASSERT_NE(identity, VarnTest::deviceContext(context).getAtomIndex());
    auto energy = [&](const std::vector<Vec3>& p) {
        return referenceEnergy(particles, excluded, s, p);
    };
    expectForcesMatch(context.getForces(), energy, pos, realEps(), scale.force/10);
}

// Softcore at lambda 0.5 for each alchemical method and both forms, then a
// changed "AmoebaVdwLambda" acts on the next evaluation. Particles 0 and 1
// are alchemical: with Decouple their own pair is not scaled, with
// Annihilate it is.
TEST_P(AmoebaVdw, SoftcoreFollowsLambda) {
    struct Case {
        AmoebaVdwForce::AlchemicalMethod method;
        AmoebaVdwForce::PotentialFunction function;
    };
    const Case cases[] = {
        {AmoebaVdwForce::Decouple, AmoebaVdwForce::Buffered147},
        {AmoebaVdwForce::Annihilate, AmoebaVdwForce::Buffered147},
        {AmoebaVdwForce::Annihilate, AmoebaVdwForce::LennardJones},
    };
    const std::vector<Particle> particles = {{0, 0.36, 0.6, 1.0, true}, {1, 0.33, 0.9, 1.0, true},
                                             {2, 0.38, 0.5, 1.0, false}, {3, 0.31, 0.7, 1.0, false}};
    const std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.33, 0.02, 0.01), Vec3(0.05, 0.36, -0.03), Vec3(0.3, 0.34, 0.2)};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string((int) c.method)+"/"+std::to_string((int) c.function));
        Settings s;
        s.alchemical = c.method;
        s.function = c.function;
        System system = makeSystem(particles.size(), 0);
        system.addForce(makeForce(particles, {}, s));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        EXPECT_EQ(1.0, context.getParameter(AmoebaVdwForce::Lambda()));
        s.lambda = 1.0;
        Scale full;
        const double atOne = referenceEnergy(particles, {}, s, pos, &full);
        EXPECT_NEAR(atOne, context.getPotentialEnergy(), realEps()*10*full.energy);
        for (double lambda : {0.5, 0.8}) {
            context.setParameter(AmoebaVdwForce::Lambda(), lambda);
            s.lambda = VarnTest::toFloat(lambda);     // the device holds lambda in float
            Scale scale;
            const double expected = referenceEnergy(particles, {}, s, pos, &scale);
            EXPECT_GT(std::fabs(expected-atOne), 1e-2*std::fabs(atOne));
            EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*10*scale.energy) << "lambda " << lambda;
            if (lambda == 0.5) {
                auto energy = [&](const std::vector<Vec3>& p) {
                    return referenceEnergy(particles, {}, s, p);
                };
                expectForcesMatch(context.getForces(), energy, pos, realEps(), scale.force);
            }
        }
    }
}

// execute returns the dispersion coefficient over the current volume: two
// particles beyond the cutoff leave only the correction, which follows the
// box; without the correction the energy is 0.
TEST_P(AmoebaVdw, CorrectionIsCoefficientOverVolume) {
    const double box = 2.5;
    Settings s;
    s.cutoff = 0.9;
    s.box = box;
    std::vector<Particle> particles = {{0, 0.36, 0.8, 1.0, false}, {1, 0.33, 0.5, 1.0, false}, {2, 0.36, 0.8, 1.0, false}};
    const std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(1.2, 0, 0), Vec3(0, 1.2, 1.2)};
    for (bool use : {true, false}) {
        System system = makeSystem(particles.size(), box);
        AmoebaVdwForce* force = makeForce(particles, {}, s);
        force->setUseDispersionCorrection(use);
        system.addForce(force);
        const double coefficient = AmoebaVdwForceImpl::calcDispersionCorrection(system, *force);
        EXPECT_LT(coefficient, 0);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(pos);
        const double expected = (use ? coefficient/(box*box*box) : 0.0);
        EXPECT_NEAR(expected, context.getPotentialEnergy(), 1e-12*std::fabs(coefficient));
        const double bigger = 2.8;
        context.setPeriodicBoxVectors(Vec3(bigger, 0, 0), Vec3(0, 2.6, 0), Vec3(0, 0, 2.7));
        context.setPositions(pos);
        EXPECT_NEAR(use ? coefficient/(bigger*2.6*2.7) : 0.0, context.getPotentialEnergy(), 1e-12*std::fabs(coefficient));
    }
}

// A box that shrinks below twice the cutoff is refused by the pair engine in
// the middle of the evaluation: the true positions are back in place, and a
// valid box then gives the right energy again.
TEST_P(AmoebaVdw, RefusedEvaluationRestoresPositions) {
    Waters w;
    w.settings.cutoff = 0.9;
    w.settings.box = 2.0;
    System system = makeSystem(w.particles.size(), w.settings.box);
    AmoebaVdwForce* force = makeForce(w.particles, w.excluded, w.settings);
    force->setUseDispersionCorrection(false);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(w.positions);
    context.setPeriodicBoxVectors(Vec3(1.7, 0, 0), Vec3(0, 2.0, 0), Vec3(0, 0, 2.0));
    EXPECT_EQ("The periodic box size has decreased to less than twice the nonbonded cutoff.",
              VarnTest::messageOf([&] { context.getPotentialEnergy(); }));
    const std::vector<Vec3> after = context.getPositions();
    for (size_t i = 0; i < after.size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(w.positions[i][k], after[i][k], 4*realEps()) << "atom " << i;
    context.setPeriodicBoxVectors(Vec3(2.0, 0, 0), Vec3(0, 2.0, 0), Vec3(0, 0, 2.0));
    Scale scale;
    const double expected = referenceEnergy(w.particles, w.excluded, w.settings, w.positions, &scale);
    EXPECT_NEAR(expected, context.getPotentialEnergy(), realEps()*10*scale.energy);
}

// A parameter update changes the energy to the new reference; a changed
// particle count or type count is refused with the system's messages and
// leaves the device tables as they were.
TEST_P(AmoebaVdw, ParameterUpdates) {
    const std::vector<Particle> particles = {{0, 0.36, 0.6, 1.0, false}, {0, 0.30, 0.2, 0.9, false},
                                             {2, 0.38, 0.5, 1.0, false}, {3, 0.36, 0.6, 1.0, false}};
    const std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.1, 0.02, 0.01), Vec3(0.05, 0.36, -0.03), Vec3(0.33, 0.3, 0.2)};
    const std::set<std::pair<int, int>> excluded = {{0, 1}};
    Settings s;
    System system = makeSystem(particles.size(), 0);
    AmoebaVdwForce* force = makeForce(particles, excluded, s);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double before = context.getPotentialEnergy();

    // Same three distinct (sigma, epsilon) kinds, new values, a new reduction factor.
    std::vector<Particle> changed = particles;
    changed[0].sigma = changed[3].sigma = 0.34;
    changed[0].epsilon = changed[3].epsilon = 0.75;
    changed[1].factor = 0.8;
    for (int i = 0; i < 4; i++)
        force->setParticleParameters(i, changed[i].parent, changed[i].sigma, changed[i].epsilon, changed[i].factor);
    force->updateParametersInContext(context);
    Scale scale;
    const double expected = referenceEnergy(changed, excluded, s, pos, &scale);
    const double after = context.getPotentialEnergy();
    EXPECT_NEAR(expected, after, realEps()*10*scale.energy);
    EXPECT_GT(std::fabs(after-before), 1e-3*scale.energy);

    // A fourth kind: the type count changes.
    force->setParticleParameters(3, 3, 0.31, 0.3, 1.0);
    EXPECT_EQ("updateParametersInContext: The number of particle types has changed",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
    force->setParticleParameters(3, changed[3].parent, changed[3].sigma, changed[3].epsilon, changed[3].factor);

    // The device reads the parent's position: a parent out of range is refused.
    force->setParticleParameters(1, 4, changed[1].sigma, changed[1].epsilon, changed[1].factor);
    EXPECT_EQ("AmoebaVdwForce: particle 1 has a parent index out of range",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
    force->setParticleParameters(1, changed[1].parent, changed[1].sigma, changed[1].epsilon, changed[1].factor);

    force->addParticle(0, 0.3, 0.3, 1.0);
    EXPECT_EQ("updateParametersInContext: The number of particles has changed",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
}

VARN_INSTANTIATE_PRECISIONS(AmoebaVdw);

TEST(AmoebaVdwRules, OneDeviceContextOnly) {
    System system = makeSystem(2, 0);
    system.addForce(makeForce({{0, 0.3, 0.5, 1.0, false}, {1, 0.3, 0.5, 1.0, false}}, {}, Settings()));
    VerletIntegrator integrator(0.001);
    EXPECT_EQ("AmoebaVdwForce does not support using multiple devices", VarnTest::messageOf([&] {
        Context context(system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    }));
}

TEST(AmoebaVdwRules, BadInputIsRefused) {
    struct Case {
        int parent, type;
        const char* message;
    };
    const Case cases[] = {
        {2, -1, "AmoebaVdwForce: particle 1 has a parent index out of range"},
        {1, 3, "AmoebaVdwForce: particle 1 has a type index out of range"},
        {1, 0, "AmoebaVdwForce: particles must all use types or all use explicit parameters"},
    };
    for (const Case& c : cases) {
        System system = makeSystem(2, 0);
        AmoebaVdwForce* force = new AmoebaVdwForce();
        force->addParticleType(0.3, 0.5);
        force->addParticle(0, 0.3, 0.5, 1.0);
        if (c.type >= 0)
            force->addParticle(c.parent, c.type, 1.0);
        else
            force->addParticle(c.parent, 0.3, 0.5, 1.0);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        EXPECT_EQ(c.message, VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
    }
    AmoebaVdwForce force;
    EXPECT_EQ("AmoebaVdwForce: illegal sigma combining rule 'MEAN'", VarnTest::messageOf([&] { force.setSigmaCombiningRule("MEAN"); }));
    EXPECT_EQ("CUBIC-MEAN", force.getSigmaCombiningRule());
}

} // namespace
