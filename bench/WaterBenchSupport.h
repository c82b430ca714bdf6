#ifndef VARN_WATER_BENCH_SUPPORT_H_
#define VARN_WATER_BENCH_SUPPORT_H_

// Shared pieces of the integrator benchmarks on the demo's water box: the
// command line (--atoms N,N,... --precisions P,P,... --steps N
// --equilibration N, and --creations N where a benchmark times context
// creation), the platform, and step timing that waits for the device queue.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "WaterBox.h"
#include "raduvo/Context.h"
#include "raduvo/Integrator.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace WaterBench {

struct Options {
    std::vector<int> atoms = {3000, 12000};
    std::vector<std::string> precisions = {"single", "mixed"};
    int steps = 200;
    int equilibration = 600;
    int creations = 3;
};

inline int toInt(const std::string& text, int minimum) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < minimum || value > 100000000)
        throw std::invalid_argument("bad value '" + text + "'");
    return (int) value;
}

/** Parses the options; --creations is accepted only when withCreations is set. */
inline Options parse(int argc, char** argv, const std::string& program, bool withCreations) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << "Usage: " << program << " [--atoms N,N,...] [--precisions P,P,...] [--steps N] [--equilibration N]"
                      << (withCreations ? " [--creations N]" : "") << "\n";
            std::exit(0);
        }
        if (i+1 >= argc)
            throw std::invalid_argument("unknown option or missing value: '" + arg + "'");
        std::string value = argv[++i];
        if (arg == "--atoms") {
            options.atoms.clear();
            for (const std::string& item : WaterBox::splitList(value))
                options.atoms.push_back(toInt(item, 600));
        }
        else if (arg == "--precisions")
            options.precisions = WaterBox::splitList(value);
        else if (arg == "--steps")
            options.steps = toInt(value, 1);
        else if (arg == "--equilibration")
            options.equilibration = toInt(value, 0);
        else if (arg == "--creations" && withCreations)
            options.creations = toInt(value, 1);
        else
            throw std::invalid_argument("unknown option '" + arg + "'");
    }
    return options;
}

inline RaduVO::Platform& platform() {
    return WaterBox::loadPlatform("VUD", VARN_PLUGIN_DIR);
}

/** Waits until device context 0 of the context has finished its queued work. */
inline void drain(RaduVO::Context& context) {
    RaduVO::ContextImpl& impl = RaduVO::Platform::getContextImpl(context);
    static_cast<RaduVO::VarnPlatform::PlatformData*>(impl.getPlatformData())->contexts[0]->getQueue().finish();
}

/** Mean wall time (ms) of one step after a few untimed ones. */
inline double timeSteps(RaduVO::Integrator& integrator, RaduVO::Context& context, int steps) {
    integrator.step(std::max(5, steps/10));
    drain(context);
    double start = WaterBox::now();
    integrator.step(steps);
    drain(context);
    return 1e3*(WaterBox::now()-start)/steps;
}

} // namespace WaterBench

#endif
