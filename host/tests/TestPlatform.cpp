// Platform registry, kernel factories and Kernel handles.
#include "raduvo/Kernel.h"
#include "raduvo/KernelFactory.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CoreKernels.h"
#include <gtest/gtest.h>
#include <typeinfo>

using namespace RaduVO;

namespace {

// Both counters are shared by the whole test program, so a test sets the one it uses back to zero
// before it creates anything.
int liveKernels = 0;
int deletedFactories = 0;

class CountedKernel : public KernelImpl {
public:
    CountedKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
        liveKernels++;
    }
    ~CountedKernel() override {
        liveKernels--;
    }
};

class CountedFactory : public KernelFactory {
public:
    explicit CountedFactory(std::string tag) : tag(tag) {
    }
    // Counting destructor calls exposes both a leaked factory and one deleted twice, as the total
    // would then miss the expected number.
    ~CountedFactory() override {
        deletedFactories++;
    }
    // The tag goes in front of the kernel name, so a factory tagged "first" asked for "K1" makes a
    // kernel named "first:K1".
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl&) const override {
        return new CountedKernel(tag + ":" + name, platform);
    }
    std::string tag;
};

// The smallest concrete Platform the tests need. It registers no factories itself, so a test knows
// exactly which kernel names are supported.
class SimplePlatform : public Platform {
public:
    explicit SimplePlatform(std::string name) : name(name) {
    }
    const std::string& getName() const override {
        return name;
    }
    double getSpeed() const override {
        return 1;
    }
    bool supportsDoublePrecision() const override {
        return false;
    }
    std::string name;
};

