// Bicubic CMAP patches (CMAPTorsionForceImpl::calcMapDerivatives) and the
// spline fitting they are built on.

#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CMAPTorsionForceImpl.h"
#include "raduvo/internal/SplineFitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

using namespace RaduVO;

namespace {

constexpr double PI = 3.14159265358979323846;

// Value and derivatives (per unit of da and db) of one patch polynomial,
// coefficient 4k + m multiplying da^k db^m.
struct PatchValue {
    double e, dA, dB;
};

PatchValue evaluatePatch(const std::vector<double>& c, double da, double db) {
    PatchValue v{0, 0, 0};
    for (int k = 0; k < 4; k++)
        for (int m = 0; m < 4; m++) {
            double coeff = c[4 * k + m];
            v.e += coeff * std::pow(da, k) * std::pow(db, m);
            if (k > 0)
                v.dA += coeff * k * std::pow(da, k - 1) * std::pow(db, m);
            if (m > 0)
                v.dB += coeff * m * std::pow(da, k) * std::pow(db, m - 1);
        }
    return v;
}

// Evaluates the map at angles (A, B) in [0, 2 pi) the way the device does:
// patch index, fractional position, derivatives divided by delta.
PatchValue evaluateMap(int size, const std::vector<std::vector<double>>& c, double a, double b) {
    double delta = 2 * PI / size;
    int s = std::min((int) (a / delta), size - 1), t = std::min((int) (b / delta), size - 1);
    PatchValue v = evaluatePatch(c[s + size * t], a / delta - s, b / delta - t);
    return PatchValue{v.e, v.dA / delta, v.dB / delta};
}

std::vector<double> randomMap(int size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-5.0, 5.0);
    std::vector<double> energy(size * size);
    for (double& e : energy)
        e = uniform(random);
    return energy;
}

} // namespace

// Every patch corner reproduces its grid energy, including the corners that
// wrap around to index 0.
TEST(CMAPDerivativesTest, CornersReproduceGrid) {
    for (int size : {2, 5, 24}) {
        SCOPED_TRACE(size);
        std::vector<double> energy = randomMap(size, 17 + size);
        std::vector<std::vector<double>> c;
        CMAPTorsionForceImpl::calcMapDerivatives(size, energy, c);
        ASSERT_EQ((int) c.size(), size * size);
        for (int t = 0; t < size; t++)
            for (int s = 0; s < size; s++) {
                ASSERT_EQ(c[s + size * t].size(), 16u);
                for (int corner = 0; corner < 4; corner++) {
                    int da = corner % 2, db = corner / 2;
                    double expected = energy[(s + da) % size + size * ((t + db) % size)];
                    EXPECT_NEAR(evaluatePatch(c[s + size * t], da, db).e, expected, 1e-12) << s << " " << t << " " << corner;
                }
            }
    }
}

// A smooth periodic map: values and angle derivatives match the analytic
// function everywhere. Tolerances are the interpolation error of the 24-point
// grid: values within 1e-3; the derivative of a cubic spline of a mode
// sin(k x) misses by about (k h)^4/60 of its amplitude k, h = 2 pi/24, so dA
// (k = 1) stays below 1e-3 and dB (k = 2) gets 1.5 times that estimate.
TEST(CMAPDerivativesTest, SmoothMapIsInterpolated) {
    const int size = 24;
    auto f = [](double a, double b) { return std::cos(a) + std::sin(2 * b); };
    std::vector<double> energy(size * size);
    for (int j = 0; j < size; j++)
        for (int i = 0; i < size; i++)
            energy[i + size * j] = f(2 * PI * i / size, 2 * PI * j / size);
    std::vector<std::vector<double>> c;
    CMAPTorsionForceImpl::calcMapDerivatives(size, energy, c);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> angle(0.0, 2 * PI);
    const double h = 2 * PI / size;
    const double dBTolerance = 1.5 * 2 * std::pow(2 * h, 4) / 60;
    for (int trial = 0; trial < 500; trial++) {
        double a = angle(random), b = angle(random);
        PatchValue v = evaluateMap(size, c, a, b);
        EXPECT_NEAR(v.e, f(a, b), 1e-3);
        EXPECT_NEAR(v.dA, -std::sin(a), 1e-3);
        EXPECT_NEAR(v.dB, 2 * std::cos(2 * b), dBTolerance);
    }
}

