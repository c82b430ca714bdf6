// The demo simulation: a periodic box of rigid SPC/E water with PME, SETTLE
// and Langevin-middle dynamics at 300 K on the platform "VUD", built from a
// lattice, equilibrated, run with progress lines and checkpointed.
#include "WaterBox.h"

#include "raduvo/Context.h"
#include "raduvo/LangevinMiddleIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"

// Must be defined before CL/cl.h is included, because the header uses it to choose which API
// version to declare; 120 means OpenCL 1.2.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// readCheckpoint compares the whole first line with this text, so changing it makes existing
// checkpoint files unreadable. Change it whenever the file layout changes.
const char* const checkpointMagic = "varn-demo water checkpoint 2";

// These three constants feed the integrator and the printed reports, but printHelp spells out 300
// K and 2 fs as plain text, so a change here needs one there too.
constexpr double temperature = 300.0;   // K
constexpr double friction = 1.0;        // 1/ps
constexpr double stepSize = 0.002;      // ps

/** A bad command line: reported with a pointer to --help, exit status 2. */
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The defaults of a run. The "Given" flags tell a value typed by the user from a default, which
// run needs when it resumes: a typed value that contradicts the checkpoint is an error, while a
// default simply gives way.
struct DemoOptions {
    int molecules = 2000;
    bool moleculesGiven = false;
    long long steps = 2000;
    int equilibration = 2000;
    std::string precision = "mixed";
    bool precisionGiven = false;
    int interval = 200;
    std::string checkpoint = "varn-demo.chk";
    long long checkpointEvery = 5000;
    bool stepsGiven = false;
    // Empty means a fresh run. parseOptions refuses an empty file name, so run can use emptiness
    // as its test.
    std::string resume;
    unsigned seed = 1;
    bool listPlatforms = false;
    bool help = false;
};

void printHelp(std::ostream& out) {
    // A default-constructed set of options supplies the numbers in the text, so the help follows
    // the defaults in DemoOptions.
    DemoOptions d;
    out << "Usage: " << program << " [options]\n"
        << "\n"
        << "Simulates a periodic box of rigid SPC/E water on the platform \"" << platformName << "\": PME with a 0.9 nm\n"
        << "cutoff, SETTLE constraints, Langevin middle dynamics at 300 K with 2 fs steps. A fresh run\n"
        << "starts from a cubic lattice and equilibrates before the production steps; every run ends by\n"
        << "writing a checkpoint that --resume continues from; checkpoints are also written every\n"
        << "--checkpoint-every steps and when the run is interrupted (Ctrl-C, SIGTERM).\n"
        << "\n"
        << "Options:\n"
        << "  --molecules N       water molecules in the box (default " << d.molecules << ", at least "
        << WaterBox::minimumMolecules(0.9, 0.997) << ")\n"
        << "  --steps N           production steps of 2 fs (default " << d.steps << ")\n"
        << "  --equilibration N   equilibration steps from the lattice (default " << d.equilibration
        << "; not used with --resume)\n"
        << "  --precision P       single, mixed or double (default " << d.precision << ")\n"
        << "  --interval N        steps between progress lines (default " << d.interval << ")\n"
        << "  --checkpoint FILE   checkpoint file (default " << d.checkpoint << "), replaced atomically\n"
        << "  --checkpoint-every N  production steps between checkpoints (default " << d.checkpointEvery
        << "; 0: only at the end and on interruption)\n"
        << "  --resume FILE       continue from a checkpoint of an earlier run (molecule count and\n"
        << "                      precision come from it; without --steps, the interrupted run's\n"
        << "                      remaining production steps)\n"
        << "  --seed N            seed of the lattice orientations and the thermostat (default " << d.seed << ")\n"
        << "  --list-platforms    load the plug-ins, list the registered platforms and the OpenCL\n"
        << "                      devices (with the values of VarnPlatformIndex and DeviceIndex) and exit\n"
        << "  --help              show this text and exit\n";
}

// Converts a whole option value to an integer and checks it against an inclusive range. Both
// failures become a UsageError naming the option, so callers can narrow the result to int when
// their maximum allows it.
long long parseInteger(const std::string& option, const std::string& text, long long minimum, long long maximum) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a range error.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // Parsing must reach the end of the text, so "12x" is refused because end stops at the x.
    // Empty text needs its own test, since there end already points at the terminating zero.
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError("option " + option + " needs an integer, not '" + text + "'");
    if (value < minimum || value > maximum)
        throw UsageError("option " + option + " must lie between " + std::to_string(minimum) + " and " +
                         std::to_string(maximum) + ", not " + text);
    return value;
}

