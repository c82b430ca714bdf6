#include "VarnPlatform.h"

#include <memory>

using namespace RaduVO;

/**
 * Plug-in entry point of the platform library, called by the host's plug-in
 * loader: registers the platform "VUD" when the operating system and the
 * OpenCL runtime qualify, and does nothing otherwise.
 */
extern "C" __attribute__((visibility("default"))) void registerPlatforms() {
    if (!VarnPlatform::isPlatformSupported())
        return;
    std::unique_ptr<VarnPlatform> platform(new VarnPlatform());
    Platform::registerPlatform(platform.release());
}
