// Ewald and PME electrostatics of the standard nonbonded force, in each
// precision, against a direct Ewald sum written here in double precision:
// real-space pairs within the cutoff, a reciprocal sum over wave vectors far
// beyond convergence, the self energy and the corrections of the excluded
// (intramolecular) pairs. PME runs in a rectangular and a triclinic box, its
// reciprocal forces are checked against central finite differences of its own
// reciprocal energy, and the PME parameters are queried from the context.

#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/Vec3.h"
#include "raduvo/VerletIntegrator.h"

#include <cfloat>
#include <cmath>
#include <complex>
#include <random>
#include <set>

using namespace RaduVO;

namespace {

const double Cutoff = 0.7;

Vec3 cross(const Vec3& a, const Vec3& b) {
    return Vec3(a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0]);
}

struct Box {
    Vec3 a, b, c;
    double volume() const {
        return a.dot(cross(b, c));
    }
};

/**
 * A box of 125 rigid three-site waters (TIP3P charges and oxygen
 * Lennard-Jones) on a 5 x 5 x 5 lattice of the cell, each randomly oriented;
 * intramolecular pairs are excluded.
 */
struct WaterBox {
    System system;
    NonbondedForce* force;
    std::vector<Vec3> positions;
    Box box;

    WaterBox(const Box& cell, NonbondedForce::NonbondedMethod method, double tolerance) : box(cell) {
        system.setDefaultPeriodicBoxVectors(cell.a, cell.b, cell.c);
        force = new NonbondedForce();
        force->setNonbondedMethod(method);
        force->setCutoffDistance(Cutoff);
        force->setEwaldErrorTolerance(tolerance);
        force->setUseDispersionCorrection(false);
        std::mt19937 random(4321);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        const double bond = 0.09572, angle = 104.52*M_PI/180;
        const int n = 5;
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                for (int k = 0; k < n; k++) {
                    const double f[3] = {(i+0.5+0.1*uniform(random))/n, (j+0.5+0.1*uniform(random))/n, (k+0.5+0.1*uniform(random))/n};
                    Vec3 o = cell.a*f[0] + cell.b*f[1] + cell.c*f[2];
                    // Two orthonormal directions spanning the molecular plane.
                    Vec3 u(uniform(random), uniform(random), uniform(random));
                    u = u*(1/std::sqrt(u.dot(u)));
                    Vec3 v(uniform(random), uniform(random), uniform(random));
                    v = v - u*u.dot(v);
                    v = v*(1/std::sqrt(v.dot(v)));
                    const int first = system.getNumParticles();
                    system.addParticle(16.0);
                    system.addParticle(1.0);
                    system.addParticle(1.0);
                    force->addParticle(-0.834, 0.3150757, 0.6363864);
                    force->addParticle(0.417, 1.0, 0.0);
                    force->addParticle(0.417, 1.0, 0.0);
                    positions.push_back(o);
                    positions.push_back(o + (u*std::cos(angle/2) + v*std::sin(angle/2))*bond);
                    positions.push_back(o + (u*std::cos(angle/2) - v*std::sin(angle/2))*bond);
                    force->addException(first, first+1, 0.0, 1.0, 0.0);
                    force->addException(first, first+2, 0.0, 1.0, 0.0);
                    force->addException(first+1, first+2, 0.0, 1.0, 0.0);
                }
        system.addForce(force);
    }
};

/** Energy and forces of one part of the reference, with the sum of |terms| for rounding scales. */
struct Reference {
    double energy = 0, energyScale = 0;
    std::vector<Vec3> forces;
    std::vector<double> forceScale;
};

/**
 * The direct Ewald sum with separation parameter alpha. Real space: Coulomb
 * erfc and Lennard-Jones within the cutoff at the nearest periodic image (the
 * cutoff is below half of every box width, so only one image can be in
 * range); excluded pairs within their molecule lose erf(alpha r)/r. The
 * reciprocal sum runs over every wave vector with exp(-k^2/(4 alpha^2)) above
 * 1e-17. `part` selects 1 real space, 2 reciprocal space plus self energy,
 * 3 both.
 */
