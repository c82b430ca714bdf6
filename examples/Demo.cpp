// The demo simulation: a periodic box of rigid SPC/E water with PME, SETTLE
// and Langevin-middle dynamics at 300 K on the platform "VUD", built from a
// lattice, equilibrated, run with progress lines and checkpointed.
#include "WaterBox.h"

#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace RaduVO;

namespace {

const char* const program = "varn-demo";
const char* const platformName = "VUD";
const char* const checkpointMagic = "varn-demo water checkpoint 1";

constexpr double temperature = 300.0;   // K
constexpr double friction = 1.0;        // 1/ps
constexpr double stepSize = 0.002;      // ps

/** A bad command line: reported with a pointer to --help, exit status 2. */
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DemoOptions {
    int molecules = 2000;
    bool moleculesGiven = false;
    long long steps = 2000;
    int equilibration = 2000;
    std::string precision = "mixed";
    bool precisionGiven = false;
    int interval = 200;
    std::string checkpoint = "varn-demo.chk";
    std::string resume;
    unsigned seed = 1;
    bool listPlatforms = false;
    bool help = false;
};

void printHelp(std::ostream& out) {
    DemoOptions d;
    out << "Usage: " << program << " [options]\n"
        << "\n"
        << "Simulates a periodic box of rigid SPC/E water on the platform \"" << platformName << "\": PME with a 0.9 nm\n"
        << "cutoff, SETTLE constraints, Langevin middle dynamics at 300 K with 2 fs steps. A fresh run\n"
        << "starts from a cubic lattice and equilibrates before the production steps; every run ends by\n"
        << "writing a checkpoint that --resume continues from.\n"
        << "\n"
        << "Options:\n"
        << "  --molecules N       water molecules in the box (default " << d.molecules << ", at least "
        << WaterBox::minimumMolecules(0.9, 0.997) << ")\n"
        << "  --steps N           production steps of 2 fs (default " << d.steps << ")\n"
        << "  --equilibration N   equilibration steps from the lattice (default " << d.equilibration
        << "; not used with --resume)\n"
        << "  --precision P       single, mixed or double (default " << d.precision << ")\n"
        << "  --interval N        steps between progress lines (default " << d.interval << ")\n"
        << "  --checkpoint FILE   checkpoint written at the end (default " << d.checkpoint << ")\n"
        << "  --resume FILE       continue from a checkpoint of an earlier run (molecule count and\n"
        << "                      precision come from it)\n"
        << "  --seed N            seed of the lattice orientations and the thermostat (default " << d.seed << ")\n"
        << "  --list-platforms    load the plug-ins, list the registered platforms and exit\n"
        << "  --help              show this text and exit\n";
}

long long parseInteger(const std::string& option, const std::string& text, long long minimum, long long maximum) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError("option " + option + " needs an integer, not '" + text + "'");
    if (value < minimum || value > maximum)
        throw UsageError("option " + option + " must lie between " + std::to_string(minimum) + " and " +
                         std::to_string(maximum) + ", not " + text);
    return value;
}

DemoOptions parseOptions(int argc, char** argv) {
    DemoOptions options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals+1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto flag = [&]() {
            if (hasValue)
                throw UsageError("option " + arg + " takes no value");
        };
        auto next = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i+1 >= argc)
                throw UsageError("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            flag();
            options.help = true;
        }
        else if (arg == "--list-platforms") {
            flag();
            options.listPlatforms = true;
        }
        else if (arg == "--molecules") {
            options.molecules = (int) parseInteger(arg, next(), WaterBox::minimumMolecules(0.9, 0.997), 10000000);
            options.moleculesGiven = true;
        }
        else if (arg == "--steps")
            options.steps = parseInteger(arg, next(), 0, LLONG_MAX/2);
        else if (arg == "--equilibration")
            options.equilibration = (int) parseInteger(arg, next(), 0, INT_MAX);
        else if (arg == "--interval")
            options.interval = (int) parseInteger(arg, next(), 1, INT_MAX);
        else if (arg == "--seed")
            options.seed = (unsigned) parseInteger(arg, next(), 1, INT_MAX);
        else if (arg == "--precision") {
            options.precision = next();
            options.precisionGiven = true;
            if (options.precision != "single" && options.precision != "mixed" && options.precision != "double")
                throw UsageError("option --precision must be single, mixed or double, not '" + options.precision + "'");
        }
        else if (arg == "--checkpoint") {
            options.checkpoint = next();
            if (options.checkpoint.empty())
                throw UsageError("option --checkpoint needs a file name");
        }
        else if (arg == "--resume") {
            options.resume = next();
            if (options.resume.empty())
                throw UsageError("option --resume needs a file name");
        }
        else if (arg.rfind("-", 0) == 0)
            throw UsageError("unknown option '" + arg + "'");
        else
            throw UsageError("unexpected argument '" + arg + "'");
    }
    return options;
}

/** The header the demo writes in front of the context's own checkpoint. */
struct CheckpointHeader {
    int molecules = 0;
    std::string precision;
    unsigned seed = 0;
};

