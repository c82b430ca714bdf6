// The plug-in loader against the three test plug-ins (plugin/TestPlugin.cpp):
// entry order for one library and for a directory, recorded failures, and
// the default directory.
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace RaduVO;

namespace {

std::vector<std::string> entryLog;

const std::string pluginDir = std::string(VARN_TEST_BINARY_DIR) + "/testplugins";

std::string plugin(const std::string& tag) {
    return pluginDir + "/libraduvo_testplugin_" + tag + ".so";
}

void copyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in.good() && out.good()) << from;
}

// A fresh, empty directory per call, so each copy is a library the loader has
// not seen. mkdtemp makes a new one every time: a name built from the process
// id can meet a directory an earlier process with the same id left behind,
// files and all.
std::string makeTempDir() {
    std::string pattern = testing::TempDir() + "/raduvo_plugins_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a directory from " + pattern);
    return std::string(name.data());
}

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

// Called by the test plug-ins through the dynamic symbol table.
extern "C" void varnTestPluginRecord(const char* event) {
    entryLog.push_back(event);
}

TEST(PluginLoader, LibraryEntriesRunInOrderAndOnlyOnce) {
    entryLog.clear();
    Platform::loadPluginLibrary(plugin("a"));
    EXPECT_EQ((std::vector<std::string>{"a:registerPlatforms", "a:registerKernelFactories"}), entryLog);
    // registerKernelFactories found the platform registerPlatforms added.
    EXPECT_TRUE(Platform::getPlatformByName("TestPluginPlatform").supportsKernels({"TestPluginKernel"}));
    int numPlatforms = Platform::getNumPlatforms();
    entryLog.clear();
    Platform::loadPluginLibrary(plugin("a"));
    EXPECT_TRUE(entryLog.empty());
    EXPECT_EQ(numPlatforms, Platform::getNumPlatforms());
}

TEST(PluginLoader, LibraryEntryExceptionsPropagate) {
    entryLog.clear();
    EXPECT_EQ("test plug-in b failed", messageOf([] { Platform::loadPluginLibrary(plugin("b")); }));
    EXPECT_EQ((std::vector<std::string>{"b:registerPlatforms", "b:registerKernelFactories"}), entryLog);
}

TEST(PluginLoader, OpenFailuresNameTheFile) {
    std::string dir = makeTempDir();
    std::string garbage = dir + "/libgarbage.so";
    std::ofstream(garbage) << "not a shared library";
    for (const std::string& file : {dir + "/libmissing.so", garbage}) {
        std::string message = messageOf([&] { Platform::loadPluginLibrary(file); });
        EXPECT_NE(std::string::npos, message.find(file)) << message;
    }
}

TEST(PluginLoader, DirectoryOpensAllThenRunsEachEntryKindInTurn) {
    std::string dir = makeTempDir();
    copyFile(plugin("a"), dir + "/liba.so");
    copyFile(plugin("b"), dir + "/libb.so");
    copyFile(plugin("c"), dir + "/libc.so");
    std::ofstream(dir + "/libd_broken.so") << "not a shared library";
    std::ofstream(dir + "/notes.txt") << "ignored";
    mkdir((dir + "/libe.so").c_str(), 0755);   // not a regular file
    entryLog.clear();
    std::vector<std::string> opened = Platform::loadPluginsFromDirectory(dir);
    EXPECT_EQ((std::vector<std::string>{dir + "/liba.so", dir + "/libb.so", dir + "/libc.so"}), opened);
    std::vector<std::string> order = {"a:registerPlatforms", "b:registerPlatforms", "a:registerKernelFactories",
                                      "b:registerKernelFactories", "c:registerKernelFactories"};
    EXPECT_EQ(order, entryLog);
    std::vector<std::string> errors = Platform::pluginLoadErrors();
    ASSERT_EQ(2u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find(dir + "/libd_broken.so")) << errors[0];
    EXPECT_EQ(dir + "/libb.so: registerKernelFactories: test plug-in b failed", errors[1]);
    EXPECT_TRUE(Platform::getPlatformByName("TestPluginPlatform").supportsKernels({"TestPluginKernel"}));

    // A missing directory opens nothing and says so; errors belong to the last load only.
    EXPECT_TRUE(Platform::loadPluginsFromDirectory(dir + "/absent").empty());
    EXPECT_EQ((std::vector<std::string>{"Cannot read the plug-in directory " + dir + "/absent"}),
              Platform::pluginLoadErrors());
}

TEST(PluginLoader, DefaultDirectoryHonoursTheEnvironment) {
    const char* saved = std::getenv("RADUVO_PLUGIN_DIR");
    std::string savedValue = saved ? saved : "";
    const std::string buildDefault = std::string(VARN_TEST_BINARY_DIR) + "/plugins";
    unsetenv("RADUVO_PLUGIN_DIR");
    EXPECT_EQ(buildDefault, Platform::defaultPluginDirectory());
    setenv("RADUVO_PLUGIN_DIR", "", 1);
    EXPECT_EQ(buildDefault, Platform::defaultPluginDirectory());
    setenv("RADUVO_PLUGIN_DIR", "/some/where", 1);
    EXPECT_EQ("/some/where", Platform::defaultPluginDirectory());
    if (saved)
        setenv("RADUVO_PLUGIN_DIR", savedValue.c_str(), 1);
    else
        unsetenv("RADUVO_PLUGIN_DIR");
}
