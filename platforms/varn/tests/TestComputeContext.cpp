// The device-independent context base: source-text helpers, FFT sizes, force
// descriptions, the ComputeArray handle with the typed transfers of
// ArrayInterface, and the atom-order bookkeeping. A host-memory stand-in for
// the device context runs them without a device.

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "VarnArray.h"
#include "VarnForceInfo.h"
#include "raduvo/System.h"
#include "VarnTestSupport.h"
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <typeinfo>

using namespace RaduVO;
using namespace std;

namespace {

/** An ArrayInterface over host memory. Size 0 is refused, as a device buffer of 0 bytes is. */
class HostArray : public ArrayInterface {
public:
    void initialize(ComputeContext& context, size_t size, int elementSize, const string& name) override {
        // Tested before any member is set, so a refused creation leaves isInitialized() false.
        if (size == 0)
            throw RaduVOException("Error creating array "+name);
        this->context = &context;
        this->size = size;
        this->elementSize = elementSize;
        this->name = name;
        bytes.assign(size*elementSize, 0);
    }
    // Keeps the element size but not the contents: all bytes are zero afterwards, whether the
    // array grew or shrank.
    void resize(size_t newSize) override {
        size = newSize;
        bytes.assign(size*elementSize, 0);
    }
    bool isInitialized() const override {
        // The context pointer doubles as the initialised flag; initialize() is the one place that
        // sets it.
        return context != nullptr;
    }
    size_t getSize() const override {
        return size;
    }
    int getElementSize() const override {
        return elementSize;
    }
    const string& getName() const override {
        return name;
    }
    ComputeContext& getContext() override {
        return *context;
    }
    void upload(const void* data, bool blocking) override {
        uploadSubArray(data, 0, (int) size, blocking);
    }
    void uploadSubArray(const void* data, int offset, int elements, bool) override {
        // Offset and count are in elements, so offset 2 and count 3 with 4-byte elements copy 12
        // bytes to byte 8. The casts make the products size_t before they can overflow an int. The
        // caller must keep offset+elements within the array.
        memcpy(bytes.data()+(size_t) offset*elementSize, data, (size_t) elements*elementSize);
    }
    void download(void* data, bool) const override {
        memcpy(data, bytes.data(), bytes.size());
    }
    void copyTo(ArrayInterface& destination) const override {
        // A HostArray destination reads as many bytes as its own size requires, so it must not be
        // larger than this array.
        destination.upload(bytes.data(), true);
    }
    using ArrayInterface::upload;
    using ArrayInterface::download;
    vector<char> bytes;
private:
    ComputeContext* context = nullptr;
    size_t size = 0;
    int elementSize = 0;
    string name;
};

/** A host-memory device context with a chosen precision mode and atom count. */
class HostContext : public ComputeContext {
public:
    // Any precision other than "double" or "mixed" leaves both flags false, which means single.
    // The atom count comes from the caller and not from the system, so an empty System will do.
    HostContext(const System& system, const string& precision, int atoms) : ComputeContext(system),
            useDouble(precision == "double"), useMixed(precision == "mixed") {
        numAtoms = atoms;
        // Rounds up to whole tiles of 32: 3 atoms give 32*((3+31)/32) = 32, and 33 atoms would
        // give 64.
        paddedNumAtoms = TileSize*((atoms+TileSize-1)/TileSize);
        atomIndex.resize(paddedNumAtoms);
        for (int i = 0; i < paddedNumAtoms; i++)
            atomIndex[i] = i;
        posCellOffsets.assign(paddedNumAtoms, mm_int4());
        // Sizes of a four-component vector: 32 bytes in double, 16 in float. Mixed precision keeps
        // positions in float with a separate correction array, but velocities in double, which is
        // why velm tests both flags. Tests have to upload vectors of the matching type.
        int realSize = (useDouble ? 32 : 16);
        posq.initialize(*this, paddedNumAtoms, realSize, "posq");
        posqCorrection.initialize(*this, paddedNumAtoms, 16, "posq");
        velm.initialize(*this, paddedNumAtoms, (useDouble || useMixed ? 32 : 16), "velm");
        atomIndexDevice.initialize(*this, paddedNumAtoms, 4, "atomIndexDevice");
    }
    // The context owns what is registered with it, so listeners and force descriptions must come
    // from new, and a test must not delete them.
    ~HostContext() override {
        for (ReorderListener* listener : reorderListeners)
            delete listener;
        for (ComputeForceInfo* info : forceInfos)
            delete info;
    }
    int getNumContexts() const override { return 1; }
    int getContextIndex() const override { return 0; }
    ArrayInterface* createArray() override { return new HostArray(); }
    // This and the other "unused" members throw, so a test that comes to depend on one fails at
    // once and does not run on an invented result.
    ComputeEvent createEvent() override { throw logic_error("unused"); }
    ComputeProgram compileProgram(const string, const map<string, string>&) override { throw logic_error("unused"); }
    int computeThreadBlockSize(double) const override { return 64; }
    void clearBuffer(ArrayInterface&) override {}
    void addAutoclearBuffer(ArrayInterface&) override {}
    bool getIsCPU() const override { return true; }
    int getSIMDWidth() const override { return 1; }
    bool getSupports64BitGlobalAtomics() const override { return true; }
    bool getSupportsDoublePrecision() const override { return true; }
    bool getUseDoublePrecision() const override { return useDouble; }
    bool getUseMixedPrecision() const override { return useMixed; }
    int getNumAtomBlocks() const override { return paddedNumAtoms/TileSize; }
    int getNumThreadBlocks() const override { return 1; }
    int getMaxThreadBlockSize() const override { return 1024; }
    ArrayInterface& getPosq() override { return posq; }
    ArrayInterface& getPosqCorrection() override { return posqCorrection; }
    ArrayInterface& getVelm() override { return velm; }
    ArrayInterface& getForceBuffers() override { throw logic_error("unused"); }
    ArrayInterface& getFloatForceBuffer() override { throw logic_error("unused"); }
    ArrayInterface& getLongForceBuffer() override { throw logic_error("unused"); }
    ArrayInterface& getEnergyBuffer() override { throw logic_error("unused"); }
    ArrayInterface& getEnergyParamDerivBuffer() override { throw logic_error("unused"); }
    void* getPinnedBuffer() override { return nullptr; }
    ThreadPool& getThreadPool() override { throw logic_error("unused"); }
    ArrayInterface& getAtomIndexArray() override { return atomIndexDevice; }
    bool getBoxIsTriclinic() const override { return false; }
    // Leaves the caller's three vectors as they were; this context stores no box.
    void getPeriodicBoxVectors(Vec3&, Vec3&, Vec3&) const override {}
    void setPeriodicBoxVectors(const Vec3&, const Vec3&, const Vec3&) override {}
    IntegrationUtilities& getIntegrationUtilities() override { throw logic_error("unused"); }
    ExpressionUtilities& getExpressionUtilities() override { throw logic_error("unused"); }
    BondedUtilities& getBondedUtilities() override { throw logic_error("unused"); }
    NonbondedUtilities& getNonbondedUtilities() override { throw logic_error("unused"); }
    NonbondedUtilities* createNonbondedUtilities() override { throw logic_error("unused"); }
    void initializeContexts() override {}
    const vector<string>& getEnergyParamDerivNames() const override { return names; }
    map<string, double>& getEnergyParamDerivWorkspace() override { return workspace; }
    void addEnergyParameterDerivative(const string&) override {}
    void flushQueue() override {}
    // Public so that tests can fill the arrays and read them back directly.
    ComputeArray posq, posqCorrection, velm, atomIndexDevice;
private:
    bool useDouble, useMixed;
    vector<string> names;
    map<string, double> workspace;
};

// Counts its runs in a variable of the test, which can then read the count although the context
// owns the listener. The variable must live at least until the last execute().
struct CountingListener : public ComputeContext::ReorderListener {
    explicit CountingListener(int& count) : count(count) {}
    void execute() override { count++; }
    int& count;
};

using VarnTest::messageOf;

class ComputeContextTest : public ::testing::Test {
protected:
    // Declared before the contexts because members are constructed in order and both contexts are
    // built from it.
    System system;
    HostContext single{system, "single", 3};
    HostContext dbl{system, "double", 3};
};

} // namespace

