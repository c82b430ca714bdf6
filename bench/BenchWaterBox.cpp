// Water-box benchmark: the demo's SPC/E box (PME, SETTLE, Langevin middle,
// 2 fs) at several sizes and precisions, with the time per step split into
// force evaluation and integration and the force evaluation split into
// direct space, PME reciprocal space and bonded work; energy drift of NVE
// runs; and a 17 496-atom box with a 1.0 nm cutoff for comparison with
// CPU engines.
//
// Parts (--part, repeatable; default all):
//   table      sizes x precisions: ns/day, ms per step and its split
//   nve        Verlet, 1 fs, drift of the total energy per ns and degree of freedom
//   reference  17 496 atoms, 1.0 nm cutoff, 2 fs: ns/day
//
// --device-index LIST is passed as the "DeviceIndex" property of the table
// and reference contexts: "0,0" runs each evaluation in shares on two device
// contexts of device 0, which on one device measures the cost of the
// multi-device staging and gathering, not a speed-up. The split of the
// table then times the bonded program of device context 0 alone.
//
// How the split is measured. Force groups: the nonbonded force's direct
// space and its exclusion corrections are group 0, its reciprocal space
// group 1. Each figure is the mean of repeated evaluations of the same
// configuration, with the device queue drained before the clock stops:
//   step      integrator step (one force evaluation plus integration)
//   force     evaluation of all groups; integration = step - force
//   fixed     evaluation of no group (clearing and reducing the buffers)
//   PME       evaluation of group 1 - fixed
//   bonded    the merged bonded program alone (the exclusion corrections)
//   direct    evaluation of group 0 - fixed - bonded
#include "WaterBox.h"

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Units.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace RaduVO;

namespace {

struct BenchOptions {
    std::vector<int> atoms = {3000, 12000, 48000};
    std::vector<std::string> precisions = {"single", "mixed"};
    std::vector<std::string> nvePrecisions = {"mixed", "double"};
    std::set<std::string> parts;
    int equilibration = 600;    // Langevin steps from the lattice before timing
    int steps = 100;            // timed steps per configuration
    int evaluations = 30;       // timed force evaluations per figure
    double nvePicoseconds = 20;
    int nveAtoms = 3000;
    int nveEquilibration = 3000;
    std::string deviceIndex;    // "DeviceIndex" of the table and reference contexts
};

void usage(std::ostream& out) {
    out << "Usage: BenchWaterBox [--part table|nve|reference]... [--atoms N,N,...] [--precisions P,P,...]\n"
           "                     [--steps N] [--evaluations N] [--equilibration N]\n"
           "                     [--nve-ps T] [--nve-atoms N] [--nve-precisions P,P,...] [--nve-equilibration N]\n"
           "                     [--device-index LIST]\n";
}

int toInt(const std::string& option, const std::string& text, int minimum) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < minimum || value > 100000000)
        throw std::invalid_argument("option " + option + ": bad value '" + text + "'");
    return (int) value;
}

BenchOptions parse(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            std::exit(0);
        }
        if (i+1 >= argc)
            throw std::invalid_argument("unknown option or missing value: '" + arg + "'");
        std::string value = argv[++i];
        if (arg == "--part") {
            if (value != "table" && value != "nve" && value != "reference")
                throw std::invalid_argument("--part must be table, nve or reference");
            options.parts.insert(value);
        }
        else if (arg == "--atoms") {
            options.atoms.clear();
            for (const std::string& item : WaterBox::splitList(value))
                options.atoms.push_back(toInt(arg, item, 600));
        }
        else if (arg == "--precisions")
            options.precisions = WaterBox::splitList(value);
        else if (arg == "--nve-precisions")
            options.nvePrecisions = WaterBox::splitList(value);
        else if (arg == "--steps")
            options.steps = toInt(arg, value, 1);
        else if (arg == "--evaluations")
            options.evaluations = toInt(arg, value, 1);
        else if (arg == "--equilibration")
            options.equilibration = toInt(arg, value, 0);
        else if (arg == "--nve-ps")
            options.nvePicoseconds = std::atof(value.c_str());
        else if (arg == "--nve-atoms")
            options.nveAtoms = toInt(arg, value, 600);
        else if (arg == "--nve-equilibration")
            options.nveEquilibration = toInt(arg, value, 0);
        else if (arg == "--device-index")
            options.deviceIndex = value;
        else
            throw std::invalid_argument("unknown option '" + arg + "'");
    }
    if (options.parts.empty())
        options.parts = {"table", "nve", "reference"};
    return options;
}

