// The WCA dispersion force on a host Context, in each precision: a single
// atom gives the host's maximum dispersion energy; the pair part equals a
// Gauss-Legendre quadrature written here of the solvent dispersion that each
// atom's scaled sphere displaces from the other atom (radius and epsilon
// rounded to float, as the device holds them), for pairs and for a cluster
// that spans several atom blocks, with forces against central differences
// of that quadrature; parameter updates; the one-device rule.

#include "GaussLegendre.h"
#include "VarnTestSupport.h"
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/Context.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaWcaDispersionForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace RaduVO;
using MultipoleTest::GaussLegendre;

namespace {

const GaussLegendre& quadrature() {
    static const GaussLegendre rule(64);
    return rule;
}

struct Atom {
    double radius, epsilon;
};

/** The solvent parameters of the tests (the host's defaults are not relied on). */
void setSolvent(AmoebaWcaDispersionForce& force) {
    force.setEpso(0.46);
    force.setEpsh(0.0565);
    force.setRmino(0.17);
    force.setRminh(0.133);
    force.setAwater(33.4);
    force.setShctd(0.81);
}

/**
 * The dispersion that atom i (radius ri, well depth ei) loses to the solvent
 * displaced by the sphere of radius sk at distance r: over shells s around
 * i from max(ri, r - sk) to r + sk, the area of the shell inside the sphere,
 * 2 pi s^2 (1 - cos theta) with cos theta = (s^2 + r^2 - sk^2)/(2 s r), times
 * the WCA-split potential of each solvent site and its density, with a minus
 * sign (the solvent is removed). Valid when i's centre lies outside the
 * sphere (r >= sk). `scale` gets the sum of the magnitudes of the parts.
 */
double removedDispersion(const AmoebaWcaDispersionForce& force, double ri, double ei, double sk, double r, double* scale) {
    const double lower = std::max(ri, r-sk), upper = r+sk;
    if (upper <= lower)
        return 0;
    auto area = [&](double s) {
        const double c = std::min(1.0, std::max(-1.0, (s*s+r*r-sk*sk)/(2*s*r)));
        return 2*M_PI*s*s*(1-c);
    };
    const struct {
        double eps, rmin, density;
    } sites[2] = {{force.getEpso(), force.getRmino(), force.getAwater()}, {force.getEpsh(), force.getRminh(), 2*force.getAwater()}};
    double total = 0;
    for (const auto& site : sites) {
        const double root = std::sqrt(site.eps)+std::sqrt(ei);
        const double emix = 4*site.eps*ei/(root*root);
        const double rmix = 2*(std::pow(site.rmin, 3)+std::pow(ri, 3))/(site.rmin*site.rmin+ri*ri);
        const double r7 = std::pow(rmix, 7);
        const double split = std::min(upper, std::max(lower, rmix));
        const double inner = quadrature().integrate([&](double s) { return -emix*area(s); }, lower, split);
        const double repulsive = quadrature().integrate([&](double s) { return emix*r7*r7*std::pow(s, -14)*area(s); }, split, upper);
        const double attractive = quadrature().integrate([&](double s) { return -2*emix*r7*std::pow(s, -7)*area(s); }, split, upper);
        total -= site.density*(inner+repulsive+attractive);
        if (scale != nullptr)
            *scale += site.density*(std::fabs(inner)+std::fabs(repulsive)+std::fabs(attractive));
    }
    return total;
}

/**
 * The pair part of the energy: both one-sided terms of every pair, parameters
 * rounded to float; with only >= 0, just the pairs that include that atom.
 */
double referencePairEnergy(const AmoebaWcaDispersionForce& force, const std::vector<Atom>& atoms, const std::vector<Vec3>& pos,
                           double* scale = nullptr, int only = -1) {
    double total = 0;
    const double shctd = force.getShctd();
    for (size_t i = 0; i < atoms.size(); i++)
        for (size_t k = 0; k < atoms.size(); k++) {
            if (i == k || (only >= 0 && (int) i != only && (int) k != only))
                continue;
            const Vec3 d = pos[k]-pos[i];
            const double r = VarnTest::norm(d);
            total += removedDispersion(force, VarnTest::toFloat(atoms[i].radius), VarnTest::toFloat(atoms[i].epsilon),
                                       VarnTest::toFloat(atoms[k].radius)*shctd, r, scale);
        }
    return total;
}

AmoebaWcaDispersionForce* makeForce(const std::vector<Atom>& atoms) {
    AmoebaWcaDispersionForce* force = new AmoebaWcaDispersionForce();
    setSolvent(*force);
    for (const Atom& a : atoms)
        force->addParticle(a.radius, a.epsilon);
    return force;
}

System makeSystem(size_t n) {
    System system;
    for (size_t i = 0; i < n; i++)
        system.addParticle(1.0);
    return system;
}

class AmoebaWca : public VarnTest::PrecisionTest {};

// One atom: only the constant part, which the host computes in double and
// execute returns; two atoms at one position add nothing either.
TEST_P(AmoebaWca, SingleAtomGivesTheHostConstant) {
    for (int n : {1, 2}) {
        const std::vector<Atom> atoms(n, Atom{0.17, 0.4});
        System system = makeSystem(n);
        AmoebaWcaDispersionForce* force = makeForce(atoms);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions(std::vector<Vec3>(n, Vec3(0.3, -0.2, 0.1)));
        const double expected = AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(*force);
        EXPECT_LT(expected, 0);
        EXPECT_EQ(expected, context.getPotentialEnergy()) << n << " atoms";
        for (const Vec3& f : context.getForces())
            EXPECT_EQ(0.0, VarnTest::norm(f));
    }
}

/**
 * Device forces against central differences (one Richardson step, h = 1e-5
 * nm) of the reference pair energy; each atom's derivative needs only the
 * pairs that include it.
 */
void expectForcesMatch(const AmoebaWcaDispersionForce& force, const std::vector<Atom>& atoms, std::vector<Vec3> pos,
                       const std::vector<Vec3>& forces, double tolerance) {
    const double h = 1e-5;
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++) {
            const double x = pos[i][k];
            auto central = [&](double step) {
                pos[i][k] = x+step;
                const double plus = referencePairEnergy(force, atoms, pos, nullptr, (int) i);
                pos[i][k] = x-step;
                const double minus = referencePairEnergy(force, atoms, pos, nullptr, (int) i);
                pos[i][k] = x;
                return (plus-minus)/(2*step);
            };
            const double expected = -(4*central(h/2)-central(h))/3;
            EXPECT_NEAR(expected, forces[i][k], tolerance) << "atom " << i << " component " << k;
        }
}

