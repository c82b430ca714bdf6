// The HIPPO nonbonded force on the platform against the double-precision
// lab-frame reference of HippoReference.h: each pair term of two atoms in
// isolation (equal, nearly equal and very different exponents) with and
// without exception scales; forces of a few molecules against central
// differences of the energy without and with PME; repulsion and charge
// transfer switched off smoothly at the cutoff; the extrapolated induced
// dipoles; core charges with PME against the core NonbondedForce; dispersion
// PME against a direct lattice sum; lab-frame dipoles of every axis type;
// queries after moves; parameter updates and their refusals; the reported
// Ewald parameters. The reference itself is checked first: its damping
// chains are derivative-consistent and its fields are gradients of its
// energies.

#include "HippoReference.h"
#include "MultipoleReference.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace RaduVO;
namespace Ref = HippoReference;

namespace {

const double S = Ref::EnergyScale;

/** Parameters of one particle as the force takes them. */
struct Particle {
    double charge = 0, coreCharge = 0, alpha = 40, epsilon = 0, damping = 40, c6 = 0, pauliK = 0, pauliQ = 0,
           pauliAlpha = 40, polarizability = 0;
    std::vector<double> dipole = {0, 0, 0};
    std::vector<double> quadrupole = std::vector<double>(9, 0.0);
    int axisType = HippoNonbondedForce::NoAxisType, z = -1, x = -1, y = -1;
};

std::vector<double> traceless(double xx, double xy, double xz, double yy, double yz) {
    return {xx, xy, xz, xy, yy, yz, xz, yz, -(xx+yy)};
}

int addParticle(HippoNonbondedForce& force, const Particle& p) {
    return force.addParticle(p.charge, p.dipole, p.quadrupole, p.coreCharge, p.alpha, p.epsilon, p.damping, p.c6,
                             p.pauliK, p.pauliQ, p.pauliAlpha, p.polarizability, p.axisType, p.z, p.x, p.y);
}

void setParticle(HippoNonbondedForce& force, int i, const Particle& p) {
    force.setParticleParameters(i, p.charge, p.dipole, p.quadrupole, p.coreCharge, p.alpha, p.epsilon, p.damping,
                                p.c6, p.pauliK, p.pauliQ, p.pauliAlpha, p.polarizability, p.axisType, p.z, p.x, p.y);
}

/** A water-like oxygen (bisector frame) and hydrogen (z-then-x), frame atoms relative to the oxygen. */
Particle oxygen(int base) {
    Particle p;
    p.charge = -0.38;
    p.coreCharge = 6;
    p.alpha = 48;
    p.epsilon = 1500;
    p.damping = 33;
    p.c6 = 0.045;
    p.pauliK = 2.6;
    p.pauliQ = 6;
    p.pauliAlpha = 45;
    p.polarizability = 0.0009;
    p.dipole = {0, 0, 0.0065};
    p.quadrupole = traceless(0.0003, 0, 0, -0.0001, 0);
    p.axisType = HippoNonbondedForce::Bisector;
    p.z = base+1;
    p.x = base+2;
    return p;
}

Particle hydrogen(int base, int self) {
    Particle p;
    p.charge = 0.19;
    p.coreCharge = 1;
    p.alpha = 34;
    p.epsilon = 300;
    p.damping = 38;
    p.c6 = 0.012;
    p.pauliK = 0.9;
    p.pauliQ = 0.6;
    p.pauliAlpha = 40;
    p.polarizability = 0.0003;
    p.dipole = {-0.0006, 0, -0.0015};
    p.quadrupole = traceless(0.00005, 0, -0.00003, 0.00002, 0);
    p.axisType = HippoNonbondedForce::ZThenX;
    p.z = base;
    p.x = base+(self == 1 ? 2 : 1);
    return p;
}

/** An anion without a frame. */
Particle anion() {
    Particle p;
    p.charge = -1;
    p.coreCharge = 7;
    p.alpha = 31;
    p.epsilon = 900;
    p.damping = 29;
    p.c6 = 0.06;
    p.pauliK = 3.1;
    p.pauliQ = 8;
    p.pauliAlpha = 33;
    p.polarizability = 0.0035;
    return p;
}

/** The scales of the intramolecular pairs of a water (all nonzero, so every one is evaluated). */
const double WaterScales[6] = {0.4, 0.2, 0.3, 0.5, 0.25, 0.15};

/**
 * A cluster of `waters` randomly oriented waters around `centre` on a small
 * lattice (0.29 nm apart) and one anion beside them; the intramolecular pairs
 * are exceptions with WaterScales.
 */
struct Molecules {
    std::vector<Particle> particles;
    std::vector<Vec3> positions;
    std::vector<std::pair<int, int>> exceptions;
};

Molecules cluster(int waters, const Vec3& centre, unsigned seed) {
    Molecules m;
    std::mt19937 rng(seed);
    const Vec3 local[3] = {Vec3(0, 0, 0), Vec3(0.0957, 0, 0), Vec3(-0.0240, 0.0927, 0)};
    for (int w = 0; w < waters; w++) {
        const int base = (int) m.particles.size();
        const Vec3 site = centre+Vec3(0.29*(w%2), 0.29*((w/2)%2), 0.29*(w/4))+Vec3(0.02*w, -0.015*w, 0.01*w);
        double R[3][3];
        MultipoleTest::randomRotation(rng, R);
        m.particles.push_back(oxygen(base));
        m.particles.push_back(hydrogen(base, 1));
        m.particles.push_back(hydrogen(base, 2));
        for (const Vec3& p : local)
            m.positions.push_back(site+MultipoleTest::rotate(R, p));
        m.exceptions.emplace_back(base, base+1);
        m.exceptions.emplace_back(base, base+2);
        m.exceptions.emplace_back(base+1, base+2);
    }
    m.particles.push_back(anion());
    m.positions.push_back(centre+Vec3(0.145, 0.16, 0.3));
    return m;
}

struct ForceSetup {
    System system;
    HippoNonbondedForce* force;
    std::unique_ptr<VerletIntegrator> integrator;
    std::unique_ptr<Context> context;
};

/** A context of the molecules; box > 0 makes it periodic with PME. */
std::unique_ptr<ForceSetup> makeSetup(const Molecules& m, const std::string& precision, double box = 0,
                                 double cutoff = 0.6, double switching = 0.5,
                                 const std::function<void(HippoNonbondedForce&)>& configure = {}) {
    std::unique_ptr<ForceSetup> s(new ForceSetup());
    s->force = new HippoNonbondedForce();
    for (const Particle& p : m.particles) {
        s->system.addParticle(p.coreCharge > 5 ? 16.0 : 1.0);
        addParticle(*s->force, p);
    }
    for (const auto& e : m.exceptions)
        s->force->addException(e.first, e.second, WaterScales[0], WaterScales[1], WaterScales[2], WaterScales[3],
                               WaterScales[4], WaterScales[5]);
    if (box > 0) {
        s->system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        s->force->setNonbondedMethod(HippoNonbondedForce::PME);
        s->force->setCutoffDistance(cutoff);
        s->force->setSwitchingDistance(switching);
        s->force->setEwaldErrorTolerance(1e-5);
    }
    if (configure)
        configure(*s->force);
    s->system.addForce(s->force);
    s->integrator.reset(new VerletIntegrator(0.001));
    s->context.reset(new Context(s->system, *s->integrator, VarnTest::platform(), {{"Precision", precision}}));
    s->context->setPositions(m.positions);
    return s;
}

/**
 * The scale of the rounding of the electrostatic energy of a pair: the sum
 * of the magnitudes of its core and valence pieces, S (|Zi| + |vi|)(|Zk| + |vk|)/r.
 */
double chargeMagnitude(const Ref::Site& a, const Ref::Site& b) {
    const Vec3 d = b.pos-a.pos;
    return S*(std::fabs(a.coreCharge)+std::fabs(a.valenceCharge))*(std::fabs(b.coreCharge)+std::fabs(b.valenceCharge))
           /std::sqrt(d.dot(d));
}

/**
 * The rounding scale of the damped parts of a pair's energy (kJ/mol): each
 * rank of the valence-valence multipole energy, of the repulsion and the
 * dispersion, times how much its damping formula amplifies rounding (the
 * two-exponent forms cancel terms of order A^3 exp(-alpha r); 1 for equal
 * exponents).
 */
double amplifiedMagnitude(const Ref::Site& a, const Ref::Site& b) {
    using namespace Ref::detail;
    const Vec3 d = b.pos-a.pos;
    const double r = VarnTest::norm(d);
    double rr[6], f[6], scale[6], fd[5];
    coulombChain(r, rr);
    mutual(a.alpha, b.alpha, r, f);
    mutualRounding(a.alpha, b.alpha, r, scale);
    pauliChain(a.pauliAlpha, b.pauliAlpha, r, fd);
    const double pauli = pauliRounding(a.pauliAlpha, b.pauliAlpha, r);
    double sum = 0;
    for (int n = 0; n < 5; n++) {
        double B[5] = {0, 0, 0, 0, 0};
        B[n] = f[n]*rr[n];
        sum += S*std::fabs(contract(valence(a, a.valenceCharge), valence(b, b.valenceCharge), d, B))*scale[n];
        B[n] = fd[n];
        sum += std::fabs(a.pauliK*b.pauliK*contract(valence(a, a.pauliQ), valence(b, b.pauliQ), d, B)/r)*pauli;
    }
    sum += 2*std::fabs(a.c6*b.c6)/std::pow(r, 6)*(1.5*f[2]*scale[2]+0.5*f[1]*scale[1]);
    return sum;
}

/** How much the mutual damping of the induced-dipole field amplifies rounding (1 for equal alphas). */
double mutualFieldRounding(const Ref::Site& a, const Ref::Site& b) {
    double scale[6];
    Ref::detail::mutualRounding(a.alpha, b.alpha, VarnTest::norm(b.pos-a.pos), scale);
    return std::max(scale[1], scale[2]);
}

/** Error of a field component summed in 64-bit fixed point: up to 16 truncations of 2^-32. */
const double FieldError = 16/4294967296.0;

class HippoNonbonded : public VarnTest::PrecisionTest {};

} // namespace

