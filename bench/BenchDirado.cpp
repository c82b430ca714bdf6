// Speed of the expression library: parsing, differentiating and optimising a
// 200-term expression, compiling it, and evaluating the compiled form.
// Prints microseconds per operation; not a test.

#include "dirado/CompiledExpression.h"
#include "dirado/Parser.h"
#include <chrono>
#include <cstdio>
#include <string>

namespace {

// Builds one long expression as text and times each stage of its way from string to number:
// parsing, differentiating by r, optimising, compiling and evaluating. One parsed expression is
// shared by the stages that start from a tree, while the parsing rows begin from the text again on
// every call. The coefficients run from 0.50 to 2.49, so no two terms of the 200 are alike.
std::string makeExpression(int terms) {
    // A 200-term mix of the shapes users write: powers, exponentials, trigonometry, products.
    std::string text;
    for (int i = 0; i < terms; i++) {
        std::string c = std::to_string(0.5 + i * 0.01);
        const char* shapes[] = {"%s*(r-r0)^2", "%s*exp(-r*k)", "%s*sin(r*k+%s)", "%s*x*y/(1+r^2)"};
        char term[128];
        // Shapes with a single %s ignore the second argument, which printf allows. Term 2, for
        // example, becomes 0.520000*sin(r*k+0.520000), well within the buffer.
        std::snprintf(term, sizeof(term), shapes[i % 4], c.c_str(), c.c_str());
        text += (i > 0 ? " + " : "") + std::string(term);
    }
    return text;
}

// Returns the mean time of one call. The clock is read only before and after the whole loop, so
// its own cost is spread over all repeats.
template <class F>
double microseconds(int repeats, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++)
        f();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / repeats;
}

} // namespace

int main() {
    const std::string text = makeExpression(200);
    const int repeats = 200;
    Dirado::ParsedExpression parsed = Dirado::Parser::parse(text);
    for (int i = 0; i < 20; i++)   // warm the caches and the operation block pool
        Dirado::Parser::parse(text).differentiate("r").optimize();
    double parse = microseconds(repeats, [&] { Dirado::Parser::parse(text); });
    double differentiate = microseconds(repeats, [&] { parsed.differentiate("r"); });
    double both = microseconds(repeats, [&] { Dirado::Parser::parse(text).differentiate("r"); });
    // Differentiation is part of this time; subtract the differentiate row to estimate optimising
    // alone.
    double optimize = microseconds(repeats, [&] { parsed.differentiate("r").optimize(); });
    Dirado::CompiledExpression compiled = parsed.differentiate("r").optimize().createCompiledExpression();
    // This times compiling the expression as parsed, whereas the object evaluated below was
    // compiled from the optimised derivative.
    double compile = microseconds(repeats, [&] { parsed.createCompiledExpression(); });
    for (const char* name : {"r", "r0", "k", "x", "y"})
        compiled.getVariableReference(name) = 1.1;
    double sum = 0;
    const int evaluations = 200000;
    double evaluate = microseconds(evaluations, [&] {
        // Moving r a little gives every call a new input, yet after 200000 calls it has only gone
        // from 1.1 to about 1.1002. Setting the variable by name is part of the measured time.
        compiled.getVariableReference("r") += 1e-9;
        // The sum is printed at the end, so the results are used and the evaluations cannot be
        // dropped as dead code.
        sum += compiled.evaluate();
    });
    std::printf("expression: %zu characters, %zu nodes\n", text.size(), parsed.getRootNode().getSize());
    std::printf("parse                     %10.2f us\n", parse);
    std::printf("differentiate             %10.2f us\n", differentiate);
    std::printf("parse + differentiate     %10.2f us\n", both);
    std::printf("differentiate + optimize  %10.2f us\n", optimize);
    std::printf("compile                   %10.2f us\n", compile);
    std::printf("evaluate (derivative)     %10.3f us   (checksum %g)\n", evaluate, sum);
    return 0;
}
