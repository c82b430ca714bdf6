// Program text assembly around the context's defines and the device prelude,
// the embedded prelude and utility texts, and program builds on PoCL.

#include "VarnContext.h"
#include "VarnDeviceRules.h"
#include "VarnKernelSources.h"
#include "raduvo/System.h"
#include "VarnTestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include <sstream>

using namespace RaduVO;

namespace {

typedef std::map<std::string, std::string> Defines;

using VarnTest::readFile;

const char* const singleTypedefs =
    "typedef float real;\ntypedef float2 real2;\ntypedef float3 real3;\ntypedef float4 real4;\n"
    "typedef float mixed;\ntypedef float2 mixed2;\ntypedef float3 mixed3;\ntypedef float4 mixed4;\n";

} // namespace

TEST(ProgramAssembly, Layout) {
    Defines context = {{"WORK_GROUP_SIZE", "64"}, {"SUPPORTS_64_BIT_ATOMICS", ""}, {"A_DEFINE", "1"}};
    Defines program = {{"WORK_GROUP_SIZE", "128"}, {"EMPTY", ""}};
    std::string text = VarnDeviceRules::assembleProgramSource("SOURCE", program, "-cl-mad-enable", context, true, false, true, "PRELUDE");
    EXPECT_EQ("// Compilation Options: -cl-mad-enable\n\n"
              "#define A_DEFINE 1\n"
              "#define SUPPORTS_64_BIT_ATOMICS\n"
              "\n"
              "#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n"
              "typedef float real;\ntypedef float2 real2;\ntypedef float3 real3;\ntypedef float4 real4;\n"
              "typedef double mixed;\ntypedef double2 mixed2;\ntypedef double3 mixed3;\ntypedef double4 mixed4;\n"
              "PRELUDE\n"
              "#define EMPTY\n"
              "#define WORK_GROUP_SIZE 128\n"
              "\n"
              "SOURCE\n", text);
}

TEST(ProgramAssembly, OptionalParts) {
    // No options, no program defines, no fp64, single precision; the blank line
    // after the context defines stays even when the program overrides them all.
    std::string text = VarnDeviceRules::assembleProgramSource("S", {{"X", "2"}}, "", {{"X", "1"}}, false, false, false, "P");
    EXPECT_EQ(std::string("\n")+singleTypedefs+"P\n#define X 2\n\nS\n", text);
    text = VarnDeviceRules::assembleProgramSource("S", {}, "", {}, false, false, false, "P");
    EXPECT_EQ(std::string(singleTypedefs)+"P\nS\n", text);
    text = VarnDeviceRules::assembleProgramSource("S", {}, "", {}, true, true, false, "P");
    EXPECT_EQ("#pragma OPENCL EXTENSION cl_khr_fp64 : enable\n"
              "typedef double real;\ntypedef double2 real2;\ntypedef double3 real3;\ntypedef double4 real4;\n"
              "typedef double mixed;\ntypedef double2 mixed2;\ntypedef double3 mixed3;\ntypedef double4 mixed4;\n"
              "P\nS\n", text);
}

TEST(ProgramAssembly, EmbeddedTextsMatchFiles) {
    const std::string dir = std::string(VARN_TEST_SOURCE_DIR)+"/platforms/varn/src/kernels/";
    EXPECT_EQ(readFile(dir+"common.cl"), VarnKernelSources::common);
    EXPECT_EQ(readFile(dir+"utilities.cl"), VarnKernelSources::utilities);
}

TEST(ProgramAssembly, SubGroupBridgeOnlyForApple) {
    // The bridge sits in the prelude inside the VENDOR_APPLE section, after
    // the context's VENDOR_APPLE define when the vendor is Apple.
    const std::string& prelude = VarnKernelSources::common;
    size_t section = prelude.rfind("#ifdef VENDOR_APPLE");
    size_t end = prelude.rfind("#endif // VENDOR_APPLE");
    ASSERT_NE(std::string::npos, section);
    ASSERT_NE(std::string::npos, end);
    for (const char* name : {"sub_group_reduce_add", "sub_group_ballot", "simd_is_first", "\"air.simd_ballot.i64\"", "\"air.simdgroup.barrier\"",
            "Cluster size not supported.", "Invalid memory fence flags.", "__VARN_MEMORY_FLAGS_THREADGROUP__"}) {
        size_t position = prelude.find(name);
        EXPECT_GT(position, section) << name;
        EXPECT_LT(position, end) << name;
    }
    for (const char* macro : {"VARN_EXPR", "VARN_SUFFIX", "VARN_OP"})
        EXPECT_NE(std::string::npos, prelude.find(macro));
    std::string apple = VarnDeviceRules::assembleProgramSource("S", {}, "", {{"VENDOR_APPLE", ""}}, false, false, false, prelude);
    EXPECT_LT(apple.find("#define VENDOR_APPLE\n"), apple.find(prelude));
}

