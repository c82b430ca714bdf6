// The device-text registries: every member holds the bytes of its .cl file,
// names shared by both registries hold the same text, and the embedding keeps
// awkward bytes unchanged and lets the first directory win on a shared name.

#include "CommonKernelSources.h"
#include "CommonKernelSourcesFiles.h"
#include "TestEmbeddedSources.h"
#include "TestEmbeddedSourcesFiles.h"
#include "VarnKernelSources.h"
#include "VarnKernelSourcesFiles.h"
#include "VarnTestSupport.h"
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace RaduVO;
using namespace std;

namespace {

using VarnTest::readFile;

struct Entry {
    const string* text;
    string file;
};

#define VARN_ENTRY(member, path) {#member, {&VarnKernelSources::member, path}},
#define COMMON_ENTRY(member, path) {#member, {&CommonKernelSources::member, path}},
#define TEST_ENTRY(member, path) {#member, {&TestEmbeddedSources::member, path}},

const map<string, Entry> varnEntries = {VARNKERNELSOURCES_ENTRIES(VARN_ENTRY)};
const map<string, Entry> commonEntries = {COMMONKERNELSOURCES_ENTRIES(COMMON_ENTRY)};
const map<string, Entry> testEntries = {TESTEMBEDDEDSOURCES_ENTRIES(TEST_ENTRY)};

// The members of the two registries, in three lists: names holding one text
// in both, names holding a different text in each (the platform's form and
// the device-independent one), and names only the platform registry has.
const vector<string> sharedNames = {
    "angleForce", "bondForce", "cmapTorsionForce", "coulombLennardJones", "customCVForce", "customExternalForce",
    "customGBChainRule", "customGBEnergyN2", "customGBEnergyN2_cpu", "customGBEnergyPerParticle",
    "customGBGradientChainRule", "customGBValueN2", "customGBValueN2_cpu", "customGBValuePerParticle",
    "customNonbonded", "customNonbondedComputedValues", "customNonbondedVector_cpu", "gbsaObc", "gbsaObc2", "gbsaObcReductions", "gbsaObc_cpu",
    "harmonicAngleForce", "harmonicBondForce", "integrationUtilities", "langevin", "langevinMiddle", "langevinMiddle_cpu",
    "monteCarloBarostat", "nonbondedExceptions", "noseHooverChain", "noseHooverIntegrator", "periodicTorsionForce",
    "pmeExclusions", "pointFunctions", "randomNumbers_cpu", "rbTorsionForce", "removeCM", "rmsd", "settleCluster_cpu", "torsionForce", "verlet",
    "verlet_cpu"};
const vector<string> variantNames = {
    "andersenThermostat", "brownian", "constraints", "customCentroidBond", "customHbondForce", "customIntegrator",
    "customIntegratorPerDof", "customManyParticle", "customNonbondedGroups", "ewald", "gayBerne",
    "nonbondedParameters", "pme"};
const vector<string> platformOnlyNames = {
    "common", "compact", "coulombLennardJonesVector_cpu", "fft", "fft3D_cpu", "fftR2C", "findInteractingBlocks", "findInteractingBlocks_cpu", "fp64", "nonbonded",
    "nonbonded_cpu", "nonbondedVector_cpu", "periodicVectors_cpu", "pmeConvolution_cpu", "pmeExclusions_cpu", "sort", "utilities"};

// Listed members whose texts arrive with kernels that are not part of the
// library yet. Every other listed member must exist; a name leaves this list
// when its text lands.
const set<string> pendingNames = {"brownian", "langevin"};

// Variant names whose platform form would differ only by a double-single
// branch (USE_DOUBLE_SINGLE), which this platform does not use: `mixed` stays
// double in mixed precision, or only by spelling the energy sum with the
// prelude's DECLARE_ENERGY and STORE_ENERGY. Both registries hold the common text.
const set<string> variantsWithoutPlatformForm = {"andersenThermostat", "customNonbondedGroups"};

const string platformDir = VARN_TEST_SOURCE_DIR "/platforms/varn/src/kernels/";
const string commonDir = VARN_TEST_SOURCE_DIR "/common/src/kernels/";

void expectTextsEqualFiles(const map<string, Entry>& entries) {
    for (auto& entry : entries) {
        EXPECT_TRUE(ifstream(entry.second.file).good()) << entry.second.file;
        EXPECT_TRUE(*entry.second.text == readFile(entry.second.file)) << entry.first << " differs from " << entry.second.file;
    }
}

/** The core library, for looking up its exported symbols. */
void* coreLibrary() {
    static void* handle = [] {
        Dl_info info;
        EXPECT_NE(0, dladdr((void*) &VarnDeviceRules::assembleProgramSource, &info));
        void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(nullptr, library) << info.dli_fname;
        return library;
    }();
    return handle;
}

/**
 * Whether a member exists: listed in the generated table, and then also
 * exported by the core library as a data symbol under its mangled name.
 */
bool exists(const map<string, Entry>& entries, const string& registry, const string& name) {
    const string symbol = "_ZN6RaduVO"+to_string(registry.size())+registry+to_string(name.size())+name+"B5cxx11E";  // std::string members carry the cxx11 ABI tag
    void* address = dlsym(coreLibrary(), symbol.c_str());
    if (entries.count(name) == 0) {
        EXPECT_EQ(nullptr, address) << symbol;
        return false;
    }
    EXPECT_NE(nullptr, address) << symbol << " is not exported";
    return true;
}

} // namespace

TEST(KernelSources, EveryMemberHoldsItsFile) {
    ASSERT_EQ(1u, varnEntries.count("common"));
    ASSERT_EQ(1u, varnEntries.count("utilities"));
    EXPECT_FALSE(VarnKernelSources::common.empty());
    expectTextsEqualFiles(varnEntries);
    expectTextsEqualFiles(commonEntries);
}

