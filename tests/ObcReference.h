// A double-precision reference of the GBSA-OBC model (descreening integral,
// OBC Born radii, generalized-Born pair and self terms, ACE surface area, the
// cutoff shift), shared by the tests of the built-in force and of its
// formulation as a custom GB force.
#ifndef VARN_TEST_OBC_REFERENCE_H_
#define VARN_TEST_OBC_REFERENCE_H_

#include "VarnTestSupport.h"

#include "raduvo/Context.h"
#include "raduvo/GBSAOBCForce.h"
#include <gtest/gtest.h>
#include "raduvo/Vec3.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace ObcReference {

using RaduVO::GBSAOBCForce;
using RaduVO::Vec3;

// Constants as the device holds them: the dielectric offset, the probe
// radius and the OBC coefficients are single-precision literals in every mode.
const double dielectricOffset = (double) 0.009f;
const double probeRadius = (double) 0.14f;
const double obcAlpha = 1.0, obcBeta = (double) 0.8f, obcGamma = (double) 4.85f;

struct Model {
    std::vector<double> charge, radius, scale;
    GBSAOBCForce::NonbondedMethod method = GBSAOBCForce::NoCutoff;
    double cutoff = 1.0;
    double box = 0;                 // cube edge for the periodic cutoff
    double solute = 1.0, solvent = 78.5, surfaceEnergy = 2.25936;
    double prefactor() const {
        return -138.93545764438198*(1/solute-1/solvent);
    }
    /** Offset radius and scaled offset radius as stored (float). */
    double rho(int i) const {
        return VarnTest::toFloat(radius[i]-0.009);
    }
    double scaled(int i) const {
        return VarnTest::toFloat((radius[i]-0.009)*scale[i]);
    }
};

/** Separation vector j - i under the model's boundary conditions. */
inline Vec3 separation(const Model& model, const Vec3& a, const Vec3& b) {
    Vec3 d = b-a;
    if (model.method == GBSAOBCForce::CutoffPeriodic)
        for (int k = 0; k < 3; k++)
            d[k] -= model.box*std::floor(d[k]/model.box+0.5);
    return d;
}

/** Descreening of an atom of offset radius rho by a sphere of radius s at distance r (the HCT integral, doubled). */
inline double descreening(double rho, double s, double r) {
    if (rho >= r+s)
        return 0;
    const double lower = std::max(rho, std::fabs(r-s)), upper = r+s;
    double value = 1/lower-1/upper+0.25*r*(1/(upper*upper)-1/(lower*lower))+0.5/r*std::log(lower/upper)
                   +0.25*s*s/r*(1/(lower*lower)-1/(upper*upper));
    if (rho < s-r)
        value += 2*(1/rho-1/lower);
    return value;
}

/**
 * The energy, with the sum of magnitudes of its terms in `scale`, the
 * largest ratio of Born radius to offset radius (the conditioning of the
 * radius) in `kappa`, and in `fixedPoint` a bound of the energy error from
 * the device's fixed-point Born sums: each atom's sum gathers one truncated
 * value (below 2^-32) per tile, at most 2 (blocks + 1) of them, and moves
 * the energy by |dE/dB| dB/dI per unit, with |dE/dB| at most the atom's
 * self, pair and six times its surface terms over B, and
 * dB/dI = B^2 (dt/dI)/rho0.
 */
inline double referenceEnergy(const Model& model, const std::vector<Vec3>& pos, double* scale = nullptr, double* kappa = nullptr,
                       double* fixedPoint = nullptr) {
    const int n = (int) pos.size();
    const bool useCutoff = (model.method != GBSAOBCForce::NoCutoff);
    std::vector<double> sum(n, 0.0), born(n);
    std::vector<std::vector<double>> dist(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++) {
            Vec3 d = separation(model, pos[i], pos[j]);
            dist[i][j] = dist[j][i] = std::sqrt(d.dot(d));
        }
    auto counts = [&](int i, int j) {
        return !useCutoff || dist[i][j] < model.cutoff;
    };
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (i != j && counts(i, j))
                sum[i] += descreening(model.rho(i), model.scaled(j), dist[i][j]);
    double magnitude = 0, worst = 1;
    double energy = 0;
    const double p = model.prefactor();
    std::vector<double> dBdI(n), termsOfAtom(n);
    for (int i = 0; i < n; i++) {
        const double rho = model.rho(i), radius = rho+dielectricOffset;
        const double psi = 0.5*rho*sum[i];
        const double t = std::tanh(obcAlpha*psi-obcBeta*psi*psi+obcGamma*psi*psi*psi);
        born[i] = 1/(1/rho-t/radius);
        dBdI[i] = born[i]*born[i]*(1-t*t)*(obcAlpha-2*obcBeta*psi+3*obcGamma*psi*psi)*0.5*rho/radius;
        worst = std::max(worst, born[i]/rho);
        const double self = 0.5*p*model.charge[i]*model.charge[i]/born[i];
        const double area = 75.39822368615503/6*model.surfaceEnergy*std::pow(radius+probeRadius, 2)*std::pow(radius/born[i], 6);
        energy += self+area;
        magnitude += std::fabs(self)+std::fabs(area);
        termsOfAtom[i] += std::fabs(self)+6*std::fabs(area);
    }
    for (int i = 0; i < n; i++)
        for (int j = i+1; j < n; j++)
            if (counts(i, j)) {
                const double r2 = dist[i][j]*dist[i][j], a2 = born[i]*born[j];
                double e = p*model.charge[i]*model.charge[j]/std::sqrt(r2+a2*std::exp(-r2/(4*a2)));
                termsOfAtom[i] += std::fabs(e);
                termsOfAtom[j] += std::fabs(e);
                if (useCutoff)
                    e -= p*model.charge[i]*model.charge[j]/model.cutoff;
                energy += e;
                magnitude += std::fabs(e);
            }
    if (scale)
        *scale = magnitude;
    if (kappa)
        *kappa = worst;
    if (fixedPoint) {
        const int numBlocks = (n+31)/32;
        *fixedPoint = 0;
        for (int i = 0; i < n; i++)
            *fixedPoint += termsOfAtom[i]/born[i]*dBdI[i]*2*(numBlocks+1)*std::ldexp(1.0, -32);
    }
    return energy;
}

