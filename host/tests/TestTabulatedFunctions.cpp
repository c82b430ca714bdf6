// Tabulated functions of the host: validation of the tables, update counts,
// and the reference evaluation (createReferenceTabulatedFunction) that the
// platform's device code must match: spline accuracy on smooth functions,
// derivatives against central differences, range, periodic wrap and the
// rounding rules of the discrete kinds.

#include "ExpectMessage.h"
#include "dirado/CustomFunction.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"
#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace RaduVO;
using namespace std;

namespace {

typedef unique_ptr<Dirado::CustomFunction> Function;

Function reference(const TabulatedFunction& f) {
    return Function(createReferenceTabulatedFunction(f));
}

double value(const Function& f, vector<double> args) {
    return f->evaluate(args.data());
}

double deriv(const Function& f, vector<double> args, vector<int> orders) {
    return f->evaluateDerivative(args.data(), orders.data());
}

vector<double> grid(int n, double lo, double hi) {
    vector<double> x(n);
    for (int i = 0; i < n; i++)
        x[i] = lo+i*(hi-lo)/(n-1);
    return x;
}

class NotATable : public TabulatedFunction {
public:
    NotATable() : TabulatedFunction(false) {
    }
    TabulatedFunction* Copy() const override {
        return new NotATable();
    }
};

} // namespace

TEST(TabulatedFunctions, BadTablesAreRefusedAndChangeNothing) {
    EXPECT_THROW(Continuous1DFunction({1.0}, 0, 1), RaduVOException);
    EXPECT_THROW(Continuous1DFunction({1.0, 2.0}, 0, 1, true), RaduVOException);
    EXPECT_THROW(Continuous1DFunction({1.0, 2.0}, 1, 1), RaduVOException);
    EXPECT_THROW(Continuous1DFunction({1.0, 2.0}, 0, NAN), RaduVOException);
    EXPECT_THROW(Continuous2DFunction(2, 2, {1, 2, 3}, 0, 1, 0, 1), RaduVOException);
    EXPECT_THROW(Continuous2DFunction(2, 2, {1, 2, 3, 4}, 0, 1, 1, 0), RaduVOException);
    EXPECT_THROW(Continuous2DFunction(2, 3, vector<double>(6), 0, 1, 0, 1, true), RaduVOException);
    EXPECT_THROW(Continuous3DFunction(2, 2, 2, vector<double>(7), 0, 1, 0, 1, 0, 1), RaduVOException);
    EXPECT_THROW(Continuous3DFunction(2, 2, 2, vector<double>(8), 0, 1, 0, 1, 2, 1), RaduVOException);
    EXPECT_THROW(Discrete1DFunction({}), RaduVOException);
    EXPECT_THROW(Discrete2DFunction(0, 2, {}), RaduVOException);
    EXPECT_THROW(Discrete2DFunction(2, 2, {1, 2, 3}), RaduVOException);
    EXPECT_THROW(Discrete3DFunction(1, 2, 2, {1, 2, 3}), RaduVOException);

    Continuous1DFunction f({1.0, 2.0, 4.0}, -1.0, 1.0);
    EXPECT_EQ(0, f.getUpdateCount());
    EXPECT_THROW(f.setFunctionParameters({1.0}, -1.0, 1.0), RaduVOException);
    vector<double> values;
    double min, max;
    f.getFunctionParameters(values, min, max);
    EXPECT_EQ(vector<double>({1.0, 2.0, 4.0}), values);
    EXPECT_EQ(-1.0, min);
    EXPECT_EQ(1.0, max);
    EXPECT_EQ(0, f.getUpdateCount());
    f.setFunctionParameters({3.0, 5.0}, 0.0, 2.0);
    f.setFunctionParameters({3.0, 6.0}, 0.0, 2.0);
    EXPECT_EQ(2, f.getUpdateCount());
    unique_ptr<TabulatedFunction> copy(f.Copy());
    EXPECT_EQ(2, copy->getUpdateCount());
    ASSERT_NE(nullptr, dynamic_cast<Continuous1DFunction*>(copy.get()));
    dynamic_cast<Continuous1DFunction*>(copy.get())->getFunctionParameters(values, min, max);
    EXPECT_EQ(vector<double>({3.0, 6.0}), values);

    Discrete2DFunction d(2, 1, {1.0, 2.0});
    EXPECT_THROW(d.setFunctionParameters(2, 2, {1.0, 2.0}), RaduVOException);
    EXPECT_EQ(0, d.getUpdateCount());
    EXPECT_FALSE(d.getPeriodic());
    EXPECT_TRUE(Continuous3DFunction(3, 3, 3, vector<double>(27), 0, 1, 0, 1, 0, 1, true).getPeriodic());

    expectMessage([] { createReferenceTabulatedFunction(NotATable()); },
                  "createReferenceTabulatedFunction: Unknown function type");
}