// Each listed member exists unless its kernels are still to come, in the
// registries its list gives, from the file its list implies; and neither
// registry holds anything else.
TEST(KernelSources, RegistriesHoldTheListedMembers) {
    ASSERT_EQ(42u, sharedNames.size());
    ASSERT_EQ(13u, variantNames.size());
    ASSERT_EQ(17u, platformOnlyNames.size());
    set<string> listed;
    for (const vector<string>* names : {&sharedNames, &variantNames, &platformOnlyNames})
        listed.insert(names->begin(), names->end());
    ASSERT_EQ(72u, listed.size());
    for (const string& name : pendingNames)
        EXPECT_EQ(1u, listed.count(name)) << name;
    for (auto& entry : varnEntries)
        EXPECT_EQ(1u, listed.count(entry.first)) << "VarnKernelSources::" << entry.first << " is not a listed member";
    for (auto& entry : commonEntries)
        EXPECT_EQ(1u, listed.count(entry.first)) << "CommonKernelSources::" << entry.first << " is not a listed member";

    // Whether a name of both registries is in both; when it is in neither it must be pending.
    auto inBoth = [](const string& name) {
        const bool inVarn = exists(varnEntries, "VarnKernelSources", name);
        const bool inCommon = exists(commonEntries, "CommonKernelSources", name);
        EXPECT_EQ(inVarn, inCommon);
        if (inVarn && inCommon)
            return true;
        EXPECT_EQ(1u, pendingNames.count(name)) << "missing";
        return false;
    };
    for (const string& name : sharedNames) {
        SCOPED_TRACE(name);
        if (!inBoth(name))
            continue;
        // One text, byte for byte, from the common file.
        EXPECT_EQ(commonDir+name+".cl", commonEntries.at(name).file);
        EXPECT_EQ(commonEntries.at(name).file, varnEntries.at(name).file);
        EXPECT_TRUE(*commonEntries.at(name).text == *varnEntries.at(name).text);
    }
    for (const string& name : variantNames) {
        SCOPED_TRACE(name);
        if (!inBoth(name))
            continue;
        EXPECT_EQ(commonDir+name+".cl", commonEntries.at(name).file);
        if (pendingNames.count(name) != 0 || variantsWithoutPlatformForm.count(name) != 0)
            continue;       // a platform form may arrive after the common text
        // The platform's own form, a text of its own.
        EXPECT_EQ(platformDir+name+".cl", varnEntries.at(name).file);
        EXPECT_FALSE(*commonEntries.at(name).text == *varnEntries.at(name).text);
    }
    for (const string& name : platformOnlyNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(exists(commonEntries, "CommonKernelSources", name));
        if (!exists(varnEntries, "VarnKernelSources", name)) {
            EXPECT_EQ(1u, pendingNames.count(name)) << "missing";
            continue;
        }
        EXPECT_EQ(platformDir+name+".cl", varnEntries.at(name).file);
    }
}

// The device-independent forms of the centroid-bond, hydrogen-bond, Ewald, Gay-Berne, parameter and PME texts are the
// platform's own with the prelude's energy macros written out, after a note
// of their own: a change to one that is not made to the other fails here.
TEST(KernelSources, VariantsDifferOnlyInTheirEnergyMacros) {
    for (const char* name : {"customCentroidBond", "customHbondForce", "customManyParticle", "ewald", "gayBerne", "nonbondedParameters", "pme"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, varnEntries.count(name));
        ASSERT_EQ(1u, commonEntries.count(name));
        string expanded = *varnEntries.at(name).text;
        int replaced = 0;
        for (const auto& macro : {make_pair(string("DECLARE_ENERGY"), string("mixed energy = 0;")),
                make_pair(string("STORE_ENERGY"), string("energyBuffer[GLOBAL_ID] += energy;"))}) {
            size_t position;
            while ((position = expanded.find(macro.first)) != string::npos) {
                expanded.replace(position, macro.first.size(), macro.second);
                replaced++;
            }
        }
        EXPECT_LE(1, replaced);      // the two forms do differ
        const string& common = *commonEntries.at(name).text;
        const size_t body = common.find("\n\n");
        ASSERT_NE(string::npos, body);
        EXPECT_EQ(0u, common.rfind("// ", 0));
        EXPECT_TRUE(expanded == common.substr(body+2)) << "the two forms of " << name << " have drifted apart";
    }
}

TEST(KernelSources, EmbeddingKeepsBytesAndPrefersTheFirstDirectory) {
    ASSERT_EQ(4u, testEntries.size());
    expectTextsEqualFiles(testEntries);
    const string own = VARN_TEST_SOURCE_DIR "/platforms/varn/tests/kernels/own/";
    const string shared = VARN_TEST_SOURCE_DIR "/platforms/varn/tests/kernels/shared/";
    EXPECT_EQ(own+"both.cl", testEntries.at("both").file);
    EXPECT_EQ("// the own variant wins over the shared one\n", TestEmbeddedSources::both);
    EXPECT_EQ("KERNEL void ownOnly() {\r\n    // CRLF line ends, a tab:\there, a backslash \\ and \"quotes\"\r\n}",
            TestEmbeddedSources::ownOnly);
    EXPECT_EQ(string("/* bytes above 0x7f: \xc3\xa9 \xff, trigraph-like ?\?= and a line splice \\\n */\n"),
            TestEmbeddedSources::sharedOnly);
    EXPECT_EQ(shared+"sharedOnly.cl", testEntries.at("sharedOnly").file);
    EXPECT_TRUE(TestEmbeddedSources::empty.empty());
}
