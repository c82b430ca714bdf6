// differentiate and optimize of Dirado: derivatives against central finite
// differences, optimize against the unoptimised value, and the simplified
// forms the device-code translator relies on.

#include "TestDiradoCases.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <sstream>

using namespace Dirado;
using namespace DiradoTest;

namespace {

// Central difference with step h; its truncation error is O(h^2 f''') and its
// rounding error O(eps f / h), both below 1e-7 relative for h = 1e-5 here.
double centralDifference(const ParsedExpression& e, std::map<std::string, double> at, const std::string& v, double h = 1e-5) {
    // The map is a copy, so shifting v here does not disturb the values the caller goes on to use
    // for its own evaluations.
    double x = at[v];
    at[v] = x + h;
    double plus = e.evaluate(at);
    at[v] = x - h;
    double minus = e.evaluate(at);
    // Both evaluations must lie on the same smooth branch of the expression. The quotient means
    // nothing across a jump of step or floor, which is why the sample points keep clear of them.
    return (plus - minus) / (2 * h);
}

std::string printed(const ExpressionTreeNode& node) {
    std::stringstream s;
    s << node;
    return s.str();
}

bool isConstantZero(const ParsedExpression& e) {
    const Operation& op = e.getRootNode().getOperation();
    // The id is tested first because a dynamic_cast to a reference throws std::bad_cast for any
    // other operation. The comparison also accepts -0.0.
    return op.getId() == Operation::CONSTANT && dynamic_cast<const Operation::Constant&>(op).getValue() == 0.0;
}

} // namespace

// Takes three routes to the same derivative: unoptimised, optimised afterwards, and optimised both
// before and after. If only the later routes fail, the error lies in optimize or in how
// differentiate handles the forms it creates, not in the basic rules.
TEST(DiradoDerivatives, FirstDerivativesMatchFiniteDifferences) {
    const char* names[] = {"x", "y", "z"};
    for (const Case& c : cases()) {
        ParsedExpression e = Parser::parse(c.expression, customFunctions());
        for (const char* v : names) {
            ParsedExpression raw = e.differentiate(v);
            ParsedExpression optimized = raw.optimize();
            ParsedExpression ofOptimized = e.optimize().differentiate(v).optimize();
            for (const Point& p : samplePoints()) {
                std::map<std::string, double> at = variablesAt(p);
                double expected = centralDifference(e, at, v);
                // Relative for values above 1 in size and absolute below that: an expected 250
                // allows 2.5e-5, an expected 0 allows 1e-7. A purely relative bound would allow
                // nothing at 0.
                double tolerance = 1e-7 * std::max(1.0, std::fabs(expected));
                EXPECT_NEAR(raw.evaluate(at), expected, tolerance) << "d/d" << v << " " << c.expression;
                EXPECT_NEAR(optimized.evaluate(at), expected, tolerance) << "d/d" << v << " " << c.expression;
                EXPECT_NEAR(ofOptimized.evaluate(at), expected, tolerance) << "d/d" << v << " " << c.expression;
            }
        }
    }
}

TEST(DiradoDerivatives, SecondDerivativesMatchFiniteDifferences) {
    // Mixed and repeated derivatives, including second orders of a custom function.
    const char* expressions[] = {"f(x*y, z) + f(y, x)", "sin(x*y)^2/(1+exp(-z))", "x^y*atan2(z, x)", "erfc(x*z)*tanh(y)"};
    // Together with the first expression these pairs reach the three second orders of f.
    // Differentiating f(x*y, z) + f(y, x) twice by x needs {2, 0} and {0, 2}, and the mixed pairs
    // need {1, 1}.
    const std::pair<const char*, const char*> pairs[] = {{"x", "x"}, {"x", "y"}, {"y", "z"}};
    for (const char* text : expressions) {
        ParsedExpression e = Parser::parse(text, customFunctions());
        for (const auto& vars : pairs) {
            ParsedExpression first = e.differentiate(vars.first).optimize();
            ParsedExpression second = first.differentiate(vars.second).optimize();
            for (const Point& p : samplePoints()) {
                std::map<std::string, double> at = variablesAt(p);
                // Differences the symbolic first derivative instead of differencing the expression
                // twice. A second difference would divide by h^2 = 1e-10, and rounding errors near
                // 1e-16 would then grow to about the size of the tolerance.
                double expected = centralDifference(first, at, vars.second);
                EXPECT_NEAR(second.evaluate(at), expected, 1e-6 * std::max(1.0, std::fabs(expected)))
                        << text << " d2/d" << vars.first << "d" << vars.second;
            }
        }
    }
}