// Pairs chosen to reach each region of the closed form: the whole sphere
// inside rmix, straddling it, wholly beyond it, and a lower limit set by the
// atom's own radius; no centre lies inside the other atom's scaled sphere.
TEST_P(AmoebaWca, PairEnergiesMatchQuadrature) {
    struct Case {
        const char* name;
        Atom a, b;
        double r;
    };
    const Case cases[] = {
        {"inner only", {0.15, 0.4}, {0.15, 0.3}, 0.15},
        {"straddling rmix", {0.15, 0.4}, {0.15, 0.3}, 0.30},
        {"outer only", {0.15, 0.4}, {0.12, 0.3}, 0.60},
        {"own radius is the lower limit", {0.20, 0.5}, {0.12, 0.2}, 0.25},
        {"unequal, far", {0.19, 0.1}, {0.11, 0.6}, 0.45},
    };
    double maxEnergyError = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Atom> atoms = {c.a, c.b};
        System system = makeSystem(2);
        AmoebaWcaDispersionForce* force = makeForce(atoms);
        system.addForce(force);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        const Vec3 axis = Vec3(0.48, 0.6, 0.64);      // a unit vector
        const std::vector<Vec3> pos = {Vec3(0.1, 0.05, -0.2), Vec3(0.1, 0.05, -0.2)+axis*c.r};
        ASSERT_GT(c.r, 0.81*std::max(c.a.radius, c.b.radius));
        context.setPositions(pos);
        double scale = 0;
        const double expected = referencePairEnergy(*force, atoms, pos, &scale);
        const double energy = context.getPotentialEnergy()-AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(*force);
        EXPECT_GT(std::fabs(expected), 1e-3*scale);
        // The closed forms cancel terms of high powers of the limits (u^12 - l^12 and the like): a budget of 1000 roundings of the parts
        // (measured: about 30 in float, 220 in double).
        EXPECT_NEAR(expected, energy, realEps()*1000*scale);
        maxEnergyError = std::max(maxEnergyError, std::fabs(expected-energy)/scale);
        const std::vector<Vec3> forces = context.getForces();
        const double forceScale = scale/c.r;
        // 4e-9 absolute: a few 2^-32 steps of the fixed-point force sums.
        expectForcesMatch(*force, atoms, pos, forces, realEps()*5000*forceScale+4e-9);
        // Newton's third law: the pair's forces are opposite.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(-forces[0][k], forces[1][k], realEps()*100*forceScale+4e-9);
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.3g", maxEnergyError);
    RecordProperty("maxEnergyErrorOverScale", text);
}

