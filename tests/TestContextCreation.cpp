// Creating a Context on "VUD": the properties read, interpreted and reported
// back, the device contexts made from "DeviceIndex", the host thread pool,
// and the state a new context starts from.

#include "VarnContext.h"
#include "VarnPlatform.h"
#include "VarnSysctl.h"
#include "VarnTestSupport.h"
#include "raduvo/Context.h"
#include "raduvo/KernelFactory.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"

#include <CL/opencl.hpp>
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

using namespace RaduVO;

namespace {

// The cast is unchecked, so the Context must have been created on the platform under test.
VarnPlatform::PlatformData& platformData(Context& context) {
    return *static_cast<VarnPlatform::PlatformData*>(Platform::getContextImpl(context).getPlatformData());
}

/** A small System and its integrator, for contexts whose content does not matter. */
struct Model {
    // Has no forces, so its energy is zero and no kernel for a force is needed when a context is
    // created from it.
    Model() : integrator(0.001) {
        system.addParticle(1.0);
        system.addParticle(2.0);
    }
    System system;
    VerletIntegrator integrator;
};

// Returns an empty string when creation succeeds. The expected messages are not empty, so a value
// that is wrongly accepted fails the comparison. The model is declared outside the try block and
// so outlives the context that refers to it.
std::string creationError(const std::map<std::string, std::string>& properties) {
    Model model;
    try {
        Context context(model.system, model.integrator, VarnTest::platform(), properties);
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

/** Serves no kernel; its registration only makes "CalcPmeReciprocalForce" available. */
class HostPmeFactory : public KernelFactory {
public:
    // Throws if it is ever asked for a kernel. The contexts in the test that registers it have no
    // forces, so announcing the name is enough for them.
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override {
        (void) platform;
        (void) context;
        throw RaduVOException("Not available in this test: "+name);
    }
};

} // namespace

// The cases mix both spellings of the names, with and without "Varn", and different letter cases,
// while the reported value is lower case under either name. The last case leaves the precision out
// and gets "single".
TEST(ContextCreation, ReportsTheChosenDevicePlatformAndPrecision) {
    struct Case {
        std::map<std::string, std::string> properties;
        std::string precision;
    };
    const Case cases[] = {
        {{{"Precision", "Double"}, {"DeviceIndex", "0"}}, "double"},
        {{{"VarnPrecision", "MIXED"}, {"VarnDeviceIndex", "0"}}, "mixed"},
        {{{"DeviceIndex", "0"}}, "single"},
    };
    Platform& platform = VarnTest::platform();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precision);
        Model model;
        Context context(model.system, model.integrator, platform, c.properties);
        EXPECT_EQ(c.precision, platform.getPropertyValue(context, "Precision"));
        EXPECT_EQ(c.precision, platform.getPropertyValue(context, "VarnPrecision"));
        EXPECT_EQ("0", platform.getPropertyValue(context, "DeviceIndex"));
        // The reported names are those OpenCL gives for the reported indices.
        int platformIndex = std::stoi(platform.getPropertyValue(context, "VarnPlatformIndex"));
        std::vector<cl::Platform> platforms;
        cl::Platform::get(&platforms);
        // Must be fatal, because the index is used on the vector right below.
        ASSERT_LT(platformIndex, (int) platforms.size());
        std::vector<cl::Device> devices;
        platforms[platformIndex].getDevices(CL_DEVICE_TYPE_ALL, &devices);
        EXPECT_EQ(platforms[platformIndex].getInfo<CL_PLATFORM_NAME>(), platform.getPropertyValue(context, "VarnPlatformName"));
        // The device index is "0" in each case, so the first device in the list of all types is
        // the one to compare with.
        EXPECT_EQ(devices[0].getInfo<CL_DEVICE_NAME>(), platform.getPropertyValue(context, "DeviceName"));
        EXPECT_EQ(devices[0].getInfo<CL_DEVICE_NAME>(), platform.getPropertyValue(context, "VarnDeviceName"));
        VarnContext& cc = *platformData(context).contexts.at(0);
        EXPECT_EQ(c.precision == "double", cc.getUseDoublePrecision());
        EXPECT_EQ(c.precision == "mixed", cc.getUseMixedPrecision());
        // Values are fixed at creation.
        platform.setPropertyValue(context, "Precision", "quad");
        EXPECT_EQ(c.precision, platform.getPropertyValue(context, "Precision"));
        // An unknown name is a mistake, not a value to ignore.
        try {
            platform.setPropertyValue(context, "Precison", "double");
            ADD_FAILURE() << "an unknown property name was accepted";
        }
        catch (const RaduVOException& e) {
            EXPECT_EQ(std::string("Illegal property name: Precison"), e.what());
        }
    }
}

