#include "VarnDrudeKernelFactory.h"
#include "VarnPlatform.h"
#include "raduvo/internal/DrudeKernels.h"

#include <exception>

using namespace RaduVO;

// Entry points of the Drude plug-in. The host's loader calls registerPlatforms
// and registerKernelFactories after opening every plug-in of its directory,
// so the platform "VUD" of varncore is registered by then when it qualifies.

/** The plug-in registers no platform of its own when loaded. */
extern "C" __attribute__((visibility("default"))) void registerPlatforms() {
}

namespace {

/**
 * Registers one factory with the platform "VUD" for the three Drude kernel
 * names. Without that platform the lookup fails and nothing is registered
 * or reported. The entry points reach it directly, not through the exported
 * name, which another plug-in loaded into the same process also exports.
 */
void registerDrudeKernels() {
    try {
        Platform& platform = Platform::getPlatformByName("VUD");
        VarnDrudeKernelFactory* factory = new VarnDrudeKernelFactory();
        platform.registerKernelFactory(CalcDrudeForceKernel::Name(), factory);
        platform.registerKernelFactory(IntegrateDrudeLangevinStepKernel::Name(), factory);
        platform.registerKernelFactory(IntegrateDrudeSCFStepKernel::Name(), factory);
    }
    catch (const std::exception&) {
        // No platform "VUD": nothing to register with.
    }
}

} // namespace

/** Called by the host's loader: the Drude kernels join the platform "VUD" when it exists. */
extern "C" __attribute__((visibility("default"))) void registerKernelFactories() {
    registerDrudeKernels();
}

/**
 * For applications that link the plug-in directly: registers a new platform
 * "VUD" when none exists yet (without the checks of varncore's own entry
 * point), then the Drude kernels.
 */
extern "C" __attribute__((visibility("default"))) void registerDrudeVarnKernelFactories() {
    try {
        Platform::getPlatformByName("VUD");
    }
    catch (...) {
        Platform::registerPlatform(new VarnPlatform());
    }
    registerDrudeKernels();
}
