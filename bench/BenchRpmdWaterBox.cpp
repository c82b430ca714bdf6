// Ring-polymer benchmark: one step of the demo's SPC/E box of 216 waters
// (PME 0.9 nm) with 8 and 32 beads, with every force group on every bead and
// with the PME reciprocal space (group 1) contracted to the centroid, split
// into bead force evaluations, normal-mode kernels and bead copies.
//
// The ring-polymer integrator applies no constraints, so harmonic O-H and
// H-H bonds are added to keep the molecules together (flexible water, 0.5 fs
// steps); the figures are about cost, not about water.
//
// How the split is measured (each figure the mean over repeated calls, the
// device queue drained before the clock stops):
//   step      RPMDIntegrator::step: thermostat, mode propagation, forces of all beads
//   forces    computeForces of an equal kernel on the same context: every bead
//             copied in, evaluated and copied out, plus the contractions
//   evals     the host evaluations alone: numCopies x (uncontracted groups)
//             + contracted copies x (their groups), same configuration
//   copies    the bead pass of a kernel evaluating no force group minus as many
//             evaluations of no group: per bead the copy in, virtual sites,
//             box check and copy out (contraction kernels not included)
//   modes     the normal-mode kernels (thermostat twice, half kicks, free ring
//             propagation): a kernel evaluating no force group, its step with
//             valid forces minus its bead pass
// Each figure is the fastest of three rounds of --steps calls.
#include "WaterBox.h"

#include "CommonIntegrateRPMDStepKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

VarnContext& deviceContext(Context& context) {
    return *static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData())->contexts[0];
}

void drain(Context& context) {
    deviceContext(context).getQueue().finish();
}

struct Row {
    int copies;
    bool contracted;
    std::string precision;
    double step, forces, evals, copies_, modes;
};

