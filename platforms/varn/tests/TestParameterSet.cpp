// Parameter sets on a device context: buffer layout and names, parameter
// suffixes, upload and download of tables, and the errors of each.

#include "ComputeParameterSet.h"
#include "VarnContext.h"
#include "VarnParameterSet.h"
#include "raduvo/System.h"
#include "VarnTestSupport.h"
#include <gtest/gtest.h>
#include <functional>
#include <memory>

using namespace RaduVO;
using namespace std;

namespace {

using VarnTest::messageOf;

/** A table whose every entry is distinct: object j, parameter p holds 100 j + p + 0.5. */
template <class T>
vector<vector<T> > makeTable(int objects, int parameters) {
    vector<vector<T> > table(objects, vector<T>(parameters));
    // Entries stay distinct as long as a row has at most 100 parameters. The largest table here is
    // 5 by 9, ending in 408.5, and such halves are exact in float as well as double, so the tests
    // can compare with EXPECT_EQ instead of a tolerance.
    for (int j = 0; j < objects; j++)
        for (int p = 0; p < parameters; p++)
            table[j][p] = (T) (100*j+p+0.5);
    return table;
}

// One System and one PlatformData serve every test of the suite, while each test builds its own
// parameter sets on the shared context. A test must therefore leave that context usable for the
// ones after it.
class ParameterSetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The particle has to be in the System before PlatformData is constructed from it. The
        // device runs in single precision, so the double sets below are exercised on a
        // single-precision context.
        system.reset(new System());
        system->addParticle(1.0);
        data.reset(new VarnPlatform::PlatformData(*system, "", "", "single", "false", "false", 1, nullptr));
    }
    static void TearDownTestSuite() {
        // Reverse order of construction: data was built from a reference to *system, so it goes
        // first.
        data.reset();
        system.reset();
    }
    VarnContext& context() {
        return *data->contexts[0];
    }
    static unique_ptr<System> system;
    static unique_ptr<VarnPlatform::PlatformData> data;
};

unique_ptr<System> ParameterSetTest::system;
unique_ptr<VarnPlatform::PlatformData> ParameterSetTest::data;

} // namespace

// Packed parameters fill four-component buffers, and what is left over gets a last buffer of 1, 2
// or 4 components. A remainder of three is widened to four: 7 parameters give {4, 4} with one
// component unused, while 9 give {4, 4, 1}. With a buffer per parameter, each has one component.
TEST_F(ParameterSetTest, BuffersFollowTheLayoutRules) {
    struct Case {
        int parameters;
        bool bufferPerParameter;
        bool useDouble;
        vector<int> components;
    };
    const Case cases[] = {
        {1, false, false, {1}}, {2, false, false, {2}}, {3, false, false, {4}}, {4, false, false, {4}},
        {5, false, false, {4, 1}}, {6, false, false, {4, 2}}, {7, false, false, {4, 4}}, {8, false, false, {4, 4}},
        {9, false, false, {4, 4, 1}}, {2, true, false, {1, 1}}, {5, true, true, {1, 1, 1, 1, 1}}, {6, false, true, {4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.parameters)+(c.bufferPerParameter ? " per parameter" : " packed")+(c.useDouble ? " double" : ""));
        ComputeParameterSet set(context(), c.parameters, 7, "set", c.bufferPerParameter, c.useDouble);
        EXPECT_EQ(c.parameters, set.getNumParameters());
        EXPECT_EQ(7, set.getNumObjects());
        // These two size checks are ASSERTs because the loop below indexes both lists by the
        // expected count and would run past the end of a shorter one.
        ASSERT_EQ(c.components.size(), set.getBuffers().size());
        ASSERT_EQ(c.components.size(), set.getParameterInfos().size());
        const string componentType = (c.useDouble ? "double" : "float");
        const int componentSize = (c.useDouble ? 8 : 4);
        for (size_t k = 0; k < c.components.size(); k++) {
            // Buffer names count from 1 although the list is indexed from 0.
            const string name = "param"+to_string(k+1);
            const int n = c.components[k];
            ArrayInterface* buffer = set.getBuffers()[k];
            EXPECT_EQ(name, buffer->getName());
            EXPECT_EQ(7u, buffer->getSize());
            EXPECT_EQ(n*componentSize, buffer->getElementSize());
            const ComputeParameterInfo& info = set.getParameterInfos()[k];
            // Compares addresses: the info must refer to the very array that getBuffers() returns,
            // not to a copy.
            EXPECT_EQ(buffer, &info.getArray());
            EXPECT_EQ(name, info.getName());
            EXPECT_EQ(componentType, info.getComponentType());
            // A one-component buffer has the bare type name, "float" and not "float1".
            EXPECT_EQ(n == 1 ? componentType : componentType+to_string(n), info.getType());
            EXPECT_EQ(n, info.getNumComponents());
            EXPECT_TRUE(info.isConstant());
        }
    }
}

