// Speed on a CPU device, in one run: the demo's SPC/E box of 17 496 atoms
// (PME 1.0 nm, SETTLE, Langevin middle, 2 fs) in single and mixed
// precision at 1, 8 and all threads beside the CPU engine's figures on this
// machine; the step split by kernel (pair kernel with its pair-slot rate,
// neighbour list, PME stages, bonded, integration, fixed cost); the cost
// growth from 3 000 to 100 000 atoms and the memory per atom; and the time
// from creating the Context to the end of the first step with a cold and a
// warm PoCL kernel cache.
//
// Each measurement runs in a child process (this program again, with
// --child), so that PoCL's thread count and kernel cache can be set per run
// through PoCL's environment variables: POCL_MAX_PTHREAD_COUNT (the pthread
// device of PoCL 3; POCL_CPU_MAX_CU_NUM, its name from PoCL 4 on, is set as
// well) and POCL_CACHE_DIR. The device's compute-unit count is printed, so a
// variable that does not take effect shows. Children report "RESULT key value" lines. On a shared machine
// wall times carry the other users' load, so the load average is printed
// with each part.
//
// Parts (--part, repeatable; default all): energy (of the lattice start, to
// compare builds), rate, split, scaling, startup.
#include "WaterBenchSupport.h"
#include "WaterBox.h"

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "VarnWakeLatency.h"
#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/ContextImpl.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace RaduVO;

namespace {

const int ReferenceMolecules = 5832;   // 18^3 molecules: 17 496 atoms

// The CPU engine's figures for this box on this machine (15 cores).
const std::map<int, double> EngineNsPerDay = {{1, 8.7}, {8, 35.0}, {15, 57.0}};

struct Options {
    std::set<std::string> parts;
    std::vector<std::string> threads = {"1", "8", "all"};
    std::vector<std::string> precisions = {"single", "mixed"};
    std::vector<int> sizes = {3000, 12000, 48000, 100000};
    int steps = 50;
    int equilibration = 50;
    bool trace = false;         // split: also list the launches of the last step
};

std::string program;   // path of this executable, for the children

int toInt(const std::string& text, int minimum) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < minimum || value > 100000000)
        throw std::invalid_argument("bad value '" + text + "'");
    return (int) value;
}

double now() {
    return WaterBox::now();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

/** Resident memory of this process in bytes. */
double residentBytes() {
    std::ifstream in("/proc/self/statm");
    double pages = 0, resident = 0;
    in >> pages >> resident;
    return resident*(double) sysconf(_SC_PAGESIZE);
}

VarnContext& deviceContext(Context& context) {
    ContextImpl& impl = Platform::getContextImpl(context);
    return *static_cast<VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0];
}

double nsPerDay(double msPerStep) {
    return 0.002*1e-3*86400.0/(msPerStep*1e-3);
}

// ---- Children ----

struct Simulation {
    WaterBox::Box box;
    std::unique_ptr<LangevinMiddleIntegrator> integrator;
    std::unique_ptr<Context> context;
    double memory = 0;        // resident bytes the Context added
    double startup = 0;       // seconds from creating the Context to the end of the first step
    /** With serialPme, the PME launches share the main queue (the platform's
     * DisablePmeStream): the split then times each part by itself. */
    Simulation(int molecules, const std::string& precision, bool serialPme = false) {
        WaterBox::Options options;
        options.molecules = molecules;
        options.cutoff = 1.0;
        box = WaterBox::build(options);
        integrator.reset(new LangevinMiddleIntegrator(300.0, 1.0, 0.002));
        integrator->setRandomNumberSeed(7);
        Platform& platform = WaterBench::platform();
        const double before = residentBytes();
        const double start = now();
        std::map<std::string, std::string> properties = {{"Precision", precision}};
        if (serialPme)
            properties[VarnPlatform::VarnDisablePmeStream()] = "true";
        context.reset(new Context(box.system, *integrator, platform, properties));
        context->setPositions(box.positions);
        integrator->step(1);
        WaterBench::drain(*context);
        startup = now()-start;
        memory = residentBytes()-before;
    }
    double timeSteps(int steps) {
        return WaterBench::timeSteps(*integrator, *context, steps);
    }
};

/** CPU time of the whole process (all threads) in seconds. */
double processSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec+1e-9*t.tv_nsec;
}

