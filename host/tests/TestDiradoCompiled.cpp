// CompiledExpression (bit-exact evaluation without allocation, variable
// binding, copies) and CompiledExpressionSet.

#include "TestDiradoCases.h"
#include "dirado/Exception.h"
#include "dirado/Parser.h"
#include "raduvo/internal/CompiledExpressionSet.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <thread>

using namespace Dirado;
using namespace DiradoTest;

// Counts every allocation of the test program, to show that evaluation makes none.
static std::atomic<long> allocationCount(0);

void* operator new(std::size_t size) {
    allocationCount++;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// GCC pairs the replaced operators with free() after inlining and warns about a
// mismatch that does not exist: both sides use malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

} // namespace

TEST(DiradoCompiled, EqualsTreeEvaluationBitForBitWithoutAllocating) {
    long start = allocationCount;
    double* volatile probe = new double(1.0);   // volatile: the pair may not be elided
    delete probe;
    ASSERT_EQ(allocationCount - start, 1) << "the allocation counter must see allocations";
    for (const Case& c : cases()) {
        for (bool optimized : {false, true}) {
            ParsedExpression e = Parser::parse(c.expression, customFunctions());
            if (optimized)
                e = e.optimize();
            CompiledExpression compiled = e.createCompiledExpression();
            for (const Point& p : samplePoints()) {
                std::map<std::string, double> at = variablesAt(p);
                for (const std::string& name : compiled.getVariables())
                    compiled.getVariableReference(name) = at.at(name);
                long before = allocationCount;
                double value = compiled.evaluate();
                long allocations = allocationCount - before;
                EXPECT_EQ(allocations, 0) << c.expression;
                EXPECT_TRUE(sameBits(value, e.evaluate(at))) << c.expression << ": " << value << " vs " << e.evaluate(at);
            }
        }
    }
}

TEST(DiradoCompiled, VariablesAndBindings) {
    CompiledExpression compiled = Parser::parse("a*x + b; b = y^2").createCompiledExpression();
    EXPECT_EQ(compiled.getVariables(), std::set<std::string>({"a", "x", "y"}));
    compiled.getVariableReference("a") = 2;
    compiled.getVariableReference("x") = 3;
    compiled.getVariableReference("y") = 4;
    EXPECT_EQ(compiled.evaluate(), 22.0);
    // Bind x to external storage; names the expression does not use are ignored.
    double external = 10;
    double unused = 0;
    std::map<std::string, double*> locations = {{"x", &external}, {"q", &unused}};
    compiled.setVariableLocations(locations);
    EXPECT_EQ(compiled.evaluate(), 36.0);
    EXPECT_EQ(&compiled.getVariableReference("x"), &external);
    external = 1;
    EXPECT_EQ(compiled.evaluate(), 18.0);
    // A copy keeps the external binding and has its own internal storage.
    CompiledExpression copy = compiled;
    copy.getVariableReference("a") = 5;
    EXPECT_EQ(compiled.evaluate(), 18.0);
    EXPECT_EQ(copy.evaluate(), 21.0);
    external = 2;
    EXPECT_EQ(copy.evaluate(), 26.0);
    CompiledExpression assigned;
    EXPECT_EQ(assigned.evaluate(), 0.0);
    assigned = copy;
    EXPECT_EQ(assigned.evaluate(), 26.0);
    EXPECT_NE(&assigned.getVariableReference("a"), &copy.getVariableReference("a"));
    // A null location returns the variable to internal storage, which kept its value.
    std::map<std::string, double*> unbind = {{"x", nullptr}};
    compiled.setVariableLocations(unbind);
    EXPECT_EQ(compiled.evaluate(), 2 * 3 + 16.0);
    try {
        compiled.getVariableReference("b");
        FAIL();
    }
    catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unknown variable b in expression \"((a*x)+(y^2))\"");
    }
}

TEST(DiradoCompiled, CustomCallsUseDerivativeOrders) {
    ParsedExpression d = Parser::parse("f(x, y)", customFunctions()).differentiate("x").differentiate("y");
    CompiledExpression compiled = d.createCompiledExpression();
    compiled.getVariableReference("x") = 0.3;
    compiled.getVariableReference("y") = 1.7;
    EXPECT_EQ(compiled.evaluate(), 2 * 1.7);   // d2/dxdy (x*y^2 + sin x) = 2y
}

TEST(DiradoCompiled, ExpressionSetSharesValues) {
    CompiledExpression first = Parser::parse("x + 2*y").createCompiledExpression();
    CompiledExpression second = Parser::parse("x*z").createCompiledExpression();
    RaduVO::CompiledExpressionSet set;
    int x = set.getVariableIndex("x");
    set.registerExpression(first);
    set.registerExpression(second);
    int unused = set.getVariableIndex("unused");
    int y = set.getVariableIndex("y");   // created after registration, still reaches the expressions
    int z = set.getVariableIndex("z");
    EXPECT_EQ(set.getVariableIndex("x"), x);
    EXPECT_EQ(set.getNumVariables(), 4);
    EXPECT_EQ(std::set<int>({x, y, z, unused}).size(), 4u);
    set.setVariable(x, 3);
    set.setVariable(y, 5);
    set.setVariable(z, 7);
    set.setVariable(unused, 100);
    EXPECT_EQ(first.evaluate(), 13.0);
    EXPECT_EQ(second.evaluate(), 21.0);
    EXPECT_EQ(set.getVariable(z), 7.0);
    set.setVariable(x, -1);
    EXPECT_EQ(first.evaluate(), 9.0);
    EXPECT_EQ(second.evaluate(), -7.0);
    // Storage is stable: many new names later, the bindings still hold.
    for (int i = 0; i < 1000; i++)
        set.getVariableIndex("v" + std::to_string(i));
    set.setVariable(y, 0.5);
    EXPECT_EQ(first.evaluate(), 0.0);
    for (int bad : {-1, set.getNumVariables()}) {
        try {
            set.setVariable(bad, 1);
            FAIL();
        }
        catch (const RaduVO::RaduVOException& e) {
            EXPECT_STREQ(e.what(), "CompiledExpressionSet: index out of range");
        }
    }
}

TEST(DiradoCompiled, TreesMayChangeThreads) {
    // Trees built on a worker thread that has ended are used and freed on this one.
    std::vector<ParsedExpression> built;
    std::thread worker([&] {
        for (const Case& c : cases())
            built.push_back(Parser::parse(c.expression, customFunctions()).differentiate("x").optimize());
    });
    worker.join();
    ASSERT_EQ(built.size(), cases().size());
    for (std::size_t i = 0; i < built.size(); i++) {
        ParsedExpression again = Parser::parse(cases()[i].expression, customFunctions()).differentiate("x").optimize();
        EXPECT_EQ(built[i].getRootNode(), again.getRootNode()) << cases()[i].expression;
        std::map<std::string, double> at = variablesAt(samplePoints()[0]);
        EXPECT_TRUE(sameBits(built[i].evaluate(at), again.evaluate(at)));
    }
    built.clear();
}