Platform& platform() {
    return WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
}

/** The first device context of a context on this platform. */
VarnContext& deviceContext(Context& context) {
    ContextImpl& impl = Platform::getContextImpl(context);
    return *static_cast<VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0];
}

/** Waits until the device has finished everything queued for the context. */
void drain(Context& context) {
    deviceContext(context).getQueue().finish();
}

/** Mean wall time (ms) of one force evaluation of groups. */
double timeEvaluation(Context& context, int groups, int repeats) {
    ContextImpl& impl = Platform::getContextImpl(context);
    impl.calcForcesAndEnergy(true, false, groups);
    drain(context);
    double start = WaterBox::now();
    for (int i = 0; i < repeats; i++)
        impl.calcForcesAndEnergy(true, false, groups);
    drain(context);
    return 1e3*(WaterBox::now()-start)/repeats;
}

/** Mean wall time (ms) of the merged bonded program for groups. */
double timeBonded(Context& context, int groups, int repeats) {
    VarnBondedUtilities& bonded = deviceContext(context).getBondedUtilities();
    bonded.computeInteractions(groups);
    drain(context);
    double start = WaterBox::now();
    for (int i = 0; i < repeats; i++)
        bonded.computeInteractions(groups);
    drain(context);
    return 1e3*(WaterBox::now()-start)/repeats;
}

struct Row {
    int atoms;
    std::string precision;
    double nsPerDay, step, force, integration, direct, pme, bonded, overhead;
};

/** A box with a Langevin context, equilibrated from the lattice. */
struct Simulation {
    WaterBox::Box box;
    std::unique_ptr<LangevinMiddleIntegrator> integrator;
    std::unique_ptr<Context> context;
    Simulation(int molecules, double cutoff, const std::string& precision, int equilibration,
            const std::string& deviceIndex) {
        WaterBox::Options options;
        options.molecules = molecules;
        options.cutoff = cutoff;
        box = WaterBox::build(options);
        integrator.reset(new LangevinMiddleIntegrator(300.0, 1.0, 0.002));
        integrator->setRandomNumberSeed(7);
        context.reset(new Context(box.system, *integrator, platform(), {{"Precision", precision}, {"DeviceIndex", deviceIndex}}));
        context->setPositions(box.positions);
        WaterBox::equilibrate(*integrator, equilibration);
    }
    /** Mean wall time (ms) of one integrator step, after a few untimed ones. */
    double timeSteps(int steps) {
        integrator->step(std::max(5, steps/10));
        drain(*context);
        double start = WaterBox::now();
        integrator->step(steps);
        drain(*context);
        return 1e3*(WaterBox::now()-start)/steps;
    }
};

double nsPerDay(double msPerStep, double stepSize) {
    return stepSize*1e-3*86400.0/(msPerStep*1e-3);
}

Row measure(int atoms, const std::string& precision, const BenchOptions& options) {
    Simulation sim(atoms/3, 0.9, precision, options.equilibration, options.deviceIndex);
    Row row;
    row.atoms = sim.box.atoms();
    row.precision = precision;
    row.step = sim.timeSteps(options.steps);
    row.force = timeEvaluation(*sim.context, -1, options.evaluations);
    row.overhead = timeEvaluation(*sim.context, 0, options.evaluations);
    double group0 = timeEvaluation(*sim.context, 1<<0, options.evaluations);
    double group1 = timeEvaluation(*sim.context, 1<<1, options.evaluations);
    row.bonded = timeBonded(*sim.context, 1<<0, options.evaluations);
    row.pme = group1-row.overhead;
    row.direct = group0-row.overhead-row.bonded;
    row.integration = row.step-row.force;
    row.nsPerDay = nsPerDay(row.step, 0.002);
    double t = sim.box.temperature(sim.context->getKineticEnergy());
    double u = sim.context->getPotentialEnergy()/sim.box.molecules;
    std::cout << "  measured " << row.atoms << " atoms, " << precision << " (after equilibration: T " << std::fixed
              << std::setprecision(1) << t << " K, Epot " << std::setprecision(2) << u << " kJ/mol per molecule)"
              << std::defaultfloat << std::endl;
    return row;
}