// ---------------------------------------------------------------------------
// The reference

TEST(HippoReference, DampingChainsAreDerivativesOfEachOther) {
    // Each radial chain B_n must satisfy B_(n+1) = -(1/r) dB_n/dr, else the
    // tensors built from it are not derivatives of one potential. Central
    // differences with h = 1e-5 r carry about 1e-9 relative error; the
    // two-exponent formulas 1 % apart lose a further factor A^3 ~ 1e5 of
    // rounding in the difference quotient.
    struct Case {
        const char* name;
        std::function<void(double, double*)> chain;
        int count;
        double tolerance;
    };
    using namespace Ref::detail;
    auto damped = [](auto fill) {
        return [fill](double r, double* B) {
            double rr[6], f[6];
            coulombChain(r, rr);
            const int n = fill(r, f);
            for (int i = 0; i < n; i++)
                B[i] = f[i]*rr[i];
        };
    };
    const Case cases[] = {
        {"one-sided", damped([](double r, double* f) { oneSided(41, r, f); return 5; }), 5, 1e-7},
        {"mutual, equal", damped([](double r, double* f) { mutual(41, 41, r, f); return 6; }), 6, 1e-7},
        {"mutual, 1 % apart", damped([](double r, double* f) { mutual(41, 41.41, r, f); return 6; }), 6, 2e-3},
        {"mutual, different", damped([](double r, double* f) { mutual(41, 27, r, f); return 6; }), 6, 1e-6},
        {"Pauli, equal", [](double r, double* B) { pauliChain(44, 44, r, B); }, 5, 1e-7},
        {"Pauli, 1 % apart", [](double r, double* B) { pauliChain(44, 44.44, r, B); }, 5, 2e-3},
        {"Pauli, different", [](double r, double* B) { pauliChain(44, 29, r, B); }, 5, 1e-6},
        {"Ewald", [](double r, double* B) { ewaldChain(3.3, r, B); }, 6, 1e-7},
    };
    for (const Case& c : cases)
        for (double r : {0.07, 0.15, 0.26, 0.4}) {
            const double h = 1e-5*r;
            double plus[6], minus[6], at[6];
            c.chain(r+h, plus);
            c.chain(r-h, minus);
            c.chain(r, at);
            for (int n = 0; n+1 < c.count; n++) {
                const double derivative = -(plus[n]-minus[n])/(2*h*r);
                EXPECT_NEAR(at[n+1], derivative, c.tolerance*std::fabs(at[n+1])) << c.name << " r " << r << " n " << n;
            }
        }
    // Far apart every damping factor tends to 1.
    double f[6];
    mutual(41, 27, 2.0, f);
    for (double v : f)
        EXPECT_NEAR(1, v, 1e-12);
}