/** Builds on the PoCL device in single precision. */
class ProgramBuild : public testing::Test {
protected:
    static void SetUpTestSuite() {
        system = new System();
        system->addParticle(1.0);
        data = new VarnPlatform::PlatformData(*system, "", "", "single", "false", "false", 1, nullptr);
    }
    static void TearDownTestSuite() {
        delete data;
        delete system;
    }
    static VarnContext& context() {
        return *data->contexts[0];
    }
    static System* system;
    static VarnPlatform::PlatformData* data;
};

System* ProgramBuild::system = nullptr;
VarnPlatform::PlatformData* ProgramBuild::data = nullptr;

TEST_F(ProgramBuild, SyntaxErrorReportsBuildLog) {
    try {
        context().compileProgram("KERNEL void broken(GLOBAL int* a) { a[0] = undefinedName; }");
        FAIL() << "the program compiled";
    }
    catch (const RaduVOException& e) {
        std::string message = e.what();
        const std::string prefix = "Error compiling kernel: ";
        ASSERT_EQ(prefix, message.substr(0, prefix.size()));
        EXPECT_NE(std::string::npos, message.find("undefinedName"));
    }
}

TEST_F(ProgramBuild, ProgramDefinesOfPredefinedConstantsBuildWithoutWarnings) {
    // The PME and Ewald programs define M_PI, which OpenCL C predefines.
    std::string text = VarnDeviceRules::assembleProgramSource("S", {{"M_PI", "3.141592653589793"}}, "", {}, false, false,
                                                              false, "P");
    EXPECT_LT(text.find("#undef M_PI\n"), text.find("#define M_PI 3.141592653589793\n"));
    cl::Program program = context().createProgram(
        "KERNEL void pi(GLOBAL float* out) { out[0] = (float) M_PI; }", {{"M_PI", "3.141592653589793"}}, nullptr);
    std::string log = program.getBuildInfo<CL_PROGRAM_BUILD_LOG>(context().getDevice());
    EXPECT_EQ(std::string::npos, log.find("warning")) << log;
}

TEST_F(ProgramBuild, PreludeFunctions) {
    // The 64-bit add emulation of the prelude, renamed so that it builds next
    // to the device's own atom_add, and the fixed-point encoding.
    const std::string& prelude = VarnKernelSources::common;
    size_t start = prelude.find("__attribute__((overloadable)) unsigned long atom_add");
    size_t end = prelude.find("\n}\n", start);
    ASSERT_NE(std::string::npos, start);
    ASSERT_NE(std::string::npos, end);
    std::string emulation = prelude.substr(start, end+3-start);
    emulation.replace(emulation.find("atom_add"), 8, "emulatedAtomAdd");
    std::string source = emulation+
        "KERNEL void test(GLOBAL unsigned long* words, GLOBAL long* fixed, GLOBAL const float* values) {\n"
        "    if (GLOBAL_ID == 0) {\n"
        "        emulatedAtomAdd(&words[0], 0x1FFFFFFFFUL);\n"
        "        emulatedAtomAdd(&words[1], 5UL);\n"
        "        for (int i = 0; i < 3; i++)\n"
        "            fixed[i] = realToFixedPoint(values[i]);\n"
        "    }\n"
        "}\n";
    ComputeProgram program = context().compileProgram(source);
    ComputeKernel kernel = program->createKernel("test");
    VarnArray words(context(), 2, 8, "words"), fixed(context(), 3, 8, "fixed"), values(context(), 3, 4, "values");
    words.upload(std::vector<unsigned long long>({1, (1ULL << 40)+7}));
    std::vector<float> inputs = {-1.5f, 0.3f, -0.3f};
    values.upload(inputs);
    kernel->addArrayArg(words);
    kernel->addArrayArg(fixed);
    kernel->addArrayArg(values);
    kernel->execute(1);
    std::vector<unsigned long long> sums;
    std::vector<long long> encoded;
    words.download(sums);
    fixed.download(encoded);
    // The low word wraps to 0 and its carry joins the high word: 2^33.
    EXPECT_EQ(1ULL << 33, sums[0]);
    EXPECT_EQ((1ULL << 40)+12, sums[1]);
    EXPECT_EQ(-3LL*(1LL << 31), encoded[0]);
    for (int i = 1; i < 3; i++)
        EXPECT_EQ((long long) std::trunc((double) (inputs[i]*4294967296.0f)), encoded[i]);
}

// The prelude holds its parts in this order: atomics, portability macros,
// the Apple unrolling macros, integer typedefs, vector constructors, trimTo3,
// the single-precision synonyms, the fixed-point encoding, the energy macros
// and last the Apple sub-group bridge.
TEST(ProgramAssembly, PreludeOrder) {
    const std::string& prelude = VarnKernelSources::common;
    const char* const markers[] = {
        "#pragma OPENCL EXTENSION cl_khr_global_int32_base_atomics : enable",
        "#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable",
        "unsigned long atom_add(volatile __global unsigned long* p, unsigned long val)",
        "#define KERNEL __kernel",
        "#define ATOMIC_ADD(",
        "#define FORCE_UNROLL_4(",
        "#define FORCE_UNROLL_32(",
        "typedef long mm_long;",
        "typedef unsigned long mm_ulong;",
        "#define make_short2(",
        "#define make_double4(",
        "#define trimTo3(",
        "#define sqrtf(",
        "#define atan2f(",
        "realToFixedPoint(real x)",
        "#define DECLARE_ENERGY",
        "#define STORE_ENERGY",
        "#define VARN_SUBGROUP_BRIDGE_INCLUDED",
    };
    size_t previous = 0;
    for (const char* marker : markers) {
        const size_t position = prelude.find(marker);
        ASSERT_NE(std::string::npos, position) << marker;
        EXPECT_LT(previous, position+1) << marker;
        previous = position;
    }
}