void writeCheckpoint(const std::string& file, const CheckpointHeader& header, Context& context) {
    std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write the checkpoint file '" + temporary + "'");
        out << checkpointMagic << "\n"
            << "molecules " << header.molecules << " precision " << header.precision << " seed " << header.seed << "\n";
        context.createCheckpoint(out);
        out.flush();
        if (!out)
            throw std::runtime_error("writing the checkpoint file '" + temporary + "' failed");
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0)
        throw std::runtime_error("cannot rename '" + temporary + "' to '" + file + "'");
}

/** Opens a checkpoint, reads the header and leaves the stream at the context's section. */
CheckpointHeader readCheckpointHeader(const std::string& file, std::ifstream& in) {
    in.open(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the checkpoint file '" + file + "'");
    std::string magic, fields;
    std::getline(in, magic);
    if (!in || magic != checkpointMagic)
        throw std::runtime_error("'" + file + "' is not a checkpoint written by " + std::string(program));
    std::getline(in, fields);
    std::istringstream line(fields);
    std::string k1, k2, k3;
    CheckpointHeader header;
    line >> k1 >> header.molecules >> k2 >> header.precision >> k3 >> header.seed;
    if (!line || k1 != "molecules" || k2 != "precision" || k3 != "seed" || header.molecules <= 0)
        throw std::runtime_error("the header of the checkpoint file '" + file + "' is damaged");
    return header;
}

int listPlatforms() {
    std::string directory = Platform::defaultPluginDirectory();
    if (directory.empty())
        directory = VARN_PLUGIN_DIR;
    std::cout << "Loading plug-ins from " << directory << std::endl;
    for (const std::string& library : Platform::loadPluginsFromDirectory(directory))
        std::cout << "  loaded " << library << std::endl;
    for (const std::string& error : Platform::pluginLoadErrors())
        std::cout << "  plug-in error: " << error << std::endl;
    std::cout << Platform::getNumPlatforms() << " platform(s) registered" << std::endl;
    for (int i = 0; i < Platform::getNumPlatforms(); i++) {
        const Platform& platform = Platform::getPlatform(i);
        std::cout << "  " << platform.getName() << " (speed " << platform.getSpeed() << ")" << std::endl;
    }
    return 0;
}

/** Progress lines: one sample of the state, with the speed since the previous one. */
class Progress {
public:
    Progress(Context& context, const WaterBox::Box& box) : context(context), box(box) {
        restart();
    }
    /** The next line's speed counts from here (after a jump in time or a pause). */
    void restart() {
        lastTime = context.getTime();
        lastWall = WaterBox::now();
        fresh = true;
    }
    static void header() {
        std::cout << std::setw(12) << "phase" << std::setw(10) << "step" << std::setw(11) << "time(ps)" << std::setw(15)
                  << "Epot(kJ/mol)" << std::setw(14) << "Ekin(kJ/mol)" << std::setw(13) << "Epot/molec" << std::setw(9)
                  << "T(K)" << std::setw(10) << "ns/day" << std::endl;
    }
    /** Prints one line; returns (temperature, potential energy per molecule). */
    std::pair<double, double> line(const std::string& phase) {
        double wall = WaterBox::now();
        double time = context.getTime();
        double potential = context.getPotentialEnergy();
        double kinetic = context.getKineticEnergy();
        double t = box.temperature(kinetic);
        double perMolecule = potential/box.molecules;
        double nsPerDay = (wall > lastWall ? (time-lastTime)*1e-3/((wall-lastWall)/86400.0) : 0.0);
        std::ostringstream speed;
        if (fresh)
            speed << "-";
        else
            speed << std::fixed << std::setprecision(2) << nsPerDay;
        fresh = false;
        std::cout << std::setw(12) << phase << std::setw(10) << context.getStepCount() << std::fixed << std::setprecision(2)
                  << std::setw(11) << time << std::setw(15) << potential << std::setw(14) << kinetic << std::setprecision(3)
                  << std::setw(13) << perMolecule << std::setprecision(1) << std::setw(9) << t << std::setprecision(2)
                  << std::setw(10) << speed.str() << std::defaultfloat << std::setprecision(6) << std::endl;
        if (!std::isfinite(potential) || !std::isfinite(kinetic))
            throw std::runtime_error("the simulation became unstable (non-finite energy)");
        // The energy evaluation above belongs to the report, not to the speed.
        lastTime = context.getTime();
        lastWall = WaterBox::now();
        return {t, perMolecule};
    }
private:
    Context& context;
    const WaterBox::Box& box;
    double lastTime = 0, lastWall = 0;
    bool fresh = true;
};

int run(const DemoOptions& options) {
    const double start = WaterBox::now();
    CheckpointHeader header;
    header.molecules = options.molecules;
    header.precision = options.precision;
    header.seed = options.seed;
    std::ifstream resumeStream;
    if (!options.resume.empty()) {
        CheckpointHeader saved = readCheckpointHeader(options.resume, resumeStream);
        if (options.moleculesGiven && saved.molecules != options.molecules)
            throw UsageError("the checkpoint '" + options.resume + "' holds " + std::to_string(saved.molecules) +
                             " molecules, not " + std::to_string(options.molecules));
        if (options.precisionGiven && saved.precision != options.precision)
            throw UsageError("the checkpoint '" + options.resume + "' was written in " + saved.precision +
                             " precision, not " + options.precision);
        header.molecules = saved.molecules;
        header.precision = saved.precision;
    }

    WaterBox::Options boxOptions;
    boxOptions.molecules = header.molecules;
    boxOptions.seed = options.seed;
    WaterBox::Box box = WaterBox::build(boxOptions);
    WaterBox::WaterModel model;
    std::cout << "Water box: " << box.molecules << " " << model.name << " molecules (" << box.atoms() << " atoms), edge "
              << std::fixed << std::setprecision(4) << box.edge << " nm, density " << box.density() << " g/cm^3"
              << std::defaultfloat << std::setprecision(6) << "\n"
              << "  PME, cutoff " << boxOptions.cutoff << " nm, error tolerance " << boxOptions.ewaldErrorTolerance
              << ", dispersion correction; SETTLE; Langevin middle " << temperature << " K, friction " << friction
              << "/ps, step " << stepSize*1000 << " fs" << std::endl;

    Platform& platform = WaterBox::loadPlatform(platformName, VARN_PLUGIN_DIR);
    LangevinMiddleIntegrator integrator(temperature, friction, stepSize);
    integrator.setRandomNumberSeed((int) options.seed);
    Context context(box.system, integrator, platform, {{"Precision", header.precision}});
    std::string device = platform.getPropertyValue(context, "DeviceName");
    std::cout << "Platform " << platform.getName() << ", device " << device << ", precision " << header.precision
              << std::endl;
    const double setupDone = WaterBox::now();

    Progress progress(context, box);
    double equilibrationWall = 0;
    if (options.resume.empty()) {
        context.setPositions(box.positions);
        if (options.equilibration > 0) {
            std::cout << "Equilibrating from the lattice: " << options.equilibration << " steps" << std::endl;
            Progress::header();
            progress.restart();
            progress.line("lattice");
            WaterBox::equilibrate(integrator, options.equilibration, options.interval,
                                  [&](const std::string& stage) { progress.line(stage); });
        }
        equilibrationWall = WaterBox::now()-setupDone;
    }
    else {
        context.loadCheckpoint(resumeStream);
        std::cout << "Resumed from " << options.resume << " at step " << context.getStepCount() << ", "
                  << context.getTime() << " ps" << std::endl;
    }

    std::cout << "Production: " << options.steps << " steps" << std::endl;
    Progress::header();
    progress.restart();
    progress.line("start");
    const double productionStart = WaterBox::now();
    const double productionTime0 = context.getTime();
    double sumT = 0, sumU = 0;
    int samples = 0;
    double productionWall = 0;
    for (long long done = 0; done < options.steps;) {
        int chunk = (int) std::min<long long>(options.interval, options.steps-done);
        double t0 = WaterBox::now();
        integrator.step(chunk);
        done += chunk;
        productionWall += WaterBox::now()-t0;
        std::pair<double, double> sample = progress.line("production");
        sumT += sample.first;
        sumU += sample.second;
        samples++;
    }
    const double simulated = context.getTime()-productionTime0;

    writeCheckpoint(options.checkpoint, header, context);
    const double end = WaterBox::now();

    std::cout << "\nSummary\n"
              << "  atoms            " << box.atoms() << " (" << box.molecules << " " << model.name << " molecules)\n"
              << "  precision        " << header.precision << "\n"
              << "  device           " << device << "\n"
              << std::fixed << std::setprecision(4)
              << "  box              " << box.edge << " nm, density " << box.density() << " g/cm^3 (fixed)\n"
              << std::setprecision(1)
              << "  wall time        " << end-start << " s (set-up " << setupDone-start << " s, equilibration "
              << equilibrationWall << " s, production " << end-productionStart << " s)\n";
    if (samples > 0) {
        double meanT = sumT/samples;
        std::cout << std::setprecision(2) << "  mean temperature " << meanT << " K (" << std::showpos
                  << 100*(meanT-temperature)/temperature << std::noshowpos << " % from " << temperature << " K)\n"
                  << std::setprecision(3) << "  mean Epot        " << sumU/samples << " kJ/mol per molecule\n"
                  << std::setprecision(2) << "  speed            " << simulated*1e-3/(productionWall/86400.0)
                  << " ns/day over " << simulated << " ps\n";
    }
    std::cout << "  checkpoint       " << options.checkpoint << " (step " << context.getStepCount() << ")" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        DemoOptions options = parseOptions(argc, argv);
        if (options.help) {
            printHelp(std::cout);
            return 0;
        }
        if (options.listPlatforms)
            return listPlatforms();
        return run(options);
    }
    catch (const UsageError& e) {
        std::cerr << program << ": " << e.what() << "\nTry '" << program << " --help' for the options." << std::endl;
        return 2;
    }
    catch (const std::exception& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        return 1;
    }
}