TEST(DiradoDerivatives, OptimizeKeepsValueAndIsIdempotent) {
    for (const Case& c : cases()) {
        ParsedExpression e = Parser::parse(c.expression, customFunctions());
        ParsedExpression once = e.optimize();
        // Compares trees, not values: if a second pass still changes something, the first one
        // stopped before reaching the final form.
        EXPECT_EQ(once.optimize().getRootNode(), once.getRootNode()) << c.expression << " -> " << once;
        for (const Point& p : samplePoints()) {
            // The expected value comes from the C++ formula rather than from evaluating e, so an
            // error shared by the parsed tree and its optimised form is still noticed.
            double expected = c.reference(p);
            // x/c becomes x*(1/c) and nested constants merge: a few roundings.
            EXPECT_NEAR(once.evaluate(variablesAt(p)), expected, 1e-13 * std::max(1.0, std::fabs(expected))) << c.expression;
        }
        // Differentiation builds combinations that the table's own texts do not contain, so the
        // derivative trees are checked for a stable final form as well.
        for (const char* v : {"x", "y", "z"}) {
            ParsedExpression d = e.differentiate(v).optimize();
            EXPECT_EQ(d.optimize().getRootNode(), d.getRootNode()) << c.expression << " d/d" << v;
        }
    }
}

// No expression here contains y. The result must be a constant node, not just a tree that happens
// to evaluate to 0, so leftover products with a zero factor or calls to f, select or floor would
// fail.
TEST(DiradoDerivatives, AbsentVariableGivesConstantZero) {
    const char* expressions[] = {"k*x", "0.5*k*(r-r0)^2", "f(x, z) + sin(x)^2", "select(step(x), z, 2) * floor(x)",
                                 "4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(s1+s2); eps=sqrt(e1*e2)", "3"};
    for (const char* text : expressions) {
        ParsedExpression e = Parser::parse(text, customFunctions());
        // Already the raw derivative is Constant(0), and so is its optimised form.
        EXPECT_TRUE(isConstantZero(e.differentiate("y"))) << text << ": " << e.differentiate("y");
        EXPECT_TRUE(isConstantZero(e.differentiate("y").optimize())) << text;
    }
    // Derivatives that cancel only algebraically become 0 through folding.
    EXPECT_TRUE(isConstantZero(Parser::parse("x - x").differentiate("x").optimize()));
    // The product rule leaves only terms with a factor 0 here, and folding removes them together
    // with the x they contain.
    EXPECT_TRUE(isConstantZero(Parser::parse("x*0").differentiate("x").optimize()));
    EXPECT_EQ(printed(Parser::parse("k*x").differentiate("x").optimize().getRootNode()), "k");
    // The factor 0.5*k does not depend on r and is kept whole, while the square gives 2*(r-r0).
    // The constants 0.5 and 2 sit in different factors and are not merged, so the printed form is
    // longer than the equivalent k*(r-r0).
    EXPECT_EQ(printed(Parser::parse("0.5*k*(r-r0)^2").differentiate("r").optimize().getRootNode()), "((0.5*k)*(2*(r-r0)))");
}

