// Ewald/PME parameter selection and the long-range dispersion correction of
// NonbondedForceImpl, checked against independent double-precision references.

#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/NonbondedForceImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

using namespace RaduVO;

namespace {

constexpr double PI = 3.14159265358979323846;

// A System with n particles in a rectangular default box.
std::unique_ptr<System> makeSystem(int n, double lx, double ly, double lz) {
    auto system = std::make_unique<System>();
    for (int i = 0; i < n; i++)
        system->addParticle(1.0);
    system->setDefaultPeriodicBoxVectors(Vec3(lx, 0, 0), Vec3(0, ly, 0), Vec3(0, 0, lz));
    return system;
}

NonbondedForce makeForce(NonbondedForce::NonbondedMethod method, double tolerance, double cutoff) {
    NonbondedForce force;
    force.setNonbondedMethod(method);
    force.setEwaldErrorTolerance(tolerance);
    force.setCutoffDistance(cutoff);
    return force;
}

// Composite Gauss-Legendre quadrature (5 points per panel), independent of
// the library's adaptive integrator.
double gaussLegendre(const std::function<double(double)>& f, double a, double b, int panels) {
    const double nodes[5] = {0.0, -0.5384693101056831, 0.5384693101056831, -0.9061798459386640, 0.9061798459386640};
    const double weights[5] = {0.5688888888888889, 0.4786286704993665, 0.4786286704993665, 0.2369268850561891,
                               0.2369268850561891};
    double h = (b - a) / panels, sum = 0;
    for (int p = 0; p < panels; p++) {
        double mid = a + (p + 0.5) * h;
        for (int k = 0; k < 5; k++)
            sum += weights[k] * f(mid + 0.5 * h * nodes[k]);
    }
    return 0.5 * h * sum;
}

// Integral of u(r) r^2 from rc to infinity by the substitution r = rc/t.
double tailIntegral(const std::function<double(double)>& u, double rc) {
    return gaussLegendre([&](double t) { return t == 0 ? 0.0 : u(rc / t) * rc * rc * rc / (t * t * t * t); }, 0.0, 1.0, 2000);
}

std::function<double(double)> lennardJones(double sigma, double epsilon) {
    return [=](double r) {
        double sr6 = std::pow(sigma / r, 6);
        return 4 * epsilon * (sr6 * sr6 - sr6);
    };
}

} // namespace

// Electrostatic PME: alpha satisfies exp(-(alpha rc)^2) = 2 delta and each grid
// size is the smallest integer >= 2 alpha L/(3 delta^(1/5)) (at least 6).
// Tighter tolerances give larger alpha and grids.
TEST(NonbondedForceImplTest, PMEParametersFollowTolerance) {
    auto system = makeSystem(2, 3.0, 4.0, 5.0);
    const double cutoff = 1.2;
    const double tolerances[] = {1e-2, 1e-3, 5e-4, 1e-4, 1e-5, 1e-6};
    double previousAlpha = 0;
    int previous[3] = {0, 0, 0};
    for (double tol : tolerances) {
        SCOPED_TRACE(tol);
        double alpha;
        int n[3];
        NonbondedForceImpl::calcPMEParameters(*system, makeForce(NonbondedForce::PME, tol, cutoff), alpha, n[0], n[1], n[2], false);
        EXPECT_NEAR(std::exp(-alpha * alpha * cutoff * cutoff), 2 * tol, 1e-12 * tol);
        const double lengths[3] = {3.0, 4.0, 5.0};
        for (int i = 0; i < 3; i++) {
            double target = 2 * alpha * lengths[i] / (3 * std::pow(tol, 0.2));
            if (n[i] > 6)
                EXPECT_TRUE(n[i] >= target && n[i] - 1 < target) << "axis " << i;
            else
                EXPECT_LE(target, 6.0);
            EXPECT_GE(n[i], previous[i]);
            previous[i] = n[i];
        }
        EXPECT_GT(alpha, previousAlpha);
        previousAlpha = alpha;
    }
    EXPECT_LT(previous[0], previous[1]);   // the grid follows the box shape
    EXPECT_LT(previous[1], previous[2]);
}