// sin(x) on [0, pi] has zero second derivatives at both ends, so the natural
// spline's end conditions are exact and the classical bounds of cubic spline
// interpolation hold: |s - f| <= 5/384 h^4 |f''''|, |s' - f'| <= 1/24 h^3 |f''''|,
// |s'' - f''| <= 3/8 h^2 |f''''|, with |f''''| <= 1. The periodic spline of
// sin(x) on [0, 2 pi] meets the same bounds.
TEST(TabulatedFunctions, Continuous1DReproducesASmoothFunction) {
    for (bool periodic : {false, true}) {
        const int n = 41;
        const double hi = (periodic ? 2*M_PI : M_PI);
        vector<double> x = grid(n, 0, hi), values;
        for (double xi : x)
            values.push_back(sin(xi));
        Function f = reference(Continuous1DFunction(values, 0, hi, periodic));
        const double h = hi/(n-1);
        mt19937 random(5);
        uniform_real_distribution<double> uniform(0, hi);
        for (int i = 0; i < 200; i++) {
            double t = uniform(random);
            EXPECT_NEAR(sin(t), value(f, {t}), 5.0/384*pow(h, 4)) << t;
            EXPECT_NEAR(cos(t), deriv(f, {t}, {1}), pow(h, 3)/24) << t;
            EXPECT_NEAR(-sin(t), deriv(f, {t}, {2}), 3.0/8*h*h) << t;
        }
        // The knots are reproduced; the last one as the end of the last interval.
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(values[i], value(f, {x[i]}), 1e-15) << i;
    }
}

// sin(x) sin(y) (sin(z)) on [0, pi]^d: the knot derivatives come from natural
// splines whose end conditions are exact, so they carry errors of the order
// h^3/24, and the cubic Hermite interpolant of a cell adds h^4/384 per axis.
// The bounds used, h^4/16 for values and h^3/4 for derivatives, hold these
// with a margin of about two.
TEST(TabulatedFunctions, Continuous2DAnd3DReproduceASmoothFunction) {
    const int n2 = 31, n3 = 13;
    vector<double> x2 = grid(n2, 0, M_PI), x3 = grid(n3, 0, M_PI), v2, v3;
    for (int j = 0; j < n2; j++)
        for (int i = 0; i < n2; i++)
            v2.push_back(sin(x2[i])*sin(x2[j]));
    for (int k = 0; k < n3; k++)
        for (int j = 0; j < n3; j++)
            for (int i = 0; i < n3; i++)
                v3.push_back(sin(x3[i])*sin(x3[j])*sin(x3[k]));
    Function f2 = reference(Continuous2DFunction(n2, n2, v2, 0, M_PI, 0, M_PI));
    Function f3 = reference(Continuous3DFunction(n3, n3, n3, v3, 0, M_PI, 0, M_PI, 0, M_PI));
    const double h2 = M_PI/(n2-1), h3 = M_PI/(n3-1);
    mt19937 random(7);
    uniform_real_distribution<double> uniform(0, M_PI);
    for (int i = 0; i < 100; i++) {
        double a = uniform(random), b = uniform(random), c = uniform(random);
        EXPECT_NEAR(sin(a)*sin(b), value(f2, {a, b}), pow(h2, 4)/16);
        EXPECT_NEAR(cos(a)*sin(b), deriv(f2, {a, b}, {1, 0}), pow(h2, 3)/4);
        EXPECT_NEAR(sin(a)*cos(b), deriv(f2, {a, b}, {0, 1}), pow(h2, 3)/4);
        EXPECT_NEAR(sin(a)*sin(b)*sin(c), value(f3, {a, b, c}), pow(h3, 4)/16);
        EXPECT_NEAR(cos(a)*sin(b)*sin(c), deriv(f3, {a, b, c}, {1, 0, 0}), pow(h3, 3)/4);
        EXPECT_NEAR(sin(a)*cos(b)*sin(c), deriv(f3, {a, b, c}, {0, 1, 0}), pow(h3, 3)/4);
        EXPECT_NEAR(sin(a)*sin(b)*cos(c), deriv(f3, {a, b, c}, {0, 0, 1}), pow(h3, 3)/4);
    }
}