TEST(DiradoDerivatives, CustomFunctionsDifferentiateThroughOrders) {
    ParsedExpression e = Parser::parse("f(x, x*y)", customFunctions());
    // d is a copy because the expressions it is taken from are temporaries that end with this
    // statement.
    ExpressionTreeNode d = e.differentiate("y").optimize().getRootNode();
    // d/dy f(x, x*y) = f_(0,1)(x, x*y) * x: only the second argument depends on y.
    ASSERT_EQ(d.getOperation().getId(), Operation::MULTIPLY);
    // Expects the call as the first factor and the inner derivative x as the second. If the first
    // child is something else, the cast throws and the test fails.
    const Operation::Custom& call = dynamic_cast<const Operation::Custom&>(d.getChildren()[0].getOperation());
    EXPECT_EQ(call.getDerivOrder(), std::vector<int>({0, 1}));
    // The chain rule multiplies from outside, so the differentiated call must keep the original
    // arguments x and x*y.
    EXPECT_EQ(d.getChildren()[0].getChildren(), e.getRootNode().getChildren());
    // Custom calls are never folded, but their arguments are.
    Placeholder placeholder(2);
    std::map<std::string, CustomFunction*> functions = {{"g", &placeholder}};
    // Both arguments are constant and the placeholder evaluates to 0, so folding the call would
    // print "0" and put a meaningless value into the expression.
    EXPECT_EQ(printed(Parser::parse("g(1, 2)", functions).optimize().getRootNode()), "g(1,2)");
    // Three rewrites happen around the kept call: 2*3 folds to 6, x^2 becomes square(x), and the
    // added 0 disappears.
    EXPECT_EQ(printed(Parser::parse("g(2*3, x^2) + 0", functions).optimize().getRootNode()), "g(6,square(x))");
}

TEST(DiradoDerivatives, OptimizeCreatesTheFormsTheTranslatorMatches) {
    ExpressionTreeNode r(new Operation::Variable("r"));
    EXPECT_EQ(Parser::parse("r^2").optimize().getRootNode(), ExpressionTreeNode(new Operation::Square(), r));
    EXPECT_EQ(Parser::parse("1/r").optimize().getRootNode(), ExpressionTreeNode(new Operation::Reciprocal(), r));
    // Both the root id and the text are needed. A general sum of 2 and x would print as (2+x) too,
    // and only the id shows whether the constant was moved into ADD_CONSTANT.
    struct Row { const char* expression; Operation::Id root; const char* tree; };
    // Some rows need several rules in a row: (1+x)-1 becomes 0+x and then x, and x^(1+1.5) folds
    // its exponent to 2.5 before it can become a constant power. Others mark where rewriting
    // stops: 2^x stays a general POWER because its exponent is not constant, and select keeps its
    // three arguments even when the condition is constant.
    const Row rows[] = {
        {"x+0", Operation::VARIABLE, "x"},
        {"0+x", Operation::VARIABLE, "x"},
        {"x-0", Operation::VARIABLE, "x"},
        {"0-x", Operation::NEGATE, "-(x)"},
        {"x*0", Operation::CONSTANT, "0"},
        {"0*x", Operation::CONSTANT, "0"},
        {"0/x", Operation::CONSTANT, "0"},
        {"x*1", Operation::VARIABLE, "x"},
        {"1*x", Operation::VARIABLE, "x"},
        {"x/1", Operation::VARIABLE, "x"},
        {"x^1", Operation::VARIABLE, "x"},
        {"x^0", Operation::CONSTANT, "1"},
        {"-(-x)", Operation::VARIABLE, "x"},
        {"-(2*x)", Operation::MULTIPLY_CONSTANT, "(-2*x)"},
        {"2+x", Operation::ADD_CONSTANT, "(2+x)"},
        {"x+2", Operation::ADD_CONSTANT, "(2+x)"},
        {"x-2", Operation::ADD_CONSTANT, "(-2+x)"},
        {"(x+1)+2", Operation::ADD_CONSTANT, "(3+x)"},
        {"(1+x)-1", Operation::VARIABLE, "x"},
        {"3*x", Operation::MULTIPLY_CONSTANT, "(3*x)"},
        {"x*3", Operation::MULTIPLY_CONSTANT, "(3*x)"},
        {"2*(3*x)", Operation::MULTIPLY_CONSTANT, "(6*x)"},
        {"x/4", Operation::MULTIPLY_CONSTANT, "(0.25*x)"},
        {"3/x", Operation::MULTIPLY_CONSTANT, "(3*recip(x))"},
        {"x^2", Operation::SQUARE, "square(x)"},
        {"x^3", Operation::CUBE, "cube(x)"},
        {"x^-1", Operation::RECIPROCAL, "recip(x)"},
        {"x^0.5", Operation::SQRT, "sqrt(x)"},
        {"x^-2", Operation::POWER_CONSTANT, "(x^-2)"},
        {"x^(1+1.5)", Operation::POWER_CONSTANT, "(x^2.5)"},
        {"2^x", Operation::POWER, "(2^x)"},
        {"sin(0)+cos(0)*sqrt(4)", Operation::CONSTANT, "2"},
        {"select(1, x, y)", Operation::SELECT, "select(1,x,y)"},
    };
    // Uses EXPECT, so one wrong row does not hide the results of the rows after it.
    for (const Row& row : rows) {
        ExpressionTreeNode root = Parser::parse(row.expression).optimize().getRootNode();
        EXPECT_EQ(root.getOperation().getId(), row.root) << row.expression;
        EXPECT_EQ(printed(root), row.tree) << row.expression;
    }
    // Nodes built directly with the constant-carrying operations are normalised the same way.
    ExpressionTreeNode x(new Operation::Variable("x"));
    EXPECT_EQ(ParsedExpression(ExpressionTreeNode(new Operation::PowerConstant(2), x)).optimize().getRootNode(),
              ExpressionTreeNode(new Operation::Square(), x));
    EXPECT_EQ(ParsedExpression(ExpressionTreeNode(new Operation::MultiplyConstant(1), x)).optimize().getRootNode(), x);
}