void childRate(const std::string& precision, int atoms, const Options& options) {
    Simulation sim(atoms/3, precision);
    sim.integrator->step(options.equilibration);
    const double cpu0 = processSeconds();
    const double ms = sim.timeSteps(options.steps);
    // The timed steps and the untimed ones before them (see WaterBench::timeSteps).
    const double cpu = 1e3*(processSeconds()-cpu0)/(options.steps+std::max(5, options.steps/10));
    // Whether the timed steps ran with idle processors polling (see VarnWakeLatency).
    const bool wakeLatencyHeld = VarnWakeLatency::instance().isHeld();
    std::cout << "RESULT atoms " << sim.box.atoms() << "\nRESULT ms " << ms << "\nRESULT cpu " << cpu << "\nRESULT wake " << wakeLatencyHeld
              << "\nRESULT memory " << sim.memory
              << "\nRESULT startup " << sim.startup << "\nRESULT units "
              << deviceContext(*sim.context).getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>() << std::endl;
}

/**
 * Energy evaluations (as a reporter asks for them) at the equilibrated
 * positions: ms per evaluation, the energy read back each time.
 */
void childEnergyRate(const std::string& precision, const Options& options) {
    Simulation sim(ReferenceMolecules, precision);
    sim.integrator->step(options.equilibration);
    for (int i = 0; i < 5; i++)
        sim.context->getPotentialEnergy();
    const double start = now();
    for (int i = 0; i < options.steps; i++)
        sim.context->getPotentialEnergy();
    std::cout << "RESULT energyms " << 1e3*(now()-start)/options.steps << std::endl;
}

/**
 * Energies and forces of the lattice start (no integration, so the figures
 * depend on the code only): total and reciprocal-space potential energy, and
 * the RMS force; printed with all digits, to compare builds.
 */
void childEnergy(const std::string& precision) {
    Simulation sim(ReferenceMolecules, precision);
    sim.context->setPositions(sim.box.positions);
    const double total = sim.context->getPotentialEnergy();
    const double reciprocal = sim.context->getPotentialEnergy(1<<1);
    double sum = 0;
    const std::vector<Vec3> forces = sim.context->getForces();
    for (const Vec3& f : forces)
        sum += f.dot(f);
    std::cout << std::setprecision(17) << "RESULT total " << total << "\nRESULT reciprocal " << reciprocal
              << "\nRESULT rmsforce " << std::sqrt(sum/forces.size()) << std::endl;
}

/** The part of the step a kernel belongs to (sort kernels follow the launch before them). */
std::string category(const std::string& name, const std::string& previous) {
    static const std::map<std::string, std::string> table = {
        {"computeNonbonded", "pair kernel"},
        {"findBlockBounds", "neighbour list"}, {"sortBoxData", "neighbour list"}, {"findBlocksWithInteractions", "neighbour list"},
        {"findBlocksAndInteractions", "neighbour list"},
        {"findAtomGridIndex", "PME grid index + sort"},
        {"gridSpreadCharge", "PME spreading"}, {"finishSpreadCharge", "PME spreading"},
        {"gridSpreadChargePlanesForward", "PME spreading + forward plane passes"},
        {"fft forward", "PME FFTs"}, {"fft backward", "PME FFTs"},
        {"reciprocalConvolution", "PME convolution + energy"}, {"gridEvaluateEnergy", "PME convolution + energy"},
        {"reciprocalConvolutionLinesX", "PME convolution + energy + FFT x passes"},
        {"gridInterpolateForce", "PME interpolation"},
        {"computeBondedForces", "bonded (exclusions)"},
        {"integrateLangevinMiddlePart1", "integration"}, {"integrateLangevinMiddlePart2", "integration"},
        {"integrateLangevinMiddlePart3", "integration"}, {"applySettleToPositions", "integration"},
        {"applySettleToVelocities", "integration"}, {"integrateLangevinMiddleFused", "integration"}, {"integrateVerletFused", "integration"},
        {"generateRandomNumbers", "integration"},
        {"applyPositionDeltas", "integration"}, {"computeVirtualSites", "integration"},
        {"distributeVirtualSiteForces", "integration"},
        {"clearBuffer", "fixed: clears + reductions"}, {"clearTwoBuffers", "fixed: clears + reductions"},
        {"clearThreeBuffers", "fixed: clears + reductions"}, {"clearFourBuffers", "fixed: clears + reductions"},
        {"clearFiveBuffers", "fixed: clears + reductions"}, {"clearSixBuffers", "fixed: clears + reductions"},
        {"reduceForces", "fixed: clears + reductions"}, {"reduceEnergy", "fixed: clears + reductions"},
        {"reduceReal4Buffer", "fixed: clears + reductions"}};
    static const std::set<std::string> sortKernels = {"sortShortList", "sortShortList2", "computeRange", "assignElementsToBuckets",
            "assignElementsToBuckets2", "computeBucketPositions", "copyDataToBuckets", "sortBuckets"};
    if (sortKernels.count(name))
        return previous;
    auto found = table.find(name);
    return (found == table.end() ? "other: " + name : found->second);
}

