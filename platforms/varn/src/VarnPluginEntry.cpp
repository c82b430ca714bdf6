#include "VarnPlatform.h"
#include "VarnSysctl.h"

#include <memory>

using namespace RaduVO;

/**
 * Plug-in entry point of the platform library, called by the host's plug-in
 * loader: registers the platform "VUD" when the operating system and the
 * OpenCL runtime qualify, and does nothing otherwise.
 */
extern "C" __attribute__((visibility("default"))) void registerPlatforms() {
    if (!VarnPlatform::isPlatformSupported()) {
        // Nothing is thrown, but the host is told why, so that a missing
        // "VUD" can be explained to the user.
        std::string release;
        if (!VarnSysctl::getOsRelease(release) || !VarnSysctl::isReleaseSupported(release))
            Platform::recordPluginLoadError("VUD: the operating system release '" + release + "' is not supported");
        else
            Platform::recordPluginLoadError("VUD: no OpenCL platform is available (install an OpenCL implementation, "
                                            "such as the package pocl-opencl-icd, and check that clinfo lists it)");
        return;
    }
    std::unique_ptr<VarnPlatform> platform(new VarnPlatform());
    Platform::registerPlatform(platform.release());
}
