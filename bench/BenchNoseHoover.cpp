// Nose-Hoover benchmark on the demo's SPC/E box (PME 0.9 nm, SETTLE, 2 fs):
// milliseconds per step of the Nose-Hoover integrator (one whole-system
// chain of 3 beads, 3 sub-steps, 7 Yoshida-Suzuki weights) against the
// Verlet integrator on the same equilibrated configuration, and the time to
// create a Context with each integrator. The Nose-Hoover kernel compiles six
// programs of its own (the step program, one chain propagation per
// Yoshida-Suzuki order and the chain utilities); the difference of the
// creation times is their cost. PoCL caches compiled programs on disk, so
// the first creation in a fresh cache is the cold figure and the repeated
// ones the warm figure.
//
// Usage: BenchNoseHoover [--atoms N,N,...] [--precisions P,P,...] [--steps N] [--equilibration N] [--creations N]
#include "WaterBox.h"

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/NoseHooverIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "WaterBenchSupport.h"

using namespace RaduVO;

namespace {

using WaterBench::drain;
using WaterBench::platform;
using WaterBench::timeSteps;

/** Wall time (ms) to create a Context (with its kernels and programs) and set its state. */
double timeCreation(const WaterBox::Box& box, Integrator& integrator, const std::string& precision) {
    double start = WaterBox::now();
    Context context(box.system, integrator, platform(), {{"Precision", precision}});
    context.setPositions(box.positions);
    drain(context);
    return 1e3*(WaterBox::now()-start);
}

} // namespace

int main(int argc, char** argv) {
    try {
        WaterBench::Options options = WaterBench::parse(argc, argv, "BenchNoseHoover", true);
        std::cout << "Nose-Hoover against Verlet, SPC/E water, PME 0.9 nm, SETTLE, 2 fs\n";
        std::cout << std::setw(7) << "atoms" << std::setw(8) << "prec" << std::setw(12) << "Verlet ms" << std::setw(12) << "NH ms"
                  << std::setw(10) << "NH/V" << std::setw(14) << "NH T (K)" << "\n" << std::flush;
        for (const std::string& precision : options.precisions)
            for (int atoms : options.atoms) {
                WaterBox::Options boxOptions;
                boxOptions.molecules = atoms/3;
                WaterBox::Box box = WaterBox::build(boxOptions);
                std::vector<Vec3> positions, velocities;
                {
                    LangevinMiddleIntegrator langevin(300.0, 1.0, 0.002);
                    langevin.setRandomNumberSeed(7);
                    Context context(box.system, langevin, platform(), {{"Precision", precision}});
                    context.setPositions(box.positions);
                    WaterBox::equilibrate(langevin, options.equilibration);
                    positions = context.getPositions();
                    velocities = context.getVelocities();
                }
                VerletIntegrator verlet(0.002);
                Context verletContext(box.system, verlet, platform(), {{"Precision", precision}});
                verletContext.setPositions(positions);
                verletContext.setVelocities(velocities);
                const double verletMs = timeSteps(verlet, verletContext, options.steps);
                NoseHooverIntegrator noseHoover(300.0, 1.0, 0.002);
                Context noseHooverContext(box.system, noseHoover, platform(), {{"Precision", precision}});
                noseHooverContext.setPositions(positions);
                noseHooverContext.setVelocities(velocities);
                const double noseHooverMs = timeSteps(noseHoover, noseHooverContext, options.steps);
                const double t = box.temperature(noseHooverContext.getKineticEnergy());
                std::cout << std::fixed << std::setw(7) << box.atoms() << std::setw(8) << precision << std::setprecision(3)
                          << std::setw(12) << verletMs << std::setw(12) << noseHooverMs << std::setprecision(2) << std::setw(10)
                          << noseHooverMs/verletMs << std::setprecision(1) << std::setw(14) << t << std::defaultfloat << "\n"
                          << std::flush;
            }
        std::cout << "\nContext creation (ms), 3000-atom box; the first of each is the coldest\n" << std::flush;
        WaterBox::Options boxOptions;
        boxOptions.molecules = 1000;
        WaterBox::Box box = WaterBox::build(boxOptions);
        for (const std::string& precision : options.precisions) {
            std::vector<double> verletTimes, noseHooverTimes;
            for (int i = 0; i < options.creations; i++) {
                NoseHooverIntegrator noseHoover(300.0, 1.0, 0.002);
                noseHooverTimes.push_back(timeCreation(box, noseHoover, precision));
                VerletIntegrator verlet(0.002);
                verletTimes.push_back(timeCreation(box, verlet, precision));
            }
            std::cout << "  " << std::setw(7) << precision << "  Nose-Hoover:";
            for (double ms : noseHooverTimes)
                std::cout << " " << std::fixed << std::setprecision(0) << ms;
            std::cout << "   Verlet:";
            for (double ms : verletTimes)
                std::cout << " " << std::fixed << std::setprecision(0) << ms;
            std::cout << std::defaultfloat << "\n" << std::flush;
        }
    }
    catch (const std::exception& e) {
        std::cerr << "BenchNoseHoover: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
