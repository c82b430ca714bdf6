// The bonded-interaction registry: registration rules, the text of the merged
// program, and its evaluation on PoCL (index widths up to 16 atoms, group
// selection, extra arguments, energy-parameter derivatives); and the box
// arguments of device-independent kernels.

#include "PeriodicBoxArgs.h"
#include "VarnArray.h"
#include "VarnBondedUtilities.h"
#include "VarnContext.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"

#include <gtest/gtest.h>
#include <memory>
#include <numeric>

using namespace RaduVO;

namespace {

const double FixedScale = 4294967296.0;   // 2^32, the fixed-point force unit

/** A device context on 40 particles, not yet initialised. */
class BondedUtilitiesTest : public testing::Test {
protected:
    // The platform data creates the context but does not initialise it, so a test can still
    // register interactions, arguments and prefix codes before it calls initializeContexts().
    void SetUp() override {
        for (int i = 0; i < 40; i++)
            system.addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(system, "", "", "single", "false", "false", 1, nullptr));
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    VarnBondedUtilities& bonded() {
        return context().getBondedUtilities();
    }
    /** `count` interactions of `size` consecutive atoms, interaction i starting at atom i. */
    static std::vector<std::vector<int> > consecutive(int count, int size) {
        // For count 3 and size 3 this gives {0,1,2}, {1,2,3}, {2,3,4}. The highest atom is
        // count+size-2, which must stay below 40 for sets that are evaluated.
        std::vector<std::vector<int> > atoms(count, std::vector<int>(size));
        for (int i = 0; i < count; i++)
            std::iota(atoms[i].begin(), atoms[i].end(), i);
        return atoms;
    }
    static int occurrences(const std::string& text, const std::string& part) {
        int count = 0;
        // The search resumes one character after a match, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at+1))
            count++;
        return count;
    }
    System system;
    std::unique_ptr<VarnPlatform::PlatformData> data;
};

/** The force snippet that puts (1, 2, 3) on every atom of an interaction of `size` atoms. */
std::string unitForces(int size) {
    // The names run from force1 to force<size>, the variables that the generated program adds to
    // the force buffers after the snippet.
    std::string code;
    for (int i = 1; i <= size; i++)
        code += "real3 force"+std::to_string(i)+" = (real3) (1, 2, 3);\n";
    return code;
}

} // namespace

TEST(BondedIndexWidth, PowersOfTwoUpTo16) {
    // Indexed by atom count. The width is the smallest power of two that holds the atoms, so 3
    // gives 4, 5 gives 8 and 9 gives 16; a count of 0 gives 1.
    const int expected[17] = {1, 1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};
    for (int atoms = 0; atoms <= 16; atoms++)
        EXPECT_EQ(expected[atoms], VarnBondedUtilities::indexWidth(atoms)) << atoms;
}

TEST_F(BondedUtilitiesTest, RegistrationRules) {
    VarnBondedUtilities& b = bonded();
    // Group 3 is legal, so it is the empty atom list alone that keeps the mask at 0.
    b.addInteraction({}, "never used", 3);          // an empty set is ignored
    EXPECT_EQ(0, b.getGroupMask());
    EXPECT_TRUE(b.getSetIndexWidths().empty());

    // More than 16 atoms, unequal atom counts and a bad group are refused and change nothing.
    try {
        // A try block instead of EXPECT_THROW, because the text of the message is compared as
        // well.
        b.addInteraction(consecutive(2, 17), unitForces(17), 0);
        FAIL() << "a 17-atom interaction was accepted";
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(std::string("addInteraction: An interaction may involve at most 16 atoms, but one with 17 atoms was registered"), e.what());
    }
    EXPECT_THROW(b.addInteraction({{0, 1}, {2}}, unitForces(2), 0), RaduVOException);
    // Groups are bits of a 32-bit mask, so 0 to 31 are legal; 32 and -1 lie just outside either
    // end.
    EXPECT_THROW(b.addInteraction({{0, 1}}, unitForces(2), 32), RaduVOException);
    EXPECT_THROW(b.addInteraction({{0, 1}}, unitForces(2), -1), RaduVOException);
    EXPECT_EQ(0, b.getGroupMask());
    EXPECT_TRUE(b.getSetIndexWidths().empty());
    EXPECT_EQ("", b.createKernelSource());

    // Names handed out for arguments, derivatives and prefix codes.
    VarnArray extra(context(), 4, 4, "extra");
    // Argument names count from 1 and derivative names from 0. Both overloads of addArgument()
    // draw on one counter, and registering "lambda" again returns its first name without adding a
    // second entry to the context's list.
    EXPECT_EQ("customArg1", b.addArgument(extra, "float"));
    EXPECT_EQ("customArg2", b.addArgument(extra.getDeviceBuffer(), "int"));
    EXPECT_EQ("energyParamDeriv0", b.addEnergyParameterDerivative("lambda"));
    EXPECT_EQ("energyParamDeriv1", b.addEnergyParameterDerivative("scale"));
    EXPECT_EQ("energyParamDeriv0", b.addEnergyParameterDerivative("lambda"));
    EXPECT_EQ(std::vector<std::string>({"lambda", "scale"}), context().getEnergyParamDerivNames());
}

