// The expression compiler: the text it writes for small cases (shared
// temporaries, power groups, custom-function blocks, division reuse,
// numbering, math names by type), its error messages, and the device values
// of translated expressions against the host's own evaluation in double:
// every operation in scalar and vector mode, the six tabulated-function kinds
// against the host reference, and the point and vector functions against
// direct formulas and central differences.

#include "CommonKernelSources.h"
#include "ComputeArray.h"
#include "ExpressionUtilities.h"
#include "PeriodicBoxArgs.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"
#include <gtest/gtest.h>
#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

using namespace Dirado;
using namespace RaduVO;
using namespace std;

namespace {

// ---- One device context per precision, shared by the whole file ----

// The default box is triclinic (reduced form), so APPLY_PERIODIC_TO_DELTA is
// the triclinic macro.
const Vec3 boxA(3.0, 0.0, 0.0), boxB(0.9, 2.8, 0.0), boxC(-0.7, 1.1, 3.2);

class Contexts : public ::testing::Environment {
public:
    void TearDown() override {
        data.clear();
        system.reset();
    }
    static VarnContext& get(const string& precision) {
        if (!system) {
            system.reset(new System());
            system->addParticle(1.0);
            system->setDefaultPeriodicBoxVectors(boxA, boxB, boxC);
        }
        auto& entry = data[precision];
        if (!entry)
            entry.reset(new VarnPlatform::PlatformData(*system, "", "", precision, "false", "false", 1, nullptr));
        return *entry->contexts[0];
    }
private:
    static unique_ptr<System> system;
    static map<string, unique_ptr<VarnPlatform::PlatformData>> data;
};

unique_ptr<System> Contexts::system;
map<string, unique_ptr<VarnPlatform::PlatformData>> Contexts::data;
::testing::Environment* const contextsEnvironment = ::testing::AddGlobalTestEnvironment(new Contexts());

// ---- Helpers ----

typedef map<string, ParsedExpression> ExpressionMap;
typedef ExpressionUtilities::VariableList VariableList;
const vector<const TabulatedFunction*> noFunctions;
const vector<pair<string, string>> noFunctionNames;

ExpressionTreeNode var(const string& name) {
    return ExpressionTreeNode(new Operation::Variable(name));
}

ExpressionTreeNode power(const ExpressionTreeNode& base, double exponent) {
    return ExpressionTreeNode(new Operation::PowerConstant(exponent), base);
}

void expectMessage(const function<void()>& call, const string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    }
    catch (const RaduVOException& e) {
        EXPECT_EQ(message, e.what());
    }
}

/** A device array of `real` values (float or double by the precision) holding the given values. */
void initRealArray(VarnContext& cc, ComputeArray& array, const vector<double>& values, const string& name) {
    bool dbl = cc.getUseDoublePrecision();
    array.initialize(cc, max<size_t>(1, values.size()), dbl ? 8 : 4, name);
    if (dbl) {
        vector<double> v(values);
        v.resize(array.getSize());
        array.upload(v);
    }
    else {
        vector<float> v(values.begin(), values.end());
        v.resize(array.getSize());
        array.upload(v);
    }
}

vector<double> downloadReal(VarnContext& cc, ComputeArray& array) {
    if (cc.getUseDoublePrecision()) {
        vector<double> v;
        array.download(v);
        return v;
    }
    vector<float> v;
    array.download(v);
    return vector<double>(v.begin(), v.end());
}

/**
 * A device array holding a function's coefficient table (float4 elements for
 * width 4, float for width 1), followed by one sentinel element of 1000s so
 * that a read past the table shows in the results.
 */
void initTable(VarnContext& cc, ComputeArray& array, const TabulatedFunction& f, const string& name, int expectedWidth) {
    int width;
    vector<float> c = cc.getExpressionUtilities().computeFunctionCoefficients(f, width);
    ASSERT_EQ(expectedWidth, width);
    c.resize(c.size()+width, 1000.0f);
    array.initialize(cc, c.size()/width, width*sizeof(float), name);
    array.upload(c.data(), true);
}

/** The host's compiled evaluation of an expression at the given variable values. */
double hostValue(const ParsedExpression& expression, const map<string, double>& variables) {
    CompiledExpression compiled = expression.createCompiledExpression();
    for (const string& name : compiled.getVariables())
        compiled.getVariableReference(name) = variables.at(name);
    return compiled.evaluate();
}

/** pointdistance evaluated on the host (only the value; the device computes the derivatives). */
class HostDistance : public CustomFunction {
public:
    int getNumArguments() const override {
        return 6;
    }
    double evaluate(const double* a) const override {
        return sqrt((a[0]-a[3])*(a[0]-a[3])+(a[1]-a[4])*(a[1]-a[4])+(a[2]-a[5])*(a[2]-a[5]));
    }
    double evaluateDerivative(const double*, const int*) const override {
        throw RaduVOException("not used");
    }
    CustomFunction* clone() const override {
        return new HostDistance();
    }
};

class NotATable : public TabulatedFunction {
public:
    NotATable() : TabulatedFunction(false) {
    }
    TabulatedFunction* Copy() const override {
        return new NotATable();
    }
};

class ExpressionText : public ::testing::Test {
protected:
    ExpressionUtilities& utilities() {
        return Contexts::get("single").getExpressionUtilities();
    }
    string translate(const ExpressionMap& expressions, const VariableList& variables, const string& type = "real") {
        return utilities().createExpressions(expressions, variables, noFunctions, noFunctionNames, "temp", type);
    }
};

} // namespace

// ---- Text rules ----

TEST_F(ExpressionText, BareVariablesAndSharedSubexpressions) {
    VariableList x = {ExpressionUtilities::makeVariable("x", "vx")};
    EXPECT_EQ("out = vx;\n", translate({{"out = ", Parser::parse("x")}}, x));
    // Two targets of one call share x*x; the second declares only its sine.
    EXPECT_EQ("real temp1 = vx*vx;\n"
              "real temp2 = 1.00000000e+00f;\n"
              "real temp3 = temp1+temp2;\n"
              "a = temp3;\n"
              "real temp4 = sinf(temp1);\n"
              "b = temp4;\n",
              translate({{"a = ", Parser::parse("x*x+1")}, {"b = ", Parser::parse("sin(x*x)")}}, x));
    // A pre-seeded subtree is used wherever it occurs.
    VariableList seeded = {ExpressionUtilities::makeVariable("r", "r"), {Parser::parse("r*r").getRootNode(), "r2"}};
    EXPECT_EQ("real temp2 = r2+r;\nout = temp2;\n", translate({{"out = ", Parser::parse("r*r+r")}}, seeded));
}

TEST_F(ExpressionText, IntegerPowersOfOneSignShareOneBlock) {
    VariableList x = {ExpressionUtilities::makeVariable("x", "vx")};
    ExpressionTreeNode vx = var("x");
    EXPECT_EQ("real temp1 = 0.0f;\n"
              "real temp2 = 0.0f;\n"
              "{\n"
              "real multiplier = (vx);\n"
              "temp2 = multiplier;\n"
              "multiplier *= multiplier;\n"
              "temp1 = multiplier;\n"
              "temp2 *= multiplier;\n"
              "};\n"
              "a = temp1;\n"
              "b = temp2;\n",
              translate({{"a = ", ParsedExpression(power(vx, 2))}, {"b = ", ParsedExpression(power(vx, 3))}}, x));
    // Opposite signs form two groups; the negative one starts from the reciprocal.
    EXPECT_EQ("real temp1 = 0.0f;\n"
              "{\n"
              "real multiplier = RECIP(vx);\n"
              "multiplier *= multiplier;\n"
              "temp1 = multiplier;\n"
              "};\n"
              "a = temp1;\n"
              "real temp2 = 0.0f;\n"
              "{\n"
              "real multiplier = (vx);\n"
              "temp2 = multiplier;\n"
              "multiplier *= multiplier;\n"
              "temp2 *= multiplier;\n"
              "};\n"
              "b = temp2;\n",
              translate({{"a = ", ParsedExpression(power(vx, -2))}, {"b = ", ParsedExpression(power(vx, 3))}}, x));
    EXPECT_EQ("real temp1 = 0.0f;\n{\nreal multiplier = (vx);\ntemp1 = multiplier;\nmultiplier *= multiplier;\n"
              "multiplier *= multiplier;\ntemp1 *= multiplier;\n};\nout = temp1;\n",
              translate({{"out = ", ParsedExpression(power(vx, 5))}}, x));
    EXPECT_EQ("real temp1 = 1.0f;\nout = temp1;\n", translate({{"out = ", ParsedExpression(power(vx, 0))}}, x));
    // A zeroth power stays out of the group of the other powers.
    EXPECT_EQ("real temp1 = 0.0f;\n{\nreal multiplier = (vx);\nmultiplier *= multiplier;\ntemp1 = multiplier;\n};\na = temp1;\n"
              "real temp2 = 1.0f;\nb = temp2;\n",
              translate({{"a = ", ParsedExpression(power(vx, 2))}, {"b = ", ParsedExpression(power(vx, 0))}}, x));
    // Double temporaries take the double reciprocal: RECIP may be a float-only native function.
    EXPECT_EQ("double temp1 = 0.0f;\n{\ndouble multiplier = 1.0/(vx);\ntemp1 = multiplier;\n};\nout = temp1;\n",
              translate({{"out = ", ParsedExpression(power(vx, -1))}}, x, "double"));
    EXPECT_EQ("double3 temp1 = 1.0/(vx);\nout = temp1;\n", translate({{"out = ", Parser::parse("recip(x)")}}, x, "double3"));
    EXPECT_EQ("real temp1 = pow((real) vx, (real) 5.00000000e-01f);\nout = temp1;\n",
              translate({{"out = ", ParsedExpression(power(vx, 0.5))}}, x));
}

