// Speed of the AMOEBA multipole force with particle-mesh Ewald on periodic
// water boxes of about 650 to 6 000 atoms at 0.997 g/cm^3 (mutual
// polarization, target epsilon 1e-5 D, Ewald error tolerance 5e-4), in
// single precision unless a precision is given as the first argument. Not a
// test.
//
// The launches of one evaluation are queued without host waits, so the parts
// are told apart by differences of whole evaluations (milliseconds each):
//   direct      direct polarization: everything except the induced iterations
//   no recip    the same with the smallest grid (5 x 5 x 5): the real-space
//               field, the electrostatics, frames and torques
//   recip       direct - no recip: permanent reciprocal space plus the one
//               reciprocal potential of the direct dipoles
//   pairs       the cutoff-dependent real-space work of the permanent field
//               and the electrostatics together: no recip minus the same box
//               with a cutoff of 0.25 nm (which keeps the exclusion tiles,
//               frames, torque mapping and launch costs: "fixed")
//   fixed       no recip - pairs
//   mutual      mutual polarization, and the iterations it needs (the smallest
//               iteration limit that converges)
//   per iter    (mutual - direct)/iterations: one induced field (real and
//               reciprocal space) and one DIIS step

#include "AmoebaWaterSupport.h"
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
#include <random>
#include <string>

using namespace RaduVO;

namespace {

/** AMOEBA-like waters on a cubic lattice filling a periodic cube at 0.997 g/cm^3, randomly oriented. */
struct WaterBox {
    System system;
    AmoebaMultipoleForce* force;
    std::vector<Vec3> positions;
    double edge;

    WaterBox(int numWaters, AmoebaMultipoleForce::PolarizationType type, double cutoff, double alpha, int grid) {
        force = new AmoebaMultipoleForce();
        edge = std::cbrt(numWaters*0.0299);
        const int perSide = (int) std::ceil(std::cbrt((double) numWaters));
        const double spacing = edge/perSide;
        AmoebaBench::addWaters(system, *force, positions, numWaters, spacing);
        system.setDefaultPeriodicBoxVectors(Vec3(edge, 0, 0), Vec3(0, edge, 0), Vec3(0, 0, edge));
        force->setNonbondedMethod(AmoebaMultipoleForce::PME);
        force->setCutoffDistance(cutoff);
        force->setEwaldErrorTolerance(5e-4);
        if (grid > 0)
            force->setPMEParameters(alpha, grid, grid, grid);
        force->setPolarizationType(type);
        force->setMutualInducedTargetEpsilon(1e-5);
        system.addForce(force);
    }
};

struct Timing {
    double milliseconds = -1;
    double alpha = 0;
    int grid = 0;
};

/** Milliseconds per force evaluation (negative when the evaluation fails) and the grid used. */
Timing timeEvaluation(int numWaters, AmoebaMultipoleForce::PolarizationType type, int maxIterations, double cutoff,
                      double alpha, int grid, const std::string& precision) {
    WaterBox box(numWaters, type, cutoff, alpha, grid);
    box.force->setMutualInducedMaxIterations(maxIterations);
    VerletIntegrator integrator(0.001);
    Context context(box.system, integrator, Platform::getPlatformByName("VUD"), {{"Precision", precision}});
    context.setPositions(box.positions);
    Timing timing;
    int ny, nz;
    box.force->getPMEParametersInContext(context, timing.alpha, timing.grid, ny, nz);
    try {
        context.getForces();
    }
    catch (const RaduVOException&) {
        return timing;
    }
    // The fastest of five batches of five evaluations: on a shared machine
    // the minimum is the least disturbed figure.
    const int batches = 5, repeats = 5;
    for (int batch = 0; batch < batches; batch++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; i++) {
            // A fresh position each time, so every evaluation is complete.
            std::vector<Vec3> moved = box.positions;
            moved[0][0] += 1e-6*(batch*repeats+i+1);
            context.setPositions(moved);
            context.getForces();
        }
        auto end = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(end-start).count()/repeats;
        if (timing.milliseconds < 0 || ms < timing.milliseconds)
            timing.milliseconds = ms;
    }
    return timing;
}

} // namespace

int main(int argc, char** argv) {
    const std::string precision = (argc > 1 ? argv[1] : "single");
    Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    std::printf("AMOEBA multipoles with PME, %s precision, milliseconds per evaluation\n", precision.c_str());
    std::printf("%6s %6s %5s %8s %9s %8s %8s %8s %8s %6s %9s\n", "atoms", "cutoff", "grid", "direct", "no recip", "recip",
                "pairs", "fixed", "mutual", "iters", "per iter");
    const struct {
        int waters;
        double cutoff;
    } boxes[] = {{216, 0.7}, {512, 0.8}, {1000, 0.9}, {2000, 0.9}};
    for (const auto& b : boxes) {
        int iterations = 1;
        while (iterations < 60 &&
               timeEvaluation(b.waters, AmoebaMultipoleForce::Mutual, iterations, b.cutoff, 0, 0, precision).milliseconds < 0)
            iterations++;
        const Timing direct = timeEvaluation(b.waters, AmoebaMultipoleForce::Direct, 0, b.cutoff, 0, 0, precision);
        // The same alpha with the smallest grid (an alpha of 0 would choose the grid again).
        const Timing noRecip = timeEvaluation(b.waters, AmoebaMultipoleForce::Direct, 0, b.cutoff, direct.alpha, 5, precision);
        const Timing shortCutoff = timeEvaluation(b.waters, AmoebaMultipoleForce::Direct, 0, 0.25, direct.alpha, 5, precision);
        const Timing mutual = timeEvaluation(b.waters, AmoebaMultipoleForce::Mutual, 100, b.cutoff, 0, 0, precision);
        const double recip = direct.milliseconds-noRecip.milliseconds;
        const double pairs = noRecip.milliseconds-shortCutoff.milliseconds;
        std::printf("%6d %6.2f %5d %8.2f %9.2f %8.2f %8.2f %8.2f %8.2f %6d %9.2f\n", 3*b.waters, b.cutoff, direct.grid,
                    direct.milliseconds, noRecip.milliseconds, recip, pairs, shortCutoff.milliseconds, mutual.milliseconds, iterations,
                    (mutual.milliseconds-direct.milliseconds)/iterations);
    }
    return 0;
}