// Accepts both "--steps 5000" and "--steps=5000". Options are handled from left to right, so a
// repeated option keeps its last value, and --help does not stop the scan: a bad option after it
// is still reported.
DemoOptions parseOptions(int argc, char** argv) {
    DemoOptions options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        // Only the first equals sign separates name from value, so "--checkpoint=a=b.chk" names
        // the file a=b.chk. Arguments without two leading dashes are not split.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals+1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        // Called by options that take no value, so that "--help=yes" is an error rather than
        // silently accepted.
        auto flag = [&]() {
            if (hasValue)
                throw UsageError("option " + arg + " takes no value");
        };
        // Returns the value after the equals sign or, failing that, consumes the next argument. It
        // advances the loop's own index, so call it once per option. The argument is taken as it
        // stands, so "--seed -5" reaches the range check instead of being read as an option.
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
            // The lower bound is the same call that printHelp shows, and the upper bound fits an
            // int, so the cast keeps the value.
            options.molecules = (int) parseInteger(arg, next(), WaterBox::minimumMolecules(0.9, 0.997), 10000000);
            options.moleculesGiven = true;
        }
        else if (arg == "--steps") {
            // A quarter of the largest value leaves room for run to add the equilibration steps or
            // a resumed step count without overflow.
            options.steps = parseInteger(arg, next(), 0, LLONG_MAX/4);
            options.stepsGiven = true;
        }
        else if (arg == "--checkpoint-every")
            options.checkpointEvery = parseInteger(arg, next(), 0, LLONG_MAX/4);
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
    long long endStep = 0;   // the step count at which the production run ends
};

/** 64-bit FNV-1a: enough to tell a damaged or truncated file from a good one. */
uint64_t checksum(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    // Reading the bytes as unsigned char keeps values above 127 from being sign-extended into the
    // upper bits of the hash. The multiplication wraps modulo 2^64, which unsigned arithmetic
    // defines and the algorithm relies on.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

/**
 * Checkpoint file layout: the magic line; "checksum <16 hex digits> bytes <n>";
 * then n bytes of content, which are the line "molecules M precision P seed S
 * end E" followed by the context's checkpoint. The checksum covers the content.
 * The file is written to FILE.tmp and renamed over FILE, so an interruption
 * while writing never leaves a half-written checkpoint in its place.
 */
void writeCheckpoint(const std::string& file, const CheckpointHeader& header, Context& context) {
    // The content is built in memory first because its length and checksum stand in front of it in
    // the file.
    std::ostringstream content(std::ios::binary);
    content << "molecules " << header.molecules << " precision " << header.precision << " seed " << header.seed
            << " end " << header.endStep << "\n";
    context.createCheckpoint(content);
    const std::string bytes = content.str();
    std::string temporary = file + ".tmp";
    {
        // The enclosing block closes the stream before the rename below, so the file is complete
        // under its temporary name first.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write the checkpoint file '" + temporary + "'");
        // Sixteen hexadecimal digits and the terminating zero. The zero-padded format matters
        // because readCheckpoint compares the digits as text.
        char digest[17];
        std::snprintf(digest, sizeof(digest), "%016llx", (unsigned long long) checksum(bytes));
        out << checkpointMagic << "\n" << "checksum " << digest << " bytes " << bytes.size() << "\n";
        out.write(bytes.data(), (std::streamsize) bytes.size());
        // Flushing pushes buffered bytes out now, so a full disk shows up in the test below and
        // not after the old checkpoint has been replaced.
        out.flush();
        if (!out)
            throw std::runtime_error("writing the checkpoint file '" + temporary + "' failed");
    }
    // The temporary file lies in the same directory as the target, so the rename need not copy
    // across file systems. If it fails, the previous checkpoint is still in place.
    if (std::rename(temporary.c_str(), file.c_str()) != 0)
        throw std::runtime_error("cannot rename '" + temporary + "' to '" + file + "'");
}

/**
 * Reads and verifies a checkpoint file; returns its header and leaves the
 * context's checkpoint in `context`. A damaged, truncated or foreign file is
 * refused before anything is loaded.
 */
CheckpointHeader readCheckpoint(const std::string& file, std::istringstream& context) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open the checkpoint file '" + file + "'");
    std::string magic, sums;
    std::getline(in, magic);
    // The first line is checked before anything else is interpreted, so another kind of file gets
    // this message and not a checksum error.
    if (!in || magic != checkpointMagic)
        throw std::runtime_error("'" + file + "' is not a checkpoint written by this version of " + std::string(program));
    std::getline(in, sums);
    std::istringstream sumLine(sums);
    std::string k1, k2, digest;
    long long size = -1;
    sumLine >> k1 >> digest >> k2 >> size;
    if (!sumLine || k1 != "checksum" || k2 != "bytes" || size < 0)
        throw std::runtime_error("the checkpoint file '" + file + "' is damaged (its checksum line cannot be read)");
    // Takes everything after the second line byte for byte, including white space. The extra
    // parentheses around the first argument keep the line from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char expected[17];
    std::snprintf(expected, sizeof(expected), "%016llx", (unsigned long long) checksum(bytes));
    // Length and checksum must both match. If the line promises 5000 bytes and 4096 remain, the
    // file is refused, and so is one with bytes appended at the end.
    if ((long long) bytes.size() != size || digest != expected)
        throw std::runtime_error("the checkpoint file '" + file + "' is damaged or truncated (checksum mismatch); "
                                 "it cannot be resumed");
    // Only the first newline ends the header line; the context's data after it is binary and may
    // contain more.
    size_t newline = bytes.find('\n');
    std::istringstream line(bytes.substr(0, newline));
    std::string f1, f2, f3, f4;
    CheckpointHeader header;
    line >> f1 >> header.molecules >> f2 >> header.precision >> f3 >> header.seed >> f4 >> header.endStep;
    // The test for a missing newline must come before the substr below: npos+1 wraps to 0, which
    // would pass the header line on as context data.
    if (newline == std::string::npos || !line || f1 != "molecules" || f2 != "precision" || f3 != "seed" || f4 != "end" ||
            header.molecules <= 0)
        throw std::runtime_error("the header of the checkpoint file '" + file + "' is damaged");
    // Replaces the buffer of the caller's stream, so loadCheckpoint later starts reading at the
    // first byte after the header line.
    context.str(bytes.substr(newline+1));
    return header;
}