TEST_F(BondedUtilitiesTest, NoSetsBuildsNothing) {
    context().initializeContexts();
    // MergedKernelEvaluates makes the same initializeContexts() call with sets registered and gets
    // a kernel, so the missing sets are what makes the difference here.
    EXPECT_FALSE(bonded().hasKernel());
    bonded().computeInteractions(-1);     // returns at once: there is no kernel to launch
    EXPECT_EQ(0, bonded().getMaxInteractions());
}

TEST_F(BondedUtilitiesTest, ProgramText) {
    VarnBondedUtilities& b = bonded();
    // Registered first, "other" takes position 0 in the context's list and "lambda" position 1,
    // although "lambda" is number 0 among the bonded derivatives. The end of the program has to
    // translate between the two.
    context().addEnergyParameterDerivative("other");     // the context's list differs from the bonded one
    b.addPrefixCode("inline real twice(real x) { return 2*x; }\n");
    b.addPrefixCode("inline real twice(real x) { return 2*x; }\n");
    b.addPrefixCode("#define HALF 0.5f\n");
    VarnArray extra(context(), 4, 16, "extra");
    const std::string arg = b.addArgument(extra, "float4");
    const std::string deriv = b.addEnergyParameterDerivative("lambda");
    // Sizes 1, 3, 5 and 16 lead to the index types uint, uint4, uint8 and uint16. The groups are
    // deliberately out of order: sets keep their registration order, so set number i reads
    // atomIndices<i> whatever its group.
    b.addInteraction(consecutive(5, 1), "energy += 1; real3 force1 = (real3) 0;", 0);
    b.addInteraction(consecutive(3, 3), unitForces(3), 31);
    b.addInteraction(consecutive(2, 5), unitForces(5), 7);
    b.addInteraction(consecutive(1, 16), unitForces(16), 2);
    EXPECT_EQ(std::vector<int>({1, 4, 8, 16}), b.getSetIndexWidths());
    // The shift is done on an unsigned 1 because bit 31 is the sign bit of an int; the cast then
    // gives the negative mask that getGroupMask() returns.
    EXPECT_EQ((int) ((1u<<0) | (1u<<31) | (1u<<7) | (1u<<2)), b.getGroupMask());
    const std::string text = b.createKernelSource();

    // The prefix codes come first, each once, then exactly one kernel.
    EXPECT_EQ(0u, text.find("inline real twice(real x) { return 2*x; }\n#define HALF 0.5f\n__kernel void computeBondedForces("));
    EXPECT_EQ(1, occurrences(text, "inline real twice"));
    EXPECT_EQ(1, occurrences(text, "__kernel"));
    // OpenCL binds kernel arguments by index, so their order matters as much as their names: the
    // fixed arguments, one index array for each set, the custom arguments, and the derivative
    // buffer last.
    EXPECT_NE(std::string::npos, text.find("__kernel void computeBondedForces(__global unsigned long* restrict forceBuffers, "
            "__global mixed* restrict energyBuffer, __global const real4* restrict posq, int groups, real4 periodicBoxSize, "
            "real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, "
            "__global const uint* restrict atomIndices0, __global const uint4* restrict atomIndices1, "
            "__global const uint8* restrict atomIndices2, __global const uint16* restrict atomIndices3, "
            "__global float4* customArg1, __global mixed* restrict energyParamDerivs) {\n"
            "mixed energy = 0;\nmixed energyParamDeriv0 = 0;\n"));
    EXPECT_EQ("customArg1", arg);
    EXPECT_EQ("energyParamDeriv0", deriv);

    // Blocks: group test, grid-stride loop, index load and atom components.
    EXPECT_NE(std::string::npos, text.find("if ((groups&1) != 0)\n"
            "for (unsigned int index = get_global_id(0); index < 5; index += get_global_size(0)) {\n"
            "    uint atoms = atomIndices0[index];\n"
            "    unsigned int atom1 = atoms;\n"
            "    real4 pos1 = posq[atom1];\n"
            "energy += 1; real3 force1 = (real3) 0;\n"
            "    {\n"
            "    ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force1.x));\n"
            "    ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force1.y));\n"
            "    ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force1.z));\n"
            "    }\n"
            "}\n"));
    // Bit 31 is printed as a signed int, hence the negative constant. The loop shares the
    // interactions among the work items: with a global size of 2, item 0 takes interactions 0 and
    // 2, and item 1 takes interaction 1.
    EXPECT_NE(std::string::npos, text.find("if ((groups&-2147483648) != 0)\n"
            "for (unsigned int index = get_global_id(0); index < 3; index += get_global_size(0)) {\n"
            "    uint4 atoms = atomIndices1[index];\n"));
    EXPECT_NE(std::string::npos, text.find("    unsigned int atom3 = atoms.z;\n"));
    EXPECT_EQ(std::string::npos, text.find("atoms.w"));      // a three-atom set reads only x, y, z
    EXPECT_NE(std::string::npos, text.find("if ((groups&128) != 0)\n"));
    EXPECT_NE(std::string::npos, text.find("    uint8 atoms = atomIndices2[index];\n"));
    // OpenCL vectors wider than four components are read as s0 to sf, with a hexadecimal digit
    // counted from 0. Atom 5 is therefore s4, atom 10 is s9, atom 11 is sa and atom 16 is sf.
    EXPECT_NE(std::string::npos, text.find("    unsigned int atom5 = atoms.s4;\n"));
    EXPECT_NE(std::string::npos, text.find("    uint16 atoms = atomIndices3[index];\n"));
    EXPECT_NE(std::string::npos, text.find("    unsigned int atom10 = atoms.s9;\n"));
    EXPECT_NE(std::string::npos, text.find("    unsigned int atom11 = atoms.sa;\n"));
    EXPECT_NE(std::string::npos, text.find("    unsigned int atom16 = atoms.sf;\n"));

    // The end: energy, then the derivative at its position in the context's list of two names.
    const std::string tail = "energyBuffer[get_global_id(0)] += energy;\n"
            "energyParamDerivs[get_global_id(0)*2+1] += energyParamDeriv0;\n}\n";
    // An assertion that ends the test, since the subtraction below is unsigned and would wrap for
    // a text shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size()-tail.size()));
}

