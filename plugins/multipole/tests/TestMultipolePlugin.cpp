// The multipole plug-in's entry points and kernel factory: loading beside the
// core library, the six kernel names, registration without a platform
// "VUD", and the names the factory refuses.

#include "AmoebaVarnKernelFactory.h"
#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "CommonCalcAmoebaTorsionTorsionForceKernel.h"
#include "CommonCalcAmoebaVdwForceKernel.h"
#include "CommonCalcAmoebaWcaDispersionForceKernel.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "CommonAmoebaKernelSources.h"
#include "CommonAmoebaKernelSourcesFiles.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <sstream>

using namespace RaduVO;

extern "C" void registerKernelFactories();
extern "C" void registerAmoebaVarnKernelFactories();

namespace {

// The list is written out here instead of being taken from
// AmoebaVarnKernelFactory::getKernelNames(), so a name dropped from the factory's own table still
// fails the tests that loop over it.
const std::vector<std::string> kernelNames = {
    "CalcAmoebaTorsionTorsionForce", "CalcAmoebaMultipoleForce", "CalcAmoebaGeneralizedKirkwoodForce",
    "CalcAmoebaVdwForce", "CalcAmoebaWcaDispersionForce", "CalcHippoNonbondedForce"
};

// Walks the whole platform list, because a lookup by name returns a single platform and could not
// show that the same name was registered twice.
int countPlatformsNamed(const std::string& name) {
    int count = 0;
    for (int i = 0; i < Platform::getNumPlatforms(); i++)
        if (Platform::getPlatform(i).getName() == name)
            count++;
    return count;
}

// Turns a throw into text that EXPECT_EQ can compare. Exceptions of other types are not caught
// here and reach gtest, which fails the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(MultipolePlugin, LoaderOpensItAfterTheCoreAndServesTheSixNames) {
    std::vector<std::string> opened = Platform::loadPluginsFromDirectory(Platform::defaultPluginDirectory());
    // -1 stands for a library that was not opened; otherwise the value is its position in the
    // order of loading.
    int core = -1, multipole = -1;
    for (size_t i = 0; i < opened.size(); i++) {
        if (opened[i].find("libvarncore.so") != std::string::npos)
            core = (int) i;
        if (opened[i].find("libvarnmultipole.so") != std::string::npos)
            multipole = (int) i;
    }
    // ASSERT ends the test before the platform lookup if a library is absent. With core at least
    // 0, the second check also proves that the multipole library was found: core 0 and multipole
    // -1 fails it.
    ASSERT_GE(core, 0);
    ASSERT_GT(multipole, core);
    Platform& platform = Platform::getPlatformByName("VUD");
    EXPECT_EQ(1, countPlatformsNamed("VUD"));
    for (const std::string& name : kernelNames)
        EXPECT_TRUE(platform.supportsKernels({name})) << name;
}

TEST(MultipolePlugin, WithoutThePlatformRegisterKernelFactoriesDoesNothing) {
    // This process has not loaded the plug-in directory: no "VUD" exists.
    const int before = Platform::getNumPlatforms();
    EXPECT_NO_THROW(registerKernelFactories());
    // Comparing the total as well as the named count also catches a platform registered under some
    // other name.
    EXPECT_EQ(before, Platform::getNumPlatforms());
    EXPECT_EQ(0, countPlatformsNamed("VUD"));
}

// The first call must find no "VUD" yet, because the total is expected to grow by exactly one. The
// test therefore needs a process in which nothing has registered that platform before.
TEST(MultipolePlugin, OwnEntryRegistersOnePlatformHoweverOftenItIsCalled) {
    const int before = Platform::getNumPlatforms();
    registerAmoebaVarnKernelFactories();
    EXPECT_EQ(before+1, Platform::getNumPlatforms());
    registerAmoebaVarnKernelFactories();
    EXPECT_EQ(before+1, Platform::getNumPlatforms());
    EXPECT_EQ(1, countPlatformsNamed("VUD"));
    Platform& platform = Platform::getPlatformByName("VUD");
    for (const std::string& name : kernelNames)
        EXPECT_TRUE(platform.supportsKernels({name})) << name;
    // The core library's kernels come with the platform object itself.
    EXPECT_TRUE(platform.supportsKernels({"CalcNonbondedForce"}));
}