TEST(HippoReference, FieldsAreGradientsOfThePairEnergies) {
    // A probe core charge feels -grad of its multipole energy with the source
    // as q times permanentField; two dipoles have the energy -u.dipoleField.
    // Both with and without Ewald and with a scale.
    Ref::Site source;
    source.pos = Vec3(0.1, -0.05, 0.2);
    source.coreCharge = 1.3;
    source.valenceCharge = -1.7;
    source.alpha = 37;
    source.dipole = Vec3(0.01, -0.02, 0.015);
    const double Q[3][3] = {{0.002, 0.001, -0.0005}, {0.001, -0.003, 0.0007}, {-0.0005, 0.0007, 0.001}};
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            source.quadrupole[a][b] = Q[a][b];
    Ref::Site probe;
    probe.pos = Vec3(0.25, 0.08, 0.1);
    probe.coreCharge = 0.7;
    probe.alpha = 30;
    for (double alpha : {0.0, 3.2})
        for (double scale : {1.0, 0.4}) {
            Ref::Scales scales;
            scales.multipole = scale;
            const Vec3 field = Ref::permanentField(probe, source, scale, alpha);
            for (int c = 0; c < 3; c++) {
                const double h = 1e-6;
                Ref::Site plus = probe, minus = probe;
                plus.pos[c] += h;
                minus.pos[c] -= h;
                const double gradient = (Ref::pairEnergy(plus, source, scales, 0, 0, alpha).multipole
                                         -Ref::pairEnergy(minus, source, scales, 0, 0, alpha).multipole)/(2*h);
                EXPECT_NEAR(-gradient/(S*probe.coreCharge), field[c], 1e-7*std::fabs(field[c])+1e-9);
            }
            Ref::Site u1 = probe, u2 = source;
            u1.coreCharge = u2.coreCharge = u2.valenceCharge = 0;
            u1.dipole = Vec3(0.02, 0.01, -0.01);
            u2.dipole = Vec3(-0.01, 0.03, 0.005);
            for (auto& row : u2.quadrupole)
                for (double& v : row)
                    v = 0;
            const double energy = Ref::pairEnergy(u1, u2, scales, 0, 0, alpha).multipole;
            EXPECT_NEAR(energy, -S*u1.dipole.dot(Ref::dipoleField(u1, u2, u2.dipole, scale, alpha)), 1e-12*S);
            EXPECT_NEAR(energy, -S*u2.dipole.dot(Ref::dipoleField(u2, u1, u1.dipole, scale, alpha)), 1e-12*S);
        }
}

TEST(HippoReference, DispersionLatticeSumConvergesWithItsRadius) {
    // The direct sum to 3 nm and to 5 nm with its continuum tail agree: the
    // tail beyond the radius is the smooth part of the sum.
    Ref::System sys;
    std::vector<Vec3> pos;
    std::mt19937 random(5);
    const double box = 1.5;
    for (int i = 0; i < 6; i++) {
        VarnTest::addSeparatedPoint(pos, box, 0.25, random);
        Ref::Site s;
        s.pos = pos.back();
        s.c6 = 0.03+0.01*i;
        s.alpha = 30+3*i;
        sys.sites.push_back(s);
    }
    const Vec3 a(box, 0, 0), b(0, box, 0), c(0, 0, box);
    const double near = Ref::dispersionLatticeSum(sys, a, b, c, 3.0), far = Ref::dispersionLatticeSum(sys, a, b, c, 5.0);
    // The tail is 4 pi/(3 V R^3) of the c6 sums, about 3 % of the total at 3 nm;
    // the fluctuation about it falls much faster.
    EXPECT_NEAR(far, near, 1e-4*std::fabs(far));
    EXPECT_LT(far, 0.0);
}

// ---------------------------------------------------------------------------
// Two atoms