void printTable(const std::vector<Row>& rows) {
    std::cout << "\nSPC/E water, PME 0.9 nm, SETTLE, Langevin middle, 2 fs (times in ms per step or evaluation)\n";
    std::cout << std::setw(7) << "atoms" << std::setw(8) << "prec" << std::setw(9) << "ns/day" << std::setw(9) << "step"
              << std::setw(9) << "force" << std::setw(9) << "integr" << std::setw(9) << "direct" << std::setw(9) << "PME"
              << std::setw(9) << "bonded" << std::setw(9) << "fixed" << std::setw(12) << "us/atom" << "\n";
    for (const Row& r : rows)
        std::cout << std::fixed << std::setw(7) << r.atoms << std::setw(8) << r.precision << std::setprecision(2)
                  << std::setw(9) << r.nsPerDay << std::setw(9) << r.step << std::setw(9) << r.force << std::setw(9)
                  << r.integration << std::setw(9) << r.direct << std::setw(9) << r.pme << std::setw(9) << r.bonded
                  << std::setw(9) << r.overhead << std::setprecision(3) << std::setw(12) << 1e3*r.step/r.atoms << "\n"
                  << std::defaultfloat;
    // Growth: the exponent k of step time ~ atoms^k between consecutive sizes.
    std::cout << "Cost growth (step time ~ atoms^k between consecutive sizes):\n";
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t j = i+1; j < rows.size(); j++)
            if (rows[j].precision == rows[i].precision && rows[j].atoms > rows[i].atoms) {
                double k = std::log(rows[j].step/rows[i].step)/std::log((double) rows[j].atoms/rows[i].atoms);
                std::cout << "  " << rows[i].precision << " " << rows[i].atoms << " -> " << rows[j].atoms << ": k = "
                          << std::fixed << std::setprecision(2) << k << std::defaultfloat << "\n";
                break;
            }
    std::cout << std::flush;
}

/**
 * Least-squares slope of y against x and its standard error from the
 * residuals (an underestimate when the samples are correlated).
 */
std::pair<double, double> slope(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = x.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; i++) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; i++) {
        sxy += (x[i]-mx)*(y[i]-my);
        sxx += (x[i]-mx)*(x[i]-mx);
    }
    double b = sxy/sxx, residuals = 0;
    for (size_t i = 0; i < n; i++) {
        double r = y[i]-my-b*(x[i]-mx);
        residuals += r*r;
    }
    return {b, n > 2 ? std::sqrt(residuals/(n-2)/sxx) : 0.0};
}

