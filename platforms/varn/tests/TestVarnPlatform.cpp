// The platform "VUD" as the host sees it: registration through the plug-in
// loader, identity, properties with defaults and synonyms, kernel names.

#include "VarnKernelFactory.h"
#include "VarnPlatform.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"

#include <gtest/gtest.h>
#include <algorithm>

using namespace RaduVO;

namespace {

/** Loads the plug-in directory once and returns the registered "VUD". */
Platform& loadedPlatform() {
    // The flag is set only after loading returns, so if loading throws, the next call tries again.
    static bool loaded = false;
    if (!loaded) {
        Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
        loaded = true;
    }
    return Platform::getPlatformByName("VUD");
}

// Returns the text of the exception raised while a context is created, or an empty string on
// success. The platform is loaded inside the try block, so a loading error is returned as text
// too. The context is destroyed on leaving that block, before the integrator and system it was
// built from.
std::string contextCreationError(const std::map<std::string, std::string>& properties) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    try {
        Context context(system, integrator, loadedPlatform(), properties);
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(VarnPlatform, RegistersThroughPluginLoader) {
    // An assertion, so without an OpenCL platform the test stops here instead of failing on the
    // lookup by name.
    ASSERT_TRUE(VarnPlatform::isPlatformSupported());   // PoCL lists a platform
    Platform& platform = loadedPlatform();
    EXPECT_EQ("VUD", platform.getName());
    EXPECT_EQ(1000000.0, platform.getSpeed());
    EXPECT_TRUE(platform.supportsDoublePrecision());
    EXPECT_NE(nullptr, dynamic_cast<VarnPlatform*>(&platform));
    // Load errors of other plug-ins are tolerated; only those that mention varncore fail the test.
    for (const std::string& error : Platform::pluginLoadErrors())
        EXPECT_EQ(std::string::npos, error.find("varncore")) << error;
}

TEST(VarnPlatform, PropertiesDefaultsAndSynonyms) {
    // The defaults changed below are set on this local object, not on the registered platform that
    // the context test uses.
    VarnPlatform platform;
    // The two lists run in parallel: defaults[i] belongs to names[i]. The order of the names is
    // checked as well.
    const std::vector<std::string> names = {"DeviceIndex", "DeviceName", "VarnPlatformIndex", "VarnPlatformName", "Precision", "UseCpuPme", "DisablePmeStream"};
    const std::vector<std::string> defaults = {"", "", "", "", "single", "false", "false"};
    EXPECT_EQ(names, platform.getPropertyNames());
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(defaults[i], platform.getPropertyDefaultValue(names[i])) << names[i];
    // The new values are set under the plain names and read back through the synonyms. They differ
    // from the initial defaults, so a synonym with a value of its own would show.
    platform.setPropertyDefaultValue("Precision", "mixed");
    platform.setPropertyDefaultValue("DeviceIndex", "3");
    EXPECT_EQ("mixed", platform.getPropertyDefaultValue("VarnPrecision"));
    EXPECT_EQ("3", platform.getPropertyDefaultValue("VarnDeviceIndex"));
    EXPECT_EQ("", platform.getPropertyDefaultValue("VarnDeviceName"));
    EXPECT_EQ("false", platform.getPropertyDefaultValue("VarnUseCpuPme"));
    EXPECT_EQ("false", platform.getPropertyDefaultValue("VarnDisablePmeStream"));
    // The platform index and name have no synonyms.
    EXPECT_THROW(platform.getPropertyDefaultValue("VarnVarnPlatformIndex"), RaduVOException);
    EXPECT_THROW(platform.getPropertyDefaultValue("PlatformIndex"), RaduVOException);
    // Compares addresses, not text: repeated calls must return a reference to one and the same
    // string.
    EXPECT_EQ(&VarnPlatform::VarnPrecision(), &VarnPlatform::VarnPrecision());
    // The accessors return the plain property name, not the synonym: VarnPrecision() gives
    // "Precision", while "VarnPrecision" is the synonym.
    EXPECT_EQ("Precision", VarnPlatform::VarnPrecision());
    EXPECT_EQ("DeviceIndex", VarnPlatform::VarnDeviceIndex());
    EXPECT_EQ("DeviceName", VarnPlatform::VarnDeviceName());
    EXPECT_EQ("VarnPlatformIndex", VarnPlatform::VarnPlatformIndex());
    EXPECT_EQ("VarnPlatformName", VarnPlatform::VarnPlatformName());
    EXPECT_EQ("UseCpuPme", VarnPlatform::VarnUseCpuPme());
    EXPECT_EQ("DisablePmeStream", VarnPlatform::VarnDisablePmeStream());
}

TEST(VarnPlatform, ServesTheCoreKernelNames) {
    VarnPlatform platform;
    const std::vector<std::string>& names = VarnKernelFactory::getKernelNames();
    // An assertion, because the checks below read the first, second and last entries and need a
    // list that is not empty.
    ASSERT_EQ(35u, names.size());
    EXPECT_EQ("CalcForcesAndEnergyKernel", names.front());
    EXPECT_EQ("UpdateTime", names[1]);
    EXPECT_EQ("RemoveCMMotion", names.back());
    // This platform is constructed directly, without the plug-in loader, so it must know its
    // kernels from construction on.
    EXPECT_TRUE(platform.supportsKernels(names));
    EXPECT_FALSE(platform.supportsKernels({"CalcPmeReciprocalForce"}));
    EXPECT_FALSE(platform.supportsKernels({"calcNonbondedForce"}));
}

TEST(VarnPlatform, ContextCreationReadsProperties) {
    // The precision property is lower-cased before the device context checks it.
    EXPECT_EQ("Illegal value for Precision: quad", contextCreationError({{"Precision", "QUAD"}}));
    // The text is a valid number but selects no device. This assumes a machine with fewer than
    // eight devices on the chosen platform, and the next check one with fewer than five platforms.
    EXPECT_EQ("Illegal value for DeviceIndex: 7", contextCreationError({{"DeviceIndex", "7"}}));
    EXPECT_EQ("Illegal value for VarnPlatformIndex: 4", contextCreationError({{"VarnPlatformIndex", "4"}}));
    // Index texts must be numbers; the whole text is named.
    EXPECT_EQ("Illegal value for DeviceIndex: zero", contextCreationError({{"Precision", "Double"}, {"DeviceIndex", "zero"}}));
    // A number followed by other characters is refused as a whole; reading only the leading digit
    // would select platform 0 and succeed.
    EXPECT_EQ("Illegal value for VarnPlatformIndex: 0th", contextCreationError({{"VarnPlatformIndex", "0th"}}));
    // Valid properties give a context.
    EXPECT_EQ("", contextCreationError({{"Precision", "Double"}, {"DeviceIndex", "0"}}));
}
