// Speed of the AMOEBA multipole force without cutoff on water clusters of
// about 200 and 600 atoms with mutual polarization (target epsilon 1e-5 D),
// in single precision unless a precision is given as the first argument.
// For each cluster it prints milliseconds per evaluation of forces with
// direct polarization (lab frames, fixed field, electrostatics and torque
// mapping: everything but the induced iterations), with mutual polarization,
// the number of induced iterations mutual polarization needs (the smallest
// iteration limit that converges) and the cost of one iteration (the
// difference divided by that count). Not a test.

#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/AmoebaMultipoleForceImpl.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

using namespace RaduVO;

namespace {

std::vector<double> traceless(double xx, double yy) {
    return {xx, 0, 0, 0, yy, 0, 0, 0, -(xx+yy)};
}

/** AMOEBA-like waters on a cubic lattice of 0.31 nm, randomly oriented. */
struct Cluster {
    System system;
    AmoebaMultipoleForce* force;
    std::vector<Vec3> positions;

    Cluster(int numWaters, AmoebaMultipoleForce::PolarizationType type) {
        force = new AmoebaMultipoleForce();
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
            for (int h = 1; h <= 2; h++)
                force->addMultipole(0.25983, {-0.00204, 0, -0.00307}, traceless(-0.00003, -0.0001), AmoebaMultipoleForce::ZThenX,
                                    base, base+3-h, -1, 0.39, std::pow(0.000496, 1.0/6), 0.000496);
            for (int i = 0; i < 3; i++)
                force->setCovalentMap(base+i, AmoebaMultipoleForce::PolarizationGroup11, {base, base+1, base+2});
            bonds.emplace_back(base, base+1);
            bonds.emplace_back(base, base+2);
        }
        AmoebaMultipoleForceImpl::buildCovalentMaps(*force, bonds);
        force->setPolarizationType(type);
        force->setMutualInducedTargetEpsilon(1e-5);
        system.addForce(force);
    }
};

/** Milliseconds per force evaluation, or a negative value when the evaluation fails. */
double timeEvaluation(int numWaters, AmoebaMultipoleForce::PolarizationType type, int maxIterations,
                      const std::string& precision) {
    Cluster cluster(numWaters, type);
    cluster.force->setMutualInducedMaxIterations(maxIterations);
    VerletIntegrator integrator(0.001);
    Context context(cluster.system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(cluster.positions);
    try {
        context.getForces();
    }
    catch (const RaduVOException&) {
        return -1;
    }
    const int repeats = 20;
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
    std::printf("AMOEBA multipoles without cutoff, %s precision\n", precision.c_str());
    std::printf("%8s %14s %14s %11s %16s\n", "atoms", "direct (ms)", "mutual (ms)", "iterations", "per iteration");
    for (int numWaters : {72, 200}) {
        int iterations = 1;
        while (iterations < 100 && timeEvaluation(numWaters, AmoebaMultipoleForce::Mutual, iterations, precision) < 0)
            iterations++;
        const double direct = timeEvaluation(numWaters, AmoebaMultipoleForce::Direct, 0, precision);
        const double mutual = timeEvaluation(numWaters, AmoebaMultipoleForce::Mutual, 100, precision);
        std::printf("%8d %14.2f %14.2f %11d %16.3f\n", 3*numWaters, direct, mutual, iterations, (mutual-direct)/iterations);
    }
    return 0;
}
