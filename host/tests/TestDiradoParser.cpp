// Parsing, evaluation, tree equality and printing, operations, and error handling of Dirado.

#include "TestDiradoCases.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using namespace Dirado;
using namespace DiradoTest;

namespace {

// Checks the Dirado parser by feeding it text and comparing the outcome with reference values,
// printed trees or exact error messages. One helper turns a parsed tree into its printed form and
// the other turns a failed parse into its message, so expectations can sit in tables of plain
// strings. Many tests pass the shared custom function map, through which names such as f resolve;
// the others rely on the built-ins. Later tests also build operations and tree nodes directly, and
// the last two push size limits and random text through the parser.
std::string printed(const ParsedExpression& e) {
    std::stringstream s;
    s << e;
    return s.str();
}

// Returns the exception's message, or "no error" when the parse succeeds, so an input that is
// wrongly accepted shows up as a string mismatch. An exception of another type is not caught here
// and fails the calling test.
std::string parseError(const std::string& expression, const std::map<std::string, CustomFunction*>& functions = {}) {
    try {
        Parser::parse(expression, functions);
    }
    catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(DiradoParser, EvaluatesTableAgainstReference) {
    for (const Case& c : cases()) {
        ParsedExpression e = Parser::parse(c.expression, customFunctions());
        for (const Point& p : samplePoints()) {
            double expected = c.reference(p);
            // The tolerance is relative for large values and absolute below 1: an expected 200
            // allows 2e-11, an expected 0.01 still allows 1e-13.
            EXPECT_NEAR(e.evaluate(variablesAt(p)), expected, 1e-13 * std::max(1.0, std::fabs(expected)))
                    << c.expression << " at x=" << p.x;
        }
    }
}

TEST(DiradoParser, BuiltinFunctionsHaveTheirIdsNamesAndArity) {
    struct Row { const char* name; Operation::Id id; int arity; };
    const Row rows[] = {
        {"sqrt", Operation::SQRT, 1}, {"exp", Operation::EXP, 1}, {"log", Operation::LOG, 1}, {"sin", Operation::SIN, 1},
        {"cos", Operation::COS, 1}, {"sec", Operation::SEC, 1}, {"csc", Operation::CSC, 1}, {"tan", Operation::TAN, 1},
        {"cot", Operation::COT, 1}, {"asin", Operation::ASIN, 1}, {"acos", Operation::ACOS, 1}, {"atan", Operation::ATAN, 1},
        {"atan2", Operation::ATAN2, 2}, {"sinh", Operation::SINH, 1}, {"cosh", Operation::COSH, 1}, {"tanh", Operation::TANH, 1},
        {"erf", Operation::ERF, 1}, {"erfc", Operation::ERFC, 1}, {"step", Operation::STEP, 1}, {"delta", Operation::DELTA, 1},
        {"square", Operation::SQUARE, 1}, {"cube", Operation::CUBE, 1}, {"recip", Operation::RECIPROCAL, 1},
        {"min", Operation::MIN, 2}, {"max", Operation::MAX, 2}, {"abs", Operation::ABS, 1}, {"floor", Operation::FLOOR, 1},
        {"ceil", Operation::CEIL, 1}, {"select", Operation::SELECT, 3},
    };
    for (const Row& row : rows) {
        // Builds as many arguments as the row's arity, starting from one: arity 3 gives "a,a,a".
        // The variable a needs no value because nothing is evaluated here.
        std::string args = "a";
        for (int i = 1; i < row.arity; i++)
            args += ",a";
        // No function map is passed, so the name can resolve only to a built-in.
        ParsedExpression e = Parser::parse(std::string(row.name) + "(" + args + ")");
        const Operation& op = e.getRootNode().getOperation();
        EXPECT_EQ(op.getId(), row.id) << row.name;
        EXPECT_EQ(op.getName(), row.name);
        EXPECT_EQ(op.getNumArguments(), row.arity);
        // One argument more than the arity must be refused, for example "sqrt(a,a)" or
        // "min(a,a,a)". The message quotes the whole expression, then names the function.
        EXPECT_EQ(parseError(std::string(row.name) + "(" + args + ",a)"),
                  "Parse error in expression \"" + std::string(row.name) + "(" + args + ",a)\": wrong number of arguments to function: " + row.name);
    }
    // The numeric ids are fixed: the device-code translator switches on them.
    EXPECT_EQ(Operation::CONSTANT, 0);
    EXPECT_EQ(Operation::CUSTOM, 2);
    EXPECT_EQ(Operation::NEGATE, 8);
    EXPECT_EQ(Operation::RECIPROCAL, 31);
    EXPECT_EQ(Operation::POWER_CONSTANT, 34);
    EXPECT_EQ(Operation::SELECT, 40);
}

TEST(DiradoParser, TreeShapeOfOperatorsAndUnaryMinus) {
    struct Row { const char* expression; const char* tree; };
    // Printing puts parentheses around binary operators, which makes grouping visible: minus
    // groups to the left, power to the right. Unary minus binds more loosely than power, so -2^2
    // is -(2^2), yet in 2^-3 it belongs to the exponent. The text of 0.1 has 17 significant
    // digits, enough to read back the same double.
    const Row rows[] = {
        {"x+y*z", "(x+(y*z))"},
        {"x-y-z", "((x-y)-z)"},
        {"x^y^z", "(x^(y^z))"},
        {"-x^2", "-((x^2))"},
        {"-2", "-2"},
        {"-2^2", "-((2^2))"},
        {"x*-y", "(x*-(y))"},
        {"2^-3", "(2^-3)"},
        {"atan2(y, x)", "atan2(y,x)"},
        {"select(x, 1, 2.5)", "select(x,1,2.5)"},
        {"f(x, y*2)", "f(x,(y*2))"},
        {"0.1", "0.10000000000000001"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(printed(Parser::parse(row.expression, customFunctions())), row.tree) << row.expression;
    }
    // A unary minus on a number is a negative constant; on anything else a Negate node.
    EXPECT_EQ(Parser::parse("-2").getRootNode().getOperation().getId(), Operation::CONSTANT);
    EXPECT_EQ(Parser::parse("-x").getRootNode().getOperation().getId(), Operation::NEGATE);
    // An exponent needs a digit; otherwise the number ends ("2e" is 2 followed by a name).
    EXPECT_EQ(parseError("2e"), "Parse error in expression \"2e\": unexpected token 'e' at position 1");
    // Here a digit follows the e, so the whole text is one number, 2 times 10. It evaluates
    // without any variables.
    EXPECT_EQ(Parser::parse("2e1").evaluate(), 20.0);
}

TEST(DiradoParser, PrintsConstantCarryingForms) {
    ExpressionTreeNode x(new Operation::Variable("x"));
    struct Row { Operation* op; const char* text; const char* name; };
    // The name identifies the kind of operation and leaves the constant out, while the printed
    // text shows it: AddConstant(3) is named "+c" and prints as (3+x).
    Row rows[] = {
        {new Operation::AddConstant(3), "(3+x)", "+c"},
        {new Operation::MultiplyConstant(-2), "(-2*x)", "*c"},
        {new Operation::PowerConstant(0.25), "(x^0.25)", "^c"},
        {new Operation::Negate(), "-(x)", "-"},
        {new Operation::Reciprocal(), "recip(x)", "recip"},
    };
    for (Row& row : rows) {
        // The name is read before the operation is handed to the temporary node below; row.op is
        // not used after that.
        EXPECT_EQ(row.op->getName(), row.name);
        std::stringstream s;
        s << ExpressionTreeNode(row.op, x);
        EXPECT_EQ(s.str(), row.text);
    }
}

TEST(DiradoParser, DefinitionsAreSubstituted) {
    ParsedExpression e = Parser::parse("a*b; b = a + y; a = x^2");
    // The name a is replaced both in the main expression and inside b, giving x^2*(x^2+y).
    // Equality is tested on trees, so spacing and redundant parentheses in the expected text do
    // not matter.
    EXPECT_EQ(e.getRootNode(), Parser::parse("x^2*(x^2+y)").getRootNode());
    // The combining-rule form: definitions refer to names defined after them.
    ParsedExpression lj = Parser::parse("4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(sigma1+sigma2); eps=sqrt(epsilon1*epsilon2)");
    EXPECT_EQ(lj.getRootNode(),
              Parser::parse("4*sqrt(epsilon1*epsilon2)*(((0.5*(sigma1+sigma2))/r)^12-((0.5*(sigma1+sigma2))/r)^6)").getRootNode());
}

TEST(DiradoParser, CustomFunctionCallsHoldClones) {
    // This function lives on the stack and the map holds a plain pointer to it. The address check
    // further down proves that the tree refers to another object than this one.
    Placeholder deriv(2);
    std::map<std::string, CustomFunction*> functions = {{"deriv", &deriv}};
    ParsedExpression e = Parser::parse("deriv(energy, lambda)", functions);
    const ExpressionTreeNode& root = e.getRootNode();
    ASSERT_EQ(root.getOperation().getId(), Operation::CUSTOM);
    EXPECT_EQ(root.getOperation().getName(), "deriv");
    ASSERT_EQ(root.getChildren().size(), 2u);
    EXPECT_EQ(root.getChildren()[0].getOperation().getId(), Operation::VARIABLE);
    EXPECT_EQ(root.getChildren()[1].getOperation().getId(), Operation::VARIABLE);
    EXPECT_EQ(root.getChildren()[1].getOperation().getName(), "lambda");
    const Operation::Custom& custom = dynamic_cast<const Operation::Custom&>(root.getOperation());
    EXPECT_NE(&custom.getFunction(), &deriv);
    // The derivative order has one count per argument; a call as parsed is the function itself, so
    // both counts are zero.
    EXPECT_EQ(custom.getDerivOrder(), std::vector<int>({0, 0}));
    // A copy of the tree clones the function again.
    ExpressionTreeNode copy = root;
    EXPECT_NE(&dynamic_cast<const Operation::Custom&>(copy.getOperation()).getFunction(), &custom.getFunction());
    // The caller's map is consulted before the built-ins.
    PolyFunction function;
    // The map's min hides the built-in of the same name. The evaluation is compared with poly(2,
    // 3), whereas the built-in would give 2.
    ParsedExpression shadow = Parser::parse("min(x, y)", {{"min", &function}});
    EXPECT_EQ(shadow.getRootNode().getOperation().getId(), Operation::CUSTOM);
    EXPECT_EQ(shadow.evaluate({{"x", 2}, {"y", 3}}), poly(2, 3));
}

TEST(DiradoParser, StructuralEquality) {
    const char* expressions[] = {"x+y", "y+x", "x+2", "x+2.0000001", "x*y", "sin(x)", "cos(x)", "f(x,y)", "f(y,x)", "x", "y"};
    for (const char* a : expressions)
        for (const char* b : expressions) {
            // Equal text can stand for equal trees because the list holds no two spellings of the
            // same tree. Operand order counts, so x+y differs from y+x, and constants get no
            // tolerance, so 2 differs from 2.0000001.
            bool same = std::string(a) == b;
            EXPECT_EQ(Parser::parse(a, customFunctions()).getRootNode() == Parser::parse(b, customFunctions()).getRootNode(), same)
                    << a << " vs " << b;
        }
    // Constants compare by value (NaN never equal); Custom by name and derivative orders.
    ExpressionTreeNode nan(new Operation::Constant(std::nan("")));
    // The node is compared with itself, so equality must not take a shortcut when both sides are
    // the same object.
    EXPECT_NE(nan, nan);
    EXPECT_EQ(ExpressionTreeNode(new Operation::Constant(0.0)), ExpressionTreeNode(new Operation::Constant(-0.0)));
    Operation::Custom f("f", new PolyFunction());
    // Each step copies a function and raises the derivative order of one argument: f has {0, 0},
    // fx has {1, 0} and fxy has {1, 1}. Going through fy first ends at {1, 1} too, so mixed
    // derivatives are equal whatever order they were taken in.
    Operation::Custom fx(f, 0), fy(f, 1), fxy(fx, 1), fyx(fy, 0);
    EXPECT_FALSE(fx == fy);
    EXPECT_TRUE(fxy == fyx);
    EXPECT_EQ(fxy.getDerivOrder(), std::vector<int>({1, 1}));
    EXPECT_FALSE(Operation::Custom("g", new PolyFunction()) == f);
}

TEST(DiradoParser, ErrorsNameExpressionAndReason) {
    struct Row { const char* expression; const char* reason; };
    // Positions count characters from zero over the whole text, spaces included: in "x # y" the
    // '#' is at 2. A cycle is found through other definitions as well, as when a leads to b and b
    // leads back to a.
    const Row rows[] = {
        {"x+(y", "unbalanced parentheses"},
        {"x+y)", "unbalanced parentheses"},
        {"sin(x", "unbalanced parentheses"},
        {"x+", "unexpected end of expression"},
        {"", "unexpected end of expression"},
        {"x y", "unexpected token 'y' at position 2"},
        {"x+*y", "unexpected token '*' at position 2"},
        {"()", "unexpected token ')' at position 1"},
        {"f(x,)", "unexpected token ')' at position 4"},
        {"x # y", "unexpected character '#' at position 2"},
        {"x = y", "unexpected token '=' at position 2"},
        {"foo(x)", "unknown function: foo"},
        {"sin(x, y)", "wrong number of arguments to function: sin"},
        {"f(x)", "wrong number of arguments to function: f"},
        {"a; a = a+1", "definition of a refers to itself"},
        {"a; a = b; b = 2*a", "definition of a refers to itself"},
        {"a; a =", "empty definition: a"},
        {"a; a = ; b = 1", "empty definition: a"},
        {"a; a = 1; a = 2", "a is defined twice"},
        {"a;", "invalid definition"},
        {"a; 2 = 1", "invalid definition"},
        {"a; b", "invalid definition"},
        {"; a = 1", "unexpected token ';' at position 0"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parseError(row.expression, customFunctions()),
                  std::string("Parse error in expression \"") + row.expression + "\": " + row.reason);
    // Dirado's exception is the host's exception.
    EXPECT_THROW(Parser::parse("x+"), RaduVO::RaduVOException);
    // An evaluation error quotes the tree as printed, not the source text, so k*x appears as
    // (k*x). FAIL is reached only if nothing was thrown.
    try {
        Parser::parse("k*x").evaluate({{"k", 1}});
        FAIL();
    }
    catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot evaluate expression \"(k*x)\": Unknown variable: x");
    }
    try {
        // Add needs two children and gets one. The node is built without the parser, so the
        // message has no expression in front of it.
        ExpressionTreeNode bad(new Operation::Add(), ExpressionTreeNode(new Operation::Variable("x")));
        FAIL();
    }
    catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "wrong number of arguments to +");
    }
}

