#include "VarnPlatform.h"
#include "VarnRpmdKernelFactory.h"
#include "raduvo/internal/RpmdKernels.h"

#include <exception>
#include <memory>

using namespace RaduVO;

namespace {

/**
 * Registers the factory with the platform "VUD" when it exists. Called
 * directly (not through the exported name) so that another plug-in's entry
 * point of the same name can never be reached from here.
 */
void registerRpmdFactories() {
    try {
        Platform& platform = Platform::getPlatformByName("VUD");
        std::unique_ptr<VarnRpmdKernelFactory> factory(new VarnRpmdKernelFactory());
        platform.registerKernelFactory(IntegrateRPMDStepKernel::Name(), factory.get());
        factory.release();
    }
    catch (const std::exception&) {
        // No platform "VUD": nothing to register, nothing to report.
    }
}

} // namespace

/** Plug-in entry point: this library registers no platform of its own. */
extern "C" __attribute__((visibility("default"))) void registerPlatforms() {
}

/** Plug-in entry point: adds "IntegrateRPMDStep" to the platform "VUD" when it is registered. */
extern "C" __attribute__((visibility("default"))) void registerKernelFactories() {
    registerRpmdFactories();
}

/**
 * For applications that link the plug-in instead of loading it: registers a
 * platform "VUD" first when none is registered yet, then the factory.
 */
extern "C" __attribute__((visibility("default"))) void registerRPMDVarnKernelFactories() {
    bool hasPlatform = true;
    try {
        Platform::getPlatformByName("VUD");
    }
    catch (...) {
        hasPlatform = false;
    }
    if (!hasPlatform) {
        std::unique_ptr<VarnPlatform> platform(new VarnPlatform());
        Platform::registerPlatform(platform.get());
        platform.release();
    }
    registerRpmdFactories();
}