void childSplit(const std::string& precision, const Options& options) {
    // The rate runs the PME chain on its own queue, beside the direct-space
    // kernels; here the launches run one after another, so that each part's
    // device time is its own.
    Simulation sim(ReferenceMolecules, precision, true);
    sim.integrator->step(options.equilibration);
    sim.timeSteps(5);
    VarnContext& cc = deviceContext(*sim.context);
    cl::CommandQueue queue(cc.getContext(), cc.getDevice(), CL_QUEUE_PROFILING_ENABLE);
    std::vector<VarnContext::LaunchRecord> log;
    cc.getQueue().finish();
    cc.setQueue(queue);
    cc.setLaunchLog(&log);
    const double start = now();
    sim.integrator->step(options.steps);
    queue.finish();
    const double wall = now()-start;
    // The neighbour list step by step (kept apart from the figures above): the
    // steps whose evaluation rebuilt it (the engine's flag, read after each
    // step) and the list's device time in steps with and without a rebuild.
    const size_t timedLaunches = log.size();
    int rebuilds = 0;
    double rebuildSeconds = 0, keepSeconds = 0;
    for (int s = 0; s < options.steps; s++) {
        const size_t first = log.size();
        sim.integrator->step(1);
        std::vector<int> flag;
        cc.unwrap(cc.getNonbondedUtilities().getRebuildNeighborList()).download(flag);
        double t = 0;
        std::string previous;
        for (size_t i = first; i < log.size(); i++) {
            previous = category(log[i].name, previous);
            if (previous == "neighbour list")
                t += 1e-9*(double) (log[i].end.getProfilingInfo<CL_PROFILING_COMMAND_END>()-
                        log[i].start.getProfilingInfo<CL_PROFILING_COMMAND_START>());
        }
        rebuilds += (flag[0] != 0);
        (flag[0] != 0 ? rebuildSeconds : keepSeconds) += t;
    }
    log.erase(log.begin()+timedLaunches, log.end());
    cc.setLaunchLog(nullptr);
    cc.restoreDefaultQueue();
    std::map<std::string, double> seconds;
    std::map<std::string, int> launches;
    // The shortest single launch of each part: on a loaded machine the
    // figure to compare kernel forms by.
    std::map<std::string, double> shortest;
    std::string previous;
    double busy = 0;
    int evaluations = 0;
    for (const VarnContext::LaunchRecord& record : log) {
        const double t = 1e-9*(double) (record.end.getProfilingInfo<CL_PROFILING_COMMAND_END>()-
                record.start.getProfilingInfo<CL_PROFILING_COMMAND_START>());
        const std::string part = category(record.name, previous);
        previous = part;
        seconds[part] += t;
        launches[part]++;
        shortest[part] = (shortest.count(part) ? std::min(shortest[part], t) : t);
        busy += t;
        if (record.name == "computeNonbonded")
            evaluations++;
    }
    // Pair slots of the last list: the listed tiles and the exclusion tiles, 32 x 32 each.
    std::vector<unsigned int> count;
    cc.getNonbondedUtilities().getInteractionCount().download(count);
    const double slots = 1024.0*((double) count[0]+(double) cc.getNonbondedUtilities().getExclusionTiles().getSize());
    // Pairs inside the cutoff of a uniform fluid, for the flop rate: N rho (4/3) pi rc^3 / 2.
    const double atoms = sim.box.atoms(), volume = std::pow(sim.box.edge, 3.0), cutoff = 1.0;
    const double pairs = 0.5*atoms*(atoms/volume)*(4.0/3.0)*M_PI*cutoff*cutoff*cutoff;
    const double pairSeconds = seconds["pair kernel"];
    std::cout << "RESULT steps " << options.steps << "\nRESULT wall " << wall << "\nRESULT busy " << busy
              << "\nRESULT slots " << slots << "\nRESULT pairs " << pairs << "\nRESULT evaluations " << evaluations << "\n";
    for (const auto& entry : seconds)
        std::cout << "RESULT part " << entry.second << " " << launches[entry.first] << " " << entry.first << "\n";
    for (const auto& entry : shortest)
        std::cout << "RESULT partmin " << entry.second << " " << entry.first << "\n";
    std::cout << "RESULT pairseconds " << pairSeconds << "\nRESULT listrebuilds " << rebuilds << "\nRESULT listrebuildms "
              << (rebuilds > 0 ? 1e3*rebuildSeconds/rebuilds : 0.0) << "\nRESULT listkeepms "
              << (rebuilds < options.steps ? 1e3*keepSeconds/(options.steps-rebuilds) : 0.0) << std::endl;
    if (options.trace) {
        // The launches of the last step: start after the step's first launch, duration, idle time before it (us).
        const size_t perStep = log.size()/options.steps, first = log.size()-perStep;
        std::stable_sort(log.begin()+first, log.end(), [](const VarnContext::LaunchRecord& a, const VarnContext::LaunchRecord& b) {
            return a.start.getProfilingInfo<CL_PROFILING_COMMAND_START>() < b.start.getProfilingInfo<CL_PROFILING_COMMAND_START>(); });
        const cl_ulong origin = log[first].start.getProfilingInfo<CL_PROFILING_COMMAND_START>();
        cl_ulong previousEnd = origin;
        for (size_t i = first; i < log.size(); i++) {
            const cl_ulong start = log[i].start.getProfilingInfo<CL_PROFILING_COMMAND_START>();
            const cl_ulong end = log[i].end.getProfilingInfo<CL_PROFILING_COMMAND_END>();
            std::cout << "RESULT trace " << 1e-3*(double) (start-origin) << " " << 1e-3*(double) (end-start) << " "
                      << 1e-3*((double) start-(double) previousEnd) << " " << log[i].name << "\n";
            previousEnd = end;
        }
        std::cout << std::flush;
    }
}