TEST_P(HippoNonbonded, TwoAtomTermsMatchTheReference) {
    // One context per exception set-up (none; an exception whose scales are
    // changed by updates); every case sets the parameters of one term through
    // updateParametersInContext and moves the pair to its distance. Frames are
    // none: the given moments are the lab moments.
    enum Term { Multipole, Polarization, Repulsion, Dispersion, ChargeTransfer };
    struct Case {
        const char* name;
        Term term;
        double exponent1, exponent2, r;
    };
    const Case cases[] = {
        {"multipoles, equal alpha", Multipole, 41, 41, 0.24},
        {"multipoles, alpha 1 % apart", Multipole, 41, 41.41, 0.24},
        {"multipoles, different alpha", Multipole, 48, 27, 0.21},
        {"polarization, equal alpha", Polarization, 41, 41, 0.22},
        {"polarization, alpha 1 % apart", Polarization, 41, 41.41, 0.22},
        {"polarization, different alpha", Polarization, 48, 27, 0.25},
        {"repulsion, equal exponents", Repulsion, 44, 44, 0.26},
        {"repulsion, exponents 1 % apart", Repulsion, 44, 44.44, 0.26},
        {"repulsion, different exponents", Repulsion, 45, 29, 0.3},
        {"dispersion, equal alpha", Dispersion, 41, 41, 0.23},
        {"dispersion, alpha 1 % apart", Dispersion, 41, 41.41, 0.23},
        {"dispersion, different alpha", Dispersion, 48, 27, 0.27},
        {"charge transfer, equal exponents", ChargeTransfer, 35, 35, 0.2},
        {"charge transfer, different exponents", ChargeTransfer, 42, 26, 0.24},
    };
    // Lab-frame moments of a general orientation; the pair along a general direction.
    const std::vector<double> dipole1 = {0.004, -0.0025, 0.006}, dipole2 = {-0.003, 0.005, 0.002};
    const std::vector<double> quad1 = traceless(0.0004, -0.0002, 0.0001, -0.0003, 0.00025);
    const std::vector<double> quad2 = traceless(-0.0002, 0.00015, -0.0003, 0.0005, -0.0001);
    const Vec3 direction = Vec3(0.48, -0.36, 0.8)/std::sqrt(0.48*0.48+0.36*0.36+0.64);
    const double scales[6] = {0.3, 0.55, 0.7, 0.6, 0.45, 0.8};
    for (bool withException : {false, true}) {
        Molecules m;
        m.particles.resize(2);
        m.positions = {Vec3(0.1, 0.2, 0.3), Vec3(0.1, 0.2, 0.3)+direction*0.25};
        std::unique_ptr<ForceSetup> s(new ForceSetup());
        s->force = new HippoNonbondedForce();
        for (const Particle& p : m.particles) {
            s->system.addParticle(1.0);
            addParticle(*s->force, p);
        }
        if (withException)
            s->force->addException(0, 1, scales[0], scales[1], scales[2], scales[3], scales[4], scales[5]);
        s->system.addForce(s->force);
        s->integrator.reset(new VerletIntegrator(0.001));
        s->context.reset(new Context(s->system, *s->integrator, VarnTest::platform(), properties()));
        for (const Case& c : cases) {
            Particle p[2];
            const double exponents[2] = {c.exponent1, c.exponent2};
            for (int i = 0; i < 2; i++) {
                p[i].alpha = (c.term == Multipole || c.term == Polarization || c.term == Dispersion ? exponents[i] : 40);
                switch (c.term) {
                case Multipole:
                case Polarization:
                    p[i].coreCharge = (i == 0 ? 6 : 1);
                    p[i].charge = (i == 0 ? -0.4 : 0.25);
                    p[i].dipole = (i == 0 ? dipole1 : dipole2);
                    p[i].quadrupole = (i == 0 ? quad1 : quad2);
                    p[i].polarizability = (c.term == Polarization ? (i == 0 ? 0.0011 : 0.0006) : 0.0);
                    break;
                case Repulsion:
                    p[i].pauliK = (i == 0 ? 2.4 : 1.7);
                    p[i].pauliQ = (i == 0 ? 5.5 : 2.0);
                    p[i].pauliAlpha = exponents[i];
                    p[i].dipole = (i == 0 ? dipole1 : dipole2);
                    p[i].quadrupole = (i == 0 ? quad1 : quad2);
                    break;
                case Dispersion:
                    p[i].c6 = (i == 0 ? 0.05 : 0.03);
                    break;
                case ChargeTransfer:
                    p[i].epsilon = (i == 0 ? 800 : 300);
                    p[i].damping = exponents[i];
                    break;
                }
                setParticle(*s->force, i, p[i]);
            }
            if (withException)
                s->force->setExceptionParameters(0, 0, 1, scales[0], scales[1], scales[2], scales[3], scales[4],
                                                 scales[5]);
            s->force->updateParametersInContext(*s->context);
            const std::vector<Vec3> pos = MultipoleTest::devicePositions({m.positions[0], m.positions[0]+direction*c.r}, precision());
            s->context->setPositions(pos);
            const double energy = s->context->getPotentialEnergy();

            const Ref::System sys = Ref::buildSystem(*s->force, pos);
            const Ref::Scales sc = sys.scales(0, 1);
            const Ref::PairTerms terms = Ref::pairEnergy(sys.sites[0], sys.sites[1], sc);
            const Ref::Polarization pol = Ref::polarizationOf(sys);
            const double expected = terms.total()+pol.energy;
            const double termValues[5] = {terms.multipole, pol.energy, terms.repulsion, terms.dispersion,
                                          terms.chargeTransfer};
            // The term under test must be a real part of the energy.
            ASSERT_GT(std::fabs(termValues[c.term]), 0.1) << c.name;
            // Rounding: the multipole pieces cancel from the scale of the
            // charge products (100 rounding units of it); the damped parts
            // carry the amplification of their two-exponent forms, the sum
            // of the magnitudes of the cancelling terms, each of which holds
            // the rounding of A (about 6 units once propagated through the
            // cancellation) and of its exponential: 10 units of that sum;
            // polarization adds that of the mutual field and the fixed-point
            // field error once per order.
            double amplified = amplifiedMagnitude(sys.sites[0], sys.sites[1]);
            if (c.term == Polarization)
                amplified += std::fabs(pol.energy)*mutualFieldRounding(sys.sites[0], sys.sites[1]);
            double tol = tolerance(100, std::fabs(expected)+chargeMagnitude(sys.sites[0], sys.sites[1]))
                         +tolerance(10, amplified);
            if (c.term == Polarization) {
                double fieldSum = 0;
                for (const Vec3& f : pol.permanentField)
                    fieldSum += VarnTest::norm(f);
                tol += 0.5*S*fieldSum*0.0011*FieldError*3*std::sqrt(3.0);
            }
            EXPECT_NEAR(expected, energy, tol)
                    << c.name << (withException ? ", exception" : "") << "; term " << termValues[c.term];
        }
    }
}

// ---------------------------------------------------------------------------
// Molecules

TEST_P(HippoNonbonded, ForcesAreCentralDifferencesOfTheEnergy) {
    // Three waters and an anion, without PME and with PME in a box whose
    // images lie beyond the cutoff; intramolecular exceptions with six
    // different scales; three extrapolation coefficients, so the forces carry
    // the extrapolation correction. The differences are taken of the energy
    // of a "double" context (a float energy cannot resolve them).
    const Molecules m = cluster(3, Vec3(0.4, 0.45, 0.5), 7);
    const double cutoff = 0.6, h = 2e-4;
    for (double box : {0.0, 1.45}) {
        auto tested = makeSetup(m, precision(), box, cutoff);
        auto exact = makeSetup(m, "double", box, cutoff);
        const Ref::System sys = Ref::buildSystem(*tested->force, m.positions);
        const int n = (int) m.positions.size();
        std::vector<double> forceScale(n, 0.0);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < n; k++)
                if (k != i) {
                    const Vec3 d = m.positions[k]-m.positions[i];
                    const double r = VarnTest::norm(d);
                    // No pair may cross the cutoff within the stencil.
                    if (box > 0) {
                        ASSERT_GT(std::fabs(r-cutoff), 10*h) << i << " " << k;
                    }
                    forceScale[i] += chargeMagnitude(sys.sites[i], sys.sites[k])/r;
                }
        const std::vector<Vec3> forces = tested->context->getForces();
        auto energy = [&](const std::vector<Vec3>& p) {
            exact->context->setPositions(p);
            return exact->context->getPotentialEnergy();
        };
        const std::vector<Vec3> expected = VarnTest::finiteDifferenceForces(energy, m.positions, h);
        for (int i = 0; i < n; i++)
            for (int c = 0; c < 3; c++) {
                // Truncation of the Richardson difference (h^4 times the fifth
                // derivative, below 1e-4 of the force at these distances) and
                // the rounding of real on the size of the cancelling charge
                // pieces.
                const double tol = 1e-4*std::max(10.0, std::fabs(expected[i][c]))+realEps()*100*forceScale[i];
                EXPECT_NEAR(expected[i][c], forces[i][c], tol) << (box > 0 ? "PME" : "no cutoff") << ", atom " << i
                                                               << " component " << c;
            }
    }
}

