// The plug-in's entry points called directly by an application that links
// it, in a process where nothing has registered the platform "VUD". The
// steps depend on each other and on the process starting without "VUD", so
// they form one test and the file holds no other.

#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/RpmdKernels.h"

#include <gtest/gtest.h>

extern "C" void registerPlatforms();
extern "C" void registerKernelFactories();
extern "C" void registerRPMDVarnKernelFactories();

using namespace RaduVO;

namespace {

int countPlatforms(const std::string& name) {
    int count = 0;
    for (int i = 0; i < Platform::getNumPlatforms(); i++)
        count += (Platform::getPlatform(i).getName() == name);
    return count;
}

TEST(RpmdEntryPoints, WithoutThePlatformLoader) {
    ASSERT_EQ(0, countPlatforms("VUD")) << "the process must start without the platform";
    const int before = Platform::getNumPlatforms();

    // Without "VUD" the loader's entry points register nothing and report nothing.
    EXPECT_NO_THROW(registerPlatforms());
    EXPECT_NO_THROW(registerKernelFactories());
    EXPECT_EQ(before, Platform::getNumPlatforms());

    // The application entry point registers one platform, however often it runs.
    registerRPMDVarnKernelFactories();
    registerRPMDVarnKernelFactories();
    EXPECT_EQ(before+1, Platform::getNumPlatforms());
    ASSERT_EQ(1, countPlatforms("VUD"));
    Platform& platform = Platform::getPlatformByName("VUD");
    EXPECT_TRUE(platform.supportsKernels({IntegrateRPMDStepKernel::Name()}));
    // The core library's kernels come with the platform.
    EXPECT_TRUE(platform.supportsKernels({"IntegrateVerletStep", "CalcHarmonicBondForce"}));
}

} // namespace
