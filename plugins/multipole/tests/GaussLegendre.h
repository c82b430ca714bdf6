/*
 * Computes a quadrature rule once in the constructor, then applies it to functions on an interval
 * [a, b].
 */
#ifndef MULTIPOLE_TEST_GAUSS_LEGENDRE_H_
#define MULTIPOLE_TEST_GAUSS_LEGENDRE_H_

// Gauss-Legendre quadrature for the tests' numerical references.

#include <cmath>
#include <functional>
#include <vector>

namespace MultipoleTest {

/** Nodes and weights of n-point Gauss-Legendre quadrature on [-1, 1] (Newton iteration on P_n). */
struct GaussLegendre {
    std::vector<double> x, w;
    explicit GaussLegendre(int n) {
        for (int i = 0; i < n; i++) {
            // Starting guess near the i-th root, from the largest down: for n = 2, i = 0 it is
            // 0.588, and the root is 0.577.
            double z = std::cos(M_PI*(i+0.75)/(n+0.5));
            double dp = 0;
            for (int iteration = 0; iteration < 100; iteration++) {
                double p0 = 1, p1 = z;
                // Leaves P_n in p1 and P_(n-1) in p0, both needed for the derivative below.
                for (int k = 2; k <= n; k++) {
                    const double p2 = ((2*k-1)*z*p1-(k-1)*p0)/k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n*(z*p1-p0)/(z*z-1);
                const double step = p1/dp;
                z -= step;
                if (std::fabs(step) < 1e-16)
                    break;
            }
            x.push_back(z);
            w.push_back(2/((1-z*z)*dp*dp));
        }
    }
    double integrate(const std::function<double(double)>& f, double a, double b) const {
        double sum = 0;
        // Maps each node from [-1, 1] to [a, b]; the half-width factor below rescales the weights,
        // which sum to 2.
        for (size_t i = 0; i < x.size(); i++)
            sum += w[i]*f(0.5*(a+b)+0.5*(b-a)*x[i]);
        return 0.5*(b-a)*sum;
    }
};

} // namespace MultipoleTest

#endif
