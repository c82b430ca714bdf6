/*
 * Fits cubic splines to tabulated data in one, two and three dimensions. createSpline solves for
 * the second derivative at each knot, natural or periodic, and the evaluate methods need that
 * result together with the same x and y. The grid builders run createSpline along each grid line
 * to get slopes at the grid points, repeat this on the slopes for mixed derivatives, and convert
 * the corner data of each cell into polynomial coefficients. No state is kept between calls;
 * results go into the caller's vectors.
 */
#include "raduvo/internal/SplineFitter.h"
#include "raduvo/RaduVOException.h"

#include <algorithm>
#include <cmath>

namespace RaduVO {

namespace {

void checkKnots(const std::vector<double>& x, bool periodic) {
    // The last periodic knot stands for the first, so 3 points leave two unknowns, the smallest
    // system the periodic branch solves.
    const size_t minimum = periodic ? 3 : 2;
    if (x.size() < minimum)
        throw RaduVOException(periodic ? "SplineFitter: a periodic spline needs at least 3 points"
                                       : "SplineFitter: a spline needs at least 2 points");
    // The negated test also catches NaN. Increasing knots keep each interval width above zero, and
    // the widths are divisors later on.
    for (size_t i = 0; i + 1 < x.size(); i++)
        if (!(x[i + 1] > x[i]))
            throw RaduVOException("SplineFitter: the x values must be strictly increasing");
}

// Solves a tridiagonal system in place (Thomas algorithm): sub[i] multiplies
// unknown i-1, diag[i] unknown i, super[i] unknown i+1. The systems built here
// are diagonally dominant, so no pivoting is needed.
void solveTridiagonal(const std::vector<double>& sub, std::vector<double> diag, const std::vector<double>& super,
                      std::vector<double>& rhs) {
    // diag arrives by value because elimination overwrites it, and the periodic solver passes the
    // same diagonal twice. sub[0] and super[n-1] are not read, so that solver can leave its corner
    // entries there.
    const int n = (int) diag.size();
    // For diag {2, 2}, off-diagonals 1 and rhs {3, 3}: m = 0.5, diag[1] and rhs[1] become 1.5, and
    // back substitution gives 1 and 1.
    for (int i = 1; i < n; i++) {
        double m = sub[i] / diag[i - 1];
        diag[i] -= m * super[i - 1];
        rhs[i] -= m * rhs[i - 1];
    }
    rhs[n - 1] /= diag[n - 1];
    for (int i = n - 2; i >= 0; i--)
        rhs[i] = (rhs[i] - super[i] * rhs[i + 1]) / diag[i];
}

// Index of the interval [x[i], x[i+1]] that holds t; values outside the knots
// use the end intervals.
int findInterval(const std::vector<double>& x, double t) {
    const int n = (int) x.size();
    // The negated form sends NaN to the first interval as well, so the index stays in range.
    if (!(t > x[0]))
        return 0;
    if (t >= x[n - 1])
        return n - 2;
    // upper_bound finds the first knot above t, so a t equal to an inner knot belongs to the
    // interval on its right: for knots {0, 1, 3}, t = 1 gives index 1.
    int i = (int) (std::upper_bound(x.begin(), x.end(), t) - x.begin()) - 1;
    return std::min(std::max(i, 0), n - 2);
}

// Monomial coefficients of the cubic Hermite basis: column alpha is the basis
// function of (value at 0, derivative at 0, value at 1, derivative at 1); row k
// multiplies t^k.
const double hermite[4][4] = {
    {1, 0, 0, 0},
    {0, 1, 0, 0},
    {-3, -2, 3, -1},
    {2, 1, -2, 1}
};

// Derivatives along one axis of a grid, for every line of that axis: the line
// starting at 'start' visits data[start + stride*k] for k over the knots.
void derivativesAlongAxis(const std::vector<double>& knots, const std::vector<double>& data,
                          const std::vector<int>& lineStarts, int stride, bool periodic, std::vector<double>& result) {
    // Each line is copied into contiguous storage because createSpline knows nothing of strides.
    // The result holds first derivatives, while deriv holds the second derivatives they come from.
    const int n = (int) knots.size();
    std::vector<double> line(n), deriv;
    for (int start : lineStarts) {
        for (int k = 0; k < n; k++)
            line[k] = data[start + stride * k];
        SplineFitter::createSpline(knots, line, periodic, deriv);
        for (int k = 0; k < n; k++)
            result[start + stride * k] = SplineFitter::evaluateSplineDerivative(knots, line, deriv, knots[k]);
    }
}

} // namespace

// deriv receives one second derivative per knot, with any earlier content replaced. In the
// periodic case y's last entry is ignored here.
void SplineFitter::createSpline(const std::vector<double>& x, const std::vector<double>& y, bool periodic,
                                std::vector<double>& deriv) {
    checkKnots(x, periodic);
    if (y.size() != x.size())
        throw RaduVOException("SplineFitter: x and y must have the same length");
    const int n = (int) x.size();
    deriv.assign(n, 0.0);
    if (!periodic) {
        // Two points have no interior knot; both second derivatives stay 0 and the spline is a
        // straight line.
        if (n == 2)
            return;
        // Natural spline: unknowns are the interior second derivatives 1..n-2.
        const int m = n - 2;
        std::vector<double> sub(m), diag(m), super(m), rhs(m);
        // Each row requires equal slopes from both sides of knot i. For x = {0, 1, 2} and y = {0,
        // 1, 0} the single row has diag 2/3 and rhs -1 - 1 = -2, so the middle second derivative
        // is -3.
        for (int k = 0; k < m; k++) {
            int i = k + 1;
            double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
            sub[k] = h0 / 6;
            diag[k] = (h0 + h1) / 3;
            super[k] = h1 / 6;
            rhs[k] = (y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0;
        }
        solveTridiagonal(sub, diag, super, rhs);
        // The shift by one leaves the first and last entries at 0 from the assign, which is the
        // natural end condition.
        for (int k = 0; k < m; k++)
            deriv[k + 1] = rhs[k];
        return;
    }

    // Periodic spline: unknowns are the second derivatives at knots 0..m-1,
    // m = n-1, with knot m identified with knot 0 (its value taken as y[0]).
    const int m = n - 1;
    // The extra + m keeps the index non-negative, since % of a negative number is not positive in
    // C++: with m = 4, -1 maps to 3 and 4 maps to 0. So h(-1) is the width of the last interval.
    auto h = [&](int i) { i = (i % m + m) % m; return x[i + 1] - x[i]; };
    auto yy = [&](int i) { i = (i % m + m) % m; return y[i]; };
    std::vector<double> sub(m), diag(m), super(m), rhs(m);
    for (int i = 0; i < m; i++) {
        double h0 = h(i - 1), h1 = h(i);
        sub[i] = h0 / 6;
        diag[i] = (h0 + h1) / 3;
        super[i] = h1 / 6;
        rhs[i] = (yy(i + 1) - yy(i)) / h1 - (yy(i) - yy(i - 1)) / h0;
    }
    std::vector<double> solution(m);
    if (m == 2) {
        // Both neighbours of each knot are the same unknown.
        double a00 = diag[0], a01 = sub[0] + super[0], a10 = sub[1] + super[1], a11 = diag[1];
        // Cramer's rule. With period L, the diagonal entries are L/3 and the others L/6, so the
        // determinant is L*L/12 and cannot be zero for increasing knots.
        double det = a00 * a11 - a01 * a10;
        solution[0] = (rhs[0] * a11 - a01 * rhs[1]) / det;
        solution[1] = (a00 * rhs[1] - a10 * rhs[0]) / det;
    }
    else {
        // Cyclic tridiagonal system by the Sherman-Morrison formula.
        double alpha = super[m - 1];   // row m-1, column 0
        double beta = sub[0];          // row 0, column m-1
        // This choice doubles d[0] below instead of cancelling it, and since gamma is negative it
        // also raises d[m-1], so the reduced system stays diagonally dominant.
        double gamma = -diag[0];
        std::vector<double> d = diag;
        // Takes the two corner entries out as a rank-one term, which leaves a plain tridiagonal
        // matrix d for both solves.
        d[0] -= gamma;
        d[m - 1] -= alpha * beta / gamma;
        std::vector<double> xs = rhs;
        solveTridiagonal(sub, d, super, xs);
        // The second solve uses the column of the rank-one term as its right-hand side; the result
        // measures how the corners change the solution.
        std::vector<double> u(m, 0.0);
        u[0] = gamma;
        u[m - 1] = alpha;
        solveTridiagonal(sub, d, super, u);
        // Scales the correction so that subtracting it from xs satisfies the full cyclic system,
        // corners included.
        double fact = (xs[0] + beta * xs[m - 1] / gamma) / (1.0 + u[0] + beta * u[m - 1] / gamma);
        for (int i = 0; i < m; i++)
            solution[i] = xs[i] - fact * u[i];
    }
    for (int i = 0; i < m; i++)
        deriv[i] = solution[i];
    // The last knot is the first one a period later, so it shares the second derivative.
    deriv[n - 1] = deriv[0];
}

// Outside the knots the cubic of the end interval is extended, with b below 0 or above 1. For x =
// {0, 1, 2}, y = {0, 1, 0}, deriv = {0, -3, 0} and t = 0.5: a = b = 0.5 and the result is 0.5 +
// (-0.375 * -3) / 6 = 0.6875.
double SplineFitter::evaluateSpline(const std::vector<double>& x, const std::vector<double>& y,
                                    const std::vector<double>& deriv, double t) {
    if (x.size() < 2 || y.size() != x.size() || deriv.size() != x.size())
        throw RaduVOException("SplineFitter: x, y and deriv must have the same length of at least 2");
    int i = findInterval(x, t);
    double h = x[i + 1] - x[i];
    double b = (t - x[i]) / h, a = 1.0 - b;
    return a * y[i] + b * y[i + 1] + ((a * a * a - a) * deriv[i] + (b * b * b - b) * deriv[i + 1]) * h * h / 6.0;
}

// Derivative of the formula in evaluateSpline, using db/dt = 1/h and da/dt = -1/h. With the data
// of that example, t = 0 gives 1 + (-1 * -3) / 6 = 1.5.
double SplineFitter::evaluateSplineDerivative(const std::vector<double>& x, const std::vector<double>& y,
                                              const std::vector<double>& deriv, double t) {
    if (x.size() < 2 || y.size() != x.size() || deriv.size() != x.size())
        throw RaduVOException("SplineFitter: x, y and deriv must have the same length of at least 2");
    int i = findInterval(x, t);
    double h = x[i + 1] - x[i];
    double b = (t - x[i]) / h, a = 1.0 - b;
    return (y[i + 1] - y[i]) / h + ((1.0 - 3.0 * a * a) * deriv[i] + (3.0 * b * b - 1.0) * deriv[i + 1]) * h / 6.0;
}

// values has x running fastest, so point (i, j) sits at i + xsize*j. One periodic flag serves both
// axes.
void SplineFitter::create2DSpline(const std::vector<double>& x, const std::vector<double>& y,
                                  const std::vector<double>& values, bool periodic,
                                  std::vector<std::vector<double>>& c) {
    checkKnots(x, periodic);
    checkKnots(y, periodic);
    const int xsize = (int) x.size(), ysize = (int) y.size();
    if ((int) values.size() != xsize * ysize)
        throw RaduVOException("SplineFitter: the number of values must be xsize*ysize");

    std::vector<int> xLines, yLines;   // starts of the lines along x and along y
    for (int j = 0; j < ysize; j++)
        xLines.push_back(xsize * j);
    // A y line starts in the first row at column i and steps by xsize from row to row.
    for (int i = 0; i < xsize; i++)
        yLines.push_back(i);
    std::vector<double> dx(values.size()), dy(values.size()), dxy(values.size());
    derivativesAlongAxis(x, values, xLines, 1, periodic, dx);
    derivativesAlongAxis(y, values, yLines, xsize, periodic, dy);
    // Differentiates dx along y, so dx has to be filled first.
    derivativesAlongAxis(y, dx, yLines, xsize, periodic, dxy);

    c.assign((xsize - 1) * (ysize - 1), std::vector<double>(16, 0.0));
    for (int t = 0; t < ysize - 1; t++)
        for (int s = 0; s < xsize - 1; s++) {
            // The Hermite basis works on [0, 1], so slopes are multiplied by the cell width to
            // become slopes per cell.
            const double hx = x[s + 1] - x[s], hy = y[t + 1] - y[t];
            // Corner data in grid units: g[alpha][beta], alpha = (value, d/dx) at
            // the low and high x corner, beta likewise in y.
            double g[4][4];
            for (int alpha = 0; alpha < 4; alpha++)
                for (int beta = 0; beta < 4; beta++) {
                    // alpha / 2 picks the low or high corner and alpha % 2 picks value or slope:
                    // alpha = 3 is the x slope at the high corner.
                    int index = (s + alpha / 2) + xsize * (t + beta / 2);
                    bool derivX = alpha % 2, derivY = beta % 2;
                    if (derivX && derivY)
                        g[alpha][beta] = dxy[index] * hx * hy;
                    else if (derivX)
                        g[alpha][beta] = dx[index] * hx;
                    else if (derivY)
                        g[alpha][beta] = dy[index] * hy;
                    else
                        g[alpha][beta] = values[index];
                }
            std::vector<double>& cell = c[s + (xsize - 1) * t];
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    // Applies the Hermite matrix once per axis. In one dimension, values 0 and 1
                    // with zero slopes give the coefficients 0, 0, 3, -2, that is 3t^2 - 2t^3.
                    double sum = 0;
                    for (int alpha = 0; alpha < 4; alpha++)
                        for (int beta = 0; beta < 4; beta++)
                            sum += hermite[i][alpha] * hermite[j][beta] * g[alpha][beta];
                    // The x power runs slowest here; ReferenceContinuous2DFunction relies on this
                    // order.
                    cell[4 * i + j] = sum;
                }
        }
}

// Same method as create2DSpline with a third axis. Point (i, j, k) sits at i + xsize*(j +
// ysize*k), and each cell gets 64 coefficients.
void SplineFitter::create3DSpline(const std::vector<double>& x, const std::vector<double>& y,
                                  const std::vector<double>& z, const std::vector<double>& values, bool periodic,
                                  std::vector<std::vector<double>>& c) {
    checkKnots(x, periodic);
    checkKnots(y, periodic);
    checkKnots(z, periodic);
    const int xsize = (int) x.size(), ysize = (int) y.size(), zsize = (int) z.size();
    if ((int) values.size() != xsize * ysize * zsize)
        throw RaduVOException("SplineFitter: the number of values must be xsize*ysize*zsize");

    std::vector<int> xLines, yLines, zLines;
    for (int k = 0; k < zsize; k++)
        for (int j = 0; j < ysize; j++)
            xLines.push_back(xsize * (j + ysize * k));
    // y lines start at y index 0 of each z layer: with xsize 4 and ysize 3, the line for i = 1, k
    // = 2 starts at 1 + 12*2 = 25.
    for (int k = 0; k < zsize; k++)
        for (int i = 0; i < xsize; i++)
            yLines.push_back(i + xsize * ysize * k);
    for (int j = 0; j < ysize; j++)
        for (int i = 0; i < xsize; i++)
            zLines.push_back(i + xsize * j);
    const size_t total = values.size();
    std::vector<double> dx(total), dy(total), dz(total), dxy(total), dxz(total), dyz(total), dxyz(total);
    derivativesAlongAxis(x, values, xLines, 1, periodic, dx);
    derivativesAlongAxis(y, values, yLines, xsize, periodic, dy);
    derivativesAlongAxis(z, values, zLines, xsize * ysize, periodic, dz);
    // Each mixed derivative is taken from a field that is already filled: dxy from dx, and dxyz
    // last because it needs dxy.
    derivativesAlongAxis(y, dx, yLines, xsize, periodic, dxy);
    derivativesAlongAxis(z, dx, zLines, xsize * ysize, periodic, dxz);
    derivativesAlongAxis(z, dy, zLines, xsize * ysize, periodic, dyz);
    derivativesAlongAxis(z, dxy, zLines, xsize * ysize, periodic, dxyz);
    // The position encodes the derivative in bits: 1 for x, 2 for y, 4 for z. Entry 5 is therefore
    // dxz; reordering the list would break the lookup by which.
    const std::vector<double>* field[8] = {&values, &dx, &dy, &dxy, &dz, &dxz, &dyz, &dxyz};

    c.assign((xsize - 1) * (ysize - 1) * (zsize - 1), std::vector<double>(64, 0.0));
    for (int u = 0; u < zsize - 1; u++)
        for (int t = 0; t < ysize - 1; t++)
            for (int s = 0; s < xsize - 1; s++) {
                const double h[3] = {x[s + 1] - x[s], y[t + 1] - y[t], z[u + 1] - z[u]};
                double g[4][4][4];
                for (int a = 0; a < 4; a++)
                    for (int b = 0; b < 4; b++)
                        for (int e = 0; e < 4; e++) {
                            int index = (s + a / 2) + xsize * ((t + b / 2) + ysize * (u + e / 2));
                            int which = (a % 2) + 2 * (b % 2) + 4 * (e % 2);
                            // One cell width per differentiated axis turns the derivative into
                            // grid units; a plain value keeps the factor 1.
                            double scale = ((a % 2) ? h[0] : 1.0) * ((b % 2) ? h[1] : 1.0) * ((e % 2) ? h[2] : 1.0);
                            g[a][b][e] = (*field[which])[index] * scale;
                        }
                std::vector<double>& cell = c[s + (xsize - 1) * (t + (ysize - 1) * u)];
                for (int m = 0; m < 4; m++)
                    for (int n = 0; n < 4; n++)
                        for (int j = 0; j < 4; j++) {
                            double sum = 0;
                            for (int a = 0; a < 4; a++) {
                                // Six of the 16 matrix entries are zero; skipping them leaves the
                                // sum unchanged and saves the inner loops.
                                if (hermite[m][a] == 0)
                                    continue;
                                for (int b = 0; b < 4; b++) {
                                    if (hermite[n][b] == 0)
                                        continue;
                                    for (int e = 0; e < 4; e++)
                                        sum += hermite[m][a] * hermite[n][b] * hermite[j][e] * g[a][b][e];
                                }
                            }
                            // Here the x power runs fastest, unlike in create2DSpline;
                            // ReferenceContinuous3DFunction reads the coefficients in this order.
                            cell[m + 4 * n + 16 * j] = sum;
                        }
            }
}

} // namespace RaduVO
