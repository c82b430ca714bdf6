// The standard nonbonded force without Ewald sums (no cutoff, cutoff without
// and with periodic boundaries and reaction field), in each precision, against
// a direct double-precision pair sum written here: Lennard-Jones with the
// switching function, Coulomb (reaction field under a cutoff), scaled 1-4
// exceptions, pure exclusions, parameter offsets driven by context parameters
// and the long-range dispersion correction. Also the refusals of parameter
// updates and of the PME query.

#include "VarnCalcNonbondedForceKernel.h"
#include "VarnNonbondedUtilities.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

const double BoxSize = 3.2;
const double Cutoff = 1.2;
const double SwitchDistance = 1.0;

struct Particle {
    double q, sigma, epsilon;
};

/** The force's parameters with the offsets applied at the given context parameter values. */
void effectiveParameters(const NonbondedForce& force, const std::map<std::string, double>& params,
        std::vector<Particle>& particles, std::vector<Particle>& exceptions) {
    particles.resize(force.getNumParticles());
    for (int i = 0; i < force.getNumParticles(); i++)
        force.getParticleParameters(i, particles[i].q, particles[i].sigma, particles[i].epsilon);
    exceptions.resize(force.getNumExceptions());
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int a, b;
        force.getExceptionParameters(i, a, b, exceptions[i].q, exceptions[i].sigma, exceptions[i].epsilon);
    }
    for (int i = 0; i < force.getNumParticleParameterOffsets(); i++) {
        std::string name;
        int index;
        double dq, ds, de;
        force.getParticleParameterOffset(i, name, index, dq, ds, de);
        const double v = params.at(name);
        particles[index].q += v*dq;
        particles[index].sigma += v*ds;
        particles[index].epsilon += v*de;
    }
    for (int i = 0; i < force.getNumExceptionParameterOffsets(); i++) {
        std::string name;
        int index;
        double dq, ds, de;
        force.getExceptionParameterOffset(i, name, index, dq, ds, de);
        const double v = params.at(name);
        exceptions[index].q += v*dq;
        exceptions[index].sigma += v*ds;
        exceptions[index].epsilon += v*de;
    }
}

/**
 * Energy and forces with their rounding scales. Position scales: for every
 * pair |E| and |F|, each widened by the amplification of a relative position
 * error (|dE/dr| and |dF/dr| times the box size), since the device rounds
 * positions of magnitude BoxSize to its precision; the energy, a sum of tens
 * of thousands of independently rounded terms, takes the root sum of squares
 * of its terms' scales, the per-atom forces the plain sum. Parameter scales: the
 * device stores charges, sigmas and epsilons as 32-bit floats in every
 * precision, which moves a pair term by |E| + |dE/dr| r (|F| + |dF/dr| r)
 * times the float rounding unit.
 */
struct Reference {
    double energy = 0, energyScale2 = 0;
    std::vector<Vec3> forces;
    std::vector<double> forceScale, forceParamScale, particleParamScale;
    /** Each particle's parameters are rounded independently: root sum of squares over particles. */
    double energyParamScale() const {
        double sum = 0;
        for (double p : particleParamScale)
            sum += p*p;
        return std::sqrt(sum);
    }
};

void addPair(Reference& ref, int i, int j, const Vec3& delta, double energy, double dEdr, double r, double positionScale = BoxSize) {
    ref.energy += energy;
    const double energyScale = std::fabs(energy) + std::fabs(dEdr)*positionScale;
    ref.energyScale2 += energyScale*energyScale;
    ref.particleParamScale[i] += std::fabs(energy) + std::fabs(dEdr)*r;
    ref.particleParamScale[j] += std::fabs(energy) + std::fabs(dEdr)*r;
    for (int k = 0; k < 3; k++) {
        const double f = dEdr*delta[k]/r;   // force on i; -f on j (delta = pos j - pos i)
        ref.forces[i][k] += f;
        ref.forces[j][k] -= f;
    }
    // |d2E/dr2| is at most 14 |dE/dr| / r for these potentials.
    const double scale = std::fabs(dEdr)*(1.0 + 14.0*positionScale/r);
    ref.forceScale[i] += scale;
    ref.forceScale[j] += scale;
    ref.forceParamScale[i] += 15.0*std::fabs(dEdr);
    ref.forceParamScale[j] += 15.0*std::fabs(dEdr);
}