// A cluster of 70 atoms over three atom blocks (diagonal and off-diagonal
// tiles), separated so that no centre lies in another's scaled sphere.
TEST_P(AmoebaWca, ClusterMatchesQuadrature) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> radius(0.1, 0.2), epsilon(0.05, 0.6);
    std::vector<Atom> atoms;
    std::vector<Vec3> pos;
    for (int i = 0; i < 70; i++) {
        atoms.push_back({radius(random), epsilon(random)});
        VarnTest::addSeparatedPoint(pos, 1.4, 0.2, random);
    }
    System system = makeSystem(atoms.size());
    AmoebaWcaDispersionForce* force = makeForce(atoms);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    double scale = 0;
    const double expected = referencePairEnergy(*force, atoms, pos, &scale);
    const double constant = AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(*force);
    EXPECT_NEAR(expected+constant, context.getPotentialEnergy(), realEps()*1000*scale);
    // Forces: the scale is a tenth of the cluster's energy scale over the closest distance (each atom meets a part of
    // the pairs); 5e-8 absolute covers the rounding of the reference's energy (~1e-13) over the difference step.
    expectForcesMatch(*force, atoms, pos, context.getForces(), realEps()*5000*scale/0.2/10+5e-8);
}

// An update changes the energy to the new reference; a changed particle count
// is refused with the system's message.
TEST_P(AmoebaWca, ParameterUpdates) {
    std::vector<Atom> atoms = {{0.15, 0.4}, {0.12, 0.3}, {0.18, 0.2}};
    const std::vector<Vec3> pos = {Vec3(0, 0, 0), Vec3(0.3, 0, 0), Vec3(0.1, 0.35, 0)};
    System system = makeSystem(atoms.size());
    AmoebaWcaDispersionForce* force = makeForce(atoms);
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(pos);
    const double before = context.getPotentialEnergy();
    atoms[1] = {0.14, 0.5};
    force->setParticleParameters(1, atoms[1].radius, atoms[1].epsilon);
    force->updateParametersInContext(context);
    double scale = 0;
    const double expected = referencePairEnergy(*force, atoms, pos, &scale)+
                            AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(*force);
    const double after = context.getPotentialEnergy();
    EXPECT_NEAR(expected, after, realEps()*1000*scale);
    EXPECT_GT(std::fabs(after-before), 1e-2*std::fabs(before));
    force->addParticle(0.1, 0.1);
    EXPECT_EQ("updateParametersInContext: The number of particles has changed",
              VarnTest::messageOf([&] { force->updateParametersInContext(context); }));
    EXPECT_EQ(after, context.getPotentialEnergy());
}

VARN_INSTANTIATE_PRECISIONS(AmoebaWca);

TEST(AmoebaWcaRules, OneDeviceContextOnly) {
    System system = makeSystem(2);
    system.addForce(makeForce({{0.15, 0.4}, {0.15, 0.4}}));
    VerletIntegrator integrator(0.001);
    EXPECT_EQ("AmoebaWcaDispersionForce does not support using multiple devices", VarnTest::messageOf([&] {
        Context context(system, integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    }));
}

TEST(AmoebaWcaRules, BadParticlesAreRefused) {
    for (double epsilon : {-0.1, (double) NAN}) {
        System system = makeSystem(1);
        system.addForce(makeForce({{0.15, epsilon}}));
        VerletIntegrator integrator(0.001);
        EXPECT_EQ("AmoebaWcaDispersionForce: particle 0 must have a radius and an epsilon that are finite and not negative",
                  VarnTest::messageOf([&] { Context context(system, integrator, VarnTest::platform()); }));
    }
}

} // namespace