TEST_F(ExpressionText, CustomCallsWithTheirDerivativesShareOneBlock) {
    map<string, CustomFunction*> functions = {{"pointdistance", utilities().getPeriodicDistancePlaceholder()}};
    ParsedExpression d = Parser::parse("pointdistance(x1, y1, z1, x2, y2, z2)", functions);
    VariableList v;
    for (const char* name : {"x1", "y1", "z1", "x2", "y2", "z2"})
        v.push_back(ExpressionUtilities::makeVariable(name, string("p") + name[1] + "." + name[0]));
    EXPECT_EQ("real temp6 = 0;\n"
              "real temp7 = 0.0f;\n"
              "{\n"
              "real4 distance_delta = make_real4(p1.x-p2.x, p1.y-p2.y, p1.z-p2.z, 0);\n"
              "distance_delta.w = distance_delta.x*distance_delta.x + distance_delta.y*distance_delta.y + distance_delta.z*distance_delta.z;\n"
              "real distance_rinv = RSQRT(distance_delta.w);\n"
              "temp6 = RECIP(distance_rinv);\n"
              "temp7 = (distance_delta.w > 0 ? distance_delta.x*distance_rinv : 0);\n"
              "};\n"
              "a = temp6;\n"
              "b = temp7;\n",
              translate({{"a = ", d}, {"b = ", d.differentiate("x1").optimize()}}, v));
    // Other arguments make another block.
    ParsedExpression e = Parser::parse("pointdistance(x1, y1, z1, x2, y2, z2)+pointdistance(x2, y2, z2, x1, y1, z1)", functions);
    string text = translate({{"a = ", e}}, v);
    EXPECT_EQ(2, (int) count(text.begin(), text.end(), '{'));
}

TEST_F(ExpressionText, DivisionReusesReciprocals) {
    VariableList v = {ExpressionUtilities::makeVariable("x", "vx"), ExpressionUtilities::makeVariable("y", "vy")};
    EXPECT_EQ("real temp2 = RECIP(vy);\na = temp2;\nreal temp3 = vx*temp2;\nb = temp3;\n",
              translate({{"a = ", Parser::parse("recip(y)")}, {"b = ", Parser::parse("x/y")}}, v));
    EXPECT_EQ("real temp2 = RECIP(vy);\nreal temp3 = vx*vy;\nc = temp3;\n", translate({{"c = ", Parser::parse("x/recip(y)")}}, v));
    EXPECT_EQ("real temp2 = vx/vy;\nc = temp2;\n", translate({{"c = ", Parser::parse("x/y")}}, v));
}

TEST_F(ExpressionText, NumberingAndMathNames) {
    EXPECT_EQ("real temp0 = 2.00000000e+00f;\nout = temp0;\n",
              utilities().createExpressions({{"out = ", Parser::parse("2")}}, map<string, string>(), noFunctions,
                                            noFunctionNames, "temp", "real"));
    VariableList five;
    for (const char* name : {"a", "b", "c", "d", "e"})
        five.push_back(ExpressionUtilities::makeVariable(name, string("v") + name));
    EXPECT_EQ("real temp5 = va+vb;\nout = temp5;\n", translate({{"out = ", Parser::parse("a+b")}}, five));
    VariableList v = {ExpressionUtilities::makeVariable("v", "vv")};
    EXPECT_EQ("real temp1 = sqrtf(vv);\nout = temp1;\n", translate({{"out = ", Parser::parse("sqrt(v)")}}, v));
    EXPECT_EQ("double temp1 = sqrt(vv);\nout = temp1;\n", translate({{"out = ", Parser::parse("sqrt(v)")}}, v, "double"));
    EXPECT_EQ("double3 temp1 = make_double3(sqrt(vv.x), sqrt(vv.y), sqrt(vv.z));\nout = temp1;\n",
              translate({{"out = ", Parser::parse("sqrt(v)")}}, v, "double3"));
    EXPECT_EQ("float3 temp1 = make_float3(atan2f(vv.x, vv.x), atan2f(vv.y, vv.y), atan2f(vv.z, vv.z));\nout = temp1;\n",
              translate({{"out = ", Parser::parse("atan2(v, v)")}}, v, "float3"));
    EXPECT_EQ("real temp1 = atan2f((real) vv, (real) vv);\nout = temp1;\n", translate({{"out = ", Parser::parse("atan2(v, v)")}}, v));
    // The name form is the node form with one variable node per name, in key order.
    EXPECT_EQ(translate({{"out = ", Parser::parse("b*a")}}, {ExpressionUtilities::makeVariable("a", "A"), ExpressionUtilities::makeVariable("b", "B")}),
              utilities().createExpressions({{"out = ", Parser::parse("b*a")}}, map<string, string>{{"b", "B"}, {"a", "A"}},
                                            noFunctions, noFunctionNames, "temp"));
}

TEST_F(ExpressionText, UsesVariableAndMakeVariable) {
    ParsedExpression e = Parser::parse("sin(x)*exp(y+z)");
    EXPECT_TRUE(ExpressionUtilities::usesVariable(e.getRootNode(), "x"));
    EXPECT_TRUE(ExpressionUtilities::usesVariable(e.getRootNode(), "z"));
    EXPECT_FALSE(ExpressionUtilities::usesVariable(e.getRootNode(), "r"));
    EXPECT_FALSE(ExpressionUtilities::usesVariable(Parser::parse("2*3").getRootNode(), "x"));
    auto v = ExpressionUtilities::makeVariable("theta", "angle.x");
    EXPECT_EQ(Operation::VARIABLE, v.first.getOperation().getId());
    EXPECT_EQ("theta", v.first.getOperation().getName());
    EXPECT_EQ("angle.x", v.second);
}