// The derivatives the reference reports are those of its own value: central
// differences with step d differ by at most d^2/6 times the third derivative
// (piecewise constant for the splines, bounded here by the table's scale over
// h^3) plus rounding, 1e-16/d. Random tables, periodic and not.
TEST(TabulatedFunctions, DerivativesMatchCentralDifferences) {
    mt19937 random(11);
    uniform_real_distribution<double> uniform(-1, 1);
    auto table = [&](int n) {
        vector<double> v(n);
        for (double& x : v)
            x = uniform(random);
        return v;
    };
    for (bool periodic : {false, true}) {
        vector<unique_ptr<TabulatedFunction>> tables;
        tables.emplace_back(new Continuous1DFunction(table(9), -1.0, 3.0, periodic));
        tables.emplace_back(new Continuous2DFunction(5, 6, table(30), -1.0, 3.0, 0.5, 2.0, periodic));
        tables.emplace_back(new Continuous3DFunction(4, 5, 6, table(120), -1.0, 3.0, 0.5, 2.0, 1.0, 1.5, periodic));
        for (auto& t : tables) {
            Function f = reference(*t);
            int dims = f->getNumArguments();
            const double lo[3] = {-1.0, 0.5, 1.0}, hi[3] = {3.0, 2.0, 1.5};
            for (int i = 0; i < 20; i++) {
                vector<double> p(dims);
                for (int d = 0; d < dims; d++)
                    p[d] = lo[d]+(hi[d]-lo[d])*(0.05+0.9*(uniform(random)+1)/2);
                const double step = 1e-5;
                for (int d = 0; d < dims; d++) {
                    vector<double> plus = p, minus = p;
                    plus[d] += step;
                    minus[d] -= step;
                    vector<int> orders(dims, 0);
                    orders[d] = 1;
                    double numeric = (value(f, plus)-value(f, minus))/(2*step);
                    // Scale of the third derivative: about 50 table units per cell width cubed.
                    double cell = (hi[d]-lo[d])/3;
                    double tolerance = step*step/6*50/pow(cell/3, 3)+1e-10;
                    EXPECT_NEAR(numeric, deriv(f, p, orders), tolerance) << dims << "-D, axis " << d;
                }
                if (dims == 1) {
                    vector<int> first = {1}, second = {2};
                    vector<double> plus = {p[0]+step}, minus = {p[0]-step};
                    double numeric = (deriv(f, plus, first)-deriv(f, minus, first))/(2*step);
                    // The second derivative is continuous but kinks at knots: the error is at most step times the jump.
                    EXPECT_NEAR(numeric, deriv(f, p, second), 1e-3) << p[0];
                }
            }
        }
    }
}