/** Simpson's rule on [a, b] with n (even) intervals. */
double simpson(const std::function<double(double)>& f, double a, double b, int n) {
    const double h = (b-a)/n;
    double sum = f(a) + f(b);
    for (int i = 1; i < n; i++)
        sum += (i%2 == 1 ? 4 : 2)*f(a+i*h);
    return sum*h/3;
}

/** The direct double-precision sum for methods NoCutoff, CutoffNonPeriodic and CutoffPeriodic. */
Reference directSum(const NonbondedForce& force, const std::vector<Vec3>& pos, const std::map<std::string, double>& params) {
    const int n = force.getNumParticles();
    const int method = force.getNonbondedMethod();
    const bool cutoff = (method != NonbondedForce::NoCutoff);
    const bool periodic = (method == NonbondedForce::CutoffPeriodic);
    const bool useSwitch = cutoff && force.getUseSwitchingFunction();
    const double rc = force.getCutoffDistance(), rs = force.getSwitchingDistance();
    const double eps = force.getReactionFieldDielectric();
    const double krf = std::pow(rc, -3.0)*(eps-1)/(2*eps+1), crf = (1/rc)*3*eps/(2*eps+1);
    std::vector<Particle> p, e;
    effectiveParameters(force, params, p, e);
    Reference ref;
    ref.forces.assign(n, Vec3(0, 0, 0));
    ref.forceScale.assign(n, 0.0);
    ref.forceParamScale.assign(n, 0.0);
    ref.particleParamScale.assign(n, 0.0);
    std::set<std::pair<int, int> > excluded;
    for (int i = 0; i < force.getNumExceptions(); i++) {
        int a, b;
        double q, s, ep;
        force.getExceptionParameters(i, a, b, q, s, ep);
        excluded.insert(std::make_pair(std::min(a, b), std::max(a, b)));
        // Exceptions: plain Coulomb and Lennard-Jones, no cutoff, no periodic wrap.
        Vec3 d(pos[b][0]-pos[a][0], pos[b][1]-pos[a][1], pos[b][2]-pos[a][2]);
        const double r = std::sqrt(d.dot(d));
        const double s6 = std::pow(e[i].sigma/r, 6.0);
        const double energy = ONE_4PI_EPS0*e[i].q/r + 4*e[i].epsilon*(s6*s6-s6);
        const double dEdr = -ONE_4PI_EPS0*e[i].q/(r*r) + 4*e[i].epsilon*(-12*s6*s6+6*s6)/r;
        addPair(ref, a, b, d, energy, dEdr, r);
    }
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++) {
            if (excluded.count(std::make_pair(i, j)) > 0)
                continue;
            Vec3 d(pos[j][0]-pos[i][0], pos[j][1]-pos[i][1], pos[j][2]-pos[i][2]);
            if (periodic)
                for (int k = 0; k < 3; k++)
                    d[k] -= BoxSize*std::floor(d[k]/BoxSize+0.5);
            const double r = std::sqrt(d.dot(d));
            if (cutoff && r >= rc)
                continue;
            const double sigma = 0.5*(p[i].sigma+p[j].sigma), epsilon = std::sqrt(p[i].epsilon*p[j].epsilon);
            const double s6 = std::pow(sigma/r, 6.0);
            double lj = 4*epsilon*(s6*s6-s6);
            double dlj = 4*epsilon*(-12*s6*s6+6*s6)/r;
            if (useSwitch && r > rs) {
                const double x = (r-rs)/(rc-rs);
                const double sw = 1-10*x*x*x+15*x*x*x*x-6*x*x*x*x*x;
                const double dsw = (-30*x*x+60*x*x*x-30*x*x*x*x)/(rc-rs);
                dlj = dlj*sw + lj*dsw;
                lj *= sw;
            }
            const double qq = ONE_4PI_EPS0*p[i].q*p[j].q;
            const double coulomb = (cutoff ? qq*(1/r+krf*r*r-crf) : qq/r);
            const double dcoulomb = (cutoff ? qq*(-1/(r*r)+2*krf*r) : -qq/(r*r));
            addPair(ref, i, j, d, lj+coulomb, dlj+dcoulomb, r);
        }
    if (periodic && force.getUseDispersionCorrection()) {
        // 2 pi N^2/V <integral of r^2 u(r) beyond the switch>, over classes of
        // (sigma, epsilon). The coefficient is fixed at set-up from the force's
        // own parameters: parameter offsets do not change it.
        std::map<std::pair<double, double>, double> classes;
        for (int i = 0; i < n; i++) {
            double q, sigma, epsilon;
            force.getParticleParameters(i, q, sigma, epsilon);
            classes[std::make_pair(sigma, epsilon)] += 1;
        }
        double sum = 0;
        for (auto a = classes.begin(); a != classes.end(); ++a)
            for (auto b = a; b != classes.end(); ++b) {
                const double pairs = (a == b ? 0.5*a->second*(a->second-1) : a->second*b->second);
                const double sigma = 0.5*(a->first.first+b->first.first), epsilon = std::sqrt(a->first.second*b->first.second);
                auto u = [&](double r) {
                    const double s6 = std::pow(sigma/r, 6.0);
                    return 4*epsilon*(s6*s6-s6);
                };
                // Tail beyond the cutoff in closed form, the switched-off part numerically.
                double integral = 4*epsilon*(std::pow(sigma, 12.0)/(9*std::pow(rc, 9.0)) - std::pow(sigma, 6.0)/(3*std::pow(rc, 3.0)));
                if (useSwitch)
                    integral += simpson([&](double r) {
                        const double x = (r-rs)/(rc-rs);
                        return u(r)*(10*x*x*x-15*x*x*x*x+6*x*x*x*x*x)*r*r;
                    }, rs, rc, 2000);
                sum += pairs*integral;
            }
        ref.energy += 4*M_PI*sum/(BoxSize*BoxSize*BoxSize);
    }
    return ref;
}

