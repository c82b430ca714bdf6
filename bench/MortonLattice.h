#ifndef VARN_BENCH_MORTONLATTICE_H_
#define VARN_BENCH_MORTONLATTICE_H_

// Fluid-like benchmark configurations: n atoms on the sites of a jittered
// cubic lattice filling a cubic box of side `box`, numbered along a Morton
// curve of their lattice cells so that every block of 32 atoms is compact, as
// the atom reordering would make them.

#include "raduvo/Vec3.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace VarnBench {

inline unsigned long long morton(unsigned int x, unsigned int y, unsigned int z) {
    unsigned long long code = 0;
    for (int bit = 0; bit < 21; bit++)
        code |= ((unsigned long long) ((x>>bit)&1) << (3*bit)) | ((unsigned long long) ((y>>bit)&1) << (3*bit+1)) |
                ((unsigned long long) ((z>>bit)&1) << (3*bit+2));
    return code;
}

/** n positions in Morton order: a random choice of n sites of the smallest cubic lattice holding n, jittered by 10 %. */
inline std::vector<RaduVO::Vec3> mortonLattice(int n, double box, unsigned int seed) {
    const int side = (int) std::ceil(std::cbrt((double) n));
    const double spacing = box/side;
    std::vector<std::pair<unsigned long long, RaduVO::Vec3> > sites;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(-0.1*spacing, 0.1*spacing);
    for (int ix = 0; ix < side; ix++)
        for (int iy = 0; iy < side; iy++)
            for (int iz = 0; iz < side; iz++)
                sites.push_back(std::make_pair(morton(ix, iy, iz), RaduVO::Vec3((ix+0.5)*spacing+jitter(random),
                        (iy+0.5)*spacing+jitter(random), (iz+0.5)*spacing+jitter(random))));
    std::shuffle(sites.begin(), sites.end(), random);
    sites.resize(n);
    std::sort(sites.begin(), sites.end(), [](const std::pair<unsigned long long, RaduVO::Vec3>& a,
            const std::pair<unsigned long long, RaduVO::Vec3>& b) {
        return a.first < b.first;
    });
    std::vector<RaduVO::Vec3> positions;
    for (auto& site : sites)
        positions.push_back(site.second);
    return positions;
}

} // namespace VarnBench

#endif