TEST_P(HippoNonbonded, RepulsionAndChargeTransferVanishSmoothlyAtTheCutoff) {
    // Two atoms with only repulsion and charge transfer (slow exponents, so
    // both are sizeable at the cutoff) in a PME box; the pair is moved through
    // the switching region to the cutoff and beyond. Eight more atoms without
    // interactions and nine exceptions between them (all scales 0) give the
    // system the shape of the molecules' PME system, whose compiled programs
    // it shares: they add nothing.
    const double cutoff = 0.6, switching = 0.5, box = 1.45;
    Molecules m;
    m.particles.resize(10);
    m.particles[0].pauliK = 3.0;
    m.particles[0].pauliQ = 4.0;
    m.particles[0].pauliAlpha = 11;
    m.particles[1].pauliK = 2.0;
    m.particles[1].pauliQ = 3.0;
    m.particles[1].pauliAlpha = 9;
    m.particles[0].epsilon = 900;
    m.particles[0].damping = 8;
    m.particles[1].epsilon = 600;
    m.particles[1].damping = 10;
    const Vec3 start(0.5, 0.6, 0.7), direction = Vec3(0.6, 0.0, 0.8);
    m.positions = {start, start+direction*0.5};
    for (int i = 2; i < 10; i++) {
        // A charge-transfer exponent so large that even the pair's strengths
        // reach nothing through it (epsilon_i exp(-damping_k r)).
        m.particles[i].damping = 1e4;
        m.positions.push_back(Vec3(0.1*i, 1.2-0.05*i, 0.13*i));
    }
    const std::vector<Vec3> moved = m.positions;
    auto s = makeSetup(m, precision(), box, cutoff, switching, [](HippoNonbondedForce& f) {
        for (int e = 0; e < 9; e++)
            f.addException(2+e%8, 2+(e+1+e/8)%8, 0, 0, 0, 0, 0, 0);
    });
    const Ref::System sys = Ref::buildSystem(*s->force, m.positions);
    auto reference = [&](double r) {
        Ref::Site a = sys.sites[0], b = sys.sites[1];
        a.pos = start;
        b.pos = start+direction*r;
        return Ref::pairEnergy(a, b, {}, cutoff, switching);
    };
    const Ref::PairTerms inside = reference(switching);
    ASSERT_GT(inside.repulsion, 10.0);
    ASSERT_LT(inside.chargeTransfer, -1.0);
    // Below, in and beyond the switching region (images are 1.45 nm apart, so
    // 0.65 nm is still the nearest one).
    for (double r : {0.45, 0.52, 0.56, 0.59, 0.599, 0.5999, 0.6001, 0.65}) {
        std::vector<Vec3> pair = moved;
        pair[1] = start+direction*r;
        const std::vector<Vec3> pos = MultipoleTest::devicePositions(pair, precision());
        s->context->setPositions(pos);
        const double energy = s->context->getPotentialEnergy();
        const std::vector<Vec3> forces = s->context->getForces();
        const double rr = VarnTest::norm(pos[1]-pos[0]);
        const double expected = reference(rr).total();
        // dE/dr by a Richardson-extrapolated central difference (error of
        // order h^4 E^(5), far below the tolerance even where the switch
        // bends fastest).
        auto central = [&](double h) { return (reference(rr+h).total()-reference(rr-h).total())/(2*h); };
        const double derivative = (4*central(5e-6)-central(1e-5))/3;
        // Rounding on the size of the terms inside the switch, amplified by the
        // two-exponent form of the Pauli overlap.
        const double scale = std::fabs(inside.repulsion)+std::fabs(inside.chargeTransfer);
        const double amplified = std::fabs(inside.repulsion)*Ref::detail::pauliRounding(11, 9, rr);
        EXPECT_NEAR(expected, energy, tolerance(100, scale)+tolerance(10, amplified)) << "r " << r;
        // The force on atom 2 along the separation is -dE/dr; atom 1 gets the opposite.
        const double forceTolerance = tolerance(100, scale/0.1)+tolerance(10, amplified/0.1)+1e-6*std::fabs(derivative);
        EXPECT_NEAR(-derivative, forces[1].dot(direction), forceTolerance) << "r " << r;
        EXPECT_NEAR(derivative, forces[0].dot(direction), forceTolerance) << "r " << r;
        if (r > 0.5995) {
            // Within 1e-4 nm of the cutoff (t = 0.999 of the switching
            // interval) the switch is 10 (1 - t)^3 = 1e-8 and its slope
            // 30 (1 - t)^2/(c - s) = 3e-4 /nm: energy and force vanish.
            EXPECT_LT(std::fabs(energy), 1e-7*scale+tolerance(100, scale)) << "r " << r;
            EXPECT_LT(VarnTest::norm(forces[1]), 1e-3*scale+tolerance(100, scale/0.1)) << "r " << r;
        }
    }
}

