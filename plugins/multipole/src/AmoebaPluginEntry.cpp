#include "AmoebaVarnKernelFactory.h"
#include "VarnPlatform.h"
#include "raduvo/Platform.h"

#include <memory>

using namespace RaduVO;

/**
 * Plug-in entry points of the multipole library. The library registers no
 * platform of its own when loaded; its kernel factory joins the platform
 * "VUD" that the core library registered.
 */
extern "C" __attribute__((visibility("default"))) void registerPlatforms() {
}

/**
 * Registers one factory for the six kernel names with the platform "VUD".
 * Without that platform nothing is registered and nothing is reported; a
 * failure part-way keeps the registrations already made.
 */
extern "C" __attribute__((visibility("default"))) void registerKernelFactories() {
    try {
        Platform& platform = Platform::getPlatformByName("VUD");
        AmoebaVarnKernelFactory* factory = new AmoebaVarnKernelFactory();
        // The platform owns the factory from its first registration on.
        bool registered = false;
        try {
            for (const std::string& name : AmoebaVarnKernelFactory::getKernelNames()) {
                platform.registerKernelFactory(name, factory);
                registered = true;
            }
        }
        catch (...) {
            if (!registered)
                delete factory;
            throw;
        }
    }
    catch (...) {
    }
}

/**
 * Registers a platform "VUD" when none exists (without the operating-system
 * and OpenCL checks of the core library's entry), then the kernel factory.
 */
extern "C" __attribute__((visibility("default"))) void registerAmoebaVarnKernelFactories() {
    bool present = true;
    try {
        Platform::getPlatformByName("VUD");
    }
    catch (...) {
        present = false;
    }
    if (!present) {
        std::unique_ptr<VarnPlatform> platform(new VarnPlatform());
        Platform::registerPlatform(platform.release());
    }
    registerKernelFactories();
}