// LJ-PME: x = alpha rc solves (1 + x^2 + x^4/2) exp(-x^2) = delta; grids use
// alpha L/(3 delta^(1/5)).
TEST(NonbondedForceImplTest, LJPMEParametersFollowTolerance) {
    auto system = makeSystem(2, 3.0, 3.0, 3.0);
    const double cutoff = 1.0;
    double previousAlpha = 0;
    for (double tol : {1e-2, 1e-3, 1e-4, 1e-5}) {
        SCOPED_TRACE(tol);
        double alpha;
        int nx, ny, nz;
        NonbondedForceImpl::calcPMEParameters(*system, makeForce(NonbondedForce::LJPME, tol, cutoff), alpha, nx, ny, nz, true);
        double x = alpha * cutoff;
        EXPECT_NEAR((1 + x * x + 0.5 * x * x * x * x) * std::exp(-x * x), tol, 1e-10 * tol);
        int expected = std::max(6, (int) std::ceil(alpha * 3.0 / (3 * std::pow(tol, 0.2))));
        EXPECT_EQ(nx, expected);
        EXPECT_EQ(ny, expected);
        EXPECT_EQ(nz, expected);
        EXPECT_GT(alpha, previousAlpha);
        previousAlpha = alpha;
    }
}

// Explicit parameters are returned unchanged, each kind from its own setter.
TEST(NonbondedForceImplTest, ExplicitPMEParametersAreKept) {
    auto system = makeSystem(2, 3.0, 3.0, 3.0);
    NonbondedForce force = makeForce(NonbondedForce::LJPME, 1e-4, 1.0);
    force.setPMEParameters(2.5, 20, 21, 22);
    force.setLJPMEParameters(1.5, 10, 11, 12);
    double alpha;
    int nx, ny, nz;
    NonbondedForceImpl::calcPMEParameters(*system, force, alpha, nx, ny, nz, false);
    EXPECT_EQ(alpha, 2.5);
    EXPECT_EQ(nx, 20); EXPECT_EQ(ny, 21); EXPECT_EQ(nz, 22);
    NonbondedForceImpl::calcPMEParameters(*system, force, alpha, nx, ny, nz, true);
    EXPECT_EQ(alpha, 1.5);
    EXPECT_EQ(nx, 10); EXPECT_EQ(ny, 11); EXPECT_EQ(nz, 12);
}

// Ewald: kmax is the first k from which the error estimate
// k sqrt(L alpha)/20 exp(-(pi k/(L alpha))^2) stays below delta.
TEST(NonbondedForceImplTest, EwaldParametersFollowTolerance) {
    const double lengths[3] = {2.0, 3.0, 4.5};
    auto system = makeSystem(2, lengths[0], lengths[1], lengths[2]);
    int previous[3] = {0, 0, 0};
    for (double tol : {1e-3, 1e-4, 1e-5, 1e-6}) {
        SCOPED_TRACE(tol);
        double alpha;
        int kmax[3];
        NonbondedForceImpl::calcEwaldParameters(*system, makeForce(NonbondedForce::Ewald, tol, 0.9), alpha, kmax[0], kmax[1], kmax[2]);
        EXPECT_NEAR(std::exp(-alpha * alpha * 0.81), 2 * tol, 1e-12 * tol);
        for (int i = 0; i < 3; i++) {
            double la = lengths[i] * alpha;
            auto error = [&](double k) { return k * std::sqrt(la) / 20 * std::exp(-(PI * k / la) * (PI * k / la)); };
            for (int k = kmax[i]; k < kmax[i] + 50; k++)
                EXPECT_LT(error(k), tol) << "axis " << i << " k " << k;
            ASSERT_GT(kmax[i], 1);
            EXPECT_GE(error(kmax[i] - 1), tol) << "axis " << i;
            EXPECT_GE(kmax[i], previous[i]);
            previous[i] = kmax[i];
        }
        EXPECT_LT(kmax[0], kmax[2]);
    }
}

TEST(NonbondedForceImplTest, IllegalToleranceThrows) {
    auto system = makeSystem(2, 3.0, 3.0, 3.0);
    double alpha;
    int nx, ny, nz;
    NonbondedForce force = makeForce(NonbondedForce::PME, 0.6, 1.0);
    try {
        NonbondedForceImpl::calcPMEParameters(*system, force, alpha, nx, ny, nz, false);
        FAIL() << "no exception";
    }
    catch (const RaduVOException& e) {
        EXPECT_STREQ(e.what(), "NonbondedForce: the Ewald error tolerance must be positive and less than 0.5");
    }
    EXPECT_THROW(NonbondedForceImpl::calcEwaldParameters(*system, force, alpha, nx, ny, nz), RaduVOException);
    for (double bad : {0.0, -1e-4}) {
        try {
            force.setEwaldErrorTolerance(bad);
            FAIL() << "no exception for " << bad;
        }
        catch (const RaduVOException& e) {
            EXPECT_STREQ(e.what(), "NonbondedForce: the Ewald error tolerance must be positive");
        }
    }
}