// ---- Parent ----

/** Runs this program as a child with the environment settings; returns its RESULT lines as key -> rest. */
std::multimap<std::string, std::string> runChild(const std::string& environment, const std::string& arguments) {
    const std::string command = environment + " '" + program + "' --child " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot start " + command);
    std::multimap<std::string, std::string> results;
    std::string output;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        output += text;
        if (text.rfind("RESULT ", 0) == 0) {
            std::istringstream in(text.substr(7));
            std::string key, rest;
            in >> key;
            std::getline(in, rest);
            results.insert({key, rest.empty() ? rest : rest.substr(1)});
        }
    }
    const int status = pclose(pipe);
    if (status != 0 || results.empty())
        throw std::runtime_error("child failed: " + command + "\n" + output);
    return results;
}

double value(const std::multimap<std::string, std::string>& results, const std::string& key) {
    auto found = results.find(key);
    if (found == results.end())
        throw std::runtime_error("child did not report " + key);
    return std::atof(found->second.c_str());
}

int threadCount(const std::string& text) {
    return (text == "all" ? (int) std::thread::hardware_concurrency() : toInt(text, 1));
}

/** The environment of a child with the given PoCL thread count. */
std::string threadsEnvironment(int threads) {
    return "POCL_MAX_PTHREAD_COUNT=" + std::to_string(threads) + " POCL_CPU_MAX_CU_NUM=" + std::to_string(threads);
}

std::string childOptions(const Options& options) {
    return " --steps " + std::to_string(options.steps) + " --equilibration " + std::to_string(options.equilibration) +
            (options.trace ? " --trace 1" : "");
}