/**
 * A few hundred charged Lennard-Jones particles in chains of four: bonded
 * neighbours are pure exclusions, the ends of each chain a scaled 1-4 pair.
 */
struct TestSystem {
    System system;
    NonbondedForce* force;
    std::vector<Vec3> positions;

    TestSystem(NonbondedForce::NonbondedMethod method, int numParticles = 256) {
        system.setDefaultPeriodicBoxVectors(Vec3(BoxSize, 0, 0), Vec3(0, BoxSize, 0), Vec3(0, 0, BoxSize));
        force = new NonbondedForce();
        force->setNonbondedMethod(method);
        force->setCutoffDistance(Cutoff);
        force->setUseSwitchingFunction(true);
        force->setSwitchingDistance(SwitchDistance);
        force->setReactionFieldDielectric(78.3);
        std::mt19937 random(1234);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (int i = 0; i < numParticles; i++) {
            system.addParticle(12.0);
            const double q = (i%2 == 0 ? 0.4 : -0.4)*(1.0 + 0.5*uniform(random));
            if (i%3 == 0)
                force->addParticle(q, 0.3, 0.6);
            else
                force->addParticle(q, 0.25, 0.3);
            // Particles at least 0.25 nm apart (periodic distance).
            VarnTest::addSeparatedPoint(positions, BoxSize, 0.25, random);
        }
        for (int i = 0; i+3 < numParticles; i += 4) {
            for (int j = 0; j < 3; j++)
                force->addException(i+j, i+j+1, 0.0, 1.0, 0.0);
            double q1, s1, e1, q2, s2, e2;
            force->getParticleParameters(i, q1, s1, e1);
            force->getParticleParameters(i+3, q2, s2, e2);
            force->addException(i, i+3, 0.5*q1*q2, 0.5*(s1+s2), 0.5*std::sqrt(e1*e2));
        }
        system.addForce(force);
    }
};

std::map<std::string, double> noParameters;