TEST_F(ParameterSetTest, ParameterSuffixNamesBufferAndComponent) {
    struct Case {
        int parameters;
        bool bufferPerParameter;
        bool useDouble;
        int index;
        string extra;
        string expected;
    };
    // In packed form, index 5 of 6 lies in buffer 5/4 = 1, written 2, at component 5%4 = 1,
    // written y; the extra text goes between them, giving "2[i].y". A one-component buffer gets no
    // component letter, so index 4 of 5 is just "2". Index 3 of a three-parameter set names the
    // padding component and is still accepted as "1.w".
    const Case cases[] = {
        {6, false, false, 0, "", "1.x"}, {6, false, false, 3, "", "1.w"}, {6, false, false, 4, "", "2.x"},
        {6, false, false, 5, "", "2.y"}, {6, false, false, 5, "[i]", "2[i].y"}, {6, true, false, 4, "", "5"},
        {5, false, false, 4, "", "2"}, {5, false, false, 4, "[j]", "2[j]"}, {2, true, false, 0, "", "1"},
        {2, true, false, 1, "", "2"}, {3, false, false, 3, "", "1.w"}, {6, false, true, 5, "", "2.y"},
        {1, false, true, 0, "", "1"},
    };
    for (const Case& c : cases) {
        ComputeParameterSet set(context(), c.parameters, 2, "set", c.bufferPerParameter, c.useDouble);
        EXPECT_EQ(c.expected, set.getParameterSuffix(c.index, c.extra)) << c.parameters << " " << c.index;
    }
}

// The limit is the number of components, not of parameters. Four packed parameters leave no
// padding, so 4 is the first index refused; the error carries the name of the set.
TEST_F(ParameterSetTest, ParameterSuffixRefusesIndexBeyondLastComponent) {
    ComputeParameterSet packed(context(), 4, 2, "myParams");
    ComputeParameterSet perParameter(context(), 2, 2, "other", true);
    const string prefix = "Internal error: Illegal argument to ComputeParameterSet::getParameterSuffix() (";
    EXPECT_EQ(prefix+"myParams)", messageOf([&] { packed.getParameterSuffix(4, ""); }));
    EXPECT_EQ(prefix+"myParams)", messageOf([&] { packed.getParameterSuffix(-1, ""); }));
    EXPECT_EQ(prefix+"other)", messageOf([&] { perParameter.getParameterSuffix(2, ""); }));
}

TEST_F(ParameterSetTest, TablesRoundTripAndUnusedComponentsAreZero) {
    struct Case {
        int parameters;
        bool bufferPerParameter;
    };
    // The counts cover a padded single buffer (3), a padded second buffer (7), a trailing
    // one-component buffer (5 and 9), and separate buffers.
    for (Case c : {Case{3, false}, Case{5, false}, Case{7, false}, Case{9, false}, Case{3, true}}) {
        SCOPED_TRACE(c.parameters);
        const int objects = 5;
        ComputeParameterSet floats(context(), c.parameters, objects, "floats", c.bufferPerParameter, false);
        ComputeParameterSet doubles(context(), c.parameters, objects, "doubles", c.bufferPerParameter, true);
        const vector<vector<float> > floatTable = makeTable<float>(objects, c.parameters);
        const vector<vector<double> > doubleTable = makeTable<double>(objects, c.parameters);
        floats.setParameterValues(floatTable);
        doubles.setParameterValues(doubleTable);
        // The float result starts with the wrong shape and the double result starts empty, so the
        // equality checks also require getParameterValues() to give the table its size.
        vector<vector<float> > floatResult(1, vector<float>(20, -1.0f));
        vector<vector<double> > doubleResult;
        floats.getParameterValues(floatResult);
        doubles.getParameterValues(doubleResult);
        EXPECT_EQ(floatTable, floatResult);
        EXPECT_EQ(doubleTable, doubleResult);

        // The raw buffers: parameter p of object j sits at component p - base
        // of element j; the components after the last parameter are zero.
        int base = 0;
        for (ArrayInterface* buffer : floats.getBuffers()) {
            const int n = buffer->getElementSize()/4;
            vector<float> raw(objects*n);
            buffer->download(raw.data(), true);
            for (int j = 0; j < objects; j++)
                for (int q = 0; q < n; q++)
                    EXPECT_EQ(base+q < c.parameters ? floatTable[j][base+q] : 0.0f, raw[j*n+q]);
            // base is the index of the next buffer's first parameter. With 7 parameters the second
            // buffer starts at 4, and its q = 3 gives 7, which is no parameter, so zero is
            // expected there.
            base += n;
        }
    }
}