TEST_F(ExpressionText, Messages) {
    VariableList x = {ExpressionUtilities::makeVariable("x", "vx")};
    expectMessage([&] { translate({{"out = ", Parser::parse("x+q")}}, x); }, "Unknown variable in expression: q");
    ExpressionUtilities::FunctionPlaceholder one(1), two(2), three(3);
    map<string, CustomFunction*> functions = {{"foo", &one}, {"dot", &two}, {"cross", &two}, {"_x", &one}, {"_y", &one},
                                              {"_z", &one}, {"pointangle", nullptr}, {"pointdistance", nullptr}};
    ExpressionUtilities::FunctionPlaceholder nine(9), six(6);
    functions["pointangle"] = &nine;
    functions["pointdistance"] = &six;
    expectMessage([&] { translate({{"out = ", Parser::parse("foo(x)", functions)}}, x); }, "Unknown function in expression: foo");
    // A NaN constant never equals itself, so it finds no temporary.
    ParsedExpression nan(ExpressionTreeNode(new Operation::Constant(NAN)));
    stringstream node;
    node << nan.getRootNode();
    expectMessage([&] { translate({{"out = ", nan}}, x); }, "Internal error: No temporary variable for expression node: "+node.str());

    VariableList v;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i"})
        v.push_back(ExpressionUtilities::makeVariable(name, name));
    ParsedExpression d = Parser::parse("pointdistance(a, b, c, d, e, f)", functions);
    expectMessage([&] { translate({{"out = ", d.differentiate("a").differentiate("a").optimize()}}, v); },
                  "Unsupported derivative of pointdistance");
    expectMessage([&] { translate({{"out = ", d.differentiate("a").differentiate("e").optimize()}}, v); },
                  "Unsupported derivative of pointdistance");
    ParsedExpression angle = Parser::parse("pointangle(a, b, c, d, e, f, g, h, i)", functions);
    expectMessage([&] { translate({{"out = ", angle.differentiate("i").differentiate("b").optimize()}}, v); },
                  "Unsupported derivative of pointangle");
    ExpressionUtilities::FunctionPlaceholder twelve(12);
    functions["pointdihedral"] = &twelve;
    VariableList twelveVariables = v;
    for (const char* name : {"j", "k", "l"})
        twelveVariables.push_back(ExpressionUtilities::makeVariable(name, name));
    ParsedExpression dihedral = Parser::parse("pointdihedral(a, b, c, d, e, f, g, h, i, j, k, l)", functions);
    expectMessage([&] { translate({{"out = ", dihedral.differentiate("l").differentiate("l").optimize()}}, twelveVariables); },
                  "Unsupported derivative of pointdihedral");
    // A table listed under a built-in name is never reached: the built-in expansion wins.
    Discrete1DFunction table({1, 2});
    string text = utilities().createExpressions({{"out = ", Parser::parse("dot(a, b)", functions)}}, v, {&table}, {{"dot", "tbl"}},
                                                "temp", "float3");
    EXPECT_NE(string::npos, text.find("make_float3(dot(a, b))"));
    EXPECT_EQ(string::npos, text.find("tbl"));
    for (string name : {"dot", "cross"})
        expectMessage([&] { translate({{"out = ", Parser::parse(name+"(a, b)", functions).differentiate("b").optimize()}}, v, "float3"); },
                      "Unsupported derivative order for "+name+"()");
    for (string name : {"_x", "_y", "_z"})
        expectMessage([&] { translate({{"out = ", Parser::parse(name+"(a)", functions).differentiate("a").optimize()}}, v, "float3"); },
                      "Unsupported derivative order for "+name+"()");
}

TEST_F(ExpressionText, TabulatedFunctionParametersAndMessages) {
    ExpressionUtilities& u = utilities();
    Continuous1DFunction c1({1, 2, 4, 8}, -1.0, 2.0, true);
    Continuous2DFunction c2(3, 4, vector<double>(12, 1.0), 0.0, 1.0, -2.0, 2.0);
    Continuous3DFunction c3(2, 3, 4, vector<double>(24, 1.0), 0, 1, 0, 2, 0, 3);
    Discrete1DFunction d1({5, 6, 7});
    Discrete2DFunction d2(3, 2, vector<double>(6, 1.0));
    Discrete3DFunction d3(2, 2, 3, vector<double>(12, 1.0));
    vector<vector<double>> rows = u.computeFunctionParameters({&c1, &c2, &c3, &d1, &d2, &d3});
    EXPECT_EQ(vector<double>({-1.0, 2.0, 1.0, 2.0, 1.0, 1.0/3, 3.0}), rows[0]);
    EXPECT_EQ(vector<double>({2.0, 3.0, 0.0, 1.0, -2.0, 2.0, 2.0, 0.75, 0.0, 1.0, 0.25}), rows[1]);
    EXPECT_EQ(vector<double>({1.0, 2.0, 3.0, 0, 1, 0, 2, 0, 3, 1.0, 1.0, 1.0, 0.0, 1.0, 0.5, 1.0/3}), rows[2]);
    EXPECT_EQ(vector<double>({3.0}), rows[3]);
    EXPECT_EQ(vector<double>({3.0, 2.0}), rows[4]);
    EXPECT_EQ(vector<double>({2.0, 2.0, 3.0}), rows[5]);
    int width = 0;
    EXPECT_EQ(12u, u.computeFunctionCoefficients(c1, width).size());
    EXPECT_EQ(4, width);
    vector<float> cells = u.computeFunctionCoefficients(c2, width);
    EXPECT_EQ(2u*3*16, cells.size());
    EXPECT_EQ(4, width);
    EXPECT_EQ(1u*2*3*64, u.computeFunctionCoefficients(c3, width).size());
    EXPECT_EQ(vector<float>({5, 6, 7}), u.computeFunctionCoefficients(d1, width));
    EXPECT_EQ(1, width);
    EXPECT_EQ(6u, u.computeFunctionCoefficients(d2, width).size());
    EXPECT_EQ(1, width);
    EXPECT_EQ(1, u.getFunctionPlaceholder(d1)->getNumArguments());
    EXPECT_EQ(2, u.getFunctionPlaceholder(c2)->getNumArguments());
    EXPECT_EQ(3, u.getFunctionPlaceholder(d3)->getNumArguments());
    EXPECT_EQ(6, u.getPeriodicDistancePlaceholder()->getNumArguments());
    EXPECT_EQ(0.0, u.getFunctionPlaceholder(c1)->evaluate(nullptr));

    NotATable other;
    expectMessage([&] { u.getFunctionPlaceholder(other); }, "getFunctionPlaceholder: Unknown function type");
    expectMessage([&] { u.computeFunctionCoefficients(other, width); }, "computeFunctionCoefficients: Unknown function type");
    expectMessage([&] { u.computeFunctionParameters({&c1, nullptr}); }, "computeFunctionParameters: Unknown function type");
    VariableList v = {ExpressionUtilities::makeVariable("x", "vx"), ExpressionUtilities::makeVariable("y", "vy"),
                      ExpressionUtilities::makeVariable("z", "vz")};
    map<string, CustomFunction*> functions = {{"f1", u.getFunctionPlaceholder(c1)}, {"f2", u.getFunctionPlaceholder(c2)},
                                              {"f3", u.getFunctionPlaceholder(c3)}};
    vector<const TabulatedFunction*> list = {&c1, &c2, &c3};
    vector<pair<string, string>> names = {{"f1", "t1"}, {"f2", "t2"}, {"f3", "t3"}};
    auto text = [&](const ParsedExpression& e, const vector<const TabulatedFunction*>& fns) {
        return u.createExpressions({{"out = ", e}}, v, fns, names, "temp");
    };
    expectMessage([&] { text(Parser::parse("f1(x)", functions), {&c1, &other, &c3}); }, "computeFunctionParameters: Unknown function type");
    ParsedExpression e1 = Parser::parse("f1(x)", functions), e2 = Parser::parse("f2(x, y)", functions),
                     e3 = Parser::parse("f3(x, y, z)", functions);
    expectMessage([&] { text(e1.differentiate("x").differentiate("x").optimize(), list); },
                  "Unsupported derivative order for Continuous1DFunction");
    expectMessage([&] { text(e2.differentiate("x").differentiate("y").optimize(), list); },
                  "Unsupported derivative order for Continuous2DFunction");
    expectMessage([&] { text(e3.differentiate("y").differentiate("y").optimize(), list); },
                  "Unsupported derivative order for Continuous3DFunction");
    // The value and the first derivative of a 1-D function come from one coefficient load.
    string both = u.createExpressions({{"a = ", e1}, {"b = ", e1.differentiate("x").optimize()}}, v, list, names, "temp");
    size_t first = both.find("float4 coeff = t1[index];");
    ASSERT_NE(string::npos, first);
    EXPECT_EQ(string::npos, both.find("float4 coeff", first+1));
}

// ---- Device values against the host ----