TEST(DiradoParser, LimitsStopRunawayInputs) {
    std::string deep(5000, '(');
    deep += "x" + std::string(5000, ')');
    EXPECT_EQ(parseError(deep), "Parse error in expression \"" + deep + "\": expression is nested too deeply");
    std::string longSum = "x";
    // A sum groups to the left, so each further term nests the tree one level deeper: 5000
    // additions are refused for depth although the text has no parentheses.
    for (int i = 0; i < 5000; i++)
        longSum += "+x";
    EXPECT_NE(parseError(longSum).find("expression is nested too deeply"), std::string::npos);
    // Each definition doubles the tree; forty of them would need 2^40 nodes.
    std::string doubling = "a0";
    for (int i = 0; i < 40; i++)
        doubling += "; a" + std::to_string(i) + " = a" + std::to_string(i + 1) + "*a" + std::to_string(i + 1);
    // Ends the chain with a real value, so every name is defined and the size of the expanded tree
    // is the reason for the refusal.
    doubling += "; a40 = x";
    EXPECT_NE(parseError(doubling).find("expression is too large"), std::string::npos);
    // Within the limits nothing is refused.
    std::string sum = "x";
    for (int i = 0; i < 1000; i++)
        sum += "+x";
    // One x plus a thousand more, each equal to 1, gives 1001.
    EXPECT_EQ(Parser::parse(sum).evaluate({{"x", 1}}), 1001.0);
}