TEST(MultipolePlugin, FactoryMatchesNamesExactly) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    // The factory is built directly, not reached through the platform, so the refusals below come
    // from its own check of the name.
    AmoebaVarnKernelFactory factory;
    // The variants differ from a valid name by a trailing space or by the case of the first
    // letter, or belong to the core library. If one were accepted, the lambda would delete the
    // kernel and the message comparison would fail.
    for (const std::string& bad : {std::string("CalcAmoebaMultipoleForce "), std::string("calcAmoebaMultipoleForce"),
                                   std::string("CalcNonbondedForce"), std::string("")})
        EXPECT_EQ("Tried to create kernel with illegal kernel name '"+bad+"'",
                  messageOf([&] { delete factory.createKernelImpl(bad, VarnTest::platform(), impl); })) << bad;
}

// Every name of the table has its kernel class now: none is refused as not
// implemented.
TEST(MultipolePlugin, EveryNameOfTheTableCreatesAKernel) {
    // One particle and no forces are enough, since the kernels are constructed but never
    // initialized or executed.
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    AmoebaVarnKernelFactory factory;
    for (const std::string& name : AmoebaVarnKernelFactory::getKernelNames()) {
        std::unique_ptr<KernelImpl> kernel;
        // The kernel is handed over inside the lambda, so a throw leaves the pointer null and its
        // text appears in the failure report.
        EXPECT_EQ("", messageOf([&] { kernel.reset(factory.createKernelImpl(name, VarnTest::platform(), impl)); })) << name;
        EXPECT_NE(nullptr, kernel.get()) << name;
        // EXPECT_NE does not stop the test, so the pointer has to be checked again before it is
        // used.
        if (kernel != nullptr) {
            EXPECT_EQ(name, kernel->getName());
        }
    }
}

TEST(MultipolePlugin, LandedNamesCreateTheirKernelClasses) {
    System system;
    system.addParticle(1.0);
    VerletIntegrator integrator(0.001);
    Context context(system, integrator, VarnTest::platform());
    ContextImpl& impl = Platform::getContextImpl(context);
    AmoebaVarnKernelFactory factory;
    // The cast gives null for a kernel of any other class, which tells a wrong mapping from a
    // merely non-null result. The kernels are declared after the context and so are destroyed
    // before it.
    std::unique_ptr<KernelImpl> torsionTorsion(factory.createKernelImpl("CalcAmoebaTorsionTorsionForce", VarnTest::platform(), impl));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcAmoebaTorsionTorsionForceKernel*>(torsionTorsion.get()));
    std::unique_ptr<KernelImpl> kirkwood(factory.createKernelImpl("CalcAmoebaGeneralizedKirkwoodForce", VarnTest::platform(), impl));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcAmoebaGeneralizedKirkwoodForceKernel*>(kirkwood.get()));
    std::unique_ptr<KernelImpl> vdw(factory.createKernelImpl("CalcAmoebaVdwForce", VarnTest::platform(), impl));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcAmoebaVdwForceKernel*>(vdw.get()));
    std::unique_ptr<KernelImpl> wca(factory.createKernelImpl("CalcAmoebaWcaDispersionForce", VarnTest::platform(), impl));
    EXPECT_NE(nullptr, dynamic_cast<CommonCalcAmoebaWcaDispersionForceKernel*>(wca.get()));
    std::unique_ptr<KernelImpl> hippo(factory.createKernelImpl("CalcHippoNonbondedForce", VarnTest::platform(), impl));
    EXPECT_NE(nullptr, dynamic_cast<VarnCalcHippoNonbondedForceKernel*>(hippo.get()));
}

TEST(MultipolePlugin, EmbeddedTextsEqualTheirFiles) {
// The entries macro applies CHECK_TEXT to each member and file pair, so a new entry is covered
// without a change here. Binary mode keeps line endings as they are on disk. A file that cannot be
// opened reads as no text; the second expectation keeps that from passing against an equally empty
// member.
#define CHECK_TEXT(member, file) \
    { \
        std::ifstream in(file, std::ios::binary); \
        std::stringstream bytes; \
        bytes << in.rdbuf(); \
        EXPECT_EQ(bytes.str(), CommonAmoebaKernelSources::member) << file; \
        EXPECT_FALSE(CommonAmoebaKernelSources::member.empty()) << file; \
    }
    COMMONAMOEBAKERNELSOURCES_ENTRIES(CHECK_TEXT)
#undef CHECK_TEXT
}
