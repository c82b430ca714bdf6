/*
 * Integrates a function over an interval by Simpson's rule, halving wherever two half estimates
 * disagree with the whole one.
 */
#include "raduvo/internal/Quadrature.h"

#include <algorithm>
#include <cmath>

namespace RaduVO {

namespace {

// Endpoint and midpoint values are passed down, so each call evaluates f only twice. For x^4 on
// [0, 1], whole is 0.20833 and the halves sum to 0.20052; adding delta / 15 gives 0.2.
double adaptiveSimpson(const std::function<double(double)>& f, double a, double fa, double m, double fm,
                       double b, double fb, double whole, double tol, int depth) {
    double lm = 0.5 * (a + m), rm = 0.5 * (m + b);
    double flm = f(lm), frm = f(rm);
    double left = (m - a) / 6 * (fa + 4 * flm + fm);
    double right = (b - m) / 6 * (fm + 4 * frm + fb);
    double delta = left + right - whole;
    if (depth <= 0 || std::fabs(delta) <= 15 * tol)
        return left + right + delta / 15;
    return adaptiveSimpson(f, a, fa, lm, flm, m, fm, left, 0.5 * tol, depth - 1) +
           adaptiveSimpson(f, m, fm, rm, frm, b, fb, right, 0.5 * tol, depth - 1);
}

} // namespace

double integrateAdaptive(const std::function<double(double)>& f, double a, double b, double relativeTol) {
    // A coarse pass sets the scale of the absolute tolerance.
    const int coarse = 64;
    double scale = 0;
    for (int i = 0; i <= coarse; i++)
        scale = std::max(scale, std::fabs(f(a + (b - a) * i / coarse)));
    // The small constant keeps the tolerance above zero when all samples are zero.
    double tol = relativeTol * scale * (b - a) + 1e-300;
    double fa = f(a), fb = f(b), m = 0.5 * (a + b), fm = f(m);
    double whole = (b - a) / 6 * (fa + 4 * fm + fb);
    return adaptiveSimpson(f, a, fa, m, fm, b, fb, whole, tol, 40);
}

} // namespace RaduVO