class NonbondedForceTest : public VarnTest::PrecisionTest {
protected:
    /**
     * Forces: one rounding unit of the precision per unit of position scale
     * plus two float rounding units per unit of parameter scale.
     */
    double pairTolerance(double scale, double paramScale) const {
        return tolerance(1, scale) + 2*FLT_EPSILON*paramScale;
    }
    /** Ten rounding units of each root-sum-square scale (position and float parameters). */
    double energyTolerance(const Reference& ref) const {
        return tolerance(10, std::sqrt(ref.energyScale2)) + 10*FLT_EPSILON*ref.energyParamScale();
    }
    /** Energy and forces on the device against the reference. */
    void compare(Context& context, const NonbondedForce& force, const std::vector<Vec3>& positions,
            const std::map<std::string, double>& params) {
        compare(context, directSum(force, positions, params), positions);
    }
    /** Energy and forces of every force group on the device against a given reference. */
    void compare(Context& context, const Reference& ref, const std::vector<Vec3>& positions) {
        const double energy = context.getPotentialEnergy();
        EXPECT_NEAR(ref.energy, energy, energyTolerance(ref));
        const std::vector<Vec3> forces = context.getForces();
        ASSERT_EQ(positions.size(), forces.size());
        int failures = 0;
        for (size_t i = 0; i < forces.size() && failures < 5; i++)
            for (int k = 0; k < 3; k++)
                if (!(std::fabs(forces[i][k]-ref.forces[i][k]) <= pairTolerance(ref.forceScale[i], ref.forceParamScale[i]))) {
                    ADD_FAILURE() << "atom " << i << " component " << k << ": " << forces[i][k] << " vs " << ref.forces[i][k];
                    failures++;
                }
    }
};

} // namespace

struct MethodCase {
    NonbondedForce::NonbondedMethod method;
    bool dispersionCorrection;
};

// Each method in each precision: energy and forces equal the direct sum.
TEST_P(NonbondedForceTest, MethodsMatchDirectSum) {
    const MethodCase cases[] = {
        {NonbondedForce::NoCutoff, false},
        {NonbondedForce::CutoffNonPeriodic, false},
        {NonbondedForce::CutoffPeriodic, true},
    };
    for (const MethodCase& c : cases) {
        SCOPED_TRACE("method " + std::to_string((int) c.method));
        TestSystem s(c.method);
        s.force->setUseDispersionCorrection(c.dispersionCorrection);
        VerletIntegrator integrator(0.001);
        Context context(s.system, integrator, VarnTest::platform(), properties());
        context.setPositions(s.positions);
        compare(context, *s.force, s.positions, noParameters);
    }
}

namespace {

/** Minimum-image displacement in a reduced triclinic box: the shortest over the 27 neighbouring images. */
Vec3 triclinicMinimumImage(const Vec3& d, const Vec3 box[3]) {
    Vec3 best = d;
    for (int i = -1; i <= 1; i++)
        for (int j = -1; j <= 1; j++)
            for (int k = -1; k <= 1; k++) {
                const Vec3 trial = d + box[0]*i + box[1]*j + box[2]*k;
                if (trial.dot(trial) < best.dot(best))
                    best = trial;
            }
    return best;
}

} // namespace