Reference ewaldSum(const WaterBox& w, double alpha, int part) {
    const NonbondedForce& f = *w.force;
    const int n = f.getNumParticles();
    const std::vector<Vec3>& pos = w.positions;
    std::vector<double> q(n), sigma(n), epsilon(n);
    for (int i = 0; i < n; i++)
        f.getParticleParameters(i, q[i], sigma[i], epsilon[i]);
    Reference ref;
    ref.forces.assign(n, Vec3(0, 0, 0));
    ref.forceScale.assign(n, 0.0);
    auto addPair = [&](int i, int j, const Vec3& d, double energy, double dEdr) {
        const double r = std::sqrt(d.dot(d));
        ref.energy += energy;
        ref.energyScale += std::fabs(energy);
        const Vec3 fi = d*(dEdr/r);   // force on i, with d = pos j - pos i
        ref.forces[i] += fi;
        ref.forces[j] -= fi;
        ref.forceScale[i] += std::fabs(dEdr);
        ref.forceScale[j] += std::fabs(dEdr);
    };
    const double sqrtPi = std::sqrt(M_PI);
    if (part & 1) {
        std::set<std::pair<int, int> > excluded;
        for (int e = 0; e < f.getNumExceptions(); e++) {
            int a, b;
            double cp, s, ep;
            f.getExceptionParameters(e, a, b, cp, s, ep);
            excluded.insert(std::make_pair(std::min(a, b), std::max(a, b)));
            const Vec3 d = pos[b]-pos[a];
            const double r = std::sqrt(d.dot(d));
            const double qq = ONE_4PI_EPS0*q[a]*q[b];
            const double energy = -qq*std::erf(alpha*r)/r;
            const double dEdr = qq*(std::erf(alpha*r)/(r*r) - 2*alpha/sqrtPi*std::exp(-alpha*alpha*r*r)/r);
            addPair(a, b, d, energy, dEdr);
        }
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                if (excluded.count(std::make_pair(i, j)) > 0)
                    continue;
                // Reduce the difference into the cell around the origin, then
                // search the neighbouring images for the nearest one.
                Vec3 d0 = pos[j]-pos[i];
                d0 -= w.box.c*std::round(d0[2]/w.box.c[2]);
                d0 -= w.box.b*std::round(d0[1]/w.box.b[1]);
                d0 -= w.box.a*std::round(d0[0]/w.box.a[0]);
                Vec3 best;
                double best2 = 1e30;
                for (int x = -1; x <= 1; x++)
                    for (int y = -1; y <= 1; y++)
                        for (int z = -1; z <= 1; z++) {
                            Vec3 d = d0 + w.box.a*x + w.box.b*y + w.box.c*z;
                            if (d.dot(d) < best2) {
                                best2 = d.dot(d);
                                best = d;
                            }
                        }
                const double r = std::sqrt(best2);
                if (r >= Cutoff)
                    continue;
                const double qq = ONE_4PI_EPS0*q[i]*q[j];
                double energy = qq*std::erfc(alpha*r)/r;
                double dEdr = -qq*(std::erfc(alpha*r)/(r*r) + 2*alpha/sqrtPi*std::exp(-alpha*alpha*r*r)/r);
                const double s = 0.5*(sigma[i]+sigma[j]), e = std::sqrt(epsilon[i]*epsilon[j]);
                const double s6 = std::pow(s/r, 6.0);
                energy += 4*e*(s6*s6-s6);
                dEdr += 4*e*(-12*s6*s6+6*s6)/r;
                addPair(i, j, best, energy, dEdr);
            }
    }
    if (part & 2) {
        const double volume = w.box.volume();
        const Vec3 ra = cross(w.box.b, w.box.c)*(1/volume), rb = cross(w.box.c, w.box.a)*(1/volume), rc = cross(w.box.a, w.box.b)*(1/volume);
        // |k| up to 2 alpha sqrt(17 ln 10); the index range per axis covers it.
        const double kmax = 2*alpha*std::sqrt(17*std::log(10.0));
        const int m1 = (int) std::ceil(kmax/(2*M_PI)*std::sqrt(w.box.a.dot(w.box.a)))+1;
        const int m2 = (int) std::ceil(kmax/(2*M_PI)*std::sqrt(w.box.b.dot(w.box.b)))+1;
        const int m3 = (int) std::ceil(kmax/(2*M_PI)*std::sqrt(w.box.c.dot(w.box.c)))+1;
        const double prefactor = 2*M_PI*ONE_4PI_EPS0/volume;
        std::vector<std::complex<double> > phase(n);
        for (int x = 0; x <= m1; x++)
            for (int y = -m2; y <= m2; y++)
                for (int z = -m3; z <= m3; z++) {
                    // Half space; the mirror image doubles each term.
                    if (x == 0 && (y < 0 || (y == 0 && z <= 0)))
                        continue;
                    const Vec3 k = (ra*x + rb*y + rc*z)*(2*M_PI);
                    const double k2 = k.dot(k);
                    const double ak = std::exp(-k2/(4*alpha*alpha))/k2;
                    if (ak*k2 < 1e-17)
                        continue;
                    std::complex<double> s(0, 0);
                    for (int i = 0; i < n; i++) {
                        phase[i] = std::polar(1.0, k.dot(pos[i]));
                        s += q[i]*phase[i];
                    }
                    const double term = 2*prefactor*ak*std::norm(s);
                    ref.energy += term;
                    ref.energyScale += std::fabs(term);
                    for (int i = 0; i < n; i++) {
                        const double fi = 4*prefactor*ak*q[i]*std::imag(std::conj(s)*phase[i]);
                        ref.forces[i] += k*fi;
                        ref.forceScale[i] += std::fabs(fi)*std::sqrt(k2);
                    }
                }
        for (int i = 0; i < n; i++) {
            const double self = -ONE_4PI_EPS0*alpha*q[i]*q[i]/sqrtPi;
            ref.energy += self;
            ref.energyScale += std::fabs(self);
        }
    }
    return ref;
}

