// The entry points and kernel factory of the Drude plug-in: without a
// platform "VUD" registerKernelFactories registers nothing and raises
// nothing; registerDrudeVarnKernelFactories registers one platform however
// often it is called; loaded from the plug-in directory after the core
// library, the plug-in serves its three kernel names on device context 0;
// any other name gives the illegal-name message; the device texts of the
// plug-in are the bytes of their files.
//
// The first test needs a process without "VUD" (CTest runs every test in a
// process of its own; run alone, the binary runs it first).

#include "CommonCalcDrudeForceKernel.h"
#include "CommonDrudeKernelSources.h"
#include "CommonDrudeKernelSourcesFiles.h"
#include "CommonIntegrateDrudeLangevinStepKernel.h"
#include "CommonIntegrateDrudeSCFStepKernel.h"
#include "VarnDrudeKernelFactory.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/DrudeKernels.h"

#include <gtest/gtest.h>
#include <memory>

extern "C" void registerKernelFactories();
extern "C" void registerDrudeVarnKernelFactories();

using namespace RaduVO;

namespace {

const std::vector<std::string> drudeNames = {"CalcDrudeForce", "IntegrateDrudeLangevinStep", "IntegrateDrudeSCFStep"};

bool hasPlatform(const std::string& name) {
    for (int i = 0; i < Platform::getNumPlatforms(); i++)
        if (Platform::getPlatform(i).getName() == name)
            return true;
    return false;
}

} // namespace

TEST(DrudePlugin, RegistersWithoutThePlatformNothingAndThePlatformOnce) {
    ASSERT_FALSE(hasPlatform("VUD")) << "the process already holds the platform";
    const int before = Platform::getNumPlatforms();
    EXPECT_NO_THROW(registerKernelFactories());
    EXPECT_EQ(before, Platform::getNumPlatforms());
    EXPECT_FALSE(hasPlatform("VUD"));

    registerDrudeVarnKernelFactories();
    EXPECT_EQ(before+1, Platform::getNumPlatforms());
    Platform& platform = Platform::getPlatformByName("VUD");
    EXPECT_TRUE(platform.supportsKernels(drudeNames));
    registerDrudeVarnKernelFactories();
    EXPECT_EQ(before+1, Platform::getNumPlatforms());
    EXPECT_EQ(&platform, &Platform::getPlatformByName("VUD"));
    EXPECT_TRUE(platform.supportsKernels(drudeNames));
}

TEST(DrudePlugin, LoadsAfterTheCoreAndServesItsNames) {
    Platform& platform = VarnTest::platform();
    for (const std::string& error : Platform::pluginLoadErrors())
        EXPECT_EQ(std::string::npos, error.find("varnshell")) << error;
    EXPECT_TRUE(platform.supportsKernels(drudeNames));

    // A Context whose kernels come from the plug-in's factory.
    System system;
    system.addParticle(16.0);
    system.addParticle(0.4);
    DrudeForce* force = new DrudeForce();
    force->addParticle(1, 0, -1, -1, -1, -1.0, 0.001, 1.0, 1.0);
    system.addForce(force);
    DrudeLangevinIntegrator integrator(300, 1, 1, 20, 0.001);
    Context context(system, integrator, platform);
    ContextImpl& impl = Platform::getContextImpl(context);
    VarnContext& cc = VarnTest::deviceContext(context);

    VarnDrudeKernelFactory factory;
    std::unique_ptr<KernelImpl> forceKernel(factory.createKernelImpl("CalcDrudeForce", platform, impl));
    std::unique_ptr<KernelImpl> langevinKernel(factory.createKernelImpl("IntegrateDrudeLangevinStep", platform, impl));
    std::unique_ptr<KernelImpl> scfKernel(factory.createKernelImpl("IntegrateDrudeSCFStep", platform, impl));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcDrudeForceKernel*>(forceKernel.get()));
    EXPECT_NE(nullptr, dynamic_cast<CommonIntegrateDrudeLangevinStepKernel*>(langevinKernel.get()));
    EXPECT_NE(nullptr, dynamic_cast<CommonIntegrateDrudeSCFStepKernel*>(scfKernel.get()));
    EXPECT_EQ("CalcDrudeForce", forceKernel->getName());
    EXPECT_EQ("IntegrateDrudeSCFStep", scfKernel->getName());
    EXPECT_EQ(0, cc.getContextIndex());

    for (const std::string& name : {std::string("IntegrateRPMDStep"), std::string("CalcDrudeForce "), std::string("calcDrudeForce"),
            std::string("CalcHarmonicBondForce"), std::string("")})
        EXPECT_EQ("Tried to create kernel with illegal kernel name '"+name+"'", VarnTest::messageOf([&] {
            std::unique_ptr<KernelImpl> kernel(factory.createKernelImpl(name, platform, impl));
        }));
}

TEST(DrudePlugin, DeviceTextsAreTheirFiles) {
    int count = 0;
#define DRUDE_TEXT(member, file) \
    { \
        EXPECT_FALSE(CommonDrudeKernelSources::member.empty()) << #member; \
        EXPECT_TRUE(VarnTest::readFile(file) == CommonDrudeKernelSources::member) << #member << " differs from " << file; \
        count++; \
    }
    COMMONDRUDEKERNELSOURCES_ENTRIES(DRUDE_TEXT)
#undef DRUDE_TEXT
    EXPECT_EQ(3, count);
    EXPECT_NE(std::string::npos, CommonDrudeKernelSources::drudeLangevin.find("applyHardWallConstraints"));
    EXPECT_NE(std::string::npos, CommonDrudeKernelSources::drudePairForce.find("PARAMS"));
    EXPECT_NE(std::string::npos, CommonDrudeKernelSources::drudeParticleForce.find("PARAMS"));
}