TEST_P(HippoNonbonded, InducedDipolesAndEnergyFollowTheExtrapolation) {
    // Without PME: the energy is the reference's pair terms plus its
    // polarization energy, and getInducedDipoles returns the coefficient
    // sums of its iterates; for the default three coefficients and a single
    // one (no iteration).
    const Molecules m = cluster(3, Vec3(0.4, 0.45, 0.5), 11);
    const std::vector<std::vector<double>> coefficientSets = {{0.042, 0.635, 0.414}, {0.93}};
    for (const std::vector<double>& coefficients : coefficientSets) {
        auto s = makeSetup(m, precision(), 0, 0, 0,
                           [&](HippoNonbondedForce& f) { f.setExtrapolationCoefficients(coefficients); });
        const std::vector<Vec3> pos = MultipoleTest::devicePositions(m.positions, precision());
        s->context->setPositions(pos);
        const Ref::System sys = Ref::buildSystem(*s->force, pos);
        const Ref::Polarization pol = Ref::polarizationOf(sys);
        const double expected = Ref::pairTermsOf(sys).total()+pol.energy;
        const int n = (int) pos.size(), K = (int) coefficients.size();
        double magnitude = 0, maxPolarizability = 0, maxDipole = 0, fieldSum = 0;
        for (int i = 0; i < n; i++) {
            for (int k = i+1; k < n; k++)
                magnitude += chargeMagnitude(sys.sites[i], sys.sites[k]);
            maxPolarizability = std::max(maxPolarizability, sys.sites[i].polarizability);
            fieldSum += VarnTest::norm(pol.permanentField[i]);
            for (int c = 0; c < 3; c++)
                maxDipole = std::max(maxDipole, std::fabs(pol.induced[i][c]));
        }
        // Fixed-point fields carry FieldError per component, once per order.
        const double dipoleError = maxPolarizability*FieldError*K*std::sqrt(3.0);
        const double energy = s->context->getPotentialEnergy();
        EXPECT_NEAR(expected, energy, tolerance(100, magnitude)+0.5*S*fieldSum*dipoleError) << "K = " << K;

        std::vector<Vec3> induced;
        s->force->getInducedDipoles(*s->context, induced);
        ASSERT_EQ((size_t) n, induced.size());
        for (int i = 0; i < n; i++)
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(pol.induced[i][c], induced[i][c], realEps()*1000*maxDipole+dipoleError)
                        << "K = " << K << ", atom " << i << " component " << c;
    }
}

// ---------------------------------------------------------------------------
// Particle-mesh Ewald