/** Fails before any work when the checkpoint cannot be written where asked. */
void checkWritable(const std::string& file) {
    std::string temporary = file + ".tmp";
    {
        // Probes the temporary name because that is the file writeCheckpoint opens. The probe is
        // removed again, along with any .tmp file left there earlier.
        std::ofstream out(temporary, std::ios::binary | std::ios::app);
        if (!out)
            throw std::runtime_error("cannot write the checkpoint file '" + temporary + "': " + std::strerror(errno));
    }
    std::remove(temporary.c_str());
}

/**
 * Memory the run needs, from the host's copies of the System and the state
 * and the device's arrays, grids and neighbour list (measured at about
 * 5 KB per molecule, rounded up); refused when it exceeds the machine.
 */
void checkMemory(int molecules) {
    const double bytesPerMolecule = 8192;
    // At 8192 bytes each, 2000 molecules need about 16 MB, and the largest accepted count,
    // 10000000, needs about 76.3 GiB.
    double needed = bytesPerMolecule*molecules;
    // This is the installed memory, not what is currently free. sysconf returns -1 when it cannot
    // answer; a negative product then fails the test below and the check is skipped.
    double available = (double) sysconf(_SC_PHYS_PAGES)*(double) sysconf(_SC_PAGE_SIZE);
    if (available > 0 && needed > available) {
        std::ostringstream message;
        message << std::fixed << std::setprecision(1) << "a box of " << molecules << " molecules needs about "
                << needed/(1 << 30) << " GiB of memory, more than this machine's " << available/(1 << 30) << " GiB";
        // Reported as a usage error, so the program ends with status 2, because a smaller
        // --molecules value cures it.
        throw UsageError(message.str());
    }
}

/** The run stops at the next chunk boundary, writing a checkpoint first. */
volatile std::sig_atomic_t stopSignal = 0;

// A signal handler may do very little, so this one only records the signal number. The stopIfAsked
// calls in run act on it between chunks, and the number later selects the message and the exit
// status.
extern "C" void requestStop(int signal) {
    stopSignal = signal;
}

/** Thrown from inside the run when a signal asked it to stop. */
struct Interrupted {};

