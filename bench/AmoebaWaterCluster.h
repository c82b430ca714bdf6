#ifndef VARN_BENCH_AMOEBA_WATER_CLUSTER_H_
#define VARN_BENCH_AMOEBA_WATER_CLUSTER_H_

// The AMOEBA benchmarks' system: AMOEBA-like waters on a cubic lattice of
// 0.31 nm, randomly oriented (the same cluster for the same count), with
// optional generalized Kirkwood solvent (radii 0.1767 nm for O, 0.11 nm for
// H, scale factor 0.69, cavity term on) and WCA dispersion (the parameters of
// the vdW/WCA benchmark).

#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

struct AmoebaWaterCluster {
    RaduVO::System system;
    RaduVO::AmoebaMultipoleForce* force;
    std::vector<RaduVO::Vec3> positions;

    AmoebaWaterCluster(int numWaters, RaduVO::AmoebaMultipoleForce::PolarizationType type, bool withGk = false,
                       bool withWca = false) {
        using namespace RaduVO;
        auto traceless = [](double xx, double yy) { return std::vector<double>{xx, 0, 0, 0, yy, 0, 0, 0, -(xx+yy)}; };
        force = new AmoebaMultipoleForce();
        AmoebaGeneralizedKirkwoodForce* gk = (withGk ? new AmoebaGeneralizedKirkwoodForce() : nullptr);
        AmoebaWcaDispersionForce* wca = (withWca ? new AmoebaWcaDispersionForce() : nullptr);
        std::mt19937 random(11);
        std::normal_distribution<double> normal;
        const int perSide = (int) std::ceil(std::cbrt((double) numWaters));
        std::vector<std::pair<int, int>> bonds;
        for (int w = 0; w < numWaters; w++) {
            Vec3 o(0.31*(w%perSide), 0.31*((w/perSide)%perSide), 0.31*(w/(perSide*perSide)));
            Vec3 a(normal(random), normal(random), normal(random));
            a = a/std::sqrt(a.dot(a));
            Vec3 b = a.cross(Vec3(normal(random), normal(random), normal(random)));
            b = b/std::sqrt(b.dot(b));
            const double angle = 104.52*M_PI/180/2;
            const int base = 3*w;
            positions.push_back(o);
            positions.push_back(o+(a*std::cos(angle)+b*std::sin(angle))*0.09572);
            positions.push_back(o+(a*std::cos(angle)-b*std::sin(angle))*0.09572);
            for (int i = 0; i < 3; i++)
                system.addParticle(i == 0 ? 15.999 : 1.008);
            force->addMultipole(-0.51966, {0, 0, 0.00755}, traceless(0.00035, -0.00039), AmoebaMultipoleForce::Bisector,
                                base+1, base+2, -1, 0.39, std::pow(0.000837, 1.0/6), 0.000837);
            if (gk != nullptr)
                gk->addParticle(-0.51966, 0.1767, 0.69);
            if (wca != nullptr) {
                wca->addParticle(0.1702, 0.46);
                wca->addParticle(0.1327, 0.056);
                wca->addParticle(0.1327, 0.056);
            }
            for (int h = 1; h <= 2; h++) {
                force->addMultipole(0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003, -0.0001), AmoebaMultipoleForce::ZThenX,
                                    base, base+3-h, -1, 0.39, std::pow(0.000496, 1.0/6), 0.000496);
                if (gk != nullptr)
                    gk->addParticle(0.25983, 0.11, 0.69);
            }
            for (int i = 0; i < 3; i++)
                force->setCovalentMap(base+i, AmoebaMultipoleForce::PolarizationGroup11, {base, base+1, base+2});
            bonds.emplace_back(base, base+1);
            bonds.emplace_back(base, base+2);
        }
        AmoebaMultipoleForceImpl::buildCovalentMaps(*force, bonds);
        force->setPolarizationType(type);
        force->setMutualInducedTargetEpsilon(1e-5);
        system.addForce(force);
        if (gk != nullptr)
            system.addForce(gk);
        if (wca != nullptr)
            system.addForce(wca);
    }
};

#endif