TEST_F(ParameterSetTest, TableOfWrongTypeIsRefusedAndNothingTransferred) {
    ComputeParameterSet doubles(context(), 2, 3, "doubles", false, true);
    ComputeParameterSet floats(context(), 2, 3, "floats", false, false);
    // Known values go in first, so that the read at the end can show whether a refused upload
    // changed anything.
    doubles.setParameterValues(makeTable<double>(3, 2));
    floats.setParameterValues(makeTable<float>(3, 2));
    // The value 9 does not occur in the stored tables, so even a partial write would show up
    // later.
    EXPECT_EQ("Called setParameterValues() with vector of wrong type",
            messageOf([&] { doubles.setParameterValues(vector<vector<float> >(3, vector<float>(2, 9.0f))); }));
    EXPECT_EQ("Called setParameterValues() with vector of wrong type",
            messageOf([&] { floats.setParameterValues(vector<vector<double> >(3, vector<double>(2, 9.0))); }));
    // One row holding a 7 is neither empty nor 3 by 2, so resizing or filling it before the type
    // check would be noticed.
    vector<vector<float> > untouchedFloats = {{7.0f}};
    vector<vector<double> > untouchedDoubles = {{7.0}};
    EXPECT_EQ("Called getParameterValues() with vector of wrong type", messageOf([&] { doubles.getParameterValues(untouchedFloats); }));
    EXPECT_EQ("Called getParameterValues() with vector of wrong type", messageOf([&] { floats.getParameterValues(untouchedDoubles); }));
    EXPECT_EQ((vector<vector<float> >{{7.0f}}), untouchedFloats);
    EXPECT_EQ((vector<vector<double> >{{7.0}}), untouchedDoubles);
    vector<vector<double> > d;
    vector<vector<float> > f;
    doubles.getParameterValues(d);
    floats.getParameterValues(f);
    EXPECT_EQ(makeTable<double>(3, 2), d);
    EXPECT_EQ(makeTable<float>(3, 2), f);
}

TEST_F(ParameterSetTest, TableWithTooFewValuesIsRefused) {
    ComputeParameterSet set(context(), 3, 2, "short");
    const string message = "Internal error: setParameterValues() called with too few values (short)";
    // One row for two objects is too few; in the next call the row count is right but the second
    // row is one value short.
    EXPECT_EQ(message, messageOf([&] { set.setParameterValues(makeTable<float>(1, 3)); }));
    EXPECT_EQ(message, messageOf([&] { set.setParameterValues(vector<vector<float> >{{1, 2, 3}, {1, 2}}); }));
    // Longer rows and extra rows are fine: only the first N entries of M rows are read.
    set.setParameterValues(vector<vector<float> >{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}});
    vector<vector<float> > result;
    set.getParameterValues(result);
    // The fourth values, 4 and 8, would fall on the padding component and do not come back. The
    // outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ((vector<vector<float> >{{1, 2, 3}, {5, 6, 7}}), result);
}

// getBufferPerameterInfos() must run parallel to getBuffers() and getParameterInfos(): entry k of
// each describes the same buffer. Six packed parameters give a four- and a two-component buffer.
TEST_F(ParameterSetTest, VarnParameterSetDescribesEachBufferToTheNonbondedEngine) {
    for (bool useDouble : {false, true}) {
        VarnParameterSet set(context(), 6, 4, "nb", false, useDouble);
        const auto& infos = set.getBufferParameterInfos();
        ASSERT_EQ(2u, infos.size());
        for (size_t k = 0; k < infos.size(); k++) {
            const ComputeParameterInfo& base = set.getParameterInfos()[k];
            VarnArray& array = context().unwrap(*set.getBuffers()[k]);
            EXPECT_EQ(base.getName(), infos[k].getName());
            EXPECT_EQ(base.getComponentType(), infos[k].getComponentType());
            EXPECT_EQ(base.getType(), infos[k].getType());
            EXPECT_EQ(base.getNumComponents(), infos[k].getNumComponents());
            // The size is in bytes for one object's element, for example 16 for float4 and 32 for
            // double4.
            EXPECT_EQ(array.getElementSize(), infos[k].getSize());
            // The call operator yields the underlying OpenCL handle, so this requires the same
            // memory object and not merely equal contents.
            EXPECT_EQ(array.getDeviceBuffer()(), infos[k].getMemory()());
            EXPECT_TRUE(infos[k].isConstant());
        }
        EXPECT_EQ(useDouble ? "double4" : "float4", infos[0].getType());
        EXPECT_EQ(useDouble ? "double2" : "float2", infos[1].getType());
    }
}
