#ifndef AMOEBA_MULTIPOLE_PME_MODULI_H_
#define AMOEBA_MULTIPOLE_PME_MODULI_H_

#include <vector>

namespace RaduVO {

/** The B-spline order of every multipole PME grid; also the smallest grid dimension. */
const int MultipolePmeOrder = 5;

/**
 * The B-spline moduli of one axis of n >= MultipolePmeOrder points, in
 * double precision: |sum_k M5(k+1) exp(2 pi i m k/n)|^2 for m = 0 ... n-1,
 * values below 1e-7 replaced from their neighbours (0.9 times the neighbour
 * at the ends, 0.9 times the sum of both inside, left to right), each then
 * multiplied by the square of the exponential-spline factor s10/s5 (sums of
 * (x/(x + pi j))^p and (x/(x - pi j))^p for j = 1 ... 50, x = pi k/n, k the
 * signed frequency of m, |k| <= n/2). Throws RaduVOException for n < MultipolePmeOrder.
 */
std::vector<double> computeMultipoleBsplineModuli(int n);

} // namespace RaduVO

#endif