namespace {

class DeviceTest : public ::testing::TestWithParam<string> {
protected:
    VarnContext& cc() {
        return Contexts::get(GetParam());
    }
    ExpressionUtilities& utilities() {
        return cc().getExpressionUtilities();
    }
    /** Rounding unit of `real` in this precision. */
    double realEps() {
        return (GetParam() == "double" ? DBL_EPSILON : FLT_EPSILON);
    }
};

struct PrecisionName {
    string operator()(const ::testing::TestParamInfo<string>& info) const {
        return info.param;
    }
};

#define INSTANTIATE_PRECISIONS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Precisions, Suite, ::testing::Values(string("single"), string("mixed"), string("double")), PrecisionName())

/** One row of the operation table. */
struct TableEntry {
    ParsedExpression expression;
    bool vector;        // also evaluated in vector mode
    bool usesTable;     // reads the float coefficient table: float accuracy in every precision
};

// Points (x, y, z) with x in (0, 1), y in (1, 3), z of both signs and away
// from 0, all exact in float, chosen so that no step, delta, floor, ceil or
// select argument lies near its discontinuity. Vector mode takes them in
// triples, one per component.
const double points[6][3] = {{0.375, 1.25, -0.625}, {0.625, 2.5, -1.5}, {0.8125, 1.75, 0.875},
                             {0.25, 3.0, -0.3125}, {0.5625, 1.5, 0.4375}, {0.6875, 2.25, -0.875}};

/** A Continuous1DFunction on [0, 1] called as "f" in the table. */
Continuous1DFunction tableFunction() {
    vector<double> v;
    for (int i = 0; i < 9; i++)
        v.push_back(cos(2.0*i/8)+0.25*i);
    return Continuous1DFunction(v, 0.0, 1.0);
}

vector<TableEntry> operationTable(CustomFunction* f) {
    HostDistance distance;
    map<string, CustomFunction*> functions = {{"pointdistance", &distance}, {"f", f}};
    vector<TableEntry> table;
    auto add = [&](const ParsedExpression& e, bool vector = true, bool usesTable = false) {
        table.push_back({e, vector, usesTable});
    };
    for (const char* text : {"2.5", "x", "x+y", "x-z", "x*z", "x/y", "x/recip(y)", "recip(y)*z+x/y", "y^z", "y^x", "-x",
                             "sqrt(y)", "exp(z)", "log(y)", "sin(z)", "cos(z)", "sec(x)", "csc(x)", "tan(x)", "cot(x)",
                             "asin(x)", "acos(x)", "atan(z)", "atan2(z, x)", "sinh(z)", "cosh(z)", "tanh(z)", "erf(z)",
                             "erfc(x)", "step(z)", "step(x-0.5)", "delta(x-0.375)", "square(z)", "cube(z)", "recip(y)",
                             "min(x, z)", "max(x, z)", "abs(z)", "floor(y*2+z)", "ceil(z*3)", "select(step(x-0.5), y, z)",
                             "select(delta(x-0.375), y, z)", "x*y+3*sin(x*y)-x*y/z"})
        add(Parser::parse(text));
    add(Parser::parse("pointdistance(x, y, z, z, x, y)", functions), false);
    add(Parser::parse("f(x)", functions), true, true);
    add(Parser::parse("f(x)", functions).differentiate("x").optimize(), true, true);
    add(Parser::parse("f(x)*f(x)+x", functions).differentiate("x").optimize(), true, true);
    ExpressionTreeNode x = var("x"), y = var("y"), z = var("z");
    add(ParsedExpression(ExpressionTreeNode(new Operation::AddConstant(1.5), x)));
    add(ParsedExpression(ExpressionTreeNode(new Operation::MultiplyConstant(-2.5), z)));
    for (double e : {3.0, -2.0, 0.0, 0.5, -1.5, 1.0, -1.0})
        add(ParsedExpression(power(e < 0 && e != -1.5 ? z : y, e)));
    // A group of three powers of x and one of opposite sign, in one expression.
    ExpressionTreeNode sum(new Operation::Add(), power(x, 5), power(x, 2));
    sum = ExpressionTreeNode(new Operation::Add(), sum, power(x, 7));
    sum = ExpressionTreeNode(new Operation::Subtract(), sum, power(x, -3));
    add(ParsedExpression(sum));
    return table;
}

string targetText(const string& array, int index) {
    stringstream s;
    s << array << "[" << index << "] = ";
    return s.str();
}

} // namespace

class ExpressionValues : public DeviceTest {};

// Every operation, translated once in one call (shared temporaries and power
// groups across the table) and once per expression, evaluated in scalar mode
// and in the vector modes "float3" and "double3", equals the host's compiled
// expression at the same points. Tolerance: 64 rounding units of the
// arithmetic type times the magnitude; this covers the math functions (at most
// 16 units in float, pow included), the few operations per expression and
// their conditioning at these points (below 4). Rows that read the
// coefficient table use float's unit in every mode.
TEST_P(ExpressionValues, EveryOperationMatchesTheHost) {
    Continuous1DFunction fn = tableFunction();
    unique_ptr<CustomFunction> f(createReferenceTabulatedFunction(fn));
    vector<TableEntry> table = operationTable(f.get());
    const int n = (int) table.size();
    vector<const TabulatedFunction*> functions = {&fn};
    vector<pair<string, string>> names = {{"f", "table"}};

    ExpressionMap all, vectorAll;
    string separate, vectorSeparate;
    for (int i = 0; i < n; i++) {
        all[targetText("res", i)] = table[i].expression;
        separate += "{\n"+utilities().createExpressions({{targetText("res", n+i), table[i].expression}},
                map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}}, functions, names, "temp")+"}\n";
    }
    string scalar = utilities().createExpressions(all, map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}}, functions,
                                                  names, "temp");
    // Vector mode: the same table in float3 and double3, one kernel each.
    map<string, string> vectorCode;
    vector<string> vectorTypes = {"double3"};
    if (GetParam() != "double")
        vectorTypes.push_back("float3");
    for (string type : vectorTypes) {
        ExpressionMap entries;
        string code;
        for (int i = 0; i < n; i++)
            if (table[i].vector) {
                entries[targetText("v", i)] = table[i].expression;
                code += "{\n"+utilities().createExpressions({{targetText("v", n+i), table[i].expression}},
                        map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}}, functions, names, "temp", type)+"}\n";
            }
        vectorCode[type] = utilities().createExpressions(entries, map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}},
                                                         functions, names, "temp", type)+code;
    }
    stringstream source;
    source << CommonKernelSources::pointFunctions;
    source << "KERNEL void evaluateScalar(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, GLOBAL const float4* RESTRICT table) {\n"
              "for (int p = GLOBAL_ID; p < 6; p += GLOBAL_SIZE) {\n"
              "real vx = in[3*p], vy = in[3*p+1], vz = in[3*p+2];\n"
              "GLOBAL real* res = out+p*" << 2*n << ";\n"
           << scalar << separate << "}\n}\n";
    for (string type : vectorTypes) {
        source << "KERNEL void evaluate_" << type << "(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, GLOBAL const float4* RESTRICT table) {\n"
                  "for (int p = GLOBAL_ID; p < 2; p += GLOBAL_SIZE) {\n"
                  "GLOBAL const real* q = in+9*p;\n"
               << type << " vx = make_" << type << "(q[0], q[3], q[6]);\n"
               << type << " vy = make_" << type << "(q[1], q[4], q[7]);\n"
               << type << " vz = make_" << type << "(q[2], q[5], q[8]);\n"
               << type << " v[" << 2*n << "];\n"
               << vectorCode[type]
               << "for (int i = 0; i < " << 2*n << "; i++) {\n"
                  "out[(3*p)*" << 2*n << "+i] = v[i].x;\n"
                  "out[(3*p+1)*" << 2*n << "+i] = v[i].y;\n"
                  "out[(3*p+2)*" << 2*n << "+i] = v[i].z;\n"
                  "}\n}\n}\n";
    }
    ComputeProgram program = cc().compileProgram(source.str());
    vector<double> inputs;
    for (auto& p : points)
        inputs.insert(inputs.end(), p, p+3);
    ComputeArray in, coefficients;
    initRealArray(cc(), in, inputs, "in");
    initTable(cc(), coefficients, fn, "table", 4);
    // float3 is the vector type of devices without double support, so never of "double" precision; there
    // double constants and the double reciprocal do not combine with it.
    vector<string> kernels = {"evaluateScalar", "evaluate_double3"};
    if (GetParam() != "double")
        kernels.push_back("evaluate_float3");
    for (string kernelName : kernels) {
        ComputeArray out;
        initRealArray(cc(), out, vector<double>(6*2*n, 0.0), "out");
        ComputeKernel kernel = program->createKernel(kernelName);
        kernel->addArrayArg(in);
        kernel->addArrayArg(out);
        kernel->addArrayArg(coefficients);
        kernel->execute(6);
        vector<double> results = downloadReal(cc(), out);
        bool vectorMode = (kernelName != "evaluateScalar");
        // Arithmetic in float for float3 whatever the precision; results are stored as real.
        double eps = (kernelName == "evaluate_float3" ? FLT_EPSILON : realEps());
        for (int p = 0; p < 6; p++) {
            map<string, double> variables = {{"x", points[p][0]}, {"y", points[p][1]}, {"z", points[p][2]}};
            for (int i = 0; i < n; i++) {
                if (vectorMode && !table[i].vector)
                    continue;
                double expected = hostValue(table[i].expression, variables);
                double tolerance = 64*(table[i].usesTable ? FLT_EPSILON : eps)*max(1.0, fabs(expected));
                for (int copy = 0; copy < 2; copy++)
                    EXPECT_NEAR(expected, results[p*2*n+copy*n+i], tolerance)
                        << kernelName << ", point " << p << ", " << (copy == 0 ? "one call: " : "own call: ") << table[i].expression;
            }
        }
    }
}