// Every generator macro of the bridge (VARN_DECLARE_..., VARN_DEFINE_...,
// with the parameters VARN_EXPR, VARN_SUFFIX, VARN_OP) is undefined again
// after its last use, at the end of the bridge block, so device texts see
// only the functions.
TEST(ProgramAssembly, BridgeUndefinesItsGeneratorMacros) {
    const std::string& prelude = VarnKernelSources::common;
    const size_t begin = prelude.find("#define VARN_SUBGROUP_BRIDGE_INCLUDED");
    const size_t end = prelude.find("#endif // VARN_SUBGROUP_BRIDGE_INCLUDED");
    ASSERT_NE(std::string::npos, begin);
    ASSERT_NE(std::string::npos, end);
    const std::string bridge = prelude.substr(begin, end-begin);
    std::istringstream lines(bridge);
    std::string line;
    std::vector<std::string> generators;
    while (std::getline(lines, line))
        if (line.rfind("#define VARN_", 0) == 0 && line.find('(') != std::string::npos)
            generators.push_back(line.substr(8, line.find('(')-8));
    ASSERT_GE(generators.size(), 10u);
    const size_t lastFunction = bridge.rfind("sub_group_barrier");
    for (const std::string& name : generators) {
        SCOPED_TRACE(name);
        const size_t undef = bridge.find("#undef "+name+"\n");
        ASSERT_NE(std::string::npos, undef);
        EXPECT_GT(undef, lastFunction);
        // No use of the macro after its #undef.
        EXPECT_EQ(std::string::npos, bridge.find(name+"(", undef));
        const size_t define = bridge.find("#define "+name+"(");
        EXPECT_EQ(define, bridge.rfind("#define "+name+"("));
    }
    // The parameter names appear only inside the generator macros.
    for (const char* parameter : {"VARN_EXPR", "VARN_SUFFIX", "VARN_OP"})
        EXPECT_LT(bridge.rfind(parameter), bridge.find("#undef VARN_")) << parameter;
}

// With VENDOR_APPLE the prelude and its bridge compile, the bridge's
// functions are callable, and none of its generator macros is left defined.
TEST_F(ProgramBuild, AppleBridgeBuilds) {
    EXPECT_EQ("", VarnTest::compileAsApple(context(), VarnKernelSources::utilities));
    EXPECT_EQ("", VarnTest::compileAsApple(context(),
        "#if defined(VARN_DECLARE_UNARY) || defined(VARN_DECLARE_SHUFFLE) || defined(VARN_DECLARE_ARITHMETIC) || \\\n"
        "    defined(VARN_DECLARE_BITWISE) || defined(VARN_DECLARE_EXCHANGE) || defined(VARN_DEFINE_UNARY) || \\\n"
        "    defined(VARN_DEFINE_ARITHMETIC) || defined(VARN_DEFINE_BITWISE) || defined(VARN_DEFINE_LANE) || \\\n"
        "    defined(VARN_DEFINE_EXCHANGE) || defined(VARN_DEFINE_LOGICAL) || defined(VARN_DEFINE_CLUSTERED_ONE) || \\\n"
        "    defined(VARN_DEFINE_CLUSTERED) || defined(VARN_DEFINE_CLUSTERED_BITWISE) || \\\n"
        "    defined(VARN_DEFINE_CLUSTERED_LOGICAL) || defined(VARN_DEFINE_CLUSTERED_ROTATE) || \\\n"
        "    defined(VARN_EXPR) || defined(VARN_SUFFIX) || defined(VARN_OP)\n"
        "#error a generator macro of the bridge is still defined\n"
        "#endif\n"
        "KERNEL void test(GLOBAL uint* out, GLOBAL const float* in) {\n"
        "    uint4 ballot = sub_group_ballot(in[GLOBAL_ID] > 0.0f);\n"
        "    float sum = sub_group_reduce_add(in[GLOBAL_ID]);\n"
        "    sub_group_barrier(CLK_LOCAL_MEM_FENCE);\n"
        "    if (simd_is_first())\n"
        "        out[GLOBAL_ID] = ballot.x + (uint) sum + ctz(ballot.x) + popcount(ballot.x) + clz(ballot.x);\n"
        "}\n"));
    // A failing compile reports its log.
    EXPECT_NE("", VarnTest::compileAsApple(context(), "KERNEL void broken() { undefinedName = 1; }"));
}