TEST_F(BondedUtilitiesTest, MergedKernelEvaluates) {
    // Four sets in one program: a one-atom set in group 0 that reads an extra
    // argument and adds to an energy derivative, a three-atom set in group 31,
    // a sixteen-atom set in group 2 whose forces name each atom's position in
    // the interaction, and a two-atom set in group 1.
    VarnBondedUtilities& b = bonded();
    VarnArray scale(context(), 40, 4, "scale");
    std::vector<float> scaleValues(40);
    // Multiples of 0.25 are exact in float and in fixed point, which lets the forces be compared
    // without a tolerance.
    for (int i = 0; i < 40; i++)
        scaleValues[i] = 0.25f*i;
    scale.upload(scaleValues);
    const std::string scaleName = b.addArgument(scale, "float");
    const std::string deriv = b.addEnergyParameterDerivative("lambda");
    // Interaction i holds just atom i, so indexing the argument by interaction for the energy and
    // by atom for the force reads the same value. Forty interactions that each add 2 give a
    // derivative of 80.
    b.addInteraction(consecutive(40, 1), "energy += "+scaleName+"[index]; "+deriv+" += 2; real3 force1 = (real3) (pos1.x, 0, "+scaleName+"[atom1]);", 0);
    b.addInteraction(consecutive(10, 3), unitForces(3)+"energy += 100;", 31);
    std::string sixteen = "energy += 1000;\n";
    for (int i = 1; i <= 16; i++)
        sixteen += "real3 force"+std::to_string(i)+" = (real3) (0, "+std::to_string(i)+", atom"+std::to_string(i)+");\n";
    // The atoms are listed out of order so that a mixed-up vector component puts a wrong force on
    // some atom. Atom 39 is tenth in the list, for example, and must receive (0, 10, 39).
    b.addInteraction({{3, 1, 4, 15, 9, 26, 5, 35, 8, 39, 7, 30, 2, 38, 6, 10}}, sixteen, 2);
    b.addInteraction({{0, 39}}, "energy += 10000; real3 force1 = (real3) (0, 0, 0); real3 force2 = (real3) (5, 0, 0);", 1);
    // All sets and arguments are registered before this call; the kernel exists once it returns.
    context().initializeContexts();
    ASSERT_TRUE(b.hasKernel());
    // The largest set decides: 40 out of 40, 10, 1 and 1 interactions.
    EXPECT_EQ(40, b.getMaxInteractions());

    VarnContext& c = context();
    // The force buffer holds the x components of all padded atoms, then y, then z, so component j
    // of atom a is entry a+j*padded. Entries of padding atoms are compared too and must stay 0.
    const int padded = c.getPaddedNumAtoms();
    std::vector<mm_float4> posq(padded);
    for (int i = 0; i < 40; i++)
        posq[i] = mm_float4(0.5f*i, 0, 0, 0);
    c.getPosq().upload(posq);
    const int sixteenAtoms[16] = {3, 1, 4, 15, 9, 26, 5, 35, 8, 39, 7, 30, 2, 38, 6, 10};

    // Each group that has a set runs alone, then group 5, which has none and must leave everything
    // at zero, and finally all groups together.
    const int cases[] = {1<<0, (int) (1u<<31), 1<<2, 1<<1, 1<<5, -1};
    for (int groups : cases) {
        // Group 31 is the sign bit, so testing for a negative mask is enough.
        const bool g0 = (groups & 1) != 0, g1 = (groups & 2) != 0, g2 = (groups & 4) != 0, g31 = groups < 0;
        // The one-atom set adds 0.25 times the sum of 0 to 39, which is 780, giving 195. With all
        // groups the total is 195+1000+1000+10000 = 12195.
        double expectedEnergy = (g0 ? 0.25*780 : 0) + (g31 ? 1000 : 0) + (g2 ? 1000 : 0) + (g1 ? 10000 : 0);
        std::vector<double> expected(3*padded, 0.0);
        if (g0)
            for (int i = 0; i < 40; i++) {
                expected[i] += 0.5*i;
                expected[i+2*padded] += 0.25*i;
            }
        // Consecutive interactions overlap, so contributions pile up: atom 0 is in interaction 0
        // alone and gets (1, 2, 3), while atom 2 is in interactions 0, 1 and 2 and gets (3, 6, 9).
        if (g31)
            for (int k = 0; k < 10; k++)
                for (int a = k; a < k+3; a++)
                    for (int j = 0; j < 3; j++)
                        expected[a+j*padded] += j+1;
        if (g2)
            for (int i = 0; i < 16; i++) {
                expected[sixteenAtoms[i]+padded] += i+1;
                expected[sixteenAtoms[i]+2*padded] += sixteenAtoms[i];
            }
        // Atom 0 gets a zero force from this set. With all groups, atom 39 ends at x = 19.5+5 =
        // 24.5, y = 10 and z = 9.75+39 = 48.75.
        if (g1)
            expected[39] += 5;
        // The kernel adds to the force, energy and derivative buffers, so without clearing them
        // each case would include the results of the cases before it.
        c.clearAutoclearBuffers();
        b.computeInteractions(groups);
        std::vector<long long> fixed;
        c.getLongForceBuffer().download(fixed);
        for (int i = 0; i < 3*padded; i++)
            EXPECT_EQ(expected[i], fixed[i]/FixedScale) << "groups " << groups << ", entry " << i;
        EXPECT_FLOAT_EQ(expectedEnergy, c.reduceEnergy()) << "groups " << groups;
        std::vector<float> derivs;
        c.getEnergyParamDerivBuffer().download(derivs);
        // Each work item adds to its own slot of the derivative buffer, so the total is the sum
        // over the slots.
        EXPECT_EQ(g0 ? 80.0 : 0.0, std::accumulate(derivs.begin(), derivs.end(), 0.0)) << "groups " << groups;
    }
}