// N identical particles: the coefficient equals 2 pi N(N-1) times the tail
// integral of r^2 u(r), computed here by quadrature, and the closed form
// 8 pi N(N-1) eps (sigma^12/(9 rc^9) - sigma^6/(3 rc^3)).
TEST(NonbondedForceImplTest, DispersionCorrectionOfHomogeneousFluid) {
    const int n = 50;
    const double sigma = 0.32, epsilon = 0.65, rc = 1.1;
    auto system = makeSystem(n, 4.0, 4.0, 4.0);
    NonbondedForce force = makeForce(NonbondedForce::PME, 5e-4, rc);
    for (int i = 0; i < n; i++)
        force.addParticle(i % 2 == 0 ? 0.4 : -0.4, sigma, epsilon);   // charges play no part
    double coefficient = NonbondedForceImpl::calcDispersionCorrection(*system, force);
    double quadrature = 2 * PI * n * (n - 1) * tailIntegral(lennardJones(sigma, epsilon), rc);
    double closedForm = 8 * PI * n * (n - 1) * epsilon * (std::pow(sigma, 12) / (9 * std::pow(rc, 9)) - std::pow(sigma, 6) / (3 * std::pow(rc, 3)));
    EXPECT_LT(coefficient, 0.0);
    EXPECT_NEAR(coefficient, quadrature, 1e-9 * std::fabs(quadrature));
    EXPECT_NEAR(coefficient, closedForm, 1e-12 * std::fabs(closedForm));
}

// A mixture with switching against a brute-force sum over every particle
// pair: the integral of r^2 u(r) beyond rs minus that of r^2 u(r) S(r) between
// rs and rc. The method decides whether a correction exists at all.
TEST(NonbondedForceImplTest, DispersionCorrectionOfSwitchedMixture) {
    const double rc = 1.0, rs = 0.8;
    const double sigmas[] = {0.3, 0.3, 0.25, 0.35, 0.25, 0.3};
    const double epsilons[] = {0.5, 0.5, 0.9, 0.2, 0.9, 0.0};
    const int n = 6;
    auto system = makeSystem(n, 3.0, 3.0, 3.0);
    NonbondedForce force = makeForce(NonbondedForce::CutoffPeriodic, 5e-4, rc);
    force.setUseSwitchingFunction(true);
    force.setSwitchingDistance(rs);
    for (int i = 0; i < n; i++)
        force.addParticle(0.0, sigmas[i], epsilons[i]);
    force.addException(0, 1, 0.0, 0.3, 0.0);   // exceptions are not subtracted
    double reference = 0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            auto u = lennardJones(0.5 * (sigmas[i] + sigmas[j]), std::sqrt(epsilons[i] * epsilons[j]));
            auto switched = [&](double r) {
                double x = (r - rs) / (rc - rs);
                double s = 1 - 10 * x * x * x + 15 * x * x * x * x - 6 * x * x * x * x * x;
                return u(r) * s * r * r;
            };
            double beyond = tailIntegral(u, rs);
            reference += beyond - gaussLegendre(switched, rs, rc, 400);
        }
    reference *= 4 * PI;
    EXPECT_NEAR(NonbondedForceImpl::calcDispersionCorrection(*system, force), reference, 1e-9 * std::fabs(reference));

    struct Case { NonbondedForce::NonbondedMethod method; bool hasCorrection; };
    const Case cases[] = {{NonbondedForce::NoCutoff, false}, {NonbondedForce::CutoffNonPeriodic, false},
                          {NonbondedForce::CutoffPeriodic, true}, {NonbondedForce::Ewald, true},
                          {NonbondedForce::PME, true}, {NonbondedForce::LJPME, false}};
    for (const Case& c : cases) {
        force.setNonbondedMethod(c.method);
        double value = NonbondedForceImpl::calcDispersionCorrection(*system, force);
        if (c.hasCorrection)
            EXPECT_NEAR(value, reference, 1e-9 * std::fabs(reference)) << "method " << c.method;
        else
            EXPECT_EQ(value, 0.0) << "method " << c.method;
    }
}
