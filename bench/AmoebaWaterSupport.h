#ifndef VARN_AMOEBA_WATER_SUPPORT_H_
#define VARN_AMOEBA_WATER_SUPPORT_H_

// The AMOEBA-like water of the multipole benchmarks: multipoles, frames,
// polarization groups and covalent maps of waters on a cubic lattice.

#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace AmoebaBench {

inline std::vector<double> traceless(double xx, double yy) {
    return {xx, 0, 0, 0, yy, 0, 0, 0, -(xx+yy)};
}

/**
 * Adds numWaters randomly oriented waters (O, H, H; seed 11) on a cubic
 * lattice of the given spacing (nm) to the system, the force and the
 * positions, and builds the force's covalent maps.
 */
inline void addWaters(RaduVO::System& system, RaduVO::AmoebaMultipoleForce& force, std::vector<RaduVO::Vec3>& positions,
                      int numWaters, double spacing) {
    using RaduVO::AmoebaMultipoleForce;
    using RaduVO::Vec3;
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    const int perSide = (int) std::ceil(std::cbrt((double) numWaters));
    std::vector<std::pair<int, int>> bonds;
    for (int w = 0; w < numWaters; w++) {
        Vec3 o(spacing*(w%perSide), spacing*((w/perSide)%perSide), spacing*(w/(perSide*perSide)));
        Vec3 a(normal(random), normal(random), normal(random));
        a = a/std::sqrt(a.dot(a));
        Vec3 b = a.cross(Vec3(normal(random), normal(random), normal(random)));
        b = b/std::sqrt(b.dot(b));
        const double angle = 104.52*M_PI/180/2;
        const int base = (int) positions.size();
        positions.push_back(o);
        positions.push_back(o+(a*std::cos(angle)+b*std::sin(angle))*0.09572);
        positions.push_back(o+(a*std::cos(angle)-b*std::sin(angle))*0.09572);
        for (int i = 0; i < 3; i++)
            system.addParticle(i == 0 ? 15.999 : 1.008);
        force.addMultipole(-0.51966, {0, 0, 0.00755}, traceless(0.00035, -0.00039), AmoebaMultipoleForce::Bisector,
                           base+1, base+2, -1, 0.39, std::pow(0.000837, 1.0/6), 0.000837);
        for (int h = 1; h <= 2; h++)
            force.addMultipole(0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003, -0.0001), AmoebaMultipoleForce::ZThenX,
                               base, base+3-h, -1, 0.39, std::pow(0.000496, 1.0/6), 0.000496);
        for (int i = 0; i < 3; i++)
            force.setCovalentMap(base+i, AmoebaMultipoleForce::PolarizationGroup11, {base, base+1, base+2});
        bonds.emplace_back(base, base+1);
        bonds.emplace_back(base, base+2);
    }
    RaduVO::AmoebaMultipoleForceImpl::buildCovalentMaps(force, bonds);
}

} // namespace AmoebaBench

#endif