void runRate(const Options& options) {
    std::cout << "\nRate: 17 496 atoms SPC/E, PME 1.0 nm, SETTLE, Langevin middle, 2 fs (" << options.equilibration
              << " steps from the lattice, then " << options.steps << " timed); load " << loadAverage() << "\n";
    std::cout << std::setw(8) << "threads" << std::setw(7) << "units" << std::setw(9) << "prec" << std::setw(11) << "ms/step" << std::setw(10) << "ns/day"
              << std::setw(16) << "engine ns/day" << std::setw(10) << "ratio" << std::setw(14) << "CPU ms/step" << std::setw(7) << "wake" << "\n" << std::flush;
    for (const std::string& t : options.threads) {
        const int threads = threadCount(t);
        for (const std::string& precision : options.precisions) {
            auto results = runChild(threadsEnvironment(threads),
                    "rate " + precision + " " + std::to_string(3*ReferenceMolecules) + childOptions(options));
            const double ms = value(results, "ms");
            auto engine = EngineNsPerDay.find(threads);
            std::cout << std::setw(8) << threads << std::setw(7) << (int) value(results, "units") << std::setw(9) << precision << std::fixed << std::setprecision(2) << std::setw(11)
                      << ms << std::setw(10) << nsPerDay(ms);
            if (engine != EngineNsPerDay.end())
                std::cout << std::setw(16) << engine->second << std::setw(10) << nsPerDay(ms)/engine->second;
            else
                std::cout << std::setw(26) << "";
            std::cout << std::setw(14) << value(results, "cpu") << std::defaultfloat << std::setw(7)
                      << (value(results, "wake") != 0 ? "held" : "no") << "\n" << std::flush;
        }
    }
    std::cout << "(wake: whether the CPU wake-up latency request was held; without it, each wake-up of an idle processor\n"
                 " can cost 100-500 us on a virtual machine, see README)\n";
}

void runSplit(const Options& options) {
    const int threads = (int) std::thread::hardware_concurrency();
    // Flops per pair inside the cutoff assumed for the rate: distance and
    // its square (8), reciprocal square root (1), erfc through an exponential
    // and a polynomial (18), Coulomb and Lennard-Jones energy and force
    // scalar (12), force vector on both atoms (6).
    const double flopsPerPair = 45;
    for (const std::string& precision : options.precisions) {
        auto results = runChild(threadsEnvironment(threads), "split " + precision + childOptions(options));
        const double steps = value(results, "steps"), wall = value(results, "wall"), busy = value(results, "busy");
        const double evaluations = value(results, "evaluations"), pairSeconds = value(results, "pairseconds");
        std::cout << "\nStep split, " << precision << ", " << threads << " threads, " << (int) steps
                  << " steps with kernel profiling; load " << loadAverage() << "\n";
        std::cout << std::setw(30) << "part" << std::setw(12) << "ms/step" << std::setw(10) << "share" << std::setw(16) << "launches/step" << "\n";
        std::vector<std::pair<double, std::string>> rows;
        auto range = results.equal_range("part");
        for (auto i = range.first; i != range.second; ++i) {
            std::istringstream in(i->second);
            double seconds;
            int launches;
            in >> seconds >> launches;
            std::string name;
            std::getline(in, name);
            rows.push_back({seconds, name.substr(1) + "|" + std::to_string(launches)});
        }
        std::sort(rows.rbegin(), rows.rend());
        for (const auto& row : rows) {
            const size_t bar = row.second.find('|');
            std::cout << std::setw(30) << row.second.substr(0, bar) << std::fixed << std::setprecision(3) << std::setw(12)
                      << 1e3*row.first/steps << std::setprecision(1) << std::setw(9) << 100*row.first/wall << "%" << std::setw(16)
                      << std::atof(row.second.substr(bar+1).c_str())/steps << std::defaultfloat << "\n";
        }
        std::cout << std::setw(30) << "fixed: host, launches, gaps" << std::fixed << std::setprecision(3) << std::setw(12)
                  << 1e3*(wall-busy)/steps << std::setprecision(1) << std::setw(9) << 100*(wall-busy)/wall << "%\n";
        std::cout << std::setw(30) << "whole step" << std::setprecision(3) << std::setw(12) << 1e3*wall/steps << std::setprecision(2)
                  << "   (" << nsPerDay(1e3*wall/steps) << " ns/day with profiling)\n";
        const double slots = value(results, "slots")*evaluations, pairs = value(results, "pairs")*evaluations;
        auto trace = results.equal_range("trace");
        if (trace.first != trace.second)
            std::cout << "  launches of the last step (start, duration, idle before it; us):\n";
        for (auto i = trace.first; i != trace.second; ++i)
            std::cout << "    " << i->second << "\n";
        std::cout << "  neighbour list: rebuilt in " << value(results, "listrebuilds") << " of " << (int) steps
                  << " steps run one by one; device time " << std::setprecision(3) << value(results, "listrebuildms")
                  << " ms in a step that rebuilds it, " << value(results, "listkeepms") << " ms in another\n";
        std::cout << "  pair kernel: " << std::setprecision(3) << 1e-9*slots/pairSeconds << " G pair slots/s, "
                  << 1e-9*pairs/pairSeconds << " G pairs in cutoff/s, about " << std::setprecision(1)
                  << 1e-9*flopsPerPair*pairs/pairSeconds << " GFLOP/s (" << flopsPerPair << " flops per pair in the cutoff)\n"
                  << std::defaultfloat << std::flush;
    }
}

