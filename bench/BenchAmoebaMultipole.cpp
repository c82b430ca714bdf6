// Speed of the AMOEBA multipole force without cutoff on water clusters of
// about 200 and 600 atoms with mutual polarization (target epsilon 1e-5 D),
// in single precision unless a precision is given as the first argument.
// For each cluster it prints milliseconds per evaluation of forces with
// direct polarization (lab frames, fixed field, electrostatics and torque
// mapping: everything but the induced iterations), with mutual polarization,
// the number of induced iterations mutual polarization needs (the smallest
// iteration limit that converges) and the cost of one iteration (the
// difference divided by that count). Not a test.

#include "AmoebaWaterCluster.h"
#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace RaduVO;

namespace {

/** Milliseconds per force evaluation, or a negative value when the evaluation fails. */
double timeEvaluation(int numWaters, AmoebaMultipoleForce::PolarizationType type, int maxIterations,
                      const std::string& precision) {
    AmoebaWaterCluster cluster(numWaters, type);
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