void runNve(const BenchOptions& options) {
    std::cout << "\nNVE: Verlet 1 fs, " << options.nvePicoseconds << " ps, " << options.nveAtoms
              << " atoms, PME 0.9 nm, SETTLE (start equilibrated with Langevin middle at 300 K in mixed precision)\n"
              << std::flush;
    Simulation start(options.nveAtoms/3, 0.9, "mixed", options.nveEquilibration, "");
    std::vector<Vec3> positions = start.context->getPositions();
    std::vector<Vec3> velocities = start.context->getVelocities();
    const int dof = start.box.degreesOfFreedom();
    const int steps = (int) std::lround(options.nvePicoseconds/0.001);
    const int sampleEvery = 100;
    std::cout << std::setw(8) << "prec" << std::setw(12) << "<T>(K)" << std::setw(14) << "E0(kJ/mol)" << std::setw(12)
              << "sd(E)" << std::setw(21) << "drift kJ/mol/ns" << std::setw(16) << "per ns per dof" << std::setw(14)
              << "kT/ns/dof" << std::setw(10) << "ns/day" << "\n" << std::flush;
    for (const std::string& precision : options.nvePrecisions) {
        VerletIntegrator integrator(0.001);
        integrator.setConstraintTolerance(1e-6);
        Context context(start.box.system, integrator, platform(), {{"Precision", precision}});
        context.setPositions(positions);
        context.setVelocities(velocities);
        context.applyConstraints(1e-6);
        context.applyVelocityConstraints(1e-6);
        integrator.step(200);   // let the integrator's half-step velocities settle
        std::vector<double> time, energy;
        double sumT = 0;
        double wallSteps = 0;
        for (int done = 0; done <= steps; done += sampleEvery) {
            double kinetic = context.getKineticEnergy();
            double total = context.getPotentialEnergy()+kinetic;
            time.push_back(done*0.001);
            energy.push_back(total);
            sumT += start.box.temperature(kinetic);
            if (done < steps) {
                double t0 = WaterBox::now();
                integrator.step(sampleEvery);
                wallSteps += WaterBox::now()-t0;
            }
        }
        double mean = 0;
        for (double e : energy)
            mean += e;
        mean /= energy.size();
        double sd = 0;
        for (double e : energy)
            sd += (e-mean)*(e-mean);
        sd = std::sqrt(sd/energy.size());
        std::pair<double, double> fit = slope(time, energy);
        double drift = fit.first*1e3, error = fit.second*1e3;   // kJ/mol per ns
        double kT = BOLTZ*300.0;
        std::cout << std::setw(8) << precision << std::fixed << std::setprecision(2) << std::setw(12)
                  << sumT/energy.size() << std::setprecision(1) << std::setw(14) << energy[0] << std::setprecision(3)
                  << std::setw(12) << sd << std::setw(11) << drift << " +-" << std::setw(7) << std::setprecision(1)
                  << error << std::scientific << std::setprecision(3)
                  << std::setw(16) << drift/dof << std::setw(14) << drift/dof/kT << std::fixed << std::setprecision(2)
                  << std::setw(10) << nsPerDay(1e3*wallSteps/steps, 0.001) << std::defaultfloat << "\n" << std::flush;
    }
}

void runReference(const BenchOptions& options) {
    // 18^3 molecules: 17 496 atoms, the size of the CPU engine's published figures.
    std::cout << "\nReference size: 17496 atoms SPC/E, PME 1.0 nm, SETTLE, 2 fs\n" << std::flush;
    for (const std::string& precision : options.precisions) {
        Simulation sim(5832, 1.0, precision, options.equilibration, options.deviceIndex);
        double ms = sim.timeSteps(options.steps);
        std::cout << "  " << std::setw(7) << precision << ": " << std::fixed << std::setprecision(2) << nsPerDay(ms, 0.002)
                  << " ns/day (" << ms << " ms/step)" << std::defaultfloat << "\n" << std::flush;
    }
    std::cout << "  CPU engine on this machine: 57 ns/day (15 cores), 35 ns/day (8 threads), 8.7 ns/day (1 thread)\n";
}

} // namespace

int main(int argc, char** argv) {
    try {
        BenchOptions options = parse(argc, argv);
        std::cout << "Water-box benchmark on " << std::thread::hardware_concurrency() << " logical processors\n"
                  << std::flush;
        if (options.parts.count("table")) {
            std::vector<Row> rows;
            for (const std::string& precision : options.precisions)
                for (int atoms : options.atoms)
                    rows.push_back(measure(atoms, precision, options));
            printTable(rows);
        }
        if (options.parts.count("nve"))
            runNve(options);
        if (options.parts.count("reference"))
            runReference(options);
    }
    catch (const std::invalid_argument& e) {
        std::cerr << "BenchWaterBox: " << e.what() << std::endl;
        usage(std::cerr);
        return 2;
    }
    catch (const std::exception& e) {
        std::cerr << "BenchWaterBox: error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
