// A small plug-in for the loader tests. It is built three times with a
// different TEST_PLUGIN_TAG:
//   "a": registerPlatforms registers the platform "TestPluginPlatform" (once),
//        registerKernelFactories registers a factory for "TestPluginKernel";
//   "b": both entries; registerKernelFactories throws;
//   "c": only registerKernelFactories.
// Every entry reports "<tag>:<entry>" to the function "varnTestPluginRecord"
// when the loading executable exports one, so a test can check the call order.
#include "raduvo/KernelFactory.h"
#include "raduvo/KernelImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include <dlfcn.h>
#include <string>

#ifndef TEST_PLUGIN_TAG
#error "TEST_PLUGIN_TAG must be defined"
#endif

using namespace RaduVO;

namespace {

void record(const char* entry) {
    typedef void (*RecordFunction)(const char*);
    RecordFunction function = reinterpret_cast<RecordFunction>(dlsym(RTLD_DEFAULT, "varnTestPluginRecord"));
    if (function != nullptr)
        function((std::string(TEST_PLUGIN_TAG) + ":" + entry).c_str());
}

class TestPluginPlatform : public Platform {
public:
    const std::string& getName() const override {
        static const std::string name = "TestPluginPlatform";
        return name;
    }
    double getSpeed() const override {
        return 1.0;
    }
    bool supportsDoublePrecision() const override {
        return true;
    }
};

class TestPluginKernel : public KernelImpl {
public:
    TestPluginKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
};

class TestPluginFactory : public KernelFactory {
public:
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl&) const override {
        return new TestPluginKernel(name, platform);
    }
};

#ifndef TEST_PLUGIN_NO_PLATFORMS
bool hasPlatform(const std::string& name) {
    for (int i = 0; i < Platform::getNumPlatforms(); i++)
        if (Platform::getPlatform(i).getName() == name)
            return true;
    return false;
}
#endif

} // namespace

#ifndef TEST_PLUGIN_NO_PLATFORMS
extern "C" void registerPlatforms() {
    record("registerPlatforms");
    if (std::string(TEST_PLUGIN_TAG) == "a" && !hasPlatform("TestPluginPlatform"))
        Platform::registerPlatform(new TestPluginPlatform());
}
#endif

extern "C" void registerKernelFactories() {
    record("registerKernelFactories");
    if (std::string(TEST_PLUGIN_TAG) == "a")
        Platform::getPlatformByName("TestPluginPlatform").registerKernelFactory("TestPluginKernel", new TestPluginFactory());
    if (std::string(TEST_PLUGIN_TAG) == "b")
        throw RaduVOException("test plug-in b failed");
}
