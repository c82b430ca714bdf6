#ifndef RADUVO_SPLINEFITTER_H_
#define RADUVO_SPLINEFITTER_H_

#include <vector>

namespace RaduVO {

/**
 * Cubic spline fitting for tabulated functions and CMAP maps.
 *
 * 1-D splines are described by their second derivatives at the knots, in
 * physical units: on interval i, with h = x[i+1]-x[i], b = (t-x[i])/h and
 * a = 1-b,
 *     f(t) = a*y[i] + b*y[i+1] + ((a^3-a)*deriv[i] + (b^3-b)*deriv[i+1])*h^2/6.
 * Non-periodic splines have natural ends (deriv = 0 at both ends). Periodic
 * splines take y[n-1] equal to y[0] and have continuous first and second
 * derivatives across the wrap; deriv[n-1] = deriv[0].
 *
 * 2-D and 3-D splines are tensor-product cubic Hermite interpolants whose
 * knot derivatives come from 1-D splines along each axis (mixed derivatives
 * by splining the lower ones along the next axis). Each cell's coefficients
 * multiply powers of the offsets inside the cell in grid units (0 to 1):
 *   2-D: cell (s, t) at s + (xsize-1)*t, 16 values, coefficient 4i+j
 *        multiplies da^i * db^j;
 *   3-D: cell (s, t, u) at s + (xsize-1)*(t + (ysize-1)*u), 64 values,
 *        coefficient m + 4n + 16j multiplies da^m * db^n * dc^j.
 * Grid values are stored x fastest: values[i + xsize*j] (2-D),
 * values[i + xsize*(j + ysize*k)] (3-D).
 *
 * Every function throws RaduVOException for fewer than 2 knots (3 when
 * periodic), knots that are not strictly increasing, or sizes that do not
 * match.
 */
class SplineFitter {
public:
    static void createSpline(const std::vector<double>& x, const std::vector<double>& y, bool periodic,
                             std::vector<double>& deriv);
    static double evaluateSpline(const std::vector<double>& x, const std::vector<double>& y,
                                 const std::vector<double>& deriv, double t);
    static double evaluateSplineDerivative(const std::vector<double>& x, const std::vector<double>& y,
                                           const std::vector<double>& deriv, double t);
    static void create2DSpline(const std::vector<double>& x, const std::vector<double>& y,
                               const std::vector<double>& values, bool periodic,
                               std::vector<std::vector<double>>& c);
    static void create3DSpline(const std::vector<double>& x, const std::vector<double>& y,
                               const std::vector<double>& z, const std::vector<double>& values, bool periodic,
                               std::vector<std::vector<double>>& c);
};

} // namespace RaduVO

#endif