// ---- Box arguments of device-independent kernels ----

class PeriodicBoxArgsTest : public testing::TestWithParam<std::string> {};

TEST_P(PeriodicBoxArgsTest, FiveRealFourArguments) {
    System system;
    system.addParticle(1.0);
    VarnPlatform::PlatformData data(system, "", "", GetParam(), "false", "false", 1, nullptr);
    VarnContext& c = *data.contexts[0];
    // The vectors are in reduced form, a along x and b in the xy plane. Entries such as 0.3 and
    // 4/3 have no exact float value, so the rounding in single precision shows in the comparison.
    const Vec3 a(2.0, 0, 0), b(0.5, 3.0, 0), cv(0.3, 0.2, 4.0/3.0);
    c.setPeriodicBoxVectors(a, b, cv);
    // Work item 0 does all the writing, so the result does not depend on how many items run.
    ComputeProgram program = c.compileProgram(
            "__kernel void readBox(__global real4* out, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, "
            "real4 periodicBoxVecY, real4 periodicBoxVecZ) {\n"
            "    if (get_global_id(0) == 0) {\n"
            "        out[0] = periodicBoxSize; out[1] = invPeriodicBoxSize; out[2] = periodicBoxVecX;\n"
            "        out[3] = periodicBoxVecY; out[4] = periodicBoxVecZ;\n"
            "    }\n"
            "}\n");
    ComputeKernel kernel = program->createKernel("readBox");
    const bool isDouble = (GetParam() == "double");
    VarnArray out(c, 5, isDouble ? 32 : 16, "out");
    kernel->addArrayArg(out);
    // The placeholders reserve argument positions 1 to 5 behind the output array at position 0;
    // setPeriodicBoxArgs() then fills them starting from index 1.
    for (int i = 0; i < 5; i++)
        kernel->addEmptyArg();
    setPeriodicBoxArgs(c, kernel, 1);
    kernel->execute(1);
    std::vector<double> values(20);
    if (isDouble)
        out.download(values.data(), true);
    else {
        // Downloaded at the array's own width first. Widening float to double is exact, so both
        // precisions can share the comparison below.
        std::vector<float> narrow(20);
        out.download(narrow.data(), true);
        values.assign(narrow.begin(), narrow.end());
    }
    // float4 in single precision, each value rounded to float and the inverse formed from the rounded size.
    auto value = [&](double x) {
        return (isDouble ? x : (double) (float) x);
    };
    auto inverse = [&](double x) {
        return (isDouble ? 1.0/x : (double) (1.0f/(float) x));
    };
    // The box size is the diagonal (a.x, b.y, cv.z), followed by its inverse and the three
    // vectors. The fourth component of each real4 must be 0.
    const double expected[20] = {value(a.x), value(b.y), value(cv.z), 0, inverse(a.x), inverse(b.y), inverse(cv.z), 0,
            value(a.x), 0, 0, 0, value(b.x), value(b.y), 0, 0, value(cv.x), value(cv.y), value(cv.z), 0};
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(expected[i], values[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Precisions, PeriodicBoxArgsTest, testing::Values("single", "double"));