double ewaldAlpha(double tolerance) {
    return std::sqrt(-std::log(2*tolerance))/Cutoff;
}

const Box RectangularBox = {Vec3(1.6, 0, 0), Vec3(0, 1.6, 0), Vec3(0, 0, 1.6)};
const Box TriclinicBox = {Vec3(1.7, 0, 0), Vec3(0.4, 1.6, 0), Vec3(-0.3, 0.35, 1.55)};

double rmsDifference(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++)
        sum += (a[i]-b[i]).dot(a[i]-b[i]);
    return std::sqrt(sum/a.size());
}

double rms(const std::vector<Vec3>& a) {
    return rmsDifference(a, std::vector<Vec3>(a.size(), Vec3(0, 0, 0)));
}

class EwaldPMETest : public VarnTest::PrecisionTest {
protected:
    /**
     * The erfc of the real-space pair code is a rational approximation with
     * absolute error 1.5e-7 outside double precision, which moves every
     * pair's Coulomb energy by up to 1.5e-7 k q1 q2 / r (and its force by
     * about 2 alpha / sqrt(pi) times that): a budget per unit of scale of
     * 1.5e-7 beside the rounding of the precision.
     */
    double erfcBudget() const {
        return (precision() == "double" ? 0.0 : 1.5e-7);
    }
};

// The error of the erf the exclusion corrections may use outside double
// precision: below alpha r = 1 a series truncated under 1.3e-9, at and above
// it 1 - erfc with the rational erfc of the pair code (its error computed
// here, at most 1.5e-7).
double exclusionErfError(const std::string& precision, double x) {
    if (precision == "double")
        return 0.0;
    if (x < 1)
        return 1.3e-9;
    const double t = 1/(1+0.3275911*x);
    const double approximate = (0.254829592+(-0.284496736+(1.421413741+(-1.453152027+1.061405429*t)*t)*t)*t)*t*std::exp(-x*x);
    return std::fabs(approximate-std::erfc(x))+1e-9;
}

// The reciprocal-space correction of one excluded pair at distance r in
// kJ/mol, -k q1 q2 erf(alpha r)/r (-k q1 q2 2 alpha/sqrt(pi) at r = 0), the
// radial derivative of that energy, and the tolerances of both: the erf's own
// error (exclusionErfError) over r (energy) and r^2 (force), plus 16 rounding
// units of the precision, and 2 (alpha r)^2 more for the rounding of the
// Gaussian's argument, on each term's magnitude; in every precision the
// pair's charge product is kept as a float, formed from float charges: 2
// float rounding units more.
struct ExclusionTerm {
    double energy, dEdr, energyTolerance, forceTolerance;
    ExclusionTerm(const std::string& precision, double realEps, double qq, double alpha, double r) {
        const double x = alpha*r, gaussian = 2*alpha/std::sqrt(M_PI)*std::exp(-x*x);
        energy = (r > 0 ? -qq*std::erf(x)/r : -qq*2*alpha/std::sqrt(M_PI));
        dEdr = (r > 0 ? -qq*(gaussian/r-std::erf(x)/(r*r)) : 0.0);
        const double erfError = exclusionErfError(precision, x);
        const double rounding = (16+2*x*x)*realEps+2*FLT_EPSILON;
        energyTolerance = std::fabs(qq)*(r > 0 ? erfError/r : 0.0)+rounding*std::fabs(energy);
        forceTolerance = (r > 0 ? std::fabs(qq)*(erfError/(r*r)+rounding*(std::erf(x)/(r*r)+gaussian/r)) : 0.0);
    }
};

// The system of the excluded-pair and pair-force tests: n particles of unit mass, all in a
// PME force (cutoff as above, error tolerance 5e-4, the reciprocal part in
// force group 1) with zero charge unless set later; a 4 nm cubic box.
NonbondedForce* addExcludedPairForce(System& system, int n) {
    system.setDefaultPeriodicBoxVectors(Vec3(4, 0, 0), Vec3(0, 4, 0), Vec3(0, 0, 4));
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(NonbondedForce::PME);
    force->setCutoffDistance(Cutoff);
    force->setEwaldErrorTolerance(5e-4);
    force->setUseDispersionCorrection(false);
    force->setReciprocalSpaceForceGroup(1);
    for (int i = 0; i < n; i++) {
        system.addParticle(1.0);
        force->addParticle(0.0, 0.3, 0.0);
    }
    system.addForce(force);
    return force;
}