void runEnergy(const Options& options) {
    std::cout << "\nEnergies of the lattice start, 17 496 atoms (kJ/mol; RMS force kJ/mol/nm)\n";
    for (const std::string& precision : options.precisions) {
        auto results = runChild(threadsEnvironment((int) std::thread::hardware_concurrency()), "energy " + precision);
        std::cout << "  " << std::setw(7) << precision << std::setprecision(12) << ": total " << value(results, "total")
                  << ", reciprocal " << value(results, "reciprocal") << ", RMS force " << value(results, "rmsforce")
                  << std::defaultfloat << "\n" << std::flush;
    }
}

void runScaling(const Options& options) {
    const int threads = (int) std::thread::hardware_concurrency();
    const std::string precision = (options.precisions.size() > 1 ? options.precisions[1] : options.precisions[0]);
    std::cout << "\nScaling, " << precision << ", " << threads << " threads, PME 1.0 nm; load " << loadAverage() << "\n";
    std::cout << std::setw(9) << "atoms" << std::setw(11) << "ms/step" << std::setw(12) << "us/atom" << std::setw(14)
              << "memory (MB)" << "\n" << std::flush;
    std::vector<double> atoms, ms, memory;
    for (int size : options.sizes) {
        auto results = runChild(threadsEnvironment(threads),
                "rate " + precision + " " + std::to_string(size) + childOptions(options));
        atoms.push_back(value(results, "atoms"));
        ms.push_back(value(results, "ms"));
        memory.push_back(value(results, "memory"));
        std::cout << std::setw(9) << (int) atoms.back() << std::fixed << std::setprecision(2) << std::setw(11) << ms.back()
                  << std::setprecision(3) << std::setw(12) << 1e3*ms.back()/atoms.back() << std::setprecision(1) << std::setw(14)
                  << memory.back()/1048576 << std::defaultfloat << "\n" << std::flush;
    }
    if (atoms.size() >= 2) {
        // Least-squares exponent k of ms ~ atoms^k, and the memory slope.
        const size_t n = atoms.size();
        double mx = 0, my = 0;
        for (size_t i = 0; i < n; i++) {
            mx += std::log(atoms[i])/n;
            my += std::log(ms[i])/n;
        }
        double sxy = 0, sxx = 0;
        for (size_t i = 0; i < n; i++) {
            sxy += (std::log(atoms[i])-mx)*(std::log(ms[i])-my);
            sxx += (std::log(atoms[i])-mx)*(std::log(atoms[i])-mx);
        }
        std::cout << "  cost exponent (fit over all sizes): k = " << std::fixed << std::setprecision(2) << sxy/sxx << "; between the ends: "
                  << std::log(ms.back()/ms.front())/std::log(atoms.back()/atoms.front()) << "\n";
        std::cout << "  memory per atom (slope between the ends): " << std::setprecision(0)
                  << (memory.back()-memory.front())/(atoms.back()-atoms.front()) << " bytes\n" << std::defaultfloat << std::flush;
    }
}