// Value and first derivatives agree on both sides of every patch edge,
// including the edges at 2 pi that wrap to patch 0.
TEST(CMAPDerivativesTest, PatchesJoinContinuously) {
    const int size = 7;
    std::vector<double> energy = randomMap(size, 3);
    std::vector<std::vector<double>> c;
    CMAPTorsionForceImpl::calcMapDerivatives(size, energy, c);
    for (int t = 0; t < size; t++)
        for (int s = 0; s < size; s++)
            for (double f : {0.0, 0.3, 0.77, 1.0}) {
                PatchValue left = evaluatePatch(c[s + size * t], 1.0, f);
                PatchValue right = evaluatePatch(c[(s + 1) % size + size * t], 0.0, f);
                EXPECT_NEAR(left.e, right.e, 1e-12);
                EXPECT_NEAR(left.dA, right.dA, 1e-12);
                EXPECT_NEAR(left.dB, right.dB, 1e-12);
                PatchValue below = evaluatePatch(c[s + size * t], f, 1.0);
                PatchValue above = evaluatePatch(c[s + size * ((t + 1) % size)], f, 0.0);
                EXPECT_NEAR(below.e, above.e, 1e-12);
                EXPECT_NEAR(below.dA, above.dA, 1e-12);
                EXPECT_NEAR(below.dB, above.dB, 1e-12);
            }
}

TEST(CMAPDerivativesTest, IllegalMapThrows) {
    std::vector<std::vector<double>> c;
    EXPECT_THROW(CMAPTorsionForceImpl::calcMapDerivatives(1, {1.0}, c), RaduVOException);
    EXPECT_THROW(CMAPTorsionForceImpl::calcMapDerivatives(3, std::vector<double>(8), c), RaduVOException);
}

// 1-D splines: knots are interpolated; a periodic spline has continuous first
// and second derivatives across the wrap; the second derivatives reproduce a
// smooth function's.
TEST(SplineFitterTest, OneDimensionalSplines) {
    for (int n : {3, 4, 40}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n), y(n);
        std::mt19937 random(n);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int i = 0; i < n; i++) {
            x[i] = 2 * PI * i / (n - 1) + (i > 0 && i < n - 1 ? 0.2 * uniform(random) / n : 0.0);
            y[i] = (i == n - 1 ? y[0] : uniform(random));
        }
        for (bool periodic : {false, true}) {
            std::vector<double> deriv;
            SplineFitter::createSpline(x, y, periodic, deriv);
            ASSERT_EQ((int) deriv.size(), n);
            for (int i = 0; i < n; i++)
                EXPECT_NEAR(SplineFitter::evaluateSpline(x, y, deriv, x[i]), y[i], 1e-12);
            if (periodic) {
                EXPECT_EQ(deriv[0], deriv[n - 1]);
                EXPECT_NEAR(SplineFitter::evaluateSplineDerivative(x, y, deriv, x[0]),
                            SplineFitter::evaluateSplineDerivative(x, y, deriv, x[n - 1]), 1e-10);
            }
            else {
                EXPECT_EQ(deriv[0], 0.0);
                EXPECT_EQ(deriv[n - 1], 0.0);
            }
            // First derivative continuous at interior knots (one-sided differences).
            for (int i = 1; i < n - 1; i++) {
                double h = 1e-7;
                double left = (SplineFitter::evaluateSpline(x, y, deriv, x[i]) - SplineFitter::evaluateSpline(x, y, deriv, x[i] - h)) / h;
                double right = (SplineFitter::evaluateSpline(x, y, deriv, x[i] + h) - SplineFitter::evaluateSpline(x, y, deriv, x[i])) / h;
                EXPECT_NEAR(left, right, 1e-4 * (1 + std::fabs(left)));
            }
        }
    }
    // Periodic spline of sin: second derivatives approximate -sin.
    const int n = 61;
    std::vector<double> x(n), y(n), deriv;
    for (int i = 0; i < n; i++) {
        x[i] = 2 * PI * i / (n - 1);
        y[i] = std::sin(x[i]);
    }
    SplineFitter::createSpline(x, y, true, deriv);
    for (int i = 0; i < n; i++)
        EXPECT_NEAR(deriv[i], -std::sin(x[i]), 1e-3);
    EXPECT_NEAR(SplineFitter::evaluateSplineDerivative(x, y, deriv, 1.234), std::cos(1.234), 1e-5);
}