// Places a pair about (0.4, 0.4, 0.4) at distance r0 along a random
// direction, each coordinate rounded to float so that the reference sees the
// device's coordinates.
void placePair(Vec3& first, Vec3& second, double r0, std::mt19937& random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Vec3 u(uniform(random), uniform(random), uniform(random));
    u = u*(1/std::sqrt(u.dot(u)));
    const Vec3 centre(0.4, 0.4, 0.4);
    for (int k = 0; k < 3; k++) {
        first[k] = (double) (float) (centre[k]-0.5*r0*u[k]);
        second[k] = (double) (float) (centre[k]+0.5*r0*u[k]);
    }
}

// A coordinate on a grid of 2^-10 nm in [0, 4): differences and squared
// distances of such points are exact in float, so the device sees exactly
// the reference's geometry up to its square root.
double onGrid(double x) {
    return std::round(x*1024)/1024;
}

} // namespace

// Ewald: the device's reciprocal sum stops where its estimated error falls
// below the tolerance (1e-5 here); the energy and every force then agree with
// the converged direct sum within that tolerance times their scale, plus the
// rounding and erfc terms of the precision.
TEST_P(EwaldPMETest, EwaldMatchesDirectSum) {
    const double tolerance = 1e-5;
    WaterBox w(RectangularBox, NonbondedForce::Ewald, tolerance);
    VerletIntegrator integrator(0.001);
    Context context(w.system, integrator, VarnTest::platform(), properties());
    context.setPositions(w.positions);
    Reference ref = ewaldSum(w, ewaldAlpha(tolerance), 3);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(ref.energy, energy, (tolerance + erfcBudget() + 100*realEps())*ref.energyScale);
    const std::vector<Vec3> forces = context.getForces();
    for (size_t i = 0; i < forces.size(); i++)
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(ref.forces[i][k], forces[i][k], (tolerance + 10*erfcBudget() + 100*realEps())*ref.forceScale[i]) << "atom " << i;
}

// PME in a rectangular and a triclinic box: the relative RMS force error
// against the converged Ewald sum is of the order of the error tolerance, as
// is the relative energy error; the context reports the alpha and grid it uses.
TEST_P(EwaldPMETest, PMEMatchesEwald) {
    const double tolerance = 5e-4;
    const Box boxes[] = {RectangularBox, TriclinicBox};
    for (const Box& box : boxes) {
        WaterBox w(box, NonbondedForce::PME, tolerance);
        VerletIntegrator integrator(0.001);
        Context context(w.system, integrator, VarnTest::platform(), properties());
        context.setPositions(w.positions);
        const double alpha = ewaldAlpha(tolerance);
        double reportedAlpha;
        int nx, ny, nz;
        w.force->getPMEParametersInContext(context, reportedAlpha, nx, ny, nz);
        EXPECT_NEAR(alpha, reportedAlpha, 1e-12*alpha);
        // The host's grid estimate, rounded up to the FFT's legal sizes (factors 2, 3, 5, 7, 11, 13).
        const double lengths[3] = {box.a[0], box.b[1], box.c[2]};
        const int sizes[3] = {nx, ny, nz};
        for (int i = 0; i < 3; i++) {
            const int minimum = std::max(6, (int) std::ceil(2*alpha*lengths[i]/(3*std::pow(tolerance, 0.2))));
            EXPECT_GE(sizes[i], minimum);
            EXPECT_LE(sizes[i], minimum+2);
        }
        Reference ref = ewaldSum(w, alpha, 3);
        const double energy = context.getPotentialEnergy();
        EXPECT_NEAR(ref.energy, energy, 2*tolerance*std::fabs(ref.energy));
        const std::vector<Vec3> forces = context.getForces();
        EXPECT_LT(rmsDifference(forces, ref.forces), 2*tolerance*rms(ref.forces));
    }
}