void runStartup(const Options& options) {
    const int threads = (int) std::thread::hardware_concurrency();
    std::cout << "\nStart-up (Context creation to the end of the first step), 17 496 atoms, " << threads
              << " threads; cold: an empty PoCL cache of its own per precision, warm: the same cache again; load "
              << loadAverage() << "\n" << std::flush;
    Options one = options;
    one.steps = 1;
    one.equilibration = 0;
    for (const std::string& precision : options.precisions) {
        char directory[] = "/tmp/varn-pocl-cache-XXXXXX";
        if (mkdtemp(directory) == nullptr)
            throw std::runtime_error("cannot create a cache directory");
        for (const char* cache : {"cold", "warm"}) {
            auto results = runChild(threadsEnvironment(threads) + " POCL_CACHE_DIR=" + directory,
                    "rate " + precision + " " + std::to_string(3*ReferenceMolecules) + childOptions(one));
            std::cout << "  " << std::setw(7) << precision << " " << cache << " cache: " << std::fixed << std::setprecision(2)
                      << value(results, "startup") << " s" << std::defaultfloat << "\n" << std::flush;
        }
        const std::string remove = std::string("rm -rf '") + directory + "'";
        if (std::system(remove.c_str()) != 0)
            std::cerr << "could not remove " << directory << "\n";
    }
}

void usage(std::ostream& out) {
    out << "Usage: BenchCpuSpeed [--part energy|rate|split|scaling|startup]... [--threads T,T,...] [--precisions P,P,...]\n"
           "                     [--sizes N,N,...] [--steps N] [--equilibration N] [--trace 0|1]\n";
}

} // namespace

int main(int argc, char** argv) {
    program = argv[0];
    try {
        Options options;
        std::vector<std::string> child;
        for (int i = 1; i < argc; i++) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                usage(std::cout);
                return 0;
            }
            if (arg == "--child") {
                // --child KIND [PRECISION [ATOMS]] followed by the options.
                while (i+1 < argc && std::string(argv[i+1]).rfind("--", 0) != 0)
                    child.push_back(argv[++i]);
                continue;
            }
            if (i+1 >= argc)
                throw std::invalid_argument("unknown option or missing value: '" + arg + "'");
            std::string value = argv[++i];
            if (arg == "--part") {
                if (value != "rate" && value != "split" && value != "scaling" && value != "startup" && value != "energy")
                    throw std::invalid_argument("--part must be rate, split, scaling, startup or energy");
                options.parts.insert(value);
            }
            else if (arg == "--threads")
                options.threads = WaterBox::splitList(value);
            else if (arg == "--precisions")
                options.precisions = WaterBox::splitList(value);
            else if (arg == "--sizes") {
                options.sizes.clear();
                for (const std::string& item : WaterBox::splitList(value))
                    options.sizes.push_back(toInt(item, 600));
            }
            else if (arg == "--steps")
                options.steps = toInt(value, 1);
            else if (arg == "--equilibration")
                options.equilibration = toInt(value, 0);
            else if (arg == "--trace")
                options.trace = (toInt(value, 0) != 0);
            else
                throw std::invalid_argument("unknown option '" + arg + "'");
        }
        if (!child.empty()) {
            if (child[0] == "rate" && child.size() == 3)
                childRate(child[1], toInt(child[2], 600), options);
            else if (child[0] == "split" && child.size() == 2)
                childSplit(child[1], options);
            else if (child[0] == "energy" && child.size() == 2)
                childEnergy(child[1]);
            else if (child[0] == "energyrate" && child.size() == 2)
                childEnergyRate(child[1], options);
            else
                throw std::invalid_argument("bad --child arguments");
            return 0;
        }
        if (options.parts.empty())
            options.parts = {"energy", "rate", "split", "scaling", "startup"};
        std::cout << "CPU speed benchmark on " << std::thread::hardware_concurrency() << " logical processors\n" << std::flush;
        if (options.parts.count("energy"))
            runEnergy(options);
        if (options.parts.count("rate"))
            runRate(options);
        if (options.parts.count("split"))
            runSplit(options);
        if (options.parts.count("scaling"))
            runScaling(options);
        if (options.parts.count("startup"))
            runStartup(options);
    }
    catch (const std::invalid_argument& e) {
        std::cerr << "BenchCpuSpeed: " << e.what() << std::endl;
        usage(std::cerr);
        return 2;
    }
    catch (const std::exception& e) {
        std::cerr << "BenchCpuSpeed: error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