/** The OpenCL platforms and devices, numbered as the platform properties take them. */
void listOpenCLDevices() {
    cl_uint numPlatforms = 0;
    // The first call asks only for the count, the second fills an array of that size; the device
    // queries below follow the same pattern.
    if (clGetPlatformIDs(0, nullptr, &numPlatforms) != CL_SUCCESS || numPlatforms == 0) {
        std::cout << "No OpenCL platform is available (install an OpenCL implementation, such as pocl-opencl-icd)"
                  << std::endl;
        return;
    }
    std::vector<cl_platform_id> platforms(numPlatforms);
    clGetPlatformIDs(numPlatforms, platforms.data(), nullptr);
    // The platform and device queries take their parameters in the same order, so one generic
    // lambda serves both. It asks for the size first, then for the text.
    auto text = [](auto query, auto object, cl_uint name) {
        size_t size = 0;
        query(object, name, 0, nullptr, &size);
        std::string value(size, '\0');
        query(object, name, size, value.data(), nullptr);
        // OpenCL counts the terminating zero in the reported size, so it is stripped before the
        // text is printed.
        while (!value.empty() && value.back() == '\0')
            value.pop_back();
        return value;
    };
    std::cout << "OpenCL devices (VarnPlatformIndex, DeviceIndex):" << std::endl;
    for (cl_uint p = 0; p < numPlatforms; p++) {
        std::cout << "  platform " << p << ": " << text(clGetPlatformInfo, platforms[p], CL_PLATFORM_NAME) << " ("
                  << text(clGetPlatformInfo, platforms[p], CL_PLATFORM_VERSION) << ")" << std::endl;
        cl_uint numDevices = 0;
        // A platform without devices reports an error here, so it keeps its heading line and the
        // listing moves on to the next one.
        if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 0, nullptr, &numDevices) != CL_SUCCESS)
            continue;
        std::vector<cl_device_id> devices(numDevices);
        clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, numDevices, devices.data(), nullptr);
        for (cl_uint d = 0; d < numDevices; d++) {
            // Starts at 0 so that a failed query prints 0 and not an undefined number.
            cl_uint units = 0;
            clGetDeviceInfo(devices[d], CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(units), &units, nullptr);
            std::cout << "    device " << d << ": " << text(clGetDeviceInfo, devices[d], CL_DEVICE_NAME) << ", vendor "
                      << text(clGetDeviceInfo, devices[d], CL_DEVICE_VENDOR) << ", " << units << " compute units"
                      << std::endl;
        }
    }
}

int listPlatforms() {
    // The library's own default directory takes precedence; the directory compiled into the demo
    // is used only when that is empty.
    std::string directory = Platform::defaultPluginDirectory();
    if (directory.empty())
        directory = VARN_PLUGIN_DIR;
    std::cout << "Loading plug-ins from " << directory << std::endl;
    for (const std::string& library : Platform::loadPluginsFromDirectory(directory))
        std::cout << "  loaded " << library << std::endl;
    // Load errors are printed but do not change the exit status, so one bad plug-in does not hide
    // the platforms that did load.
    for (const std::string& error : Platform::pluginLoadErrors())
        std::cout << "  plug-in error: " << error << std::endl;
    std::cout << Platform::getNumPlatforms() << " platform(s) registered" << std::endl;
    for (int i = 0; i < Platform::getNumPlatforms(); i++) {
        const Platform& platform = Platform::getPlatform(i);
        std::cout << "  " << platform.getName() << " (speed " << platform.getSpeed() << ")" << std::endl;
    }
    listOpenCLDevices();
    return 0;
}