// The reciprocal-space forces of PME are the gradient of its reciprocal
// energy: central differences with step h, whose truncation error O(h^2) is
// negligible for the smooth mesh energy and whose rounding error is the
// energy's rounding divided by h.
TEST_P(EwaldPMETest, PMEForcesAreEnergyGradient) {
    WaterBox w(TriclinicBox, NonbondedForce::PME, 5e-4);
    w.force->setReciprocalSpaceForceGroup(1);
    VerletIntegrator integrator(0.001);
    Context context(w.system, integrator, VarnTest::platform(), properties());
    context.setPositions(w.positions);
    const int recip = 1<<1;
    const std::vector<Vec3> forces = context.getForces(recip);
    const double energy = context.getPotentialEnergy(recip);
    const double h = (precision() == "double" ? 1e-4 : 2e-3);
    const int atoms[] = {0, 1, 200, 374};
    for (int atom : atoms)
        for (int k = 0; k < 3; k++) {
            std::vector<Vec3> p = w.positions;
            p[atom][k] += h;
            context.setPositions(p);
            const double plus = context.getPotentialEnergy(recip);
            p[atom][k] -= 2*h;
            context.setPositions(p);
            const double minus = context.getPotentialEnergy(recip);
            const double derivative = -(plus-minus)/(2*h);
            // One rounding unit of the reciprocal energy (of the size of the
            // self energy it nearly cancels) over h, and 1e-4 relative for the
            // O(h^2) term.
            const double tol = realEps()*std::fabs(energy)/h + 1e-4*std::fabs(forces[atom][k]) + 1e-3;
            EXPECT_NEAR(derivative, forces[atom][k], tol) << "atom " << atom << " component " << k;
        }
}

// Charges driven by a context parameter: with offsets the device adds the
// self energy of the current charges and recomputes the exclusion
// corrections, so the energy follows the parameter; the reference is the same
// box with the scaled charges written into the force.
TEST_P(EwaldPMETest, PMEChargeOffsets) {
    const double tolerance = 5e-4;
    WaterBox w(RectangularBox, NonbondedForce::PME, tolerance);
    WaterBox scaled(RectangularBox, NonbondedForce::PME, tolerance);
    w.force->addGlobalParameter("lambda", 0.0);
    for (int i = 0; i < w.force->getNumParticles(); i++) {
        double q, sigma, epsilon;
        w.force->getParticleParameters(i, q, sigma, epsilon);
        w.force->addParticleParameterOffset("lambda", i, -0.5*q, 0.0, 0.0);
        scaled.force->setParticleParameters(i, 0.8*q, sigma, epsilon);
    }
    VerletIntegrator integrator(0.001);
    Context context(w.system, integrator, VarnTest::platform(), properties());
    context.setPositions(w.positions);
    const double alpha = ewaldAlpha(tolerance);
    const double unscaled = context.getPotentialEnergy();
    Reference ref = ewaldSum(w, alpha, 3);
    EXPECT_NEAR(ref.energy, unscaled, 2*tolerance*std::fabs(ref.energy));
    context.setParameter("lambda", 0.4);
    ref = ewaldSum(scaled, alpha, 3);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(ref.energy, energy, 2*tolerance*std::fabs(ref.energy));
    const std::vector<Vec3> forces = context.getForces();
    EXPECT_LT(rmsDifference(forces, ref.forces), 2*tolerance*rms(ref.forces));
}

// Where the device runs the PME launches on a queue of their own, beside the
// direct-space kernels (CPU devices by default), the results are those of the
// single-queue form (DisablePmeStream): total and reciprocal-group energies
// and forces, evaluated repeatedly so that a partial sum carried from one
// evaluation into the next shows, with and without energies. The forces are
// fixed-point sums in both forms; the energies may differ by the rounding of
// the order in which the PME terms join the others.
TEST_P(EwaldPMETest, PMEOnItsOwnQueueAgreesWithTheSingleQueue) {
    WaterBox w(TriclinicBox, NonbondedForce::PME, 5e-4);
    w.force->setReciprocalSpaceForceGroup(1);
    VerletIntegrator integrator1(0.001), integrator2(0.001);
    std::map<std::string, std::string> serial = properties();
    serial["DisablePmeStream"] = "true";
    Context own(w.system, integrator1, VarnTest::platform(), properties());
    Context single(w.system, integrator2, VarnTest::platform(), serial);
    own.setPositions(w.positions);
    single.setPositions(w.positions);
    const int recip = 1<<1;
    const double scale = std::fabs(single.getPotentialEnergy(recip));
    for (int repeat = 0; repeat < 3; repeat++) {
        for (int groups : {-1, recip}) {
            const std::vector<Vec3> expected = single.getForces(groups), forces = own.getForces(groups);
            const double tol = 10*realEps()*rms(expected);
            for (size_t i = 0; i < forces.size(); i++)
                for (int k = 0; k < 3; k++)
                    ASSERT_NEAR(expected[i][k], forces[i][k], tol) << "groups " << groups << " atom " << i << " repeat " << repeat;
            EXPECT_NEAR(single.getPotentialEnergy(groups), own.getPotentialEnergy(groups), 10*realEps()*scale)
                    << "groups " << groups << " repeat " << repeat;
        }
    }
}