// Cutoff with periodic boundaries in a triclinic box several cutoffs wide, so
// that most blocks of atoms interact with a single periodic copy of each
// neighbour (the neighbours are moved next to the block once, not wrapped per
// pair), with atoms spread over the whole cell and a quarter of them placed one
// box vector outside it. Reaction-field Coulomb and Lennard-Jones against a
// direct double-precision sum over the nearest images.
TEST_P(NonbondedForceTest, TriclinicBoxWithSingleNearbyCopies) {
    const Vec3 box[3] = {Vec3(5.0, 0, 0), Vec3(1.5, 5.0, 0), Vec3(-1.2, 1.8, 5.0)};
    const double cutoff = 1.0;
    const int numParticles = 1024;
    System system;
    system.setDefaultPeriodicBoxVectors(box[0], box[1], box[2]);
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(NonbondedForce::CutoffPeriodic);
    force->setCutoffDistance(cutoff);
    force->setUseDispersionCorrection(false);
    force->setReactionFieldDielectric(78.3);
    std::mt19937 random(4321);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Points in the cell, at least 0.25 nm apart, given by fractional coordinates.
    std::vector<Vec3> fractional, inCell;
    while ((int) inCell.size() < numParticles) {
        const Vec3 f(uniform(random), uniform(random), uniform(random));
        const Vec3 trial = box[0]*f[0] + box[1]*f[1] + box[2]*f[2];
        bool ok = true;
        for (const Vec3& other : inCell) {
            const Vec3 d = triclinicMinimumImage(trial-other, box);
            if (d.dot(d) < 0.25*0.25) {
                ok = false;
                break;
            }
        }
        if (ok) {
            fractional.push_back(f);
            inCell.push_back(trial);
        }
    }
    // In the order of a Morton curve over an 8 x 8 x 8 grid of the cell, so
    // that each block of 32 consecutive particles is compact.
    auto morton = [&](int i) {
        int key = 0;
        for (int bit = 0; bit < 3; bit++)
            for (int k = 0; k < 3; k++)
                key |= ((((int) (8*fractional[i][k])) >> bit) & 1) << (3*bit+k);
        return key;
    };
    std::vector<int> order(numParticles);
    for (int i = 0; i < numParticles; i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return morton(a) < morton(b); });
    std::vector<Vec3> sorted, positions;
    for (int i = 0; i < numParticles; i++) {
        const Vec3 trial = inCell[order[i]];
        sorted.push_back(trial);
        system.addParticle(12.0);
        const double q = (i%2 == 0 ? 0.4 : -0.4)*(1.0 + 0.5*uniform(random));
        force->addParticle(q, (i%3 == 0 ? 0.3 : 0.25), (i%3 == 0 ? 0.6 : 0.3));
        positions.push_back(i%4 == 1 ? trial + box[i%3]*(i%8 == 1 ? 1.0 : -1.0) : trial);
    }
    inCell = sorted;
    system.addForce(force);

    const double eps = force->getReactionFieldDielectric();
    const double krf = std::pow(cutoff, -3.0)*(eps-1)/(2*eps+1), crf = (1/cutoff)*3*eps/(2*eps+1);
    const double positionScale = 14.0;   // bound on the coordinates: cell corner plus one box vector
    Reference ref;
    ref.forces.assign(numParticles, Vec3(0, 0, 0));
    ref.forceScale.assign(numParticles, 0.0);
    ref.forceParamScale.assign(numParticles, 0.0);
    ref.particleParamScale.assign(numParticles, 0.0);
    int pairsInCutoff = 0;
    for (int i = 0; i < numParticles; i++)
        for (int j = i+1; j < numParticles; j++) {
            // Displacements of the in-cell copies: the moved particles are the same periodic points.
            const Vec3 d = triclinicMinimumImage(inCell[j]-inCell[i], box);
            const double r = std::sqrt(d.dot(d));
            if (r >= cutoff)
                continue;
            pairsInCutoff++;
            double qi, si, ei, qj, sj, ej;
            force->getParticleParameters(i, qi, si, ei);
            force->getParticleParameters(j, qj, sj, ej);
            const double sigma = 0.5*(si+sj), epsilon = std::sqrt(ei*ej);
            const double s6 = std::pow(sigma/r, 6.0);
            const double qq = ONE_4PI_EPS0*qi*qj;
            const double energy = 4*epsilon*(s6*s6-s6) + qq*(1/r+krf*r*r-crf);
            const double dEdr = 4*epsilon*(-12*s6*s6+6*s6)/r + qq*(-1/(r*r)+2*krf*r);
            addPair(ref, i, j, d, energy, dEdr, r, positionScale);
        }
    ASSERT_GT(pairsInCutoff, 5*numParticles);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    compare(context, ref, positions);
}

