/*
 * Pairs expression texts with C++ lambdas that compute the same values, and supplies what is
 * needed to parse and evaluate them. A test parses a text with the map from customFunctions, turns
 * a sample point into named values with variablesAt, and can compare the result with the reference
 * called on that same point. The points and the case table are static locals of inline functions,
 * so they are built on first use and shared by the source files that include this header. The
 * function map is built anew on each call but points to one static object, which callers must not
 * delete.
 */
#ifndef TEST_DIRADO_CASES_H_
#define TEST_DIRADO_CASES_H_

// Expressions and their values written directly in C++, shared by the Dirado
// tests. Each formula is an independent reference for the parser, the
// evaluators, optimize and (through finite differences) differentiate.

#include "dirado/CustomFunction.h"
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace DiradoTest {

struct Point {
    double x, y, z;
};

// Sample points: x in (0, 1), y in (1, 2), z in (-1.5, -0.5), away from the
// kinks of step, floor, min, max, abs and select in every case below.
inline const std::vector<Point>& samplePoints() {
    // The ranges also keep the table inside the domains of its functions: x below 1 suits asin(x)
    // and acos(x*x), and positive x and y suit log, sqrt and fractional powers. A new point has to
    // respect this, or a reference becomes NaN.
    static const std::vector<Point> points = {{0.3, 1.2, -0.7}, {0.55, 1.9, -1.3}, {0.8, 1.45, -0.95}};
    return points;
}

// These three names are all that a case may leave open. Names defined inside an expression, such
// as sig or eps, are replaced during parsing and need no value here.
inline std::map<std::string, double> variablesAt(const Point& p) {
    return {{"x", p.x}, {"y", p.y}, {"z", p.z}};
}

// f(a, b) = a*b^2 + sin(a): a custom function with analytic derivatives up to
// second order, to check that derivative orders reach evaluateDerivative.
class PolyFunction : public Dirado::CustomFunction {
public:
    int getNumArguments() const override {
        return 2;
    }
    double evaluate(const double* v) const override {
        return v[0] * v[1] * v[1] + std::sin(v[0]);
    }
    // order[i] says how many times to differentiate with respect to argument i: {1, 0} gives b^2 +
    // cos(a) and {1, 1} gives 2b.
    double evaluateDerivative(const double* v, const int* order) const override {
        double a = v[0], b = v[1];
        if (order[0] == 1 && order[1] == 0) return b * b + std::cos(a);
        if (order[0] == 0 && order[1] == 1) return 2 * a * b;
        if (order[0] == 2 && order[1] == 0) return -std::sin(a);
        if (order[0] == 1 && order[1] == 1) return 2 * b;
        if (order[0] == 0 && order[1] == 2) return 2 * a;
        // Reached for third and higher orders and also for {0, 0}, which belongs to evaluate. NaN
        // fails a numeric comparison, so a wrongly passed order shows up in the test instead of
        // looking like a plausible value.
        return std::nan("");
    }
    // The class has no state, so a newly made object is equivalent to a copy.
    Dirado::CustomFunction* clone() const override {
        return new PolyFunction();
    }
};

// The formula of PolyFunction::evaluate as a plain function, so that references can use it without
// going through Dirado. The two must be changed together.
inline double poly(double a, double b) {
    return a * b * b + std::sin(a);
}

// A function of n arguments whose value is 0, standing in for the platform's placeholders.
class Placeholder : public Dirado::CustomFunction {
public:
    explicit Placeholder(int n) : n(n) {}
    int getNumArguments() const override { return n; }
    double evaluate(const double*) const override { return 0.0; }
    double evaluateDerivative(const double*, const int*) const override { return 0.0; }
    // Passes n on, so that the copy reports the same number of arguments as the original.
    Dirado::CustomFunction* clone() const override { return new Placeholder(n); }
private:
    int n;
};

struct Case {
    const char* expression;
    std::function<double(const Point&)> reference;   // differentiable at the sample points
};

// These three divide by cos, sin and tan, so their arguments must stay away from the zeros of
// those functions. The table applies them to x, y and z respectively, whose sample ranges contain
// no such zero.
inline double sec(double a) { return 1 / std::cos(a); }
inline double csc(double a) { return 1 / std::sin(a); }
inline double cot(double a) { return 1 / std::tan(a); }

inline const std::vector<Case>& cases() {
    // Numbers are chosen so that a wrong reading changes the result: 2^3^2 is 2^9 = 512, while
    // grouping from the left would give 64. In the step and delta case the weights tell the terms
    // apart: step(x) and step(0) give 1 and 4, delta(0) gives 8, and the other two terms vanish,
    // for a total of 13. select takes its second argument when the first is not zero, so
    // select(step(z), x, y*z) is y*z for negative z.
    static const std::vector<Case> table = {
        // numbers, precedence, associativity, unary minus
        {"2+3*4", [](const Point&) { return 14.0; }},
        {"(2+3)*4", [](const Point&) { return 20.0; }},
        {"2^3^2", [](const Point&) { return 512.0; }},
        {"1.5e1 + .25 + 3. + 2E-2 + 1e+1", [](const Point&) { return 15 + 0.25 + 3 + 0.02 + 10; }},
        {"x-y-z", [](const Point& p) { return p.x - p.y - p.z; }},
        {"x/y/z", [](const Point& p) { return p.x / p.y / p.z; }},
        {"-x^2", [](const Point& p) { return -(p.x * p.x); }},
        {"x*-y", [](const Point& p) { return p.x * -p.y; }},
        {"2^-x", [](const Point& p) { return std::pow(2, -p.x); }},
        {"- -x + -3", [](const Point& p) { return p.x - 3; }},
        {"x^y^2", [](const Point& p) { return std::pow(p.x, std::pow(p.y, 2)); }},
        {"(x+y)^z", [](const Point& p) { return std::pow(p.x + p.y, p.z); }},
        {"x^2.5 + x^-2 + y^0.5 + z^3 + y^-1 + z^0 + x^1", [](const Point& p) {
             // Only the positive x and y get fractional exponents. z is negative and takes whole
             // powers only: z^3 is written as a product and z^0 is the 1 in this sum.
             return std::pow(p.x, 2.5) + std::pow(p.x, -2) + std::sqrt(p.y) + p.z * p.z * p.z + 1 / p.y + 1 + p.x; }},
        {"0*x + x*1 + 0/y + z/1 + 0 - y + (x+0) + (2 + x) + (x - 3) + 2*(3*y) + (x+1)+2",
         [](const Point& p) { return p.x + p.z - p.y + p.x + (2 + p.x) + (p.x - 3) + 6 * p.y + p.x + 3; }},
        {"1/x + 3/y + x/4 - -(-z)", [](const Point& p) { return 1 / p.x + 3 / p.y + p.x / 4 - p.z; }},
        // every built-in function
        {"sqrt(y) + exp(x) + log(y)", [](const Point& p) { return std::sqrt(p.y) + std::exp(p.x) + std::log(p.y); }},
        {"sin(x) * cos(y) - tan(z)", [](const Point& p) { return std::sin(p.x) * std::cos(p.y) - std::tan(p.z); }},
        {"sec(x) + csc(y) + cot(z)", [](const Point& p) { return sec(p.x) + csc(p.y) + cot(p.z); }},
        {"asin(x) + acos(x*x) + atan(z)", [](const Point& p) { return std::asin(p.x) + std::acos(p.x * p.x) + std::atan(p.z); }},
        {"atan2(x, z) + atan2(z, y)", [](const Point& p) { return std::atan2(p.x, p.z) + std::atan2(p.z, p.y); }},
        {"sinh(x) + cosh(z) + tanh(y)", [](const Point& p) { return std::sinh(p.x) + std::cosh(p.z) + std::tanh(p.y); }},
        {"erf(x) + erfc(z)", [](const Point& p) { return std::erf(p.x) + std::erfc(p.z); }},
        {"step(x) + 2*step(z) + 4*step(x-x) + delta(x) + 8*delta(y-y)", [](const Point&) { return 1.0 + 4 + 8; }},
        {"square(z) + cube(z) + recip(y)", [](const Point& p) { return p.z * p.z + p.z * p.z * p.z + 1 / p.y; }},
        {"min(x, z) + max(x, z) * min(y, x)", [](const Point& p) { return std::min(p.x, p.z) + std::max(p.x, p.z) * std::min(p.y, p.x); }},
        {"abs(z) * abs(x)", [](const Point& p) { return std::fabs(p.z) * std::fabs(p.x); }},
        {"floor(3*y) + ceil(3*z) + x", [](const Point& p) { return std::floor(3 * p.y) + std::ceil(3 * p.z) + p.x; }},
        {"select(step(z), x, y*z) + select(x, z, y)", [](const Point& p) { return p.y * p.z + p.z; }},
        // definitions (in any order), custom functions, nesting
        {"a*b; a = x+1; b = a*y", [](const Point& p) { return (p.x + 1) * ((p.x + 1) * p.y); }},
        {"4*eps*((sig/r)^12-(sig/r)^6); sig=0.5*(x+y); eps=sqrt(x*y); r=y-z",
         [](const Point& p) {
             // r is y minus a negative z, at least 1.9 at the sample points, so the divisions by r
             // stay well away from zero.
             double sig = 0.5 * (p.x + p.y), eps = std::sqrt(p.x * p.y), r = p.y - p.z;
             return 4 * eps * (std::pow(sig / r, 12) - std::pow(sig / r, 6)); }},
        {"f(x, y) + 1", [](const Point& p) { return poly(p.x, p.y) + 1; }},
        {"f(sin(x), y*z) * f(z, 2)", [](const Point& p) { return poly(std::sin(p.x), p.y * p.z) * poly(p.z, 2); }},
        {"sin(x*y)^2/(1+exp(-z))", [](const Point& p) { return std::pow(std::sin(p.x * p.y), 2) / (1 + std::exp(-p.z)); }},
        {"log(cosh(x*y))*atan2(y, x^2) - sqrt(square(z)+recip(x))",
         [](const Point& p) { return std::log(std::cosh(p.x * p.y)) * std::atan2(p.y, p.x * p.x) - std::sqrt(p.z * p.z + 1 / p.x); }},
        {"exp(-(x-y)^2/(2*z^2)) * erf(x*z) / cube(y)",
         [](const Point& p) { return std::exp(-std::pow(p.x - p.y, 2) / (2 * p.z * p.z)) * std::erf(p.x * p.z) / (p.y * p.y * p.y); }},
    };
    return table;
}

inline std::map<std::string, Dirado::CustomFunction*> customFunctions() {
    // Static, so the pointer in the returned map stays valid after the call. Inside this function
    // the name hides the free function poly.
    static PolyFunction poly;
    return {{"f", &poly}};
}

} // namespace DiradoTest

#endif