// The real-space Coulomb pair of PME across the whole cutoff range: two
// charges in blocks of their own (the other 62 particles carry neither charge
// nor Lennard-Jones), at a table of distances and directions, against
// k q1 q2 erfc(alpha r)/r in double precision. The reciprocal part is in
// another force group. Positions are rounded to float first, so the reference
// sees the device's coordinates. Tolerance per force component: the erfc
// approximation's own error at this distance (computed here; zero in double)
// over r^2, plus rounding units of the force terms, of which 2 (alpha r)^2
// come from the rounding of the Gaussian's argument. Energies are compared
// as differences from the last distance, which drop any constant term.
TEST_P(EwaldPMETest, RealSpacePairAcrossTheCutoffRange) {
    const double tolerance = 5e-4;
    const int n = 64, a = 0, b = 40;
    const double qa = 0.75, qb = -0.625;   // exact in float
    System system;
    system.setDefaultPeriodicBoxVectors(Vec3(4, 0, 0), Vec3(0, 4, 0), Vec3(0, 0, 4));
    NonbondedForce* force = new NonbondedForce();
    force->setNonbondedMethod(NonbondedForce::PME);
    force->setCutoffDistance(Cutoff);
    force->setEwaldErrorTolerance(tolerance);
    force->setUseDispersionCorrection(false);
    force->setReciprocalSpaceForceGroup(1);
    std::mt19937 random(97);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Vec3> positions(n);
    for (int i = 0; i < n; i++) {
        system.addParticle(1.0);
        force->addParticle(i == a ? qa : (i == b ? qb : 0.0), 0.3, 0.0);
        positions[i] = Vec3(2.4+1.4*uniform(random), 2.4+1.4*uniform(random), 2.4+1.4*uniform(random));
    }
    system.addForce(force);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    context.setPositions(positions);
    double alpha;
    int nx, ny, nz;
    force->getPMEParametersInContext(context, alpha, nx, ny, nz);
    const bool exactErfc = (precision() == "double");
    const double qq = ONE_4PI_EPS0*qa*qb, sqrtPi = std::sqrt(M_PI);
    const int steps = 57;
    std::vector<double> distances, energies, referenceEnergies, energyTolerances;
    for (int step = 0; step < steps; step++) {
        const double r0 = 0.12+0.01*step;   // up to 0.68, inside the cutoff
        placePair(positions[a], positions[b], r0, random);
        const Vec3 d = positions[b]-positions[a];
        const double r = std::sqrt(d.dot(d)), x = alpha*r;
        const double gaussian = std::exp(-x*x);
        const double t = 1/(1+0.3275911*x);
        const double approximateErfc = (0.254829592+(-0.284496736+(1.421413741+(-1.453152027+1.061405429*t)*t)*t)*t)*t*gaussian;
        const double erfcError = (exactErfc ? 0.0 : std::fabs(approximateErfc-std::erfc(x)));
        const double forceTerms = std::erfc(x)/(r*r)+2*alpha/sqrtPi*gaussian/r;
        const double dEdr = -qq*forceTerms;
        const double rounding = (16+2*x*x)*realEps();
        const double forceTolerance = std::fabs(qq)*(erfcError/(r*r)+rounding*forceTerms)+1e-6;
        context.setPositions(positions);
        const std::vector<Vec3> forces = context.getForces(1<<0);
        for (int k = 0; k < 3; k++) {
            const double expected = dEdr*d[k]/r;   // force on a
            EXPECT_NEAR(expected, forces[a][k], forceTolerance) << "r " << r << " component " << k;
            EXPECT_NEAR(-expected, forces[b][k], forceTolerance) << "r " << r << " component " << k;
        }
        distances.push_back(r);
        energies.push_back(context.getPotentialEnergy(1<<0));
        referenceEnergies.push_back(qq*std::erfc(x)/r);
        energyTolerances.push_back(std::fabs(qq)*(erfcError+rounding*std::erfc(x))/r+mixedEps()*std::fabs(energies.back()));
    }
    for (int step = 0; step < steps-1; step++)
        EXPECT_NEAR(referenceEnergies[step]-referenceEnergies.back(), energies[step]-energies.back(),
                    energyTolerances[step]+energyTolerances.back()) << "r " << distances[step];
}