TEST_P(HippoNonbonded, CoreChargesWithPmeMatchTheNonbondedForce) {
    // Only core charges (valence charges, moments, polarizabilities and all
    // other terms zero): the energy and forces are those of point charges with
    // PME, which the core NonbondedForce computes with the same alpha, grid and
    // cutoff; the intramolecular exceptions scale the charge product by the
    // multipole scale.
    Molecules m = cluster(3, Vec3(0.3, 0.35, 0.4), 5);
    for (Particle& p : m.particles) {
        const double q = (p.coreCharge > 5 ? (p.coreCharge > 6 ? 0.0 : -0.8) : 0.4);
        Particle core;
        core.charge = core.coreCharge = q;
        core.alpha = p.alpha;
        p = core;
    }
    const double box = 1.45, cutoff = 0.6;
    auto s = makeSetup(m, precision(), box, cutoff);
    double alpha;
    int nx, ny, nz;
    s->force->getPMEParametersInContext(*s->context, alpha, nx, ny, nz);
    System system;
    NonbondedForce* nonbonded = new NonbondedForce();
    nonbonded->setNonbondedMethod(NonbondedForce::PME);
    nonbonded->setCutoffDistance(cutoff);
    nonbonded->setPMEParameters(alpha, nx, ny, nz);
    for (const Particle& p : m.particles) {
        system.addParticle(1.0);
        nonbonded->addParticle(p.charge, 1, 0);
    }
    for (const auto& e : m.exceptions)
        nonbonded->addException(e.first, e.second,
                                WaterScales[0]*m.particles[e.first].charge*m.particles[e.second].charge, 1, 0);
    system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
    system.addForce(nonbonded);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(m.positions);
    const double expected = context.getPotentialEnergy(), energy = s->context->getPotentialEnergy();
    const std::vector<Vec3> expectedForces = context.getForces(), forces = s->context->getForces();
    double magnitude = 0;
    for (size_t i = 0; i < m.particles.size(); i++)
        for (size_t k = i+1; k < m.particles.size(); k++)
            magnitude += S*std::fabs(m.particles[i].charge*m.particles[k].charge)
                         /VarnTest::norm(m.positions[k]-m.positions[i]);
    // The two grids differ only in the moduli (this force multiplies them by
    // the interpolation correction of the spline): a difference of the order
    // of the PME error, 1e-5 of the pair magnitudes, plus rounding.
    EXPECT_NEAR(expected, energy, 1e-5*magnitude+tolerance(100, magnitude));
    double rms = 0;
    for (const Vec3& f : expectedForces)
        rms += f.dot(f);
    rms = std::sqrt(rms/expectedForces.size());
    ASSERT_GT(rms, 10.0);
    for (size_t i = 0; i < forces.size(); i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(expectedForces[i][c], forces[i][c], (1e-4+realEps()*100)*rms) << i << " " << c;
}

TEST_P(HippoNonbonded, DispersionPmeMatchesTheLatticeSum) {
    // A periodic system with dispersion only: the energy and forces of the
    // dispersion PME equal a direct lattice sum of the damped dispersion
    // (-c6i c6k fdamp^2/r^6 over all images). One atom has c6 = 0: it adds
    // nothing to the reference, and gets no force.
    const double box = 1.5, cutoff = 0.6;
    Molecules m;
    std::mt19937 random(31);
    for (int i = 0; i < 10; i++) {
        VarnTest::addSeparatedPoint(m.positions, box, 0.24, random);
        Particle p;
        p.c6 = (i == 4 ? 0.0 : 0.03+0.01*(i%3));
        p.alpha = 30+2*i;
        m.particles.push_back(p);
    }
    // The dispersion grid is explicit and fine: the grid the tolerance
    // chooses (35 points here) leaves a relative error of about 1e-3 in this
    // small energy, while 64 points with alpha 6.8 /nm leave about 1e-5.
    auto s = makeSetup(m, precision(), box, cutoff, 0.5,
                       [](HippoNonbondedForce& f) { f.setDPMEParameters(6.8, 64, 64, 64); });
    const std::vector<Vec3> pos = MultipoleTest::devicePositions(m.positions, precision());
    s->context->setPositions(pos);
    Ref::System sys = Ref::buildSystem(*s->force, pos);
    const Vec3 a(box, 0, 0), b(0, box, 0), c(0, 0, box);
    const double maxDistance = 4.0;
    const double expected = Ref::dispersionLatticeSum(sys, a, b, c, maxDistance);
    const double energy = s->context->getPotentialEnergy();
    // The real-space truncation (exp(-b^2 rc^2)(1 + b^2 rc^2 + b^4 rc^4/2)
    // = 2e-6 at the cutoff) and the grid error are below 1e-4 of the
    // energy; the lattice sum converges to about 1e-5 at 4 nm.
    EXPECT_NEAR(expected, energy, 1e-4*std::fabs(expected)+tolerance(100, std::fabs(expected)));
    const std::vector<Vec3> forces = s->context->getForces();
    double rms = 0;
    std::vector<Vec3> expectedForces(pos.size());
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++) {
            const double h = 1e-5;
            Ref::System moved = sys;
            moved.sites[i].pos[k] += h;
            const double plus = Ref::dispersionLatticeSum(moved, a, b, c, maxDistance);
            moved.sites[i].pos[k] -= 2*h;
            const double minus = Ref::dispersionLatticeSum(moved, a, b, c, maxDistance);
            expectedForces[i][k] = -(plus-minus)/(2*h);
            rms += expectedForces[i][k]*expectedForces[i][k];
        }
    rms = std::sqrt(rms/pos.size());
    ASSERT_GT(rms, 0.1);
    for (size_t i = 0; i < pos.size(); i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(expectedForces[i][k], forces[i][k], (1e-3+realEps()*100)*rms) << i << " " << k;
    EXPECT_EQ(0.0, expectedForces[4].dot(expectedForces[4]));
}

TEST_P(HippoNonbonded, PmeQueriesReportTheGridsUsed) {
    // Explicit parameters: alpha as given, each dimension raised to a legal
    // FFT size (11 -> 12, 13 -> 14); parameters chosen from the tolerance:
    // at least 5 points and the estimate's alpha (checked against the core
    // force in CoreChargesWithPmeMatchTheNonbondedForce).
    const Molecules m = cluster(3, Vec3(0.3, 0.3, 0.3), 3);
    auto s = makeSetup(m, precision(), 1.45, 0.6, 0.5, [](HippoNonbondedForce& f) {
        f.setPMEParameters(3.1, 11, 12, 13);
        f.setDPMEParameters(2.7, 13, 11, 9);
    });
    double alpha;
    int nx, ny, nz;
    s->force->getPMEParametersInContext(*s->context, alpha, nx, ny, nz);
    EXPECT_EQ(3.1, alpha);
    EXPECT_EQ(12, nx);
    EXPECT_EQ(12, ny);
    EXPECT_EQ(14, nz);
    s->force->getDPMEParametersInContext(*s->context, alpha, nx, ny, nz);
    EXPECT_EQ(2.7, alpha);
    EXPECT_EQ(14, nx);
    EXPECT_EQ(12, ny);
    EXPECT_EQ(9, nz);
}

// ---------------------------------------------------------------------------
// Queries and updates

TEST_P(HippoNonbonded, LabFrameDipolesFollowEveryAxisType) {
    // A water (bisector, z-then-x), an ion without a frame, and a six-atom
    // molecule with three-fold, z-bisect, two z-only (Z along x and along z)
    // and two z-then-x atoms whose y atoms give opposite chirality.
    Molecules m = cluster(1, Vec3(0.6, 0.6, 0.6), 17);
    const int base = (int) m.particles.size();
    const Vec3 origin(0.2, 0.25, 0.3);
    const Vec3 local[6] = {Vec3(0, 0, 0), Vec3(0.1, 0.01, 0), Vec3(-0.1, 0.02, 0.01), Vec3(0.03, 0.09, 0.03),
                           Vec3(0.02, -0.04, -0.09), Vec3(0.1, 0.01, 0.1)};
    const int types[6] = {HippoNonbondedForce::ThreeFold, HippoNonbondedForce::ZBisect, HippoNonbondedForce::ZOnly,
                          HippoNonbondedForce::ZThenX, HippoNonbondedForce::ZThenX, HippoNonbondedForce::ZOnly};
    const int frames[6][3] = {{1, 2, 3}, {0, 3, 4}, {0, -1, -1}, {0, 1, 2}, {0, 1, 2}, {1, -1, -1}};
    for (int i = 0; i < 6; i++) {
        Particle p;
        p.charge = 0.1*(i-2);
        p.coreCharge = 1;
        p.dipole = {0.003*(i+1), -0.002+0.001*i, 0.004-0.0015*i};
        p.quadrupole = traceless(0.0002*i, -0.0001, 0.00015*i, -0.0003, 0.0001*(i-3));
        p.axisType = types[i];
        p.z = base+frames[i][0];
        p.x = (frames[i][1] >= 0 ? base+frames[i][1] : -1);
        p.y = (frames[i][2] >= 0 ? base+frames[i][2] : -1);
        m.particles.push_back(p);
        m.positions.push_back(origin+local[i]);
    }
    // The cluster's anion has no frame: its dipole is copied.
    m.particles[base-1].dipole = {0.001, 0.002, -0.003};
    // Six bonded pairs of the molecule are exceptions (nine in all, as in the other systems without PME).
    for (const auto& pair : std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 5}, {1, 3}})
        m.exceptions.emplace_back(base+pair.first, base+pair.second);
    // The two z-then-x atoms must have opposite chirality volumes, and one z-only
    // atom a Z axis mainly along x, for the test to check both branches.
    auto volume = [&](int i) {
        const Vec3 p = m.positions[base+i], y = m.positions[base+frames[i][2]];
        return (p-y).dot((m.positions[base+frames[i][0]]-y).cross(m.positions[base+frames[i][1]]-y));
    };
    ASSERT_LT(volume(3)*volume(4), 0);
    const Vec3 zAxis = m.positions[base]-m.positions[base+2];
    ASSERT_GE(std::fabs(zAxis[0])/VarnTest::norm(zAxis), 0.866);
    auto s = makeSetup(m, precision());
    const std::vector<Vec3> pos = MultipoleTest::devicePositions(m.positions, precision());
    s->context->setPositions(pos);
    std::vector<Vec3> dipoles;
    s->force->getLabFramePermanentDipoles(*s->context, dipoles);
    ASSERT_EQ(pos.size(), dipoles.size());
    for (size_t i = 0; i < pos.size(); i++) {
        const Particle& p = m.particles[i];
        Vec3 expected;
        double quadrupole[3][3];
        Ref::labFrameMoments(p.axisType, pos[i], p.z >= 0 ? &pos[p.z] : nullptr, p.x >= 0 ? &pos[p.x] : nullptr,
                             p.y >= 0 ? &pos[p.y] : nullptr, p.dipole.data(), p.quadrupole.data(), expected,
                             quadrupole);
        // Frame vectors carry a few rounding units of real; dipoles are below 0.02 e nm.
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(expected[c], dipoles[i][c], realEps()*50*0.02) << "atom " << i << " axis type " << p.axisType;
    }
}

