// Custom-integrator benchmark on the demo's SPC/E box (PME 0.9 nm, SETTLE,
// 2 fs): milliseconds per step of a velocity Verlet written as custom steps
// (half kick, drift, constrain with the velocity correction, half kick,
// constrain velocities) against the built-in Verlet integrator on the same
// equilibrated configuration, and the time of the first custom step, which
// compiles the step list (host expressions and the device programs of the
// per-DOF steps, sums, random numbers and kinetic energy). PoCL caches
// compiled programs on disk: run with POCL_KERNEL_CACHE=0 for the cold figure.
//
// Usage: BenchCustomIntegrator [--atoms N,N,...] [--precisions P,P,...] [--steps N] [--equilibration N]
#include "WaterBox.h"

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/CustomIntegrator.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "WaterBenchSupport.h"

using namespace RaduVO;

namespace {

using WaterBench::drain;
using WaterBench::platform;
using WaterBench::timeSteps;

void addVelocityVerlet(CustomIntegrator& integrator) {
    integrator.addPerDofVariable("x1", 0);
    integrator.addComputePerDof("v", "v+0.5*dt*f/m");
    integrator.addComputePerDof("x", "x+dt*v");
    integrator.addComputePerDof("x1", "x");
    integrator.addConstrainPositions();
    integrator.addComputePerDof("v", "v+0.5*dt*f/m+(x-x1)/dt");
    integrator.addConstrainVelocities();
}

} // namespace

int main(int argc, char** argv) {
    try {
        WaterBench::Options options = WaterBench::parse(argc, argv, "BenchCustomIntegrator", false);
        std::cout << "Custom velocity Verlet against Verlet, SPC/E water, PME 0.9 nm, SETTLE, 2 fs\n";
        std::cout << std::setw(7) << "atoms" << std::setw(8) << "prec" << std::setw(12) << "Verlet ms" << std::setw(12)
                  << "custom ms" << std::setw(10) << "C/V" << std::setw(16) << "1st step ms" << std::setw(12) << "T V (K)" << std::setw(12) << "T C (K)"
                  << "\n" << std::flush;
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
                CustomIntegrator custom(0.002);
                addVelocityVerlet(custom);
                Context customContext(box.system, custom, platform(), {{"Precision", precision}});
                customContext.setPositions(positions);
                customContext.setVelocities(velocities);
                // Compile the force programs first, so the first step's time is the build plus one step.
                customContext.getForces();
                drain(customContext);
                double start = WaterBox::now();
                custom.step(1);
                drain(customContext);
                const double firstMs = 1e3*(WaterBox::now()-start);
                const double customMs = timeSteps(custom, customContext, options.steps);
                const double t = box.temperature(customContext.getKineticEnergy());
                const double tVerlet = box.temperature(verletContext.getKineticEnergy());
                std::cout << std::fixed << std::setw(7) << box.atoms() << std::setw(8) << precision << std::setprecision(3)
                          << std::setw(12) << verletMs << std::setw(12) << customMs << std::setprecision(2) << std::setw(10)
                          << customMs/verletMs << std::setprecision(1) << std::setw(16) << firstMs << std::setw(12) << tVerlet << std::setw(12) << t
                          << std::defaultfloat << "\n" << std::flush;
            }
    }
    catch (const std::exception& e) {
        std::cerr << "BenchCustomIntegrator: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