// Without properties the platform picks the device itself. The report has to give the index it
// settled on, a number from 0 up, and not the empty text that was passed in.
TEST(ContextCreation, EmptyDeviceIndexReportsTheDeviceChosen) {
    Model model;
    Platform& platform = VarnTest::platform();
    Context context(model.system, model.integrator, platform);
    VarnPlatform::PlatformData& data = platformData(context);
    ASSERT_EQ(1u, data.contexts.size());
    VarnContext& cc = *data.contexts[0];
    EXPECT_LE(0, cc.getDeviceIndex());
    EXPECT_EQ(std::to_string(cc.getDeviceIndex()), platform.getPropertyValue(context, "DeviceIndex"));
    EXPECT_EQ(cc.getDevice().getInfo<CL_DEVICE_NAME>(), platform.getPropertyValue(context, "DeviceName"));
    EXPECT_EQ(std::to_string(cc.getPlatformIndex()), platform.getPropertyValue(context, "VarnPlatformIndex"));
    EXPECT_EQ("single", platform.getPropertyValue(context, "Precision"));
}

// Commas and spaces both separate, and the report joins the indices with commas. Naming device 0
// twice is allowed and gives two device contexts on it, so several contexts can be tested on a
// machine with one device.
TEST(ContextCreation, DeviceIndexPiecesGiveOneDeviceContextEach) {
    struct Case {
        std::string deviceIndex;
        size_t numContexts;
        std::string reported;
    };
    const Case cases[] = {
        {"0,0", 2, "0,0"},
        {"0 0", 2, "0,0"},
        {"0, 0", 2, "0,0"},      // the empty piece between ',' and ' ' is skipped
        {"0,", 1, "0"},
        {" 0", 1, "0"},
    };
    System system;
    system.addParticle(1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE("\""+c.deviceIndex+"\"");
        // Built directly, without a Context, since only the parsing and the resulting list matter
        // here. The null pointer at the end means that there is no existing context to share with.
        VarnPlatform::PlatformData data(system, "", c.deviceIndex, "single", "false", "false", 1, nullptr);
        ASSERT_EQ(c.numContexts, data.contexts.size());
        EXPECT_EQ(c.numContexts, data.contextEnergy.size());
        EXPECT_EQ(c.reported, data.propertyValues.at("DeviceIndex"));
        for (size_t i = 0; i < data.contexts.size(); i++) {
            // Each device context knows its place in the list and the length of the list, so "0,0"
            // has to give 0 of 2 and 1 of 2.
            EXPECT_EQ((int) i, data.contexts[i]->getContextIndex());
            EXPECT_EQ((int) c.numContexts, data.contexts[i]->getNumContexts());
        }
    }
}

// The whole piece has to be a number: "1x" and "0.5" are refused although they begin with one. In
// a list, the message quotes just the offending piece, so "0,gpu1" reports "gpu1".
TEST(ContextCreation, IndexTextsThatAreNotNumbersAreRefused) {
    struct Case {
        std::map<std::string, std::string> properties;
        std::string message;
    };
    const Case cases[] = {
        {{{"DeviceIndex", "x"}}, "Illegal value for DeviceIndex: x"},
        {{{"DeviceIndex", "0,gpu1"}}, "Illegal value for DeviceIndex: gpu1"},
        {{{"DeviceIndex", "1x"}}, "Illegal value for DeviceIndex: 1x"},
        {{{"VarnPlatformIndex", "first"}}, "Illegal value for VarnPlatformIndex: first"},
        {{{"VarnPlatformIndex", "0.5"}}, "Illegal value for VarnPlatformIndex: 0.5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, creationError(c.properties));
}

TEST(ContextCreation, SeveralDeviceContextsGetTheMultiDeviceKernels) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), {{"DeviceIndex", "0,0"}});
    EXPECT_EQ(2u, platformData(context).contexts.size());
    EXPECT_EQ("0,0", VarnTest::platform().getPropertyValue(context, "DeviceIndex"));
    // The model has no forces, so the result is exactly zero; the point is that an evaluation goes
    // through with two device contexts.
    EXPECT_EQ(0.0, context.getPotentialEnergy());
}

