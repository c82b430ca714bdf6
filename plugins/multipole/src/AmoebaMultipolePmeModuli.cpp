#include "AmoebaMultipolePmeModuli.h"
#include "ComputeContext.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/NonbondedForceImpl.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace RaduVO {

namespace {

/** |sum_k M5(k+1) exp(2 pi i m k/n)|^2 for m = 0 ... n-1, before any fix-up. */
std::vector<double> rawBsplineModuli(int n) {
    if (n < MultipolePmeOrder)
        throw RaduVOException("A multipole PME grid dimension must be at least "+std::to_string(MultipolePmeOrder)+
                              ", not "+std::to_string(n));
    // The order-5 cardinal B-spline at its integer knots 1 ... 4.
    std::vector<double> weights(n, 0.0);
    weights[1] = 1.0/24;
    weights[2] = 11.0/24;
    weights[3] = 11.0/24;
    weights[4] = 1.0/24;
    std::vector<double> moduli(n);
    for (int m = 0; m < n; m++) {
        const double theta = 2*M_PI*m/n;
        double sine = 0, cosine = 0;
        for (int k = 0; k < n; k++) {
            sine += weights[k]*std::sin(k*theta);
            cosine += weights[k]*std::cos(k*theta);
        }
        moduli[m] = sine*sine+cosine*cosine;
    }
    return moduli;
}

} // namespace

std::vector<double> computeDispersionBsplineModuli(int n) {
    std::vector<double> moduli = rawBsplineModuli(n);
    for (int m = 0; m < n; m++)
        if (moduli[m] < 1e-7)
            moduli[m] = 0.5*(moduli[(m-1+n)%n]+moduli[(m+1)%n]);
    return moduli;
}

std::vector<double> computeMultipoleBsplineModuli(int n) {
    std::vector<double> moduli = rawBsplineModuli(n);
    const double epsilon = 1e-7;
    if (moduli[0] < epsilon)
        moduli[0] = 0.9*moduli[1];
    for (int m = 1; m < n-1; m++)
        if (moduli[m] < epsilon)
            moduli[m] = 0.9*(moduli[m-1]+moduli[m+1]);
    if (moduli[n-1] < epsilon)
        moduli[n-1] = 0.9*moduli[n-2];
    for (int m = 0; m < n; m++) {
        // The signed frequency of m, |k| <= n/2. (Taking k = m - n already
        // from m = n/2 rounded down would give an odd n the frequency
        // -(n+1)/2 at m = (n-1)/2, and that modulus a factor from a
        // frequency outside the grid.)
        const int k = (2*m < n ? m : m-n);
        if (k == 0)
            continue;
        const double f = M_PI*k/n;
        double s1 = 1, s2 = 1;
        for (int j = 1; j <= 50; j++) {
            const double ratio = f/(f+M_PI*j);
            s1 += std::pow(ratio, 5);
            s2 += std::pow(ratio, 10);
        }
        for (int j = 1; j <= 50; j++) {
            const double ratio = f/(f-M_PI*j);
            s1 += std::pow(ratio, 5);
            s2 += std::pow(ratio, 10);
        }
        moduli[m] *= (s2/s1)*(s2/s1);
    }
    return moduli;
}

void chooseMultipolePmeParameters(ComputeContext& cc, const System& system, double tolerance, double cutoff,
                                  bool dispersion, double& alpha, int& nx, int& ny, int& nz) {
    if (nx == 0 || alpha == 0) {
        NonbondedForce nonbonded;
        nonbonded.setEwaldErrorTolerance(tolerance);
        nonbonded.setCutoffDistance(cutoff);
        NonbondedForceImpl::calcPMEParameters(system, nonbonded, alpha, nx, ny, nz, dispersion);
    }
    nx = cc.findLegalFFTDimension(std::max(nx, MultipolePmeOrder));
    ny = cc.findLegalFFTDimension(std::max(ny, MultipolePmeOrder));
    nz = cc.findLegalFFTDimension(std::max(nz, MultipolePmeOrder));
}

} // namespace RaduVO
