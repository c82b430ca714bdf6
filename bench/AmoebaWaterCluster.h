#ifndef VARN_BENCH_AMOEBA_WATER_CLUSTER_H_
#define VARN_BENCH_AMOEBA_WATER_CLUSTER_H_

// The AMOEBA benchmarks' system: AMOEBA-like waters on a cubic lattice of
// 0.31 nm, randomly oriented (the same cluster for the same count), with
// optional generalized Kirkwood solvent (radii 0.1767 nm for O, 0.11 nm for
// H, scale factor 0.69, cavity term on) and WCA dispersion (the parameters of
// the vdW/WCA benchmark).

#include "AmoebaWaterSupport.h"
#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/System.h"

#include <vector>

struct AmoebaWaterCluster {
    RaduVO::System system;
    RaduVO::AmoebaMultipoleForce* force;
    std::vector<RaduVO::Vec3> positions;

    AmoebaWaterCluster(int numWaters, RaduVO::AmoebaMultipoleForce::PolarizationType type, bool withGk = false,
                       bool withWca = false) {
        using namespace RaduVO;
        force = new AmoebaMultipoleForce();
        AmoebaBench::addWaters(system, *force, positions, numWaters, 0.31);
        force->setPolarizationType(type);
        force->setMutualInducedTargetEpsilon(1e-5);
        system.addForce(force);
        if (withGk) {
            AmoebaGeneralizedKirkwoodForce* gk = new AmoebaGeneralizedKirkwoodForce();
            for (int w = 0; w < numWaters; w++) {
                gk->addParticle(-0.51966, 0.1767, 0.69);
                gk->addParticle(0.25983, 0.11, 0.69);
                gk->addParticle(0.25983, 0.11, 0.69);
            }
            system.addForce(gk);
        }
        if (withWca) {
            AmoebaWcaDispersionForce* wca = new AmoebaWcaDispersionForce();
            for (int w = 0; w < numWaters; w++) {
                wca->addParticle(0.1702, 0.46);
                wca->addParticle(0.1327, 0.056);
                wca->addParticle(0.1327, 0.056);
            }
            system.addForce(wca);
        }
    }
};

#endif