// A custom pair force beside the standard one, in its force group and in
// another: an evaluation of both groups runs one interaction kernel with
// both pair codes, one group alone runs its own. Energies and forces of all
// groups, and of the standard force's group alone, against the direct sums.
TEST_P(NonbondedForceTest, SharesTheInteractionKernelWithACustomPairForce) {
    const double k = 40.0;   // kJ/mol/nm^2 of the custom pair energy k (r - rc)^2, smooth at the cutoff
    for (int customGroup : {0, 1}) {
        SCOPED_TRACE("custom force group " + std::to_string(customGroup));
        TestSystem s(NonbondedForce::CutoffPeriodic);
        auto* custom = new CustomNonbondedForce("40*(r-1.2)^2");
        custom->setNonbondedMethod(CustomNonbondedForce::CutoffPeriodic);
        custom->setCutoffDistance(Cutoff);
        custom->setForceGroup(customGroup);
        const int n = s.system.getNumParticles();
        for (int i = 0; i < n; i++)
            custom->addParticle();
        std::set<std::pair<int, int> > excluded;
        for (int e = 0; e < s.force->getNumExceptions(); e++) {
            int a, b;
            double q, sigma, epsilon;
            s.force->getExceptionParameters(e, a, b, q, sigma, epsilon);
            custom->addExclusion(a, b);
            excluded.insert(std::make_pair(std::min(a, b), std::max(a, b)));
        }
        s.system.addForce(custom);
        VerletIntegrator integrator(0.001);
        Context context(s.system, integrator, VarnTest::platform(), properties());
        context.setPositions(s.positions);

        const Reference standard = directSum(*s.force, s.positions, noParameters);
        Reference both = standard;
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                if (excluded.count(std::make_pair(i, j)) > 0)
                    continue;
                Vec3 d = s.positions[j]-s.positions[i];
                for (int c = 0; c < 3; c++)
                    d[c] -= BoxSize*std::floor(d[c]/BoxSize+0.5);
                const double r = std::sqrt(d.dot(d));
                if (r < Cutoff)
                    addPair(both, i, j, d, k*(r-Cutoff)*(r-Cutoff), 2*k*(r-Cutoff), r);
            }
        ASSERT_GT(std::fabs(both.energy-standard.energy), 100*energyTolerance(both));
        compare(context, both, s.positions);
        EXPECT_NEAR(standard.energy, context.getPotentialEnergy(1<<0)-(customGroup == 0 ? both.energy-standard.energy : 0.0),
                energyTolerance(both));
        if (customGroup == 1) {
            EXPECT_NEAR(both.energy-standard.energy, context.getPotentialEnergy(1<<1), energyTolerance(both));
        }
    }
}

// Offsets driven by a context parameter change particle charges, sigmas and
// epsilons and exception parameters, including an exception that is a pure
// exclusion without its offset; a changed value takes effect at once.
TEST_P(NonbondedForceTest, ParameterOffsets) {
    TestSystem s(NonbondedForce::CutoffPeriodic);
    NonbondedForce& f = *s.force;
    f.addGlobalParameter("lambda", 0.0);
    f.addGlobalParameter("mu", 0.0);
    for (int i = 0; i < 12; i++)
        f.addParticleParameterOffset(i%2 == 0 ? "lambda" : "mu", i, 0.2, 0.01, 0.1);
    f.addExceptionParameterOffset("lambda", 3, 0.1, 0.0, 0.05);    // a scaled 1-4 pair
    f.addExceptionParameterOffset("mu", 4, -0.05, 0.0, 0.02);      // a pure exclusion
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    std::map<std::string, double> params = {{"lambda", 0.0}, {"mu", 0.0}};
    compare(context, f, s.positions, params);
    params = {{"lambda", 0.5}, {"mu", 1.5}};
    context.setParameter("lambda", 0.5);
    context.setParameter("mu", 1.5);
    compare(context, f, s.positions, params);
}