TEST_F(ComputeContextTest, ReplaceStringsReplacesWholeTokensInKeyOrder) {
    struct Case {
        string input;
        map<string, string> replacements;
        string expected;
    };
    // Keys are applied one after another in map order. "A" with A->B and B->C therefore ends as
    // "C", whereas "B" with A->x and B->A stays at "A", because the pass for A is already over.
    // Inserted text is not searched again for its own key, so "KEY KEY" doubles once and stops. An
    // underscore belongs to a token, which protects b_A.
    const Case cases[] = {
        {"x = A + AB;", {{"A", "1"}}, "x = 1 + AB;"},
        {"A", {{"A", "1"}}, "1"},
        {"A+b_A+A", {{"A", "x"}}, "x+b_A+x"},
        {"A", {{"A", "B"}, {"B", "C"}}, "C"},
        {"B", {{"A", "x"}, {"B", "A"}}, "A"},
        {"KEY KEY", {{"KEY", "KEY KEY"}}, "KEY KEY KEY KEY"},
        {"a // KEY", {{"KEY", "value"}}, "a // value"},
        {"// note\nKEY", {{"KEY", "1\n2"}}, "// note\n1\n2"},
        {"noMatch", {{"KEY", "1"}}, "noMatch"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, single.replaceStrings(c.input, c.replacements)) << c.input;
}

TEST_F(ComputeContextTest, ReplaceStringsRefusesMultiLineValueInComment) {
    // A line break in the value would end the comment and turn the rest of the value into code.
    // The key is tried in a comment that opens the text, in one behind a statement and in one on a
    // later line.
    for (string input : {string("//KEY"), string("x; // c KEY"), string("a\n b // KEY")}) {
        EXPECT_EQ("Symbol KEY is contained in a single-line comment",
                messageOf([&] { single.replaceStrings(input, {{"KEY", "1;\n2;"}}); })) << input;
    }
}

TEST_F(ComputeContextTest, NumberFormatting) {
    // Single precision prints nine significant digits, enough to recover any float exactly, and
    // adds the f suffix that makes the literal a float in OpenCL C. Double precision prints 17
    // digits without a suffix.
    EXPECT_EQ("5.00000000e-01f", single.doubleToString(0.5));
    EXPECT_EQ("1.00000000e+00f", single.doubleToString(1.0));
    EXPECT_EQ("-1.23456789e-07f", single.doubleToString(-1.234567891e-7));
    EXPECT_EQ("5.0000000000000000e-01", dbl.doubleToString(0.5));
    EXPECT_EQ("1.0000000000000000e+00", dbl.doubleToString(1.0));
    // The exponent grows to three digits where it needs them.
    EXPECT_EQ("1.0000000000000000e+100", dbl.doubleToString(1e100));
    EXPECT_EQ("0", single.intToString(0));
    EXPECT_EQ("-42", single.intToString(-42));
    EXPECT_EQ("2147483647", single.intToString(2147483647));
}

TEST_F(ComputeContextTest, FindLegalFFTDimension) {
    // The result is the smallest size not below the request that has no prime factor above 7. So
    // 13 gives 14 = 2*7, 121 = 11*11 moves up to 125 = 5*5*5, 210 = 2*3*5*7 is kept, and 211 gives
    // 216. Requests below 1 give 1.
    const pair<int, int> cases[] = {{-5, 1}, {0, 1}, {1, 1}, {11, 12}, {13, 14}, {17, 18}, {121, 125}, {127, 128},
                                    {210, 210}, {211, 216}};
    for (auto& c : cases)
        EXPECT_EQ(c.second, single.findLegalFFTDimension(c.first)) << c.first;
}

TEST_F(ComputeContextTest, InitialStateAndRegistration) {
    EXPECT_EQ(64, ComputeContext::ThreadBlockSize);
    EXPECT_EQ(32, ComputeContext::TileSize);
    EXPECT_EQ(99999, single.getStepsSinceReorder());
    EXPECT_EQ(0, single.getStepCount());
    EXPECT_EQ(0.0, single.getTime());
    EXPECT_FALSE(single.getForcesValid());
    EXPECT_EQ(32, single.getPaddedNumAtoms());
    ComputeForceInfo* info = new VarnForceInfo(3);
    single.addForce(info);
    single.addForce(new ComputeForceInfo());
    // An assertion, because the next line reads the first entry.
    ASSERT_EQ(2u, single.getForceInfos().size());
    EXPECT_EQ(info, single.getForceInfos()[0]);
    // The derived type survives registration, and the 3 given to its constructor comes back as the
    // required number of force buffers.
    EXPECT_EQ(3, dynamic_cast<VarnForceInfo*>(info)->getRequiredForceBuffers());
}

TEST(ComputeForceInfo, Defaults) {
    ComputeForceInfo info;
    EXPECT_TRUE(info.areParticlesIdentical(0, 1));
    EXPECT_EQ(0, info.getNumParticleGroups());
    // Filled beforehand to show that the default leaves the vector alone and does not clear it.
    vector<int> particles = {7, 8};
    info.getParticlesInGroup(0, particles);
    EXPECT_EQ((vector<int>{7, 8}), particles);
    EXPECT_TRUE(info.areGroupsIdentical(0, 1));
}

TEST_F(ComputeContextTest, EmptyComputeArrayRefusesEveryOperation) {
    ComputeArray array;
    EXPECT_FALSE(array.isInitialized());
    char buffer[16];
    // Each operation is wrapped in a lambda so that one loop can compare the messages. The typed
    // transfers are included because they must report the empty handle, not a mismatch between
    // vector and array.
    const function<void()> calls[] = {
        [&] { array.resize(2); }, [&] { array.getSize(); }, [&] { array.getElementSize(); },
        [&] { array.getName(); }, [&] { array.getContext(); }, [&] { array.upload(buffer, true); },
        [&] { array.uploadSubArray(buffer, 0, 1, true); }, [&] { array.download(buffer, true); },
        [&] { array.copyTo(single.posq); }, [&] { array.getArray(); },
        [&] { vector<float> v; array.download(v); }, [&] { array.upload(vector<float>(1)); }};
    for (auto& call : calls)
        EXPECT_EQ("ComputeArray has not been initialized", messageOf(call));
}

TEST_F(ComputeContextTest, ComputeArrayInitializesOnceAndForwards) {
    ComputeArray array;
    // The element size of 4 checked below comes from the template argument.
    array.initialize<float>(single, 4, "values");
    EXPECT_TRUE(array.isInitialized());
    EXPECT_EQ(4u, array.getSize());
    EXPECT_EQ(4, array.getElementSize());
    EXPECT_EQ("values", array.getName());
    EXPECT_EQ(&single, &array.getContext());
    // The message names the existing array, not the requested "other". The refusal must also leave
    // that array usable, as the upload of four floats after it shows.
    EXPECT_EQ("The array values has already been initialized", messageOf([&] { array.initialize(single, 2, 8, "other"); }));
    array.upload(vector<float>{1, 2, 3, 4});
    vector<float> result;
    array.download(result);
    EXPECT_EQ((vector<float>{1, 2, 3, 4}), result);

    // A device array needs its own device context type.
    VarnArray foreign;
    EXPECT_THROW(foreign.initialize(single, 1, 4, "foreign"), bad_cast);
    EXPECT_FALSE(foreign.isInitialized());

    // A creation that fails leaves the handle empty.
    ComputeArray failed;
    // Size 0 makes HostArray throw from inside the handle's own initialize().
    EXPECT_EQ("Error creating array none", messageOf([&] { failed.initialize(single, 0, 4, "none"); }));
    EXPECT_FALSE(failed.isInitialized());
}

TEST_F(ComputeContextTest, TypedUploadNarrowsWidensOrRefuses) {
    ComputeArray floats, doubles, float4s, double4s;
    // The element sizes form two pairs, 4 with 8 and 16 with 32 bytes, so conversion is tried in
    // both directions for scalars and for four-component vectors.
    floats.initialize(single, 3, 4, "floats");
    doubles.initialize(single, 3, 8, "doubles");
    float4s.initialize(single, 2, 16, "float4s");
    double4s.initialize(single, 2, 32, "double4s");
    const double third = 1.0/3.0;

    // The last argument permits conversion between float and double. One third has no exact value
    // in either type, so the expected value is the double rounded to float.
    floats.upload(vector<double>{third, -2.5, 1e-30}, true);
    vector<float> f;
    floats.download(f);
    EXPECT_EQ((vector<float>{(float) third, -2.5f, 1e-30f}), f);

    // Widening does not bring back lost digits: the expected value is the float nearest to one
    // third, held in a double, not one third as a double.
    doubles.upload(vector<float>{(float) third, 0.1f, -7.0f}, true);
    vector<double> d;
    doubles.download(d);
    EXPECT_EQ((vector<double>{(double) (float) third, (double) 0.1f, -7.0}), d);

    float4s.upload(vector<mm_double4>{mm_double4(third, 2, 3, 4), mm_double4(5, 6, 7, 0.1)}, true);
    vector<mm_float4> f4;
    float4s.download(f4);
    // The first component of the first element and the last component of the second are the two
    // ends of the data, so a conversion that stops after one component for each element would be
    // noticed.
    EXPECT_EQ((float) third, f4[0].x);
    EXPECT_EQ(0.1f, f4[1].w);

    double4s.upload(vector<mm_float4>{mm_float4(0.1f, 2, 3, 4), mm_float4(5, 6, 7, 8)}, true);
    vector<mm_double4> d4;
    double4s.download(d4);
    EXPECT_EQ((double) 0.1f, d4[0].x);
    EXPECT_EQ(8.0, d4[1].w);

    const string mismatch = ": The specified vector does not match the size of the array";
    // Four ways to be refused: the right length but conversion not permitted, conversion permitted
    // but 2 elements for 3, the right type but 4 elements for 3, and 8-byte elements for an array
    // of 32-byte ones, which is no float and double pair.
    EXPECT_EQ("Error uploading array floats"+mismatch, messageOf([&] { floats.upload(vector<double>(3), false); }));
    EXPECT_EQ("Error uploading array floats"+mismatch, messageOf([&] { floats.upload(vector<double>(2), true); }));
    EXPECT_EQ("Error uploading array floats"+mismatch, messageOf([&] { floats.upload(vector<float>(4)); }));
    EXPECT_EQ("Error uploading array double4s"+mismatch, messageOf([&] { double4s.upload(vector<mm_int2>(2), true); }));
}

TEST_F(ComputeContextTest, TypedDownloadResizesOrRefuses) {
    ComputeArray values;
    values.initialize(single, 3, 4, "values");
    values.upload(vector<int>{4, 5, 6});
    // Vectors that are empty, too short and too long must all end with exactly the array's three
    // elements.
    for (size_t length : {0, 2, 7}) {
        vector<int> result(length, -1);
        values.download(result);
        EXPECT_EQ((vector<int>{4, 5, 6}), result);
    }
    // Unlike an upload, this download has no conversion to ask for, so 8-byte elements for a
    // 4-byte array are an error.
    vector<double> wrong;
    EXPECT_EQ("Error downloading array values: The specified vector has the wrong element size",
            messageOf([&] { values.download(wrong); }));
}

TEST_F(ComputeContextTest, ValidateAtomOrderWithoutMoleculeGroupsAcceptsAnyOrder) {
    vector<int> order = {2, 0, 1};
    // Just the three real atoms are permuted. The padding positions 3 to 31 map to themselves, so
    // the order remains a permutation of all 32 positions.
    order.resize(single.getPaddedNumAtoms());
    for (int i = 3; i < single.getPaddedNumAtoms(); i++)
        order[i] = i;
    single.setAtomIndex(order);
    single.validateAtomOrder();
    EXPECT_EQ(order, single.getAtomIndex());
}

TEST_F(ComputeContextTest, ResetAtomOrderRestoresSystemOrderInEveryPrecision) {
    // The mode decides the element types of posq and velm, so the reset has to move different data
    // in each of the three.
    for (string precision : {"single", "mixed", "double"}) {
        HostContext cc(system, precision, 3);
        int listenerRuns = 0;
        cc.addReorderListener(new CountingListener(listenerRuns));
        // Sorted position i holds atom order[i]; every per-atom value encodes its atom.
        vector<int> order(cc.getPaddedNumAtoms());
        // Starts as the identity, which the padding positions keep; the first three entries are
        // then replaced by 2, 0, 1.
        for (int i = 0; i < (int) order.size(); i++)
            order[i] = i;
        order[0] = 2;
        order[1] = 0;
        order[2] = 1;
        vector<mm_int4> offsets(order.size());
        vector<mm_float4> posqF(order.size()), correction(order.size());
        vector<mm_double4> posqD(order.size()), velmD(order.size());
        vector<mm_float4> velmF(order.size());
        for (int i = 0; i < 3; i++) {
            int atom = order[i];
            // Position 0 holds atom 2 and gets the offset (2, -2, 20, 0). After the reset that
            // value must be found at index 2, so a value left at its old position or moved by the
            // inverse order is detected.
            offsets[i] = mm_int4(atom, -atom, 10*atom, 0);
            posqF[i] = mm_float4(atom, 1, 2, 3);
            posqD[i] = mm_double4(atom, 1, 2, 3);
            correction[i] = mm_float4(0.5f*atom, 0, 0, 0);
            velmF[i] = mm_float4(0, 0, atom, 1);
            velmD[i] = mm_double4(0, 0, atom, 1);
        }
        cc.setAtomIndex(order);
        cc.setPosCellOffsets(offsets);
        // Double positions exist in double precision alone, whereas velocities are double in mixed
        // precision as well, hence the different tests for the two uploads.
        if (precision == "double")
            cc.posq.upload(posqD);
        else
            cc.posq.upload(posqF);
        cc.posqCorrection.upload(correction);
        if (precision == "single")
            cc.velm.upload(velmF);
        else
            cc.velm.upload(velmD);

        cc.resetAtomOrder();

        // One reset notifies the listener exactly once and leaves the request for another reorder
        // set.
        EXPECT_EQ(1, listenerRuns);
        EXPECT_TRUE(cc.getForceNextReorder());
        vector<int> deviceOrder;
        cc.atomIndexDevice.download(deviceOrder);
        // Compares all 32 entries, so the device copy has to agree with the host copy for the
        // padding atoms too.
        EXPECT_EQ(cc.getAtomIndex(), deviceOrder);
        for (int atom = 0; atom < 3; atom++) {
            EXPECT_EQ(atom, cc.getAtomIndex()[atom]);
            EXPECT_EQ(10*atom, cc.getPosCellOffsets()[atom].z);
        }
        vector<mm_float4> pf, cf, vf;
        vector<mm_double4> pd, vd;
        for (int atom = 0; atom < 3; atom++) {
            // Both are double so that one pair of comparisons serves all modes; the small whole
            // numbers used here are exact in float as well.
            double x, v;
            if (precision == "double") {
                cc.posq.download(pd);
                x = pd[atom].x;
            }
            else {
                cc.posq.download(pf);
                x = pf[atom].x;
            }
            if (precision == "single") {
                cc.velm.download(vf);
                v = vf[atom].z;
            }
            else {
                cc.velm.download(vd);
                v = vd[atom].z;
            }
            EXPECT_EQ(atom, x) << precision;
            EXPECT_EQ(atom, v) << precision;
            // The correction belongs to the float positions of mixed precision, so it is checked
            // in that mode alone. Its values are halves, which tells them apart from the
            // positions: atom 1 has 0.5 here and 1 in posq.
            if (precision == "mixed") {
                cc.posqCorrection.download(cf);
                EXPECT_EQ(0.5f*atom, cf[atom].x);
            }
        }
    }
}