// The real-space Coulomb force of one pair at distances covering the whole
// cutoff range, from 0.005 nm to just below the cutoff, for separation
// parameters set explicitly so that alpha times the cutoff runs from 2 to
// 7: the vector pair code of CPU devices takes its force factor (when no
// energy is asked for) from a piecewise polynomial table up to about 5 and
// the direct erfc form beyond, so both are met, and every segment of the
// table. The reference is
// k q1 q2 (erfc(x)/r^2 + 2 alpha e^(-x^2)/(sqrt(pi) r)) with x = alpha r in
// double precision, on the device's float coordinates (other particles carry
// neither charge nor Lennard-Jones; the reciprocal part is in group 1). Per
// force component: 1.5e-7 for the absolute error of either form of the
// dimensionless factor erfc(x) + 2 x e^(-x^2)/sqrt(pi) (zero in double),
// over r^2, plus rounding units of the force terms as above, plus the
// rounding of the force's 64-bit fixed-point sum (units of 2^-32; a few adds).
TEST_P(EwaldPMETest, RealSpacePairForceForEachSeparationParameter) {
    const double alphaCutoffs[] = {2.0, 3.3, 4.6, 7.0};
    const int n = 64, a = 0, b = 40;
    const double qa = 0.75, qb = -0.625;   // exact in float
    const double qq = ONE_4PI_EPS0*qa*qb, sqrtPi = std::sqrt(M_PI);
    const double factorError = (precision() == "double" ? 0.0 : 1.5e-7);
    for (double alphaCutoff : alphaCutoffs) {
        const double alpha = alphaCutoff/Cutoff;
        System system;
        NonbondedForce* force = addExcludedPairForce(system, n);
        force->setPMEParameters(alpha, 16, 16, 16);   // in place of the error tolerance
        force->setParticleParameters(a, qa, 0.3, 0.0);
        force->setParticleParameters(b, qb, 0.3, 0.0);
        std::mt19937 random(131);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<Vec3> positions(n);
        for (Vec3& p : positions)
            p = Vec3(2.4+1.4*uniform(random), 2.4+1.4*uniform(random), 2.4+1.4*uniform(random));
        VerletIntegrator integrator(0.001);
        Context context(system, integrator, VarnTest::platform(), properties());
        const int steps = 48;
        for (int step = 0; step < steps; step++) {
            const double r0 = 0.005+step*(Cutoff-0.006)/(steps-1);
            placePair(positions[a], positions[b], r0, random);
            const Vec3 d = positions[b]-positions[a];
            const double r = std::sqrt(d.dot(d)), x = alpha*r;
            const double gaussian = std::exp(-x*x);
            const double forceTerms = std::erfc(x)/(r*r)+2*alpha/sqrtPi*gaussian/r;
            const double rounding = (16+2*x*x)*realEps();
            const double forceTolerance = std::fabs(qq)*(factorError/(r*r)+rounding*forceTerms)+4*std::ldexp(1.0, -32);
            context.setPositions(positions);
            const std::vector<Vec3> forces = context.getForces(1<<0);
            for (int k = 0; k < 3; k++) {
                const double expected = -qq*forceTerms*d[k]/r;   // force on a
                EXPECT_NEAR(expected, forces[a][k], forceTolerance) << "alpha*cutoff " << alphaCutoff << " r " << r << " component " << k;
                EXPECT_NEAR(-expected, forces[b][k], forceTolerance) << "alpha*cutoff " << alphaCutoff << " r " << r << " component " << k;
            }
        }
    }
}

// Excluded pairs: the direct-space group (the reciprocal part in another
// group) holds, for a pair excluded by an exception of zero charge product,
// only the pair's reciprocal-space correction -k q1 q2 erf(alpha r)/r and the
// constant self terms. One pair from coincident atoms to 1 nm (alpha r from 0
// to about 3.7, so both sides of alpha r = 1), against the double-precision
// erf, with the tolerances of ExclusionTerm. Energies are compared as
// differences from the last distance, which drop the constant terms.
TEST_P(EwaldPMETest, ExcludedPairCorrectionAcrossDistances) {
    const int n = 8, a = 2, b = 5;
    const double qa = 0.75, qb = -0.625;   // exact in float
    System system;
    NonbondedForce* force = addExcludedPairForce(system, n);
    force->setParticleParameters(a, qa, 0.3, 0.0);
    force->setParticleParameters(b, qb, 0.3, 0.0);
    force->addException(a, b, 0.0, 1.0, 0.0);
    std::vector<Vec3> positions(n);
    for (int i = 0; i < n; i++)
        positions[i] = Vec3(onGrid(2.0+0.2*i), onGrid(3.0), onGrid(1.0+0.1*i));
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    double alpha;
    int nx, ny, nz;
    force->getPMEParametersInContext(context, alpha, nx, ny, nz);
    const double qq = ONE_4PI_EPS0*qa*qb;
    const Vec3 direction(0.48, -0.6, 0.64);   // unit length
    std::vector<double> distances, energies, referenceEnergies, energyTolerances;
    for (double r0 : {0.0, 0.004, 0.02, 0.05, 0.0957, 0.1, 0.1514, 0.2, 0.25, 0.26, 0.27, 0.3, 0.4, 0.55, 0.7, 0.85, 1.0}) {
        positions[a] = Vec3(onGrid(0.5), onGrid(0.6), onGrid(0.7));
        for (int k = 0; k < 3; k++)
            positions[b][k] = onGrid(positions[a][k]+r0*direction[k]);
        const Vec3 d = positions[b]-positions[a];
        const double r = std::sqrt(d.dot(d));
        const ExclusionTerm term(precision(), realEps(), qq, alpha, r);
        context.setPositions(positions);
        const std::vector<Vec3> forces = context.getForces(1<<0);
        for (int k = 0; k < 3; k++) {
            if (r == 0) {
                EXPECT_EQ(0.0, forces[a][k]) << "coincident atoms, component " << k;
                EXPECT_EQ(0.0, forces[b][k]) << "coincident atoms, component " << k;
                continue;
            }
            const double expected = term.dEdr*d[k]/r;   // force on a
            EXPECT_NEAR(expected, forces[a][k], term.forceTolerance+1e-6) << "r " << r << " component " << k;
            EXPECT_NEAR(-expected, forces[b][k], term.forceTolerance+1e-6) << "r " << r << " component " << k;
        }
        distances.push_back(r);
        energies.push_back(context.getPotentialEnergy(1<<0));
        referenceEnergies.push_back(term.energy);
        energyTolerances.push_back(term.energyTolerance+mixedEps()*std::fabs(energies.back()));
    }
    for (size_t i = 0; i+1 < distances.size(); i++)
        EXPECT_NEAR(referenceEnergies[i]-referenceEnergies.back(), energies[i]-energies.back(),
                    energyTolerances[i]+energyTolerances.back()) << "r " << distances[i];
}