// The element-wise mode of the vector pair kernels ("float16", or "double16"
// in double precision): every row without a custom function, translated in
// one call, holds the six points in its lanes and equals the host's value;
// the same with x a vector whose lanes are equal and y, z scalars of the
// work item (scalar variables mixed into vector temporaries, as per-atom
// parameters of the first atom are). Rows that call a custom function have
// no element-wise form, and translating one is refused. Tolerance as for
// the other modes.
TEST_P(ExpressionValues, ElementWiseVectorModeMatchesTheHost) {
    const bool isDouble = (GetParam() == "double");
    const string type = (isDouble ? "double16" : "float16"), element = (isDouble ? "double" : "float");
    Continuous1DFunction fn = tableFunction();
    unique_ptr<CustomFunction> f(createReferenceTabulatedFunction(fn));
    vector<TableEntry> table = operationTable(f.get());
    const int n = (int) table.size();
    ExpressionMap entries;
    for (int i = 0; i < n; i++) {
        const bool usable = ExpressionUtilities::canEvaluateOnVectors(table[i].expression.getRootNode());
        EXPECT_EQ(table[i].vector && !table[i].usesTable, usable) << table[i].expression;
        if (usable)
            entries[targetText("v", i)] = table[i].expression;
        else
            EXPECT_THROW(utilities().createExpressions({{"out = ", table[i].expression}},
                    map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}}, {&fn}, {{"f", "table"}}, "temp", type),
                    RaduVOException) << table[i].expression;
    }
    const string laneCode = utilities().createExpressions(entries, map<string, string>{{"x", "vx"}, {"y", "vy"}, {"z", "vz"}},
            noFunctions, noFunctionNames, "temp", type);
    const string broadcastCode = utilities().createExpressions(entries, map<string, string>{{"x", "bx"}, {"y", "sy"}, {"z", "sz"}},
            noFunctions, noFunctionNames, "temp", type);
    stringstream source;
    source << "KERNEL void evaluateLanes(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out) {\n"
              "if (GLOBAL_ID == 0) {\n"
           << type << " vx, vy, vz;\n"
              "for (int l = 0; l < 16; l++) {\n"
              "((" << element << "*) &vx)[l] = in[3*(l%6)];\n"
              "((" << element << "*) &vy)[l] = in[3*(l%6)+1];\n"
              "((" << element << "*) &vz)[l] = in[3*(l%6)+2];\n"
              "}\n"
           << type << " v[" << n << "];\n"
              "for (int i = 0; i < " << n << "; i++)\n"
              "v[i] = 0;\n"
           << laneCode
           << "for (int l = 0; l < 6; l++)\n"
              "for (int i = 0; i < " << n << "; i++)\n"
              "out[l*" << n << "+i] = ((" << element << "*) &v[i])[l];\n"
              "}\n}\n";
    source << "KERNEL void evaluateBroadcast(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out) {\n"
              "for (int p = GLOBAL_ID; p < 6; p += GLOBAL_SIZE) {\n"
           << type << " bx = (" << type << ") in[3*p];\n"
           << element << " sy = in[3*p+1], sz = in[3*p+2];\n"
           << type << " v[" << n << "];\n"
              "for (int i = 0; i < " << n << "; i++)\n"
              "v[i] = 0;\n"
           << broadcastCode
           << "for (int i = 0; i < " << n << "; i++)\n"
              "out[p*" << n << "+i] = ((" << element << "*) &v[i])[p+7];\n"
              "}\n}\n";
    ComputeProgram program = cc().compileProgram(source.str());
    vector<double> inputs;
    for (auto& p : points)
        inputs.insert(inputs.end(), p, p+3);
    ComputeArray in;
    initRealArray(cc(), in, inputs, "in");
    const double eps = (isDouble ? DBL_EPSILON : FLT_EPSILON);
    for (string kernelName : {"evaluateLanes", "evaluateBroadcast"}) {
        ComputeArray out;
        initRealArray(cc(), out, vector<double>(6*n, 0.0), "out");
        ComputeKernel kernel = program->createKernel(kernelName);
        kernel->addArrayArg(in);
        kernel->addArrayArg(out);
        kernel->execute(6);
        vector<double> results = downloadReal(cc(), out);
        for (int p = 0; p < 6; p++) {
            map<string, double> variables = {{"x", points[p][0]}, {"y", points[p][1]}, {"z", points[p][2]}};
            for (int i = 0; i < n; i++) {
                if (entries.count(targetText("v", i)) == 0)
                    continue;
                double expected = hostValue(table[i].expression, variables);
                EXPECT_NEAR(expected, results[p*n+i], 64*eps*max(1.0, fabs(expected)))
                    << kernelName << ", point " << p << ": " << table[i].expression;
            }
        }
    }
}

INSTANTIATE_PRECISIONS(ExpressionValues);

namespace {

/** A table of random values in [-1, 1]; periodic tables repeat their first layer at the end of every axis. */
vector<double> randomTable(mt19937& random, int xsize, int ysize, int zsize, bool periodic) {
    uniform_real_distribution<double> uniform(-1, 1);
    vector<double> v(xsize*ysize*zsize);
    for (double& value : v)
        value = uniform(random);
    if (periodic)
        for (int k = 0; k < zsize; k++)
            for (int j = 0; j < ysize; j++)
                for (int i = 0; i < xsize; i++) {
                    int si = (i == xsize-1 ? 0 : i), sj = (j == ysize-1 && ysize > 1 ? 0 : j), sk = (k == zsize-1 && zsize > 1 ? 0 : k);
                    v[i+xsize*(j+ysize*k)] = v[si+xsize*(sj+ysize*sk)];
                }
    return v;
}

struct TableCase {
    unique_ptr<TabulatedFunction> function;
    int dims;
    double lo[3], hi[3];   // range (continuous kinds)
    int size[3];
};

} // namespace

class TabulatedFunctionValues : public DeviceTest {};