TEST(DiradoDerivatives, RenameVariablesKeepsFunctionNames) {
    Placeholder placeholder(2);
    // The function deliberately has the same name as a variable. In x(x, y) only the argument may
    // become a1, while the function keeps its name.
    std::map<std::string, CustomFunction*> functions = {{"x", &placeholder}};
    ParsedExpression e = Parser::parse("x(x, y) + y*z", functions);
    ParsedExpression renamed = e.renameVariables({{"x", "a1"}, {"y", "b"}});
    EXPECT_EQ(printed(renamed.getRootNode()), "(x(a1,b)+(b*z))");
    // The source expression must be unchanged, since renameVariables returns its result as a
    // separate expression.
    EXPECT_EQ(printed(e.getRootNode()), "(x(x,y)+(y*z))");
}

TEST(DiradoDerivatives, MinAndMaxFollowTheArgumentThatWasChosen) {
    // fmin and fmax return the other argument when one is NaN: the
    // derivative follows the argument returned (d/da 1 and d/db 0 when a is
    // returned), before and after optimize. Ties return b for min and a for
    // max, as the rule always did.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The flags say which argument is returned, not which is smaller. For {1, 1} min returns b, so
    // minIsA is false, and max returns a; for {nan, 1} both return b, so both flags are false.
    const struct {
        double a, b;
        bool minIsA, maxIsA;
    } cases[] = {
        {1, 2, true, false}, {2, 1, false, true}, {1, 1, false, true}, {nan, 1, false, false}, {1, nan, true, true},
        {-inf, nan, true, true}, {inf, nan, true, true}, {nan, -inf, false, false}, {nan, nan, false, false},
    };
    const ParsedExpression minimum = Parser::parse("min(a, b)"), maximum = Parser::parse("max(a, b)");
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.a)+", "+std::to_string(c.b);
        const std::map<std::string, double> values = {{"a", c.a}, {"b", c.b}};
        // The functions themselves return the argument the table names.
        const double chosenMin = (c.minIsA ? c.a : c.b), chosenMax = (c.maxIsA ? c.a : c.b);
        // NaN never equals itself, so the second half is needed for the row where both arguments
        // are NaN. In the other rows the chosen argument is a number and the plain comparison
        // decides.
        EXPECT_TRUE(minimum.evaluate(values) == chosenMin || (std::isnan(chosenMin) && std::isnan(minimum.evaluate(values)))) << name;
        EXPECT_TRUE(maximum.evaluate(values) == chosenMax || (std::isnan(chosenMax) && std::isnan(maximum.evaluate(values)))) << name;
        for (const std::string v : {"a", "b"}) {
            // Gives 1 when v is the argument returned: for minIsA false, "b" compares false with
            // false and yields 1, while "a" yields 0.
            const double expectedMin = ((v == "a") == c.minIsA ? 1.0 : 0.0);
            const double expectedMax = ((v == "a") == c.maxIsA ? 1.0 : 0.0);
            // An exact comparison, because the derivative selects 1 or 0 without rounding. It also
            // fails on NaN, so a NaN argument must not leak into the derivative through a product
            // such as 0*NaN.
            EXPECT_EQ(expectedMin, minimum.differentiate(v).evaluate(values)) << name << " d/d" << v;
            EXPECT_EQ(expectedMin, minimum.differentiate(v).optimize().evaluate(values)) << name << " d/d" << v;
            EXPECT_EQ(expectedMax, maximum.differentiate(v).evaluate(values)) << name << " d/d" << v;
            EXPECT_EQ(expectedMax, maximum.differentiate(v).optimize().evaluate(values)) << name << " d/d" << v;
        }
    }
    // Through the chain rule: a = 2x, b = 3x + c.
    const ParsedExpression chained = Parser::parse("min(a, b); a = 2*x; b = 3*x+c").differentiate("x");
    // At x = 1, a is 2 and b is 3, so min follows a and the slope is 2. With c = -2, b drops to 1
    // and its slope 3 applies; with c NaN, b is NaN and a is followed again.
    EXPECT_EQ(2.0, chained.evaluate({{"x", 1}, {"c", 0}}));
    EXPECT_EQ(3.0, chained.evaluate({{"x", 1}, {"c", -2}}));
    EXPECT_EQ(2.0, chained.evaluate({{"x", 1}, {"c", nan}}));
}

