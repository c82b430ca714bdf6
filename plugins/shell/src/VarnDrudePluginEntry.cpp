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

/**
 * Registers one factory with the platform "VUD" for the three Drude kernel
 * names. Without that platform the lookup fails and nothing is registered
 * or reported.
 */
extern "C" __attribute__((visibility("default"))) void registerKernelFactories() {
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
    registerKernelFactories();
}
