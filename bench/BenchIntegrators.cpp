// Integrator benchmark: ms per step of the Langevin, variable-step Verlet and
// variable-step Langevin integrators against Langevin middle on the demo's
// SPC/E water box (PME 0.9 nm, SETTLE), at several sizes and precisions.
// Each box is equilibrated once with Langevin middle; every integrator then
// starts from the same positions and velocities. The variable-step rows also
// report their mean step, and all rows the simulated ns per day. The last
// column isolates the integrator's own cost: the same steps with no force
// group integrated (the force evaluation then only clears and reduces the
// buffers), the variable steps capped at their mean step.
//
// Usage: BenchIntegrators [--atoms N,N,...] [--precisions P,P,...] [--steps N]
//                         [--equilibration N] [--error-tol D]
#include "WaterBox.h"

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinIntegrator.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/VariableLangevinIntegrator.h"
#include "raduvo/VariableVerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

struct Options {
    std::vector<int> atoms = {3000, 12000};
    std::vector<std::string> precisions = {"single", "mixed"};
    int steps = 100;
    int equilibration = 600;
    double errorTol = 2e-3;     // nm: the step is sqrt(errorTol / rms acceleration)
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i+1 >= argc)
            throw std::invalid_argument("unknown option or missing value: '" + arg + "'");
        const std::string value = argv[++i];
        if (arg == "--atoms") {
            options.atoms.clear();
            for (const std::string& item : WaterBox::splitList(value))
                options.atoms.push_back(std::max(600, std::atoi(item.c_str())));
        }
        else if (arg == "--precisions")
            options.precisions = WaterBox::splitList(value);
        else if (arg == "--steps")
            options.steps = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--equilibration")
            options.equilibration = std::max(0, std::atoi(value.c_str()));
        else if (arg == "--error-tol")
            options.errorTol = std::atof(value.c_str());
        else
            throw std::invalid_argument("unknown option '" + arg + "'");
    }
    return options;
}

/** Waits until the device has finished everything queued for the context. */
void drain(Context& context) {
    ContextImpl& impl = Platform::getContextImpl(context);
    static_cast<VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0]->getQueue().finish();
}

/** Mean ms per step over `steps` steps after a few untimed ones, and the mean step size (ps). */
void timeSteps(Context& context, Integrator& integrator, int steps, double& msPerStep, double& meanStep) {
    integrator.step(std::max(5, steps/10));
    drain(context);
    const double t0 = context.getTime(), start = WaterBox::now();
    integrator.step(steps);
    drain(context);
    msPerStep = 1e3*(WaterBox::now()-start)/steps;
    meanStep = (context.getTime()-t0)/steps;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        Platform& platform = WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
        std::cout << "SPC/E water, PME 0.9 nm, SETTLE, 300 K, friction 1/ps; fixed steps 2 fs; variable steps with error tolerance "
                  << options.errorTol << "\n";
        std::cout << std::setw(7) << "atoms" << std::setw(8) << "prec" << std::setw(22) << "integrator" << std::setw(10) << "ms/step"
                  << std::setw(12) << "step (fs)" << std::setw(10) << "ns/day" << std::setw(14) << "integr only" << "\n" << std::flush;
        for (const std::string& precision : options.precisions)
            for (int atoms : options.atoms) {
                WaterBox::Options boxOptions;
                boxOptions.molecules = atoms/3;
                WaterBox::Box box = WaterBox::build(boxOptions);
                std::vector<Vec3> positions, velocities;
                {
                    LangevinMiddleIntegrator integrator(300.0, 1.0, 0.002);
                    integrator.setRandomNumberSeed(7);
                    Context context(box.system, integrator, platform, {{"Precision", precision}});
                    context.setPositions(box.positions);
                    WaterBox::equilibrate(integrator, options.equilibration);
                    positions = context.getPositions();
                    velocities = context.getVelocities();
                }
                LangevinMiddleIntegrator middle(300.0, 1.0, 0.002);
                LangevinIntegrator langevin(300.0, 1.0, 0.002);
                VariableVerletIntegrator variableVerlet(options.errorTol);
                VariableLangevinIntegrator variableLangevin(300.0, 1.0, options.errorTol);
                const std::pair<const char*, Integrator*> rows[] = {{"Langevin middle", &middle}, {"Langevin", &langevin},
                        {"variable Verlet", &variableVerlet}, {"variable Langevin", &variableLangevin}};
                for (const auto& row : rows) {
                    Context context(box.system, *row.second, platform, {{"Precision", precision}});
                    context.setPositions(positions);
                    context.setVelocities(velocities);
                    double ms, step, integration, unused;
                    timeSteps(context, *row.second, options.steps, ms, step);
                    if (auto* v = dynamic_cast<VariableVerletIntegrator*>(row.second))
                        v->setMaximumStepSize(step);
                    if (auto* v = dynamic_cast<VariableLangevinIntegrator*>(row.second))
                        v->setMaximumStepSize(step);
                    row.second->setIntegrationForceGroups(0);
                    timeSteps(context, *row.second, options.steps, integration, unused);
                    std::cout << std::setw(7) << box.atoms() << std::setw(8) << precision << std::setw(22) << row.first << std::fixed
                              << std::setprecision(3) << std::setw(10) << ms << std::setw(12) << 1e3*step << std::setprecision(2)
                              << std::setw(10) << step*1e-3*86400.0/(ms*1e-3) << std::setprecision(3) << std::setw(14) << integration
                              << std::defaultfloat << "\n" << std::flush;
                }
            }
    }
    catch (const std::invalid_argument& e) {
        std::cerr << "BenchIntegrators: " << e.what() << std::endl;
        return 2;
    }
    catch (const std::exception& e) {
        std::cerr << "BenchIntegrators: error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
