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
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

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

// The names the two registries share with one text.
const set<string> sharedNames = {
    "angleForce", "bondForce", "cmapTorsionForce", "coulombLennardJones", "customCVForce",
    "customExternalForce", "customGBChainRule", "customGBEnergyN2", "customGBEnergyN2_cpu",
    "customGBEnergyPerParticle", "customGBGradientChainRule", "customGBValueN2", "customGBValueN2_cpu",
    "customGBValuePerParticle", "customNonbonded", "customNonbondedComputedValues", "gbsaObc", "gbsaObc2",
    "gbsaObcReductions", "gbsaObc_cpu", "harmonicAngleForce", "harmonicBondForce", "integrationUtilities",
    "langevin", "langevinMiddle", "monteCarloBarostat", "nonbondedExceptions", "noseHooverChain",
    "noseHooverIntegrator", "periodicTorsionForce", "pmeExclusions", "pointFunctions", "rbTorsionForce",
    "removeCM", "rmsd", "torsionForce", "verlet"};

void expectTextsEqualFiles(const map<string, Entry>& entries) {
    for (auto& entry : entries)
        EXPECT_TRUE(*entry.second.text == readFile(entry.second.file)) << entry.first << " differs from " << entry.second.file;
}

} // namespace

TEST(KernelSources, EveryMemberHoldsItsFile) {
    ASSERT_EQ(1u, varnEntries.count("common"));
    ASSERT_EQ(1u, varnEntries.count("utilities"));
    EXPECT_FALSE(VarnKernelSources::common.empty());
    expectTextsEqualFiles(varnEntries);
    expectTextsEqualFiles(commonEntries);
}

TEST(KernelSources, SharedNamesHoldOneText) {
    for (auto& entry : commonEntries) {
        ASSERT_EQ(1u, varnEntries.count(entry.first)) << entry.first << " is missing from VarnKernelSources";
        const Entry& varn = varnEntries.at(entry.first);
        if (sharedNames.count(entry.first) != 0) {
            EXPECT_EQ(entry.second.file, varn.file) << entry.first;
            EXPECT_TRUE(*entry.second.text == *varn.text) << entry.first;
        }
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