TEST(TabulatedFunctions, RangeAndPeriodicWrap) {
    const vector<double> v = {0.5, 2.0, -1.0, 3.0, 0.5};
    Function plain = reference(Continuous1DFunction(v, -1.5, 2.5));
    Function periodic = reference(Continuous1DFunction(v, -1.5, 2.5, true));
    // Both ends give the end values; outside the range a non-periodic function is 0 with its derivatives.
    EXPECT_NEAR(0.5, value(plain, {-1.5}), 1e-15);
    EXPECT_NEAR(0.5, value(plain, {2.5}), 1e-15);
    for (double x : {-1.5000001, 2.5000001, -10.0, 10.0}) {
        EXPECT_EQ(0.0, value(plain, {x}));
        EXPECT_EQ(0.0, deriv(plain, {x}, {1}));
        EXPECT_EQ(0.0, deriv(plain, {x}, {2}));
    }
    // A periodic function repeats with period 4; just below min it is in its last interval.
    for (double x : {-1.2, 0.0, 0.3, 2.2}) {
        for (int k : {-3, -1, 1, 2}) {
            EXPECT_NEAR(value(periodic, {x}), value(periodic, {x+4*k}), 1e-12) << x << " " << k;
            EXPECT_NEAR(deriv(periodic, {x}, {1}), deriv(periodic, {x+4*k}, {1}), 1e-11) << x << " " << k;
        }
    }
    EXPECT_NEAR(0.5, value(periodic, {-1.5-1e-12}), 1e-10);
    EXPECT_NEAR(value(periodic, {2.5-1e-3}), value(periodic, {-1.5-1e-3}), 1e-12);

    vector<double> v2(4*5);
    for (size_t i = 0; i < v2.size(); i++)
        v2[i] = sin(1.0+i);
    Function p2 = reference(Continuous2DFunction(4, 5, v2, 0, 1, 0, 2, true));
    Function n2 = reference(Continuous2DFunction(4, 5, v2, 0, 1, 0, 2));
    EXPECT_NEAR(value(p2, {0.3, 0.7}), value(p2, {2.3, -3.3}), 1e-12);
    // Just below both minima the wrapped point is the far corner of the grid.
    EXPECT_NEAR(v2[19], value(p2, {-1e-13, -1e-13}), 1e-10);
    EXPECT_NEAR(v2[19], value(n2, {1, 2}), 1e-14);
    EXPECT_EQ(0.0, value(n2, {0.5, 2.001}));
    EXPECT_EQ(0.0, deriv(n2, {-0.001, 1.0}, {1, 0}));
}

TEST(TabulatedFunctions, DiscreteRounding) {
    Function d1 = reference(Discrete1DFunction({5, 6, 7}));
    // Index floor(x+0.5), 0 outside the table: 2.5 rounds to 3, past the end.
    const double cases[][2] = {{0, 5}, {-0.2, 0}, {-0.6, 0}, {0.49, 5}, {1.4, 6}, {1.6, 7}, {2.4, 7}, {2.5, 0}, {2.9, 0}, {3.2, 0}};
    for (auto& c : cases)
        EXPECT_EQ(c[1], value(d1, {c[0]})) << c[0];
    EXPECT_EQ(0.0, deriv(d1, {1.0}, {1}));

    // 2-D and 3-D test only the combined index x + xsize*(y + ysize*z).
    Function d2 = reference(Discrete2DFunction(3, 2, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(6.0, value(d2, {2.2, 0.8}));
    EXPECT_EQ(3.0, value(d2, {-1.0, 1.0}));   // combined index 2
    EXPECT_EQ(4.0, value(d2, {3.0, 0.0}));    // combined index 3
    EXPECT_EQ(0.0, value(d2, {-0.7, 0.0}));
    EXPECT_EQ(0.0, value(d2, {0.0, 2.0}));
    EXPECT_EQ(0.0, deriv(d2, {1.0, 1.0}, {0, 1}));
    Function d3 = reference(Discrete3DFunction(2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(7.0, value(d3, {0.4, 1.4, 0.6}));
    EXPECT_EQ(2.0, value(d3, {-1.0, 1.0, 0.0}));
    EXPECT_EQ(0.0, value(d3, {0.0, 0.0, 1.6}));
}

TEST(TabulatedFunctions, UnsupportedDerivativeOrders) {
    Function f1 = reference(Continuous1DFunction({1, 2, 3}, 0, 1));
    Function f2 = reference(Continuous2DFunction(2, 2, {1, 2, 3, 4}, 0, 1, 0, 1));
    Function f3 = reference(Continuous3DFunction(2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 1, 0, 1, 0, 1));
    expectMessage([&] { deriv(f1, {0.5}, {3}); }, "Unsupported derivative order for Continuous1DFunction");
    expectMessage([&] { deriv(f2, {0.5, 0.5}, {1, 1}); }, "Unsupported derivative order for Continuous2DFunction");
    expectMessage([&] { deriv(f2, {0.5, 0.5}, {0, 2}); }, "Unsupported derivative order for Continuous2DFunction");
    expectMessage([&] { deriv(f3, {0.5, 0.5, 0.5}, {0, 2, 0}); }, "Unsupported derivative order for Continuous3DFunction");
    expectMessage([&] { deriv(f3, {0.5, 0.5, 0.5}, {1, 0, 1}); }, "Unsupported derivative order for Continuous3DFunction");
}