/** A globular cluster: n atoms at least 0.3 nm apart in a sphere (or a cube of edge `box` when periodic). */
inline std::vector<Vec3> makeCluster(Model& model, int n, double extent, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Vec3> pos;
    while ((int) pos.size() < n) {
        Vec3 p(u(rng)*extent, u(rng)*extent, u(rng)*extent);
        if (model.box == 0 && p.dot(p) > extent*extent)
            continue;
        bool clear = true;
        for (const Vec3& q : pos) {
            Vec3 d = separation(model, p, q);
            if (d.dot(d) < 0.09)
                clear = false;
        }
        if (clear)
            pos.push_back(p);
    }
    for (int i = 0; i < n; i++) {
        model.charge.push_back((i%2 == 0 ? 1 : -1)*(0.2+0.6*(u(rng)+1)/2));
        model.radius.push_back(0.12+0.06*(u(rng)+1)/2);
        model.scale.push_back(0.7+0.2*(u(rng)+1)/2);
    }
    return pos;
}

/** Relative error the device's native transcendental functions may add in single and mixed precision. */
const double nativeError = 1e-6;

/**
 * Energy within 64 rounding units per term times the conditioning of the
 * Born radii, plus one unit per accumulated term (float sums in
 * "single"), on the sum of magnitudes of the terms, plus the fixed-point
 * bound of the Born sums (times `fixedPointFactor`, the size of one
 * fixed-point unit in units of the doubled descreening sum).
 */
inline double energyTolerance(const Model& model, const std::vector<Vec3>& pos, double realEps, double native,
                              double fixedPointFactor = 1) {
    double scale, kappa, fixedPoint;
    referenceEnergy(model, pos, &scale, &kappa, &fixedPoint);
    return realEps*(64*kappa+pos.size())*scale+native*scale+fixedPointFactor*fixedPoint;
}
/**
 * Device forces on every `stride`-th atom against central differences
 * of the reference energy (Richardson step: truncation of order h^4,
 * far below 1e-7 of the largest force; the step h = 1e-5 nm is small
 * so that no pair of these fixtures crosses the cutoff, where the
 * energy jumps, within it). Components are compared on the scale of the
 * largest force.
 */
inline void expectMatches(const Model& model, const std::vector<Vec3>& pos, RaduVO::Context& context, int stride,
                          double realEps, double native, double fixedPointFactor = 1) {
    const double expected = referenceEnergy(model, pos);
    const double energy = context.getPotentialEnergy();
    EXPECT_NEAR(expected, energy, energyTolerance(model, pos, realEps, native, fixedPointFactor));
    const std::vector<Vec3> forces = context.getForces();
    double largest = 0;
    for (const Vec3& f : forces)
        largest = std::max(largest, std::sqrt(f.dot(f)));
    ASSERT_GT(largest, 0.0);
    double scale, kappa;
    referenceEnergy(model, pos, &scale, &kappa);
    const double tol = realEps*(256*kappa+pos.size())*largest+native*largest*100+1e-7*largest;
    for (size_t i = 0; i < pos.size(); i += stride) {
        std::vector<Vec3> p = pos;
        for (int k = 0; k < 3; k++) {
            auto central = [&](double h) {
                p[i][k] = pos[i][k]+h;
                const double plus = referenceEnergy(model, p);
                p[i][k] = pos[i][k]-h;
                const double minus = referenceEnergy(model, p);
                p[i][k] = pos[i][k];
                return (plus-minus)/(2*h);
            };
            const double h = 1e-5;
            const double reference = -(4*central(h/2)-central(h))/3;
            EXPECT_NEAR(reference, forces[i][k], tol) << "atom " << i << " component " << k;
        }
    }
}

} // namespace ObcReference

#endif