// Accepted updates take effect; refused ones throw their exact messages and
// leave the device parameters as they were. The force carries an offset, so
// the device recomputes its parameters from the base values in every
// evaluation and would show any base value a refused update let through.
TEST_P(NonbondedForceTest, ParameterUpdates) {
    TestSystem s(NonbondedForce::NoCutoff, 64);
    NonbondedForce& f = *s.force;
    f.addGlobalParameter("lambda", 0.0);
    f.addParticleParameterOffset("lambda", 7, 0.1, 0.0, 0.0);
    const std::map<std::string, double> params = {{"lambda", 0.0}};
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    for (int i = 0; i < f.getNumParticles(); i++) {
        double q, sigma, epsilon;
        f.getParticleParameters(i, q, sigma, epsilon);
        f.setParticleParameters(i, 0.8*q, 1.1*sigma, 0.7*epsilon);
    }
    f.setExceptionParameters(3, 0, 3, 0.02, 0.28, 0.2);
    f.updateParametersInContext(context);
    compare(context, f, s.positions, params);
    const double accepted = context.getPotentialEnergy();

    // Each refused change also carries a particle change, which must not reach the device.
    struct Refusal {
        int exception, particle1, particle2;
        double chargeProd, sigma, epsilon;
    };
    const Refusal refusals[] = {
        {3, 0, 3, 0.0, 0.28, 0.0},     // a scaled pair becomes a pure exclusion
        {0, 0, 1, 0.1, 1.0, 0.0},      // a pure exclusion gets a charge product
        {3, 3, 0, 0.02, 0.28, 0.2},    // the atoms of an exception swap places
    };
    for (const Refusal& r : refusals) {
        int p1, p2;
        double q, sigma, epsilon, pq, psigma, pepsilon;
        f.getExceptionParameters(r.exception, p1, p2, q, sigma, epsilon);
        f.getParticleParameters(5, pq, psigma, pepsilon);
        f.setExceptionParameters(r.exception, r.particle1, r.particle2, r.chargeProd, r.sigma, r.epsilon);
        f.setParticleParameters(5, 2*pq, psigma, pepsilon);
        try {
            f.updateParametersInContext(context);
            ADD_FAILURE() << "accepted a change of exception " << r.exception;
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string("updateParametersInContext: The set of non-excluded exceptions has changed"), e.what());
        }
        EXPECT_EQ(accepted, context.getPotentialEnergy());
        f.setExceptionParameters(r.exception, p1, p2, q, sigma, epsilon);
        f.setParticleParameters(5, pq, psigma, pepsilon);
    }
    try {
        double alpha;
        int nx, ny, nz;
        f.getPMEParametersInContext(context, alpha, nx, ny, nz);
        ADD_FAILURE() << "PME parameters of a context without PME";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("getPMEParametersInContext: This Context is not using PME"), e.what());
    }
}

// Coulomb or Lennard-Jones terms that did not exist at set-up cannot be
// switched on, and the particle count cannot change; a refused update leaves
// the energy as it was.
TEST_P(NonbondedForceTest, StructuralChangesRefused) {
    struct Case {
        bool charges;                                  // charges, else epsilons, are non-zero at set-up
        std::function<void(NonbondedForce&)> change;
        std::string message;
    };
    const std::string prefix = "updateParametersInContext: ";
    const Case cases[] = {
        {false, [](NonbondedForce& f) { f.setParticleParameters(2, 0.5, 0.3, 0.5); },
                prefix+"The nonbonded force kernel does not include Coulomb interactions, because all charges were originally 0"},
        {true, [](NonbondedForce& f) { f.setParticleParameters(2, 0.5, 0.3, 0.5); },
                prefix+"The nonbonded force kernel does not include Lennard-Jones interactions, because all epsilons were originally 0"},
        {true, [](NonbondedForce& f) { f.addParticle(0.1, 0.3, 0.0); },
                prefix+"The number of particles has changed"},
    };
    for (const Case& c : cases) {
        System system;
        NonbondedForce* f = new NonbondedForce();
        for (int i = 0; i < 4; i++) {
            system.addParticle(1.0);
            f->addParticle(c.charges ? 0.5*(i%2 == 0 ? 1 : -1) : 0.0, 0.3, c.charges ? 0.0 : 0.5);
        }
        system.addForce(f);
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        context.setPositions({Vec3(0, 0, 0), Vec3(0.5, 0, 0), Vec3(0, 0.6, 0), Vec3(0, 0, 0.7)});
        const double before = context.getPotentialEnergy();
        EXPECT_NE(0.0, before);
        c.change(*f);
        try {
            f->updateParametersInContext(context);
            ADD_FAILURE() << "accepted: " << c.message;
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(c.message, std::string(e.what()));
        }
        EXPECT_EQ(before, context.getPotentialEnergy());
    }
}

