#ifndef AMOEBA_MULTIPOLE_PME_MODULI_H_
#define AMOEBA_MULTIPOLE_PME_MODULI_H_

#include <vector>

namespace RaduVO {

class ComputeContext;
class System;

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

/**
 * The B-spline moduli of one axis of n >= MultipolePmeOrder points of a
 * dispersion grid, in double precision: the same raw moduli, every value
 * below 1e-7 replaced by half the sum of its two neighbours taken
 * periodically (in ascending order, a replaced value feeding its right
 * neighbour), and no exponential-spline factor. Throws RaduVOException for
 * n < MultipolePmeOrder.
 */
std::vector<double> computeDispersionBsplineModuli(int n);

/**
 * The Ewald parameters of a multipole PME grid. On entry alpha and nx, ny, nz
 * are the force's requested values: they are used when alpha and nx are both
 * set, otherwise alpha and the grid follow from the cutoff and the error
 * tolerance (the dispersion estimate when dispersion is true). On return
 * every dimension holds at least MultipolePmeOrder points (an atom's spline
 * covers that many distinct points, the moduli need that many weights, and
 * the device kernels wrap a grid index with one subtraction), rounded up to
 * a size the FFT supports.
 */
void chooseMultipolePmeParameters(ComputeContext& cc, const System& system, double tolerance, double cutoff,
                                  bool dispersion, double& alpha, int& nx, int& ny, int& nz);

} // namespace RaduVO

#endif