TEST(DiradoParser, RandomAndTruncatedInputsNeverCrash) {
    // Every input either parses or throws Dirado::Exception; anything else fails the test.
    std::mt19937 random(12345);
    const std::string alphabet = "xyf0123456789.eE+-*/^(),;= \tsincoqrtabmelp_#";
    // Trees that do parse are also optimized and differentiated, so odd but valid shapes reach
    // those steps too.
    auto check = [](const std::string& text) {
        try {
            ParsedExpression e = Parser::parse(text, customFunctions());
            e.optimize();
            e.differentiate("x");
        }
        catch (const Exception&) {
        }
    };
    for (int i = 0; i < 20000; i++) {
        std::string text(random() % 24, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        check(text);
        // Up to 11 characters of any byte value, including zero and values above 127, which the
        // alphabet above does not contain.
        std::string bytes(random() % 12, ' ');
        for (char& c : bytes)
            c = (char) (random() % 256);
        check(bytes);
    }
    for (const Case& c : cases()) {
        std::string text = c.expression;
        // Cuts the text at each position and tries both halves. The bound is inclusive because
        // substr accepts the length itself and returns an empty string there.
        for (std::size_t n = 0; n <= text.size(); n++) {
            check(text.substr(0, n));
            check(text.substr(n));
        }
    }
}