// On CPU devices the vector pair kernel adds its forces to private fixed-point
// copies of the force array, one per running work group, which the force
// reduction folds into the total; a copy's blocks are zeroed when first written
// in an evaluation. Integer sums are exact in any order, so the forces must
// equal bit for bit those of the shared buffer's atomic adds (forced here by
// holding every copy, so that each work group falls back to them), and repeat
// exactly. Copies written by an evaluation that stopped before its reduction
// must not reach the next evaluation.
TEST_P(NonbondedForceTest, PairForceCopiesSumExactlyAsTheSharedBuffer) {
    if (precision() == "double")
        GTEST_SKIP() << "the vector pair kernel runs in single and mixed precision";
    TestSystem s(NonbondedForce::CutoffPeriodic);
    VerletIntegrator integrator(0.001);
    Context context(s.system, integrator, VarnTest::platform(), properties());
    context.setPositions(s.positions);
    VarnContext& cc = VarnTest::deviceContext(context);
    if (!cc.getIsCPU())
        GTEST_SKIP() << "private force copies exist on CPU devices only";
    compare(context, *s.force, s.positions, noParameters);
    const std::vector<Vec3> first = context.getForces();
    const int copies = cc.getNumPairForceCopies();
    ASSERT_GT(copies, 0);
    VarnArray& locks = cc.getPairForceCopyLocks();
    auto expectCopiesIdle = [&]() {
        std::vector<int> held;
        locks.download(held);
        EXPECT_EQ(std::vector<int>(copies, 0), held);
    };
    auto expectSame = [&](const std::vector<Vec3>& forces) {
        ASSERT_EQ(first.size(), forces.size());
        int failures = 0;
        for (size_t i = 0; i < forces.size() && failures < 5; i++)
            for (int k = 0; k < 3; k++)
                if (forces[i][k] != first[i][k]) {
                    ADD_FAILURE() << "atom " << i << " component " << k << ": " << forces[i][k] << " vs " << first[i][k];
                    failures++;
                }
    };
    expectCopiesIdle();
    {
        SCOPED_TRACE("repeated");
        expectSame(context.getForces());
    }
    {
        SCOPED_TRACE("shared buffer only");
        locks.upload(std::vector<int>(copies, 1));
        const std::vector<Vec3> shared = context.getForces();
        locks.upload(std::vector<int>(copies, 0));
        expectSame(shared);
        expectCopiesIdle();
    }
    {
        SCOPED_TRACE("after an evaluation stopped before its reduction");
        cc.setForcesValid(true);
        cc.clearAutoclearBuffers();
        cc.getNonbondedUtilities().prepareInteractions(-1);
        cc.getNonbondedUtilities().computeInteractions(-1, true, false);
        std::vector<long long> values;
        cc.getPairForceCopies().download(values);
        EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](long long v) { return v != 0; }));
        expectSame(context.getForces());
        expectCopiesIdle();
    }
}

// Molecule identification: equal parameters make particles and exceptions
// interchangeable, but not when only one of them carries a parameter offset
// (reordering would hand the offset to another molecule).
TEST(NonbondedForceInfo, OffsetsBreakIdentity) {
    NonbondedForce f;
    f.addGlobalParameter("lambda", 0.0);
    for (int i = 0; i < 4; i++)
        f.addParticle(0.3, 0.3, 0.5);
    f.addException(0, 1, 0.1, 0.3, 0.2);
    f.addException(2, 3, 0.1, 0.3, 0.2);
    f.addException(1, 2, 0.1, 0.3, 0.2);
    f.addParticleParameterOffset("lambda", 3, 1.0, 0.0, 0.0);
    f.addExceptionParameterOffset("lambda", 2, 1.0, 0.0, 0.0);
    VarnCalcNonbondedForceKernel::ForceInfo info(f);
    EXPECT_TRUE(info.areParticlesIdentical(0, 1));
    EXPECT_FALSE(info.areParticlesIdentical(0, 3));
    EXPECT_EQ(3, info.getNumParticleGroups());
    std::vector<int> atoms;
    info.getParticlesInGroup(1, atoms);
    EXPECT_EQ(std::vector<int>({2, 3}), atoms);
    EXPECT_TRUE(info.areGroupsIdentical(0, 1));
    EXPECT_FALSE(info.areGroupsIdentical(0, 2));
    f.setParticleParameters(1, 0.4, 0.3, 0.5);
    EXPECT_FALSE(info.areParticlesIdentical(0, 1));
}

VARN_INSTANTIATE_PRECISIONS(NonbondedForceTest);
