#ifndef RADUVO_QUADRATURE_H_
#define RADUVO_QUADRATURE_H_

#include <functional>

namespace RaduVO {

/**
 * Adaptive Simpson quadrature of f over [a, b] to about relativeTol times
 * the integrand's scale (its largest magnitude on a coarse grid) times the
 * interval length. The recursion depth is capped, so a pathological
 * integrand cannot hang the caller. f is evaluated at both ends.
 */
double integrateAdaptive(const std::function<double(double)>& f, double a, double b, double relativeTol);

} // namespace RaduVO

#endif