TEST(DiradoDerivatives, DerivativeTreesAreBounded) {
    // A product of n factors of x differentiates into n terms of n factors:
    // 500 factors stay below the bound of a million nodes, 800 go beyond it
    // and are refused quickly instead of exhausting time and memory.
    auto product = [](int n) {
        // For n = 2 this builds x*cos(x*0)*sin(x+1). The changing number makes the factors differ,
        // and each contains x, so the product rule has to produce a term for all of them.
        std::string e = "x";
        for (int i = 0; i < n; i++)
            e += (i%2 ? "*sin(x+" : "*cos(x*")+std::to_string(i)+")";
        return Parser::parse(e);
    };
    const ParsedExpression accepted = product(500).differentiate("x");
    EXPECT_LT(accepted.getRootNode().getSize(), 1000000u);
    // The lower bound shows that the accepted case really is large. If trees became much smaller,
    // this would fail and signal that the sizes 500 and 800 no longer lie on either side of the
    // limit in a useful way.
    EXPECT_GT(accepted.getRootNode().getSize(), 500000u);
    try {
        // Parsing happens inside the try block too, but an error raised there would carry another
        // message and fail the comparison below.
        product(800).differentiate("x");
        ADD_FAILURE() << "differentiated";
    }
    catch (const Exception& e) {
        // Compares the full text, so the variable named and the limit stated are both part of what
        // callers can rely on.
        EXPECT_EQ(std::string("The derivative with respect to x is too large: more than 1000000 nodes"), e.what());
    }
}
