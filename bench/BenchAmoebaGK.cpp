// Speed of generalized Kirkwood implicit solvent with the AMOEBA multipole
// force on water clusters of about 1 000 and 3 000 atoms, in single precision
// unless a precision is given as the first argument. The multipole kernel
// drives the GK kernel from its own evaluation, so the split by kernel is
// the difference of evaluations with and without the GK force: for direct
// and for mutual polarization (target epsilon 1e-5 D) it prints
// milliseconds per evaluation of forces of the multipoles alone, of
// multipoles with GK (cavity term included), and the GK share (Born radii,
// reaction fields, reaction-field forces, chain rule, cavity term and
// energy difference, and for mutual polarization the solvent dipoles'
// iterations). Not a test.

#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

std::vector<double> traceless(double xx, double yy) {
    return {xx, 0, 0, 0, yy, 0, 0, 0, -(xx+yy)};
}

/** AMOEBA-like waters on a cubic lattice of 0.31 nm, randomly oriented, optionally with GK. */
struct Cluster {
    System system;
    std::vector<Vec3> positions;

    Cluster(int numWaters, AmoebaMultipoleForce::PolarizationType type, bool withGk) {
        auto* force = new AmoebaMultipoleForce();
        auto* gk = new AmoebaGeneralizedKirkwoodForce();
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
            gk->addParticle(-0.51966, 0.1767, 0.69);
            for (int h = 1; h <= 2; h++) {
                force->addMultipole(0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003, -0.0001), AmoebaMultipoleForce::ZThenX,
                                    base, base+3-h, -1, 0.39, std::pow(0.000496, 1.0/6), 0.000496);
                gk->addParticle(0.25983, 0.1100, 0.69);
            }
            for (int i = 0; i < 3; i++)
                force->setCovalentMap(base+i, AmoebaMultipoleForce::PolarizationGroup11, {base, base+1, base+2});
            bonds.emplace_back(base, base+1);
            bonds.emplace_back(base, base+2);
        }
        AmoebaMultipoleForceImpl::buildCovalentMaps(*force, bonds);
        force->setPolarizationType(type);
        force->setMutualInducedTargetEpsilon(1e-5);
        force->setMutualInducedMaxIterations(200);
        system.addForce(force);
        if (withGk)
            system.addForce(gk);
        else
            delete gk;
    }
};

/** Milliseconds per force evaluation. */
double timeEvaluation(int numWaters, AmoebaMultipoleForce::PolarizationType type, bool withGk, const std::string& precision) {
    Cluster cluster(numWaters, type, withGk);
    VerletIntegrator integrator(0.001);
    Context context(cluster.system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(cluster.positions);
    context.getForces();
    const int repeats = 5;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++) {
        // A fresh position each time, so every evaluation is complete.
        std::vector<Vec3> moved = cluster.positions;
        moved[0][0] += 1e-6*(i+1);
        context.setPositions(moved);
        context.getForces();
    }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end-start).count()/repeats;
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    std::printf("AMOEBA multipoles with generalized Kirkwood, %s precision\n", precision.c_str());
    std::printf("%8s %12s %16s %18s %12s\n", "atoms", "polarization", "multipoles (ms)", "multipoles+GK (ms)", "GK (ms)");
    for (int numWaters : {333, 1000})
        for (auto type : {AmoebaMultipoleForce::Direct, AmoebaMultipoleForce::Mutual}) {
            const double alone = timeEvaluation(numWaters, type, false, precision);
            const double both = timeEvaluation(numWaters, type, true, precision);
            std::printf("%8d %12s %16.1f %18.1f %12.1f\n", 3*numWaters, type == AmoebaMultipoleForce::Direct ? "direct" : "mutual",
                        alone, both, both-alone);
            std::fflush(stdout);
        }
    return 0;
}