TEST(ContextCreation, LinkedPlatformDataSharesTheOpenCLContextAndQueue) {
    Model model;
    Context context(model.system, model.integrator, VarnTest::platform(), {{"Precision", "double"}});
    VarnContext& original = *platformData(context).contexts[0];
    // linked and separate get the same arguments except the last, so a difference between them
    // comes from the context passed in. Being declared later, linked is destroyed before the
    // context it shares with.
    VarnPlatform::PlatformData linked(model.system, "", "", "double", "false", "false", 2, &Platform::getContextImpl(context));
    VarnPlatform::PlatformData separate(model.system, "", "", "double", "false", "false", 2, nullptr);
    // The second pair of parentheses unwraps the C++ object to its raw OpenCL handle, so these
    // lines compare identity and not content.
    EXPECT_EQ(original.getContext()(), linked.contexts[0]->getContext()());
    EXPECT_EQ(original.getQueue()(), linked.contexts[0]->getQueue()());
    EXPECT_NE(original.getContext()(), separate.contexts[0]->getContext()());
    EXPECT_NE(original.getQueue()(), separate.contexts[0]->getQueue()());
    EXPECT_EQ(2, linked.threads.getNumThreads());
}

TEST(ContextCreation, CpuThreadsComeFromTheEnvironment) {
    const int processors = VarnSysctl::getLogicalProcessorCount();
    // Chosen to differ from the processor count: on a machine with 3 processors a request for "3"
    // could not be told apart from the fallback.
    const std::string requested = (processors == 3 ? "2" : "3");
    struct Case {
        const char* value;      // null: unset
        int threads;
    };
    // Only a whole positive number counts. Unset, empty, zero, negative and partly numeric texts
    // such as "2x" all fall back to the processor count.
    const Case cases[] = {
        {requested.c_str(), std::stoi(requested)},
        {nullptr, processors},
        {"", processors},
        {"abc", processors},
        {"0", processors},
        {"-2", processors},
        {"2x", processors},
    };
    const char* saved = std::getenv("RADUVO_CPU_THREADS");
    // Copied before the loop because setenv and unsetenv may invalidate the pointer from getenv.
    // Afterwards the pointer is tested for null and no longer read.
    const std::string savedValue = (saved == nullptr ? "" : saved);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("\"")+c.value+"\"");
        if (c.value == nullptr)
            unsetenv("RADUVO_CPU_THREADS");
        else
            setenv("RADUVO_CPU_THREADS", c.value, 1);
        // The context is created after the variable has been changed, as this is when the thread
        // count is fixed. The loop uses EXPECT, so a wrong count does not skip the restoring of
        // the environment below.
        Model model;
        Context context(model.system, model.integrator, VarnTest::platform());
        EXPECT_EQ(c.threads, platformData(context).threads.getNumThreads());
    }
    // Unset and empty are kept apart, so the process ends with the environment it started with.
    if (saved == nullptr)
        unsetenv("RADUVO_CPU_THREADS");
    else
        setenv("RADUVO_CPU_THREADS", savedValue.c_str(), 1);
}

TEST(ContextCreation, CpuPmeOnlyWithAHostPmeKernelAndNotInDouble) {
    Platform& platform = VarnTest::platform();
    // Returns the two reported values as "UseCpuPme,DisablePmeStream" after checking that each
    // agrees with the flag stored in the platform data.
    auto report = [&](const std::string& precision, const std::string& useCpuPme, const std::string& disablePmeStream) {
        Model model;
        Context context(model.system, model.integrator, platform,
                {{"Precision", precision}, {"UseCpuPme", useCpuPme}, {"DisablePmeStream", disablePmeStream}});
        VarnPlatform::PlatformData& data = platformData(context);
        EXPECT_EQ(data.useCpuPme ? "true" : "false", platform.getPropertyValue(context, "UseCpuPme"));
        EXPECT_EQ(data.disablePmeStream ? "true" : "false", platform.getPropertyValue(context, "VarnDisablePmeStream"));
        return platform.getPropertyValue(context, "UseCpuPme")+","+platform.getPropertyValue(context, "DisablePmeStream");
    };
    // No host PME kernel is registered: "UseCpuPme" is off whatever is asked.
    ASSERT_FALSE(platform.supportsKernels({"CalcPmeReciprocalForce"}));
    EXPECT_EQ("false,true", report("single", "TRUE", "TRUE"));
    // "yes" counts as false, as does "1" in the last call: just the word "true", in any letter
    // case, switches an option on.
    EXPECT_EQ("false,false", report("single", "true", "yes"));
    // With one (this test's process only), upper case counts and double precision turns it off.
    platform.registerKernelFactory("CalcPmeReciprocalForce", new HostPmeFactory());
    // From here on the kernel name is registered for the rest of the process, so the checks
    // without it have to come first. The same request, "TRUE" in single precision, now gives true
    // where it gave false above.
    EXPECT_EQ("true,false", report("single", "TRUE", "false"));
    EXPECT_EQ("true,false", report("mixed", "True", "False"));
    EXPECT_EQ("false,false", report("double", "true", "false"));
    EXPECT_EQ("false,false", report("single", "1", "false"));
}
