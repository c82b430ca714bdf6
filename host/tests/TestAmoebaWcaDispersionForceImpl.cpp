// The host side of the WCA dispersion force: the maximum dispersion energy of
// one atom against a quadrature, written here, of the WCA-split solvent
// potential over all space outside the atom, for radii from 0 to well
// beyond rmin (rmix exceeds the radius for every radius when rmin > 0, so the
// closed form beyond rmix is never the one taken).

#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/internal/AmoebaWcaDispersionForceImpl.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>

using namespace RaduVO;

namespace {

double simpson(const std::function<double(double)>& f, double a, double b, int n) {
    const double h = (b-a)/n;
    double sum = f(a)+f(b);
    for (int i = 1; i < n; i++)
        sum += (i%2 == 1 ? 4 : 2)*f(a+i*h);
    return sum*h/3;
}

/** The integral over r > radius of 4 pi r^2 u(r) for one solvent site, by Simpson's rule split at rmix. */
double quadrature(double solventEps, double solventRmin, double radius, double epsilon) {
    const double emix = 4*solventEps*epsilon/std::pow(std::sqrt(solventEps)+std::sqrt(epsilon), 2);
    const double rmix = 2*(std::pow(solventRmin, 3)+std::pow(radius, 3))/(solventRmin*solventRmin+radius*radius);
    auto u = [&](double r) {
        if (r < rmix)
            return -emix;
        return emix*(std::pow(rmix/r, 14)-2*std::pow(rmix/r, 7));
    };
    auto integrand = [&](double r) { return 4*M_PI*r*r*u(r); };
    double total = 0;
    double start = radius;
    if (radius < rmix) {
        total += simpson(integrand, radius, rmix, 200);
        start = rmix;
    }
    for (double end : {start*2, start*5, start*30, start*1000}) {
        total += simpson(integrand, start, end, 20000);
        start = end;
    }
    return total;
}

AmoebaWcaDispersionForce solvent() {
    AmoebaWcaDispersionForce force;
    force.setEpso(0.46);
    force.setEpsh(0.0565);
    force.setRmino(0.17);
    force.setRminh(0.133);
    force.setAwater(33.4);
    return force;
}

// Radii from 0 to beyond both solvent radii; a zero epsilon gives nothing.
TEST(AmoebaWcaDispersionForceImpl, OneAtomMatchesQuadrature) {
    for (double radius : {0.0, 0.12, 0.2, 0.35, 0.6}) {
        AmoebaWcaDispersionForce force = solvent();
        force.addParticle(radius, 0.4);
        const double expected = force.getAwater()*(quadrature(0.46, 0.17, radius, 0.4)+2*quadrature(0.0565, 0.133, radius, 0.4));
        EXPECT_NEAR(expected, AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(force), 1e-9*std::fabs(expected))
            << "radius " << radius;
    }
    AmoebaWcaDispersionForce none = solvent();
    none.addParticle(0.2, 0.0);
    EXPECT_EQ(0.0, AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(none));
}

} // namespace