TEST(SplineFitterTest, IllegalKnotsThrow) {
    std::vector<double> deriv;
    EXPECT_THROW(SplineFitter::createSpline({0.0}, {1.0}, false, deriv), RaduVOException);
    EXPECT_THROW(SplineFitter::createSpline({0.0, 1.0}, {1.0, 1.0}, true, deriv), RaduVOException);
    EXPECT_THROW(SplineFitter::createSpline({0.0, 1.0, 1.0}, {1.0, 2.0, 3.0}, false, deriv), RaduVOException);
    EXPECT_THROW(SplineFitter::createSpline({0.0, 1.0, 2.0}, {1.0, 2.0}, false, deriv), RaduVOException);
    std::vector<std::vector<double>> c;
    EXPECT_THROW(SplineFitter::create2DSpline({0.0, 1.0}, {0.0, 1.0}, {1.0, 2.0, 3.0}, false, c), RaduVOException);
}

// 2-D and 3-D layouts: a multilinear function is reproduced exactly (its 1-D
// splines are exact) on uneven knots, which pins the cell numbering, the
// coefficient order and the scaling to grid units; a separable cubic is
// reproduced to rounding error in cells far from the natural ends.
TEST(SplineFitterTest, MultiDimensionalLayouts) {
    const std::vector<double> x = {0.0, 0.5, 1.5, 1.75, 3.0};
    const std::vector<double> y = {-1.0, -0.25, 0.5, 2.0};
    const std::vector<double> z = {2.0, 2.3, 3.1};
    auto f2 = [](double a, double b) { return 1.5 - 2 * a + 0.75 * b + 0.5 * a * b; };
    auto f3 = [](double a, double b, double c) { return 1 + a - 2 * b + 3 * c + 0.5 * a * b - c * a + 0.25 * a * b * c; };
    const int nx = (int) x.size(), ny = (int) y.size(), nz = (int) z.size();
    std::vector<double> values2(nx * ny), values3(nx * ny * nz);
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            values2[i + nx * j] = f2(x[i], y[j]);
            for (int k = 0; k < nz; k++)
                values3[i + nx * (j + ny * k)] = f3(x[i], y[j], z[k]);
        }
    std::vector<std::vector<double>> c2, c3;
    SplineFitter::create2DSpline(x, y, values2, false, c2);
    SplineFitter::create3DSpline(x, y, z, values3, false, c3);
    ASSERT_EQ((int) c2.size(), (nx - 1) * (ny - 1));
    ASSERT_EQ((int) c3.size(), (nx - 1) * (ny - 1) * (nz - 1));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 200; trial++) {
        int s = trial % (nx - 1), t = (trial / 3) % (ny - 1), u = (trial / 7) % (nz - 1);
        double da = unit(random), db = unit(random), dc = unit(random);
        double a = x[s] + da * (x[s + 1] - x[s]), b = y[t] + db * (y[t + 1] - y[t]), c = z[u] + dc * (z[u + 1] - z[u]);
        double v2 = 0, v3 = 0;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                v2 += c2[s + (nx - 1) * t][4 * i + j] * std::pow(da, i) * std::pow(db, j);
                for (int k = 0; k < 4; k++)
                    v3 += c3[s + (nx - 1) * (t + (ny - 1) * u)][i + 4 * j + 16 * k] * std::pow(da, i) * std::pow(db, j) * std::pow(dc, k);
            }
        EXPECT_NEAR(v2, f2(a, b), 1e-12);
        EXPECT_NEAR(v3, f3(a, b, c), 1e-12);
    }

    const int n = 41;
    std::vector<double> knots(n), values(n * n);
    auto cubic = [](double a, double b) { return (a * a * a - 2 * a) * (0.5 * b * b * b + b * b); };
    for (int i = 0; i < n; i++)
        knots[i] = 0.1 * i;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++)
            values[i + n * j] = cubic(knots[i], knots[j]);
    std::vector<std::vector<double>> c;
    SplineFitter::create2DSpline(knots, knots, values, false, c);
    const int s = n / 2, t = n / 2;
    for (double da : {0.1, 0.5, 0.9})
        for (double db : {0.2, 0.6}) {
            double v = 0;
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    v += c[s + (n - 1) * t][4 * i + j] * std::pow(da, i) * std::pow(db, j);
            EXPECT_NEAR(v, cubic(knots[s] + 0.1 * da, knots[t] + 0.1 * db), 1e-9);
        }
}