// Many excluded pairs at once: 24 charged atoms in a cluster of 1.2 nm, every
// pair of them excluded (276 pairs, so each atom's corrections come from
// many pairs and groups of pairs), in two configurations. Each atom's force
// must equal the sum of its pairs' corrections within the sum of their
// tolerances (ExclusionTerm); the energy difference between the
// configurations within those tolerances plus the rounding of a sum of 276
// terms in the precision of the energy sums (276 rounding units of the sum
// of magnitudes).
TEST_P(EwaldPMETest, ManyExcludedPairsSumPerAtom) {
    const int n = 24;
    System system;
    NonbondedForce* force = addExcludedPairForce(system, n);
    std::vector<double> charges(n);
    for (int i = 0; i < n; i++) {
        charges[i] = (i%3 == 0 ? -0.75 : 0.375)*(1+0.125*(i%4));
        force->setParticleParameters(i, charges[i], 0.3, 0.0);
    }
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++)
            force->addException(i, j, 0.0, 1.0, 0.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform(), properties());
    double alpha;
    int nx, ny, nz;
    force->getPMEParametersInContext(context, alpha, nx, ny, nz);
    std::mt19937 random(2027);
    std::uniform_real_distribution<double> uniform(0.0, 1.2);
    double energies[2], referenceEnergies[2], energyTolerances[2];
    for (int configuration = 0; configuration < 2; configuration++) {
        std::vector<Vec3> positions(n);
        for (int i = 0; i < n; i++)
            positions[i] = Vec3(onGrid(1.0+uniform(random)), onGrid(1.5+uniform(random)), onGrid(0.3+uniform(random)));
        std::vector<Vec3> expected(n, Vec3(0, 0, 0));
        std::vector<double> tolerances(n, 1e-6);
        double energy = 0, energyTolerance = 0, magnitudes = 0;
        for (int i = 0; i < n; i++)
            for (int j = i+1; j < n; j++) {
                const double qq = ONE_4PI_EPS0*charges[i]*charges[j];
                const Vec3 d = positions[j]-positions[i];
                const double r = std::sqrt(d.dot(d));
                const ExclusionTerm term(precision(), realEps(), qq, alpha, r);
                expected[i] += d*(term.dEdr/r);
                expected[j] -= d*(term.dEdr/r);
                tolerances[i] += term.forceTolerance;
                tolerances[j] += term.forceTolerance;
                energy += term.energy;
                energyTolerance += term.energyTolerance;
                magnitudes += std::fabs(term.energy);
            }
        context.setPositions(positions);
        const std::vector<Vec3> forces = context.getForces(1<<0);
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[i][k], forces[i][k], tolerances[i]) << "configuration " << configuration << " atom " << i << " component " << k;
        energies[configuration] = context.getPotentialEnergy(1<<0);
        referenceEnergies[configuration] = energy;
        energyTolerances[configuration] = energyTolerance+276*mixedEps()*magnitudes;
    }
    EXPECT_NEAR(referenceEnergies[1]-referenceEnergies[0], energies[1]-energies[0], energyTolerances[0]+energyTolerances[1]);
}

VARN_INSTANTIATE_PRECISIONS(EwaldPMETest);