// The six kinds, continuous ones periodic and not: device values and first
// derivatives equal the host reference at random points, at the ends of the
// ranges, outside them, across periodic wraps and at the rounding points of
// the discrete kinds. The coefficients are float in every precision, so the
// tolerance uses float's unit u: 32 u times the table scale (values in
// [-1, 1]) times (1 + the largest grid size), which bounds the float
// coefficients summed in a cell and the rounding of the argument in grid
// units times the slope; derivatives scale it by the grid's cells per unit.
TEST_P(TabulatedFunctionValues, AllKindsMatchTheReference) {
    mt19937 random(17);
    vector<TableCase> cases;
    auto add = [&](TabulatedFunction* f, int dims, vector<double> lo, vector<double> hi, vector<int> size) {
        TableCase c;
        c.function.reset(f);
        c.dims = dims;
        for (int d = 0; d < 3; d++) {
            c.lo[d] = (d < (int) lo.size() ? lo[d] : 0);
            c.hi[d] = (d < (int) hi.size() ? hi[d] : 1);
            c.size[d] = (d < (int) size.size() ? size[d] : 1);
        }
        cases.push_back(move(c));
    };
    add(new Continuous1DFunction(randomTable(random, 9, 1, 1, false), -1.5, 2.5), 1, {-1.5}, {2.5}, {9});
    add(new Continuous1DFunction(randomTable(random, 9, 1, 1, true), 0.0, 4.0, true), 1, {0.0}, {4.0}, {9});
    add(new Continuous2DFunction(5, 4, randomTable(random, 5, 4, 1, false), -1.0, 1.5, 0.5, 2.0), 2, {-1.0, 0.5}, {1.5, 2.0}, {5, 4});
    add(new Continuous2DFunction(5, 6, randomTable(random, 5, 6, 1, true), 0.0, 2.0, 0.0, 3.0, true), 2, {0.0, 0.0}, {2.0, 3.0}, {5, 6});
    add(new Continuous3DFunction(4, 5, 3, randomTable(random, 4, 5, 3, false), -1.0, 1.0, 0.0, 2.0, 0.5, 1.5), 3,
        {-1.0, 0.0, 0.5}, {1.0, 2.0, 1.5}, {4, 5, 3});
    add(new Continuous3DFunction(4, 4, 5, randomTable(random, 4, 4, 5, true), 0.0, 1.0, 0.0, 2.0, 0.0, 3.0, true), 3,
        {0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, {4, 4, 5});
    add(new Discrete1DFunction({5, 6, 7}), 1, {}, {}, {3});
    add(new Discrete2DFunction(3, 2, {1, 2, 3, 4, 5, 6}), 2, {}, {}, {3, 2});
    add(new Discrete3DFunction(2, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 3, {}, {}, {2, 2, 3});
    const int numCases = (int) cases.size();

    // Expressions: value and each first derivative of every function, one call.
    vector<unique_ptr<CustomFunction>> references;
    map<string, CustomFunction*> parserFunctions;
    vector<const TabulatedFunction*> functions;
    vector<pair<string, string>> names;
    const char* const argNames[] = {"x", "y", "z"};
    vector<ParsedExpression> expressions;
    vector<int> expressionCase, expressionAxis;
    for (int c = 0; c < numCases; c++) {
        string name = "f"+to_string(c);
        references.emplace_back(createReferenceTabulatedFunction(*cases[c].function));
        parserFunctions[name] = references.back().get();
        functions.push_back(cases[c].function.get());
        names.push_back({name, "table"+to_string(c)});
        string call = name+"(x";
        for (int d = 1; d < cases[c].dims; d++)
            call += string(", ")+argNames[d];
        ParsedExpression e = Parser::parse(call+")", parserFunctions);
        for (int axis = -1; axis < cases[c].dims; axis++) {
            expressions.push_back(axis < 0 ? e : e.differentiate(argNames[axis]).optimize());
            expressionCase.push_back(c);
            expressionAxis.push_back(axis);
        }
    }
    const int numExpressions = (int) expressions.size();
    ExpressionMap targets;
    for (int i = 0; i < numExpressions; i++)
        targets[targetText("res", i)] = expressions[i];
    string code = utilities().createExpressions(targets, map<string, string>{{"x", "ax"}, {"y", "ay"}, {"z", "az"}}, functions,
                                                names, "temp");
    stringstream source;
    source << "KERNEL void evaluate(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, int numPoints";
    for (int c = 0; c < numCases; c++)
        source << ", GLOBAL const float" << (c < 6 ? "4" : "") << "* RESTRICT table" << c;
    source << ") {\n"
              "for (int p = GLOBAL_ID; p < numPoints; p += GLOBAL_SIZE) {\n"
              "real ax = in[3*p], ay = in[3*p+1], az = in[3*p+2];\n"
              "GLOBAL real* res = out+p*" << numExpressions << ";\n"
           << code << "}\n}\n";

    // Points, rounded to float so that host and device see the same arguments.
    vector<array<double, 3>> pts;
    uniform_real_distribution<double> ux(-2.0, 4.5), uy(-0.5, 3.5);
    for (int i = 0; i < 60; i++)
        pts.push_back({ux(random), uy(random), uy(random)});
    const double tiny = -1e-9;   // just below the lower bound of the periodic kinds: wraps to the last cell in float
    vector<array<double, 3>> special = {
        {-1.5, 0.5, 0.5}, {2.5, 2.0, 1.5}, {-1.0, 0.0, 0.5}, {1.5, 2.0, 1.5}, {1.0, 2.0, 1.5}, {0.0, 0.0, 0.0},
        {4.0, 3.0, 3.0}, {tiny, tiny, tiny}, {2.5000002, 2.0000002, 1.5000002}, {-1.5000001, 0.4999999, 0.4999999},
        {-0.2, 1.0, 1.0}, {1.4, 0.8, 0.6}, {1.6, 1.4, 1.6}, {2.4, -1.0, 2.2}, {2.5, 1.0, 2.6}, {2.75, 0.0, 0.0},
        {3.2, 0.0, 0.0}, {-1.0, 1.0, 0.0}, {3.0, 0.0, 1.0}, {-0.7, 0.0, 0.0}};
    pts.insert(pts.end(), special.begin(), special.end());
    // Shifts by whole periods of the periodic kinds (periods 4; 2, 3; 1, 2, 3), checked against the unshifted point.
    const array<double, 3> base = {0.7, 1.3, 2.1};
    const int firstShift = (int) pts.size();
    for (int k : {-2, 1, 3})
        pts.push_back({base[0]+4*k, base[1]+6*k, base[2]+6*k});
    pts.push_back(base);
    for (auto& p : pts)
        for (double& v : p)
            v = (float) v;
    const int numPoints = (int) pts.size();

    ComputeProgram program = cc().compileProgram(source.str());
    ComputeKernel kernel = program->createKernel("evaluate");
    vector<double> inputs;
    for (auto& p : pts)
        inputs.insert(inputs.end(), p.begin(), p.end());
    ComputeArray in, out;
    vector<ComputeArray> tables(numCases);
    initRealArray(cc(), in, inputs, "in");
    initRealArray(cc(), out, vector<double>(numPoints*numExpressions, -99.0), "out");
    kernel->addArrayArg(in);
    kernel->addArrayArg(out);
    kernel->addPrimitiveArg(numPoints);
    for (int c = 0; c < numCases; c++) {
        initTable(cc(), tables[c], *cases[c].function, "table"+to_string(c), c < 6 ? 4 : 1);
        kernel->addArrayArg(tables[c]);
    }
    kernel->execute(numPoints);
    vector<double> results = downloadReal(cc(), out);

    auto tolerance = [&](int e) {
        const TableCase& c = cases[expressionCase[e]];
        int largest = max(c.size[0], max(c.size[1], c.size[2]));
        double t = 32*FLT_EPSILON*(1+largest);
        int axis = expressionAxis[e];
        if (axis >= 0)
            t *= (c.size[axis]-1)/(c.hi[axis]-c.lo[axis]);
        return t;
    };
    for (int p = 0; p < numPoints; p++) {
        map<string, double> variables = {{"x", pts[p][0]}, {"y", pts[p][1]}, {"z", pts[p][2]}};
        for (int e = 0; e < numExpressions; e++)
            EXPECT_NEAR(hostValue(expressions[e], variables), results[p*numExpressions+e], tolerance(e))
                << "point " << p << " (" << pts[p][0] << ", " << pts[p][1] << ", " << pts[p][2] << "): " << expressions[e];
    }
    // Whole periods keep value and derivatives; the shifted arguments carry their own rounding, which moves
    // them by at most u times their size: that times the steepest slope (the derivative tolerance's scale) is added.
    const int basePoint = numPoints-1;
    for (int p = firstShift; p < basePoint; p++)
        for (int e = 0; e < numExpressions; e++)
            if (cases[expressionCase[e]].function->getPeriodic()) {
                double slope = 8*(1+*max_element(cases[expressionCase[e]].size, cases[expressionCase[e]].size+3));
                EXPECT_NEAR(results[basePoint*numExpressions+e], results[p*numExpressions+e],
                            2*tolerance(e)+FLT_EPSILON*20*slope*slope) << "shift " << p << ": " << expressions[e];
            }
    // The discrete kinds, by value: rounding to the nearest index, 0 past the end (2.5 rounds to 3 of 3 values),
    // and only the combined index tested in 2-D and 3-D.
    auto discrete = [&](int caseIndex, int point) {
        for (int e = 0; e < numExpressions; e++)
            if (expressionCase[e] == caseIndex && expressionAxis[e] < 0)
                return results[point*numExpressions+e];
        return (double) NAN;
    };
    const int s = firstShift-(int) special.size();
    const double expected1D[] = {0, 6, 7, 7, 0, 0, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(expected1D[i], discrete(6, s+10+i)) << "discrete 1-D at " << pts[s+10+i][0];
    EXPECT_EQ(5.0, discrete(6, s+5));
    EXPECT_EQ(3.0, discrete(7, s+17));   // (-1, 1): combined index 2
    EXPECT_EQ(4.0, discrete(7, s+18));   // (3, 0): combined index 3
    EXPECT_EQ(0.0, discrete(7, s+19));   // (-1, 0): index -1
    EXPECT_EQ(5.0, discrete(7, s+11));   // (1, 1): index 4
    EXPECT_EQ(0.0, discrete(8, s+12));   // (2, 1, 2): combined index 2+2*(1+2*2) = 12, past the end
    EXPECT_EQ(9.0, discrete(8, s+13));   // (2, -1, 2): combined index 8
}

INSTANTIATE_PRECISIONS(TabulatedFunctionValues);

namespace {

typedef array<double, 3> V3;

V3 sub(const V3& a, const V3& b) {
    return {a[0]-b[0], a[1]-b[1], a[2]-b[2]};
}

double dot3(const V3& a, const V3& b) {
    return a[0]*b[0]+a[1]*b[1]+a[2]*b[2];
}

V3 cross3(const V3& a, const V3& b) {
    return {a[1]*b[2]-a[2]*b[1], a[2]*b[0]-a[0]*b[2], a[0]*b[1]-a[1]*b[0]};
}

double norm3(const V3& a) {
    return sqrt(dot3(a, a));
}

/** Four points: 12 coordinates, point k at 3k. */
typedef array<double, 12> Points;

V3 point(const Points& p, int k) {
    return {p[3*k], p[3*k+1], p[3*k+2]};
}

double refDistance(const Points& p) {
    return norm3(sub(point(p, 0), point(p, 1)));
}

/** The angle at point 2 between points 1 and 3. */
double refAngle(const Points& p) {
    V3 u = sub(point(p, 0), point(p, 1)), v = sub(point(p, 2), point(p, 1));
    return atan2(norm3(cross3(u, v)), dot3(u, v));
}

/** The dihedral of points 1-2-3-4, positive when b1 . (b2 x b3) is. */
double refDihedral(const Points& p) {
    V3 b1 = sub(point(p, 1), point(p, 0)), b2 = sub(point(p, 2), point(p, 1)), b3 = sub(point(p, 3), point(p, 2));
    V3 n1 = cross3(b1, b2), n2 = cross3(b2, b3);
    return atan2(norm3(b2)*dot3(b1, n2), dot3(n1, n2));
}

/** Central difference of f by coordinate i (step 1e-6: error about 1e-11 for these scales). */
double centralDifference(const function<double(const Points&)>& f, Points p, int i) {
    const double h = 1e-6;
    Points plus = p, minus = p;
    plus[i] += h;
    minus[i] -= h;
    return (f(plus)-f(minus))/(2*h);
}

double sineOfAngle(const V3& a, const V3& b) {
    return norm3(cross3(a, b))/(norm3(a)*norm3(b));
}

/** Points 1-4 with bond lengths about 1.2, bond angles of 100 and 115 degrees and the given dihedral. */
Points dihedralPoints(double phi) {
    V3 p2 = {0.1, -0.2, 0.3}, p3 = {1.3, -0.2, 0.3};
    double a1 = 100*M_PI/180, a2 = 115*M_PI/180;
    V3 p1 = {p2[0]-1.1*cos(a1), p2[1]+1.1*sin(a1), p2[2]};
    V3 p4 = {p3[0]+1.2*cos(M_PI-a2), p3[1]+1.2*sin(M_PI-a2)*cos(phi), p3[2]+1.2*sin(M_PI-a2)*sin(phi)};
    return {p1[0], p1[1], p1[2], p2[0], p2[1], p2[2], p3[0], p3[1], p3[2], p4[0], p4[1], p4[2]};
}

} // namespace

class PointFunctionValues : public DeviceTest {};

// Distances, angles and dihedrals and all their first derivatives, in one
// call, against direct double formulas and central differences: random
// configurations, angles near 0 and 180 degrees, dihedrals near 0 and 180 of
// both signs, coinciding points and an exact 180-degree angle. Tolerance: 64
// rounding units of `real` times the conditioning of the geometry: 1 for
// distances, 1/sin(angle) for angles (the cross product loses that much), the
// product of the two bond angles' 1/sin for dihedrals; derivatives are
// compared on the scale of the largest gradient component.
TEST_P(PointFunctionValues, DistancesAnglesDihedrals) {
    ExpressionUtilities& u = utilities();
    ExpressionUtilities::FunctionPlaceholder six(6), nine(9), twelve(12);
    map<string, CustomFunction*> functions = {{"pointdistance", &six}, {"pointangle", &nine}, {"pointdihedral", &twelve},
                                              {"periodicdistance", u.getPeriodicDistancePlaceholder()}};
    vector<string> coords;
    map<string, string> variables;
    for (int k = 0; k < 4; k++)
        for (int c = 0; c < 3; c++) {
            string name = string(1, "xyz"[c])+to_string(k+1);
            coords.push_back(name);
            variables[name] = "p["+to_string(3*k+c)+"]";
        }
    auto args = [&](int n) {
        string s;
        for (int i = 0; i < n; i++)
            s += (i == 0 ? "" : ", ")+coords[i];
        return s;
    };
    // Output layout per case: distance (1 + 6), angle (1 + 9), dihedral (1 + 12).
    vector<ParsedExpression> expressions;
    for (auto& f : vector<pair<string, int>>{{"pointdistance", 6}, {"pointangle", 9}, {"pointdihedral", 12}}) {
        ParsedExpression e = Parser::parse(f.first+"("+args(f.second)+")", functions);
        expressions.push_back(e);
        for (int i = 0; i < f.second; i++)
            expressions.push_back(e.differentiate(coords[i]).optimize());
    }
    const int numOutputs = (int) expressions.size();
    ExpressionMap targets, periodicTargets;
    for (int i = 0; i < numOutputs; i++)
        targets[targetText("res", i)] = expressions[i];
    // Periodic: pointdistance with the flag, periodicdistance without it.
    periodicTargets[targetText("res", 0)] = expressions[0];
    string code = u.createExpressions(targets, variables, noFunctions, noFunctionNames, "temp");
    string periodicCode = u.createExpressions(periodicTargets, variables, noFunctions, noFunctionNames, "temp", "real", true);
    string periodicDistanceCode = u.createExpressions({{targetText("res", 1), Parser::parse("periodicdistance("+args(6)+")", functions)}},
                                                      variables, noFunctions, noFunctionNames, "temp");
    stringstream source;
    source << CommonKernelSources::pointFunctions
           << "KERNEL void evaluate(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, int numCases) {\n"
              "for (int i = GLOBAL_ID; i < numCases; i += GLOBAL_SIZE) {\n"
              "GLOBAL const real* p = in+12*i;\n"
              "GLOBAL real* res = out+i*" << numOutputs << ";\n"
           << code << "}\n}\n"
           << "KERNEL void evaluatePeriodic(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, int numCases, "
              "real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ) {\n"
              "for (int i = GLOBAL_ID; i < numCases; i += GLOBAL_SIZE) {\n"
              "GLOBAL const real* p = in+12*i;\n"
              "GLOBAL real* res = out+2*i;\n"
              "{\n" << periodicCode << "}\n{\n" << periodicDistanceCode << "}\n}\n}\n";
    ComputeProgram program = cc().compileProgram(source.str());

    mt19937 random(23);
    uniform_real_distribution<double> uniform(-1.0, 1.0);
    vector<Points> cases;
    for (int i = 0; i < 12; i++) {
        Points p;
        for (double& v : p)
            v = 1.5*uniform(random);
        cases.push_back(p);
    }
    const double small = 0.5*M_PI/180;
    cases.push_back({1.2, 0.3, -0.1, 0.2, 0.3, -0.1, 0.2+1.3*cos(small), 0.3+1.3*sin(small), -0.1, 0.5, 0.5, 0.5});
    cases.push_back({1.2, 0.3, -0.1, 0.2, 0.3, -0.1, 0.2-1.3*cos(small), 0.3+1.3*sin(small), -0.1, 0.5, 0.5, 0.5});
    for (double phi : {small, -small, M_PI-small, -(M_PI-small), M_PI/3, -1.9})
        cases.push_back(dihedralPoints(phi));
    const int firstSpecial = (int) cases.size();
    cases.push_back({0.4, -0.3, 0.2, 0.4, -0.3, 0.2, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0});   // points 1 and 2 coincide
    cases.push_back({0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 2.0, 0.0, 0.0, 2.0, 1.0, 0.0});      // an angle of exactly 180 degrees
    for (Points& p : cases)
        for (double& v : p)
            v = (float) v;
    const int numCases = (int) cases.size();
    vector<double> inputs;
    for (auto& p : cases)
        inputs.insert(inputs.end(), p.begin(), p.end());
    ComputeArray in, out, periodicOut;
    initRealArray(cc(), in, inputs, "in");
    initRealArray(cc(), out, vector<double>(numCases*numOutputs, 0.0), "out");
    initRealArray(cc(), periodicOut, vector<double>(numCases*2, 0.0), "periodicOut");
    ComputeKernel kernel = program->createKernel("evaluate");
    kernel->addArrayArg(in);
    kernel->addArrayArg(out);
    kernel->addPrimitiveArg(numCases);
    kernel->execute(numCases);
    vector<double> results = downloadReal(cc(), out);

    const double eps = 64*realEps();
    // The central differences themselves: rounding 1e-16/1e-6 plus truncation 1e-12 times the third
    // derivative, which the conditioning bounds on the scale of the gradient.
    const double differenceError = 1e-8;
    vector<function<double(const Points&)>> refs = {refDistance, refAngle, refDihedral};
    const int counts[] = {6, 9, 12};
    for (int c = 0; c < firstSpecial; c++) {
        const Points& p = cases[c];
        V3 d21 = sub(point(p, 0), point(p, 1)), d23 = sub(point(p, 2), point(p, 1)), d34 = sub(point(p, 3), point(p, 2));
        double conditioning[] = {1.0, 1.0/sineOfAngle(d21, d23), 1.0/(sineOfAngle(d21, d23)*sineOfAngle(d23, d34))};
        int offset = 0;
        for (int f = 0; f < 3; f++) {
            double expected = refs[f](p);
            double value = results[c*numOutputs+offset];
            double difference = remainder(value-expected, 2*M_PI);
            EXPECT_NEAR(0.0, f == 0 ? value-expected : difference, eps*conditioning[f]*max(1.0, fabs(expected)))
                << "case " << c << ": " << expressions[offset];
            vector<double> gradient(counts[f]);
            double scale = 0;
            for (int i = 0; i < counts[f]; i++) {
                gradient[i] = centralDifference(refs[f], p, i);
                scale = max(scale, fabs(gradient[i]));
            }
            for (int i = 0; i < counts[f]; i++)
                EXPECT_NEAR(gradient[i], results[c*numOutputs+offset+1+i], (eps+differenceError)*conditioning[f]*max(1.0, scale))
                    << "case " << c << ": " << expressions[offset+1+i];
            offset += counts[f]+1;
        }
    }
    // Coinciding points: distance 0 with derivatives 0.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(0.0, results[firstSpecial*numOutputs+i]) << expressions[i];
    // Exactly 180 degrees: the angle is pi and its derivatives are finite.
    const int straight = (firstSpecial+1)*numOutputs+7;
    EXPECT_NEAR(M_PI, results[straight], eps*M_PI);
    for (int i = 1; i < 10; i++)
        EXPECT_TRUE(std::isfinite(results[straight+i])) << expressions[7+i];

    // Periodic distances: the nearest image in the triclinic box. The offsets stay below half the box's
    // smallest width, where the reduction of the delta by c, b, a finds the nearest image.
    cc().setPeriodicBoxVectors(boxA, boxB, boxC);
    ComputeKernel periodic = program->createKernel("evaluatePeriodic");
    periodic->addArrayArg(in);
    periodic->addArrayArg(periodicOut);
    periodic->addPrimitiveArg(numCases);
    for (int i = 0; i < 5; i++)
        periodic->addEmptyArg();
    setPeriodicBoxArgs(cc(), periodic, 3);
    // Point 2 is point 1 plus a short offset plus up to two box vectors of each kind in either direction.
    vector<Points> shifted;
    uniform_real_distribution<double> offset(-0.7, 0.7);
    uniform_int_distribution<int> images(-2, 2);
    for (int c = 0; c < numCases; c++) {
        Points p = cases[c];
        V3 delta = {offset(random), offset(random), offset(random)};
        int na = images(random), nb = images(random), nc = images(random);
        for (int k = 0; k < 3; k++)
            p[3+k] = (float) (p[k]+delta[k]+na*boxA[k]+nb*boxB[k]+nc*boxC[k]);
        shifted.push_back(p);
    }
    vector<double> shiftedInputs;
    for (auto& p : shifted)
        shiftedInputs.insert(shiftedInputs.end(), p.begin(), p.end());
    ComputeArray shiftedIn;
    initRealArray(cc(), shiftedIn, shiftedInputs, "shiftedIn");
    periodic->setArrayArg(0, shiftedIn);
    periodic->execute(numCases);
    vector<double> periodicResults = downloadReal(cc(), periodicOut);
    for (int c = 0; c < numCases; c++) {
        const Points& p = shifted[c];
        double nearest = 1e30;
        for (int na = -3; na <= 3; na++)
            for (int nb = -3; nb <= 3; nb++)
                for (int nc = -3; nc <= 3; nc++) {
                    V3 d;
                    for (int k = 0; k < 3; k++)
                        d[k] = p[k]-p[3+k]+na*boxA[k]+nb*boxB[k]+nc*boxC[k];
                    nearest = min(nearest, norm3(d));
                }
        // The coordinates reach about 10 nm: the delta and its wrapping round on that scale.
        double tolerance = eps*10;
        EXPECT_NEAR(nearest, periodicResults[2*c], tolerance) << "pointdistance with the periodic flag, case " << c;
        EXPECT_NEAR(nearest, periodicResults[2*c+1], tolerance) << "periodicdistance, case " << c;
    }
}

INSTANTIATE_PRECISIONS(PointFunctionValues);

class VectorFunctionValues : public DeviceTest {};

// dot, cross, vector, _x, _y, _z and the derivatives of vector() in vector
// mode equal direct formulas; "double3" in every precision and "float3"
// where it is used (no "double" precision). Tolerance: 16 rounding units of
// the vector type times the magnitude of the products (inputs below 2).
TEST_P(VectorFunctionValues, MatchDirectFormulas) {
    ExpressionUtilities::FunctionPlaceholder one(1), two(2), three(3);
    map<string, CustomFunction*> functions = {{"dot", &two}, {"cross", &two}, {"vector", &three}, {"_x", &one}, {"_y", &one},
                                              {"_z", &one}};
    const vector<string> texts = {"dot(a, b)", "cross(a, b)", "vector(a, b, c)", "_x(a)", "_y(b)", "_z(c)", "dot(cross(a, b), c)",
                                  "2*_y(cross(c, a))+vector(b, c, a)"};
    vector<ParsedExpression> expressions;
    for (const string& text : texts)
        expressions.push_back(Parser::parse(text, functions));
    ParsedExpression v = Parser::parse("vector(a, b, c)", functions);
    for (const char* name : {"a", "b", "c"})
        expressions.push_back(v.differentiate(name).optimize());
    const int n = (int) expressions.size();
    mt19937 random(29);
    uniform_real_distribution<double> uniform(-2, 2);
    V3 a, b, c;
    for (V3* vec : {&a, &b, &c})
        for (double& x : *vec)
            x = (float) uniform(random);
    // Expected results, component by component.
    auto broadcast = [](double x) {
        return V3{x, x, x};
    };
    V3 ab = cross3(a, b), ca = cross3(c, a);
    vector<V3> expected = {broadcast(dot3(a, b)), ab, {a[0], b[1], c[2]}, broadcast(a[0]), broadcast(b[1]), broadcast(c[2]),
                           broadcast(dot3(ab, c)), {2*ca[1]+b[0], 2*ca[1]+c[1], 2*ca[1]+a[2]}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    vector<string> types = {"double3"};
    if (GetParam() != "double")
        types.push_back("float3");
    stringstream source;
    for (const string& type : types) {
        ExpressionMap targets;
        for (int i = 0; i < n; i++)
            targets[targetText("v", i)] = expressions[i];
        string code = utilities().createExpressions(targets, map<string, string>{{"a", "va"}, {"b", "vb"}, {"c", "vc"}},
                                                    noFunctions, noFunctionNames, "temp", type);
        source << "KERNEL void evaluate_" << type << "(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out) {\n"
               << type << " va = make_" << type << "(in[0], in[1], in[2]);\n"
               << type << " vb = make_" << type << "(in[3], in[4], in[5]);\n"
               << type << " vc = make_" << type << "(in[6], in[7], in[8]);\n"
               << type << " v[" << n << "];\n"
               << code
               << "for (int i = 0; i < " << n << "; i++) {\n"
                  "out[3*i] = v[i].x;\nout[3*i+1] = v[i].y;\nout[3*i+2] = v[i].z;\n}\n}\n";
    }
    ComputeProgram program = cc().compileProgram(source.str());
    ComputeArray in;
    initRealArray(cc(), in, {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]}, "in");
    for (const string& type : types) {
        ComputeArray out;
        initRealArray(cc(), out, vector<double>(3*n, -99.0), "out");
        ComputeKernel kernel = program->createKernel("evaluate_"+type);
        kernel->addArrayArg(in);
        kernel->addArrayArg(out);
        kernel->execute(1);
        vector<double> results = downloadReal(cc(), out);
        double eps = 16*(type == "float3" ? FLT_EPSILON : realEps())*8;
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(expected[i][k], results[3*i+k], eps*max(1.0, fabs(expected[i][k])))
                    << type << ": " << expressions[i] << ", component " << k;
    }
}

INSTANTIATE_PRECISIONS(VectorFunctionValues);