/** Progress lines: one sample of the state, with the speed since the previous one. */
class Progress {
public:
    // Keeps references to the context and the box, so both must outlive this object. Construction
    // reads only the clock and needs no positions.
    Progress(Context& context, const WaterBox::Box& box) : context(context), box(box) {
        restart();
    }
    /** The next line's speed counts from here (after a jump in time or a pause). */
    void restart() {
        lastTime = context.getTime();
        lastWall = WaterBox::now();
        // Makes the next line show a dash for the speed, since no interval has been timed yet.
        fresh = true;
    }
    static void header() {
        std::cout << std::setw(12) << "phase" << std::setw(10) << "step" << std::setw(11) << "time(ps)" << std::setw(15)
                  << "Epot(kJ/mol)" << std::setw(14) << "Ekin(kJ/mol)" << std::setw(13) << "Epot/molec" << std::setw(9)
                  << "T(K)" << std::setw(10) << "ns/day" << std::endl;
    }
    /** Prints one line; returns (temperature, potential energy per molecule). */
    std::pair<double, double> line(const std::string& phase) {
        // Read before the energies are requested, so their cost does not count in the interval
        // that ends here.
        double wall = WaterBox::now();
        double time = context.getTime();
        double potential = context.getPotentialEnergy();
        double kinetic = context.getKineticEnergy();
        double t = box.temperature(kinetic);
        double perMolecule = potential/box.molecules;
        // Picoseconds become nanoseconds and seconds become days: 0.4 ps in 2 s gives 17.28
        // ns/day. When the clock has not moved, the result is 0 instead of a division by zero.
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
        // Tested after printing, so the line with the bad energy stays visible. run catches only
        // Interrupted, so this error ends the program without the final checkpoint, and an earlier
        // one is not overwritten.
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

// Carries out a whole simulation: settle the options against a checkpoint, build the box and
// context, equilibrate or resume, run production in chunks, then write the final checkpoint and
// the summary. Cheap checks come first, so a bad path or a mismatch fails before the box is built.
// Returns 0 when complete, or 128 plus the signal number when interrupted.
int run(const DemoOptions& options) {
    const double start = WaterBox::now();
    CheckpointHeader header;
    header.molecules = options.molecules;
    header.precision = options.precision;
    header.seed = options.seed;
    std::istringstream resumeStream(std::ios::binary);
    // Tested here because otherwise an unwritable path would show up only at the first checkpoint,
    // after the computing has been done.
    checkWritable(options.checkpoint);
    if (!options.resume.empty()) {
        CheckpointHeader saved = readCheckpoint(options.resume, resumeStream);
        // Only a count typed by the user can conflict. Without --molecules, the checkpoint's count
        // silently replaces the default; precision follows the same rule below.
        if (options.moleculesGiven && saved.molecules != options.molecules)
            throw UsageError("the checkpoint '" + options.resume + "' holds " + std::to_string(saved.molecules) +
                             " molecules, not " + std::to_string(options.molecules));
        if (options.precisionGiven && saved.precision != options.precision)
            throw UsageError("the checkpoint '" + options.resume + "' was written in " + saved.precision +
                             " precision, not " + options.precision);
        // From here on the header, not the options, holds the molecule count and precision in
        // force. The seed remains the one from the command line.
        header.molecules = saved.molecules;
        header.precision = saved.precision;
        header.endStep = saved.endStep;
    }
    // Must follow the resume block, so that the size checked is the checkpoint's and not the
    // default.
    checkMemory(header.molecules);

    WaterBox::Options boxOptions;
    boxOptions.molecules = header.molecules;
    boxOptions.seed = options.seed;
    // The box is built for a resumed run too, since the context needs its System; only a fresh run
    // uses its positions.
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
    // parseOptions limits the seed to INT_MAX, so the cast keeps its value.
    integrator.setRandomNumberSeed((int) options.seed);
    // The precision comes from the header, so a resumed context is created in the precision its
    // checkpoint was written in.
    Context context(box.system, integrator, platform, {{"Precision", header.precision}});
    std::string device = platform.getPropertyValue(context, "DeviceName");
    std::cout << "Platform " << platform.getName() << ", device " << device << ", precision " << header.precision
              << std::endl;
    const double setupDone = WaterBox::now();

    // From here on a signal stops the run at the next chunk of steps, after a
    // checkpoint of the state reached.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // Turns the recorded signal into an exception at points where no step is in progress, so the
    // handler below can write a complete state.
    auto stopIfAsked = [&]() {
        if (stopSignal != 0)
            throw Interrupted();
    };
    Progress progress(context, box);
    double equilibrationWall = 0;
    long long steps = options.steps;
    // productionWall adds up only the time spent in integrator.step, and the summary's speed is
    // based on it. The sums and samples feed the averages.
    double productionStart = 0, productionTime0 = 0, productionWall = 0, sumT = 0, sumU = 0;
    int samples = 0;
    try {
        if (options.resume.empty()) {
            context.setPositions(box.positions);
            // Stored in every checkpoint so that a later --resume knows where the run should end.
            // With the defaults this is 2000+2000 = 4000.
            header.endStep = options.equilibration+steps;
            if (options.equilibration > 0) {
                std::cout << "Equilibrating from the lattice: " << options.equilibration << " steps" << std::endl;
                Progress::header();
                progress.restart();
                progress.line("lattice");
                // The callback prints a line before it checks for a signal, so the state at which
                // the run stops is still reported.
                WaterBox::equilibrate(integrator, options.equilibration, options.interval,
                                      [&](const std::string& stage) { progress.line(stage); stopIfAsked(); });
            }
            equilibrationWall = WaterBox::now()-setupDone;
        }
        else {
            // Positions and the step count come from the checkpoint, so setPositions is not
            // called. The step count must be restored before the code below can work out what
            // remains.
            context.loadCheckpoint(resumeStream);
            std::cout << "Resumed from " << options.resume << " at step " << context.getStepCount() << ", "
                      << context.getTime() << " ps" << std::endl;
            // With --steps the count starts at the checkpoint. Without it the original goal
            // stands: a checkpoint at step 3000 with end 4000 leaves 1000 steps. If that goal has
            // already been reached, the default number of steps is added instead.
            if (options.stepsGiven || header.endStep <= context.getStepCount())
                header.endStep = context.getStepCount()+steps;
            else
                steps = header.endStep-context.getStepCount();
        }

        std::cout << "Production: " << steps << " steps (to step " << header.endStep << ")" << std::endl;
        Progress::header();
        // Drops the time spent on equilibration or loading from the next speed. The "start" line
        // that follows is not one of the averaged samples.
        progress.restart();
        progress.line("start");
        productionStart = WaterBox::now();
        productionTime0 = context.getTime();
        long long sinceCheckpoint = 0;
        for (long long done = 0; done < steps;) {
            // Chunks end at progress lines and at checkpoints.
            long long chunk = std::min<long long>(options.interval-done%options.interval, steps-done);
            // With interval 200 and a checkpoint every 500 steps, the chunks are 200, 200, 100,
            // 100, 200, 200. The counter is reset on reaching checkpointEvery, so at least one
            // step remains here.
            if (options.checkpointEvery > 0)
                chunk = std::min(chunk, options.checkpointEvery-sinceCheckpoint);
            double t0 = WaterBox::now();
            // A chunk is never longer than the interval, which parseOptions limits to INT_MAX, so
            // the cast loses nothing.
            integrator.step((int) chunk);
            done += chunk;
            sinceCheckpoint += chunk;
            productionWall += WaterBox::now()-t0;
            // The second condition gives a last line and sample when the step count is not a
            // multiple of the interval: 500 steps at interval 200 report at 200, 400 and 500.
            if (done%options.interval == 0 || done == steps) {
                std::pair<double, double> sample = progress.line("production");
                sumT += sample.first;
                sumU += sample.second;
                samples++;
            }
            // At the last step this write is left to the one after the loop, so the same state is
            // not written twice.
            if (options.checkpointEvery > 0 && sinceCheckpoint == options.checkpointEvery && done < steps) {
                writeCheckpoint(options.checkpoint, header, context);
                sinceCheckpoint = 0;
            }
            // Comes after the report and the periodic checkpoint, so a signal during a chunk does
            // not lose that chunk's line.
            stopIfAsked();
        }
    }
    catch (const Interrupted&) {
        // The header already holds the planned end step, so resuming without --steps completes the
        // interrupted run.
        writeCheckpoint(options.checkpoint, header, context);
        std::cout << "\nInterrupted by " << (stopSignal == SIGINT ? "SIGINT" : "SIGTERM") << " at step "
                  << context.getStepCount() << ": checkpoint written to " << options.checkpoint << "; '" << program
                  << " --resume " << options.checkpoint << "' continues the run." << std::endl;
        // Follows the shell convention for a process ended by a signal: 130 for SIGINT and 143 for
        // SIGTERM on Linux.
        return 128+stopSignal;
    }
    const double simulated = context.getTime()-productionTime0;

    writeCheckpoint(options.checkpoint, header, context);
    // Taken after the final checkpoint, so the production wall time in the summary includes
    // reports and file writing, unlike the time behind the speed.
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
    // With --steps 0 no sample exists, and skipping the block avoids dividing by zero.
    if (samples > 0) {
        // A plain mean of the samples: the one after a shorter last chunk weighs as much as the
        // others.
        double meanT = sumT/samples;
        // showpos prints the sign of the deviation: a mean of 301.5 K appears as +0.50 % from 300
        // K.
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

// Maps the outcome to an exit status: 0 for success, 1 for a failure while running, 2 for a bad
// command line, or the signal status returned by run. Help takes precedence over the platform
// list, and both over a simulation.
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
        // UsageError derives from std::runtime_error, so its handler must stay ahead of the
        // general one, which would otherwise catch it and return 1 without the pointer to --help.
        std::cerr << program << ": " << e.what() << "\nTry '" << program << " --help' for the options." << std::endl;
        return 2;
    }
    catch (const std::exception& e) {
        std::cerr << program << ": error: " << e.what() << std::endl;
        return 1;
    }
}