Row measure(int copies, bool contracted, const std::string& precision, int steps) {
    WaterBox::Options options;
    options.molecules = 216;
    WaterBox::Box box = WaterBox::build(options);
    WaterBox::WaterModel model;
    HarmonicBondForce* bonds = new HarmonicBondForce();
    for (int m = 0; m < box.molecules; m++) {
        bonds->addBond(3*m, 3*m+1, model.bondOH, 345000);
        bonds->addBond(3*m, 3*m+2, model.bondOH, 345000);
        bonds->addBond(3*m+1, 3*m+2, model.distanceHH(), 345000);
    }
    box.system.addForce(bonds);
    std::map<int, int> contractions;
    if (contracted)
        contractions[options.reciprocalGroup] = 1;
    const double dt = 0.0005;
    RPMDIntegrator integrator(copies, 300.0, 1.0, dt, contractions);
    integrator.setRandomNumberSeed(5);
    Platform& platform = WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
    Context context(box.system, integrator, platform, {{"Precision", precision}});
    context.setPositions(box.positions);
    integrator.step(3);
    drain(context);

    Row row;
    row.copies = copies;
    row.contracted = contracted;
    row.precision = precision;
    ContextImpl& impl = Platform::getContextImpl(context);
    // Other work on the machine only ever adds time: each figure is the
    // fastest of several rounds.
    const int rounds = 3;
    auto timed = [&](const std::function<void()>& work) {
        double best = 1e300;
        for (int round = 0; round < rounds; round++) {
            drain(context);
            double start = WaterBox::now();
            for (int i = 0; i < steps; i++)
                work();
            drain(context);
            best = std::min(best, 1e3*(WaterBox::now()-start)/steps);
        }
        return best;
    };
    row.step = timed([&] { integrator.step(1); });

    // An equal kernel on the same context for the force part of the step.
    Kernel kernel = platform.createKernel("IntegrateRPMDStep", impl);
    CommonIntegrateRPMDStepKernel& rpmd = kernel.getAs<CommonIntegrateRPMDStepKernel>();
    rpmd.initialize(box.system, integrator);
    std::vector<Vec3> positions = context.getPositions();
    std::vector<Vec3> velocities = context.getVelocities();
    for (int copy = 0; copy < copies; copy++) {
        rpmd.setPositions(copy, positions);
        rpmd.setVelocities(copy, velocities);
    }
    rpmd.initializeKernels(impl);
    row.forces = timed([&] { rpmd.computeForces(impl); });
    row.evals = timed([&] {
        for (int copy = 0; copy < copies; copy++)
            impl.calcForcesAndEnergy(true, false, rpmd.getGroupsNotContracted());
        for (const auto& entry : rpmd.getGroupsByCopies())
            for (int copy = 0; copy < entry.first; copy++)
                impl.calcForcesAndEnergy(true, false, entry.second);
    });

    // The normal-mode kernels: a kernel that evaluates no force group, its
    // step with valid forces (one bead pass inside) minus that bead pass.
    RPMDIntegrator idle(copies, 300.0, 1.0, dt);
    idle.setIntegrationForceGroups(0);
    idle.setRandomNumberSeed(integrator.getRandomNumberSeed());
    Kernel idleKernel = platform.createKernel("IntegrateRPMDStep", impl);
    CommonIntegrateRPMDStepKernel& modes = idleKernel.getAs<CommonIntegrateRPMDStepKernel>();
    modes.initialize(box.system, idle);
    for (int copy = 0; copy < copies; copy++) {
        modes.setPositions(copy, positions);
        modes.setVelocities(copy, velocities);
    }
    modes.initializeKernels(impl);
    const double idleStep = timed([&] { modes.execute(impl, idle, true); });
    const double idleForces = timed([&] { modes.computeForces(impl); });
    const double idleEvals = timed([&] {
        for (int copy = 0; copy < copies; copy++)
            impl.calcForcesAndEnergy(true, false, 0);
    });
    row.modes = idleStep-idleForces;
    row.copies_ = idleForces-idleEvals;
    std::cout << "  measured " << copies << " beads" << (contracted ? ", reciprocal space on the centroid" : "") << ", "
              << precision << std::endl;
    return row;
}

} // namespace

int main(int argc, char** argv) {
    int steps = 10;
    std::vector<std::string> precisions = {"single", "mixed"};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--steps" && i+1 < argc)
            steps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--precision" && i+1 < argc)
            precisions = {argv[++i]};
        else {
            std::cout << "Usage: BenchRpmdWaterBox [--steps N] [--precision single|mixed|double]\n";
            return (arg == "--help" || arg == "-h" ? 0 : 1);
        }
    }
    try {
        std::vector<Row> rows;
        for (const std::string& precision : precisions)
            for (int copies : {8, 32})
                for (bool contracted : {false, true})
                    rows.push_back(measure(copies, contracted, precision, steps));
        std::cout << "\nRPMD, 216 SPC/E waters (648 atoms), PME 0.9 nm, 0.5 fs; ms per step\n";
        std::cout << std::setw(6) << "beads" << std::setw(12) << "recip" << std::setw(8) << "prec" << std::setw(10) << "step"
                  << std::setw(10) << "forces" << std::setw(10) << "evals" << std::setw(10) << "copies" << std::setw(10) << "modes"
                  << std::setw(12) << "ps/day" << "\n";
        for (const Row& r : rows)
            std::cout << std::fixed << std::setprecision(2) << std::setw(6) << r.copies << std::setw(12)
                      << (r.contracted ? "centroid" : "all beads") << std::setw(8) << r.precision << std::setw(10) << r.step
                      << std::setw(10) << r.forces << std::setw(10) << r.evals << std::setw(10) << r.copies_ << std::setw(10)
                      << r.modes << std::setw(12) << 0.5*86400.0/r.step << "\n" << std::defaultfloat;
    }
    catch (const std::exception& e) {
        std::cerr << "BenchRpmdWaterBox: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