// Turns an expected exception into a string that can be compared directly. Other exception types
// pass through and fail the test, and a call that does not throw yields a text that matches no
// expected message.
template <class F>
std::string messageOf(F f) {
    try {
        f();
    }
    catch (const RaduVOException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(Platform, FactoriesAreReplacedByNameAndEachDeletedOnce) {
    deletedFactories = 0;
    {
        // The inner scope ends the platform's life before the final count, because the factories
        // are deleted by its destructor.
        SimplePlatform platform("P");
        CountedFactory* first = new CountedFactory("first");
        CountedFactory* second = new CountedFactory("second");
        // The same pointer is registered under two names, so the platform must recognise shared
        // factories and not delete once per name.
        platform.registerKernelFactory("K1", first);
        platform.registerKernelFactory("K2", first);
        platform.registerKernelFactory("K1", second);   // replaces; first still serves K2
        platform.registerKernelFactory("K3", new CountedFactory("unused"));
        platform.registerKernelFactory("K3", second);   // "unused" now serves no name
        EXPECT_TRUE(platform.supportsKernels({"K1", "K2", "K3"}));
        // An empty list asks for nothing and is therefore supported, while one unknown name is
        // enough to make the next answer false.
        EXPECT_TRUE(platform.supportsKernels({}));
        EXPECT_FALSE(platform.supportsKernels({"K1", "CalcPmeReciprocalForce"}));
        // Replacing a factory does not delete it, even when it no longer serves any name.
        EXPECT_EQ(0, deletedFactories);
    }
    // Five registrations were made, but only three distinct factories exist: first, second and
    // unused.
    EXPECT_EQ(3, deletedFactories);
}

TEST(Platform, RegistryKeepsOrderAndFindsTheFirstByName) {
    // The registry is static and may already hold platforms, so positions are checked relative to
    // this count.
    int before = Platform::getNumPlatforms();
    // The test does not delete these two, since the registry keeps pointing to them after it ends.
    Platform* one = new SimplePlatform("RegistryTest");
    Platform* two = new SimplePlatform("RegistryTest");
    Platform::registerPlatform(one);
    Platform::registerPlatform(two);
    ASSERT_EQ(before + 2, Platform::getNumPlatforms());
    EXPECT_EQ(one, &Platform::getPlatform(before));
    EXPECT_EQ(two, &Platform::getPlatform(before + 1));
    EXPECT_EQ(one, &Platform::getPlatformByName("RegistryTest"));
    // -1 and the current count are the nearest invalid indices on either side of the range.
    EXPECT_EQ("Platform index out of range", messageOf([] { Platform::getPlatform(-1); }));
    EXPECT_EQ("Platform index out of range", messageOf([] { Platform::getPlatform(Platform::getNumPlatforms()); }));
    EXPECT_EQ("There is no registered Platform named Nowhere", messageOf([] { Platform::getPlatformByName("Nowhere"); }));
}

TEST(Platform, AMissingPlatformIsExplainedByThePluginLoadErrors) {
    // Without load errors the message is the plain one; with them, each is
    // repeated, since a plug-in that failed to load is the usual reason.
    Platform::loadPluginsFromDirectory("/nonexistent-plugin-directory");
    std::vector<std::string> errors = Platform::pluginLoadErrors();
    // Stops the test here if the failed load was not recorded exactly once, since errors[0] is
    // read below.
    ASSERT_EQ(1u, errors.size());
    // Once errors are recorded, lookup messages grow longer. The plain "Nowhere" check in the
    // registry test therefore relies on running before this one.
    Platform::recordPluginLoadError("VUD: no OpenCL platform is available");
    EXPECT_EQ("There is no registered Platform named Absent. The plug-in loader reported:\n  " + errors[0] +
              "\n  VUD: no OpenCL platform is available",
              messageOf([] { Platform::getPlatformByName("Absent"); }));
}

TEST(Kernel, HandlesShareTheImplAndTheLastOneDeletesIt) {
    SimplePlatform platform("P");
    liveKernels = 0;
    {
        // A default handle holds no kernel, and access to it must throw rather than follow a null
        // pointer.
        Kernel empty;
        EXPECT_EQ("Kernel handle is empty", messageOf([&] { empty.getImpl(); }));
        EXPECT_EQ("Kernel handle is empty", messageOf([&] { empty.getName(); }));
        Kernel a(new CountedKernel("K", platform));
        EXPECT_EQ(1, liveKernels);
        {
            Kernel b = a;
            Kernel c;
            c = b;
            EXPECT_EQ(&a.getImpl(), &c.getImpl());
            // Assigning an empty handle releases only a's share; b and c still keep the kernel
            // alive, so the count stays at 1.
            a = Kernel();
            EXPECT_EQ(1, liveKernels);
            EXPECT_EQ("K", c.getName());
            EXPECT_EQ(&platform, &c.getImpl().getPlatform());
            EXPECT_NO_THROW(c.getAs<CountedKernel>());
            // The kernel exists but has another type, so the cast fails with std::bad_cast and not
            // with the library's own exception.
            EXPECT_THROW(c.getAs<UpdateStateDataKernel>(), std::bad_cast);
        }
        // b and c have gone out of scope and a was emptied earlier, so the kernel is deleted
        // although a itself still exists.
        EXPECT_EQ(0, liveKernels);
    }
}

// Factories are looked up by these strings, so a changed name would no longer match a registration
// made under the old text. Two do not follow the class name pattern: "UpdateTime" and
// "CalcForcesAndEnergyKernel", which keeps its suffix.
TEST(CoreKernels, NamesAreTheHostKernelNames) {
    struct Case {
        std::string actual, expected;
    };
    std::vector<Case> cases = {
        {CalcForcesAndEnergyKernel::Name(), "CalcForcesAndEnergyKernel"},
        {UpdateStateDataKernel::Name(), "UpdateTime"},
        {ApplyConstraintsKernel::Name(), "ApplyConstraints"},
        {VirtualSitesKernel::Name(), "VirtualSites"},
        {CalcNonbondedForceKernel::Name(), "CalcNonbondedForce"},
        {CalcPmeReciprocalForceKernel::Name(), "CalcPmeReciprocalForce"},
        {CalcCustomCVForceKernel::Name(), "CalcCustomCVForce"},
        {CalcCustomCentroidBondForceKernel::Name(), "CalcCustomCentroidBondForce"},
        {IntegrateLangevinMiddleStepKernel::Name(), "IntegrateLangevinMiddleStep"},
        {IntegrateVariableLangevinStepKernel::Name(), "IntegrateVariableLangevinStep"},
        {IntegrateNoseHooverStepKernel::Name(), "IntegrateNoseHooverStep"},
        {ApplyMonteCarloBarostatKernel::Name(), "ApplyMonteCarloBarostat"},
        {RemoveCMMotionKernel::Name(), "RemoveCMMotion"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.actual);
}
