// The ring-polymer plug-in as the host's loader sees it: opened after the
// platform library, it serves "IntegrateRPMDStep" on "VUD"; its factory
// refuses every other name, near misses and the Drude names included.

#include "CommonIntegrateRPMDStepKernel.h"
#include "CommonRpmdKernelSources.h"
#include "CommonRpmdKernelSourcesFiles.h"
#include "VarnRpmdKernelFactory.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/RpmdKernels.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>

using namespace RaduVO;

namespace {

// With no slash in the path, find_last_of gives npos, and npos+1 wraps to 0, so the whole string
// comes back.
std::string baseName(const std::string& path) {
    return path.substr(path.find_last_of('/')+1);
}

TEST(RpmdPlugin, LoadedAfterThePlatformAndServesItsKernel) {
    const std::vector<std::string> opened = Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    // The streamed message is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(Platform::pluginLoadErrors().empty()) << Platform::pluginLoadErrors().front();
    std::vector<std::string> names;
    for (const std::string& path : opened)
        names.push_back(baseName(path));
    auto core = std::find(names.begin(), names.end(), "libvarncore.so");
    auto ringpoly = std::find(names.begin(), names.end(), "libvarnringpoly.so");
    // Both searches must succeed before the order is compared: a missing plug-in would sit at
    // end(), past every real index, and the comparison below would still pass.
    ASSERT_NE(names.end(), core);
    ASSERT_NE(names.end(), ringpoly);
    EXPECT_LT(core-names.begin(), ringpoly-names.begin());
    Platform& platform = Platform::getPlatformByName("VUD");
    EXPECT_TRUE(platform.supportsKernels({"IntegrateRPMDStep"}));

    // A Context with the ring-polymer integrator gets the plug-in's kernel.
    System system;
    system.addParticle(1.0);
    RPMDIntegrator integrator(2, 300, 1.0, 0.001);
    Context context(system, integrator, platform, {{"Precision", "double"}});
    Kernel kernel = platform.createKernel("IntegrateRPMDStep", Platform::getContextImpl(context));
    // The cast to the concrete class shows which implementation the platform picked; the abstract
    // interface alone would not tell.
    EXPECT_NE(nullptr, dynamic_cast<CommonIntegrateRPMDStepKernel*>(&kernel.getImpl()));
}

TEST(RpmdPlugin, FactoryRefusesOtherNames) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Platform& platform = VarnTest::platform();
    Context context(system, integrator, platform, {{"Precision", "double"}});
    ContextImpl& impl = Platform::getContextImpl(context);
    // The factory is called directly, without the platform's lookup, so the names below reach its
    // own check.
    VarnRpmdKernelFactory factory;
    std::unique_ptr<KernelImpl> made(factory.createKernelImpl("IntegrateRPMDStep", platform, impl));
    EXPECT_NE(nullptr, dynamic_cast<IntegrateRPMDStepKernel*>(made.get()));
    EXPECT_EQ("IntegrateRPMDStep", made->getName());
    // The near misses differ by a trailing space, the case of the first letter or a missing last
    // letter, so trimmed, case-blind or prefix matching would be caught.
    for (const std::string name : {"CalcDrudeForce", "IntegrateDrudeLangevinStep", "IntegrateRPMDStep ", "integrateRPMDStep",
            "IntegrateRPMDSte", "", "IntegrateVerletStep"}) {
        // An accepted name is recorded without ending the loop, so the remaining names are still
        // tried, and the unique_ptr frees the unwanted kernel.
        try {
            std::unique_ptr<KernelImpl> kernel(factory.createKernelImpl(name, platform, impl));
            ADD_FAILURE() << "'" << name << "' was accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ("Tried to create kernel with illegal kernel name '"+name+"'", std::string(e.what()));
        }
    }
}

TEST(RpmdPlugin, DeviceTextsEqualTheirFiles) {
    int count = 0;
// The braces give each expansion its own stream and buffer. Binary mode keeps line endings intact
// for the byte comparison, and a file that cannot be opened ends the test.
#define RPMD_CHECK_TEXT(member, file) { \
        std::ifstream stream(file, std::ios::binary); \
        ASSERT_TRUE(stream.good()) << file; \
        std::stringstream bytes; \
        bytes << stream.rdbuf(); \
        EXPECT_EQ(bytes.str(), CommonRpmdKernelSources::member) << file; \
        count++; }
    // The list macro applies the check to each of its entries; the count then catches a list that
    // has shrunk or grown.
    COMMONRPMDKERNELSOURCES_ENTRIES(RPMD_CHECK_TEXT)
#undef RPMD_CHECK_TEXT
    EXPECT_EQ(2, count);
    // Equality would also hold if text and file were both empty, so one kernel signature is looked
    // for in each text.
    EXPECT_NE(std::string::npos, CommonRpmdKernelSources::rpmd.find("KERNEL void applyPileThermostat("));
    EXPECT_NE(std::string::npos, CommonRpmdKernelSources::rpmdContraction.find("KERNEL void contractForces("));
}

} // namespace