TEST_P(HippoNonbonded, QueriesEvaluateAgainAfterAtomsMovedWithTheirOwnGroup) {
    // Both dipole queries, asked after setPositions without any evaluation in
    // between, answer for the new positions; at unchanged positions they do
    // not evaluate. The integrator's groups leave the force (group 3) out:
    // the evaluation a query asks for includes it.
    const Molecules m = cluster(3, Vec3(0.4, 0.45, 0.5), 23);
    auto s = makeSetup(m, precision());
    s->force->setForceGroup(3);
    s->integrator->setIntegrationForceGroups(1<<0);
    s->context->reinitialize();
    ContextImpl& impl = Platform::getContextImpl(*s->context);
    std::vector<Vec3> moved = m.positions;
    for (size_t i = 0; i < moved.size(); i++)
        moved[i] += Vec3(0.004*std::sin(1.0*i), 0.003*std::cos(2.0*i), -0.005*std::sin(3.0*i+1));
    bool first = true;
    for (const std::vector<Vec3>& p : {m.positions, moved}) {
        const std::vector<Vec3> pos = MultipoleTest::devicePositions(p, precision());
        s->context->setPositions(pos);
        std::vector<Vec3> induced, permanent;
        if (first) {
            s->context->getPotentialEnergy(1<<3 | 1<<5);
            s->force->getInducedDipoles(*s->context, induced);
            EXPECT_EQ(1<<3 | 1<<5, impl.getLastForceGroups()) << "a query at unchanged positions must not evaluate";
        }
        else {
            s->force->getInducedDipoles(*s->context, induced);
            EXPECT_EQ(1<<0 | 1<<3, impl.getLastForceGroups());
        }
        first = false;
        s->force->getLabFramePermanentDipoles(*s->context, permanent);
        const Ref::System sys = Ref::buildSystem(*s->force, pos);
        const Ref::Polarization pol = Ref::polarizationOf(sys);
        double maxDipole = 0;
        for (const Vec3& u : pol.induced)
            maxDipole = std::max(maxDipole, VarnTest::norm(u));
        const double dipoleError = 0.0035*FieldError*3*std::sqrt(3.0);
        ASSERT_EQ(pos.size(), induced.size());
        ASSERT_EQ(pos.size(), permanent.size());
        for (size_t i = 0; i < pos.size(); i++)
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(pol.induced[i][c], induced[i][c], realEps()*1000*maxDipole+dipoleError) << i << " " << c;
                EXPECT_NEAR(sys.sites[i].dipole[c], permanent[i][c], realEps()*50*0.02) << i << " " << c;
            }
    }
}

TEST_P(HippoNonbonded, UpdatesMoveChargeChangesIntoTheValenceAndRefusalsChangeNothing) {
    // Two atoms close enough for charge penetration to matter: a charge change
    // must keep the core charge and move the difference into the (damped)
    // valence charge; then two refused updates leave the energy as it was.
    Molecules m;
    m.particles.resize(2);
    m.particles[0].charge = -0.5;
    m.particles[0].coreCharge = 2;
    m.particles[0].alpha = 20;
    m.particles[0].polarizability = 0.0008;
    m.particles[0].dipole = {0.002, -0.001, 0.003};
    m.particles[1].charge = 0.3;
    m.particles[1].coreCharge = 1;
    m.particles[1].alpha = 25;
    m.particles[1].polarizability = 0.0005;
    m.positions = {Vec3(0.3, 0.3, 0.3), Vec3(0.37, 0.35, 0.38)};
    auto s = makeSetup(m, precision());
    const std::vector<Vec3> pos = MultipoleTest::devicePositions(m.positions, precision());
    s->context->setPositions(pos);
    const Ref::System before = Ref::buildSystem(*s->force, pos);
    const double magnitude = 2*chargeMagnitude(before.sites[0], before.sites[1]);
    const double dipoleError = 0.0008*FieldError*3*std::sqrt(3.0);
    const double tol = tolerance(100, magnitude)+S*100*dipoleError;

    Particle changed = m.particles[0];
    changed.charge = 0.3;
    setParticle(*s->force, 0, changed);
    s->force->updateParametersInContext(*s->context);
    const double updated = s->context->getPotentialEnergy();
    const double expected = Ref::totalEnergy(*s->force, pos);
    EXPECT_NEAR(expected, updated, tol);
    // Had the core charge taken the change, the energy would differ by far more.
    {
        Particle wrong = changed;
        wrong.coreCharge += changed.charge-m.particles[0].charge;
        std::unique_ptr<HippoNonbondedForce> copy(static_cast<HippoNonbondedForce*>(s->force->clone()));
        setParticle(*copy, 0, wrong);
        ASSERT_GT(std::fabs(Ref::totalEnergy(*copy, pos)-expected), 100*tol);
    }

    // A charge change together with a new exception (counted, since its
    // scales are nonzero), then a new particle: both refused, nothing changed.
    changed.charge = -1.2;
    setParticle(*s->force, 0, changed);
    s->force->addException(0, 1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5);
    ASSERT_GT(std::fabs(Ref::totalEnergy(*s->force, pos)-updated), 100*tol);
    EXPECT_EQ("updateParametersInContext: The number of exceptions has changed",
              VarnTest::messageOf([&] { s->force->updateParametersInContext(*s->context); }));
    s->context->setPositions(pos);
    EXPECT_NEAR(updated, s->context->getPotentialEnergy(), tolerance(10, magnitude));
    addParticle(*s->force, Particle());
    EXPECT_EQ("updateParametersInContext: The number of particles has changed",
              VarnTest::messageOf([&] { s->force->updateParametersInContext(*s->context); }));
    s->context->setPositions(pos);
    EXPECT_NEAR(updated, s->context->getPotentialEnergy(), tolerance(10, magnitude));
}

VARN_INSTANTIATE_PRECISIONS(HippoNonbonded);
