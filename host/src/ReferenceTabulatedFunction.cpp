/*
 * Turns tabulated functions into objects that an expression evaluator can call with plain doubles.
 * createReferenceTabulatedFunction picks a wrapper by the function's dynamic type, and the wrapper
 * copies the table when constructed. The continuous wrappers have SplineFitter turn the table into
 * spline data; at each call, Axis maps every argument to a cell and an offset, and compute
 * evaluates the cubic there. Outside a non-periodic range they return 0, derivatives included. The
 * discrete wrapper looks entries up by rounded index.
 */
#include "raduvo/internal/ReferenceTabulatedFunction.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/SplineFitter.h"
#include <algorithm>
#include <cmath>
#include <string>

using namespace std;

namespace RaduVO {

namespace {

/** Grid points lo + i*(hi-lo)/(size-1), i = 0 ... size-1. */
vector<double> gridPoints(int size, double lo, double hi) {
    // Five points over [0, 2] give 0, 0.5, 1, 1.5 and 2. The step divides by size-1, so a usable
    // axis has at least two points; the spline code rejects a single one.
    vector<double> x(size);
    for (int i = 0; i < size; i++)
        x[i] = lo+i*(hi-lo)/(size-1);
    return x;
}

/**
 * One axis of a continuous function: maps an argument to a cell index and
 * the offset inside the cell in grid units, as the device code does.
 */
struct Axis {
    // Counts grid points, so the axis has size-1 cells.
    int size;
    double lo, hi;
    // Returns false when a non-periodic argument lies outside [lo, hi].
    bool locate(double x, bool periodic, int& cell, double& offset) const {
        double scaled;
        if (periodic) {
            // Subtracting the floor leaves a fraction in [0, 1) for negative arguments too. With
            // lo 0, hi 4 and size 5, x = -1 gives -0.25, then 0.75, then 3.0: cell 3, offset 0.
            scaled = (x-lo)/(hi-lo);
            scaled = (scaled-floor(scaled))*(size-1);
        }
        else {
            // Written as a negation so that NaN, which fails both comparisons, is also rejected.
            if (!(x >= lo && x <= hi))
                return false;
            scaled = (x-lo)*(size-1)/(hi-lo);
        }
        // At x = hi the floor is size-1, which has no grid point to its right. The clamp picks the
        // last cell with offset 1: for size 5, a scaled value of 4 becomes cell 3, offset 1.
        cell = std::min((int) floor(scaled), size-2);
        offset = scaled-cell;
        return true;
    }
    // d(grid units)/d(argument).
    double scale() const {
        return (size-1)/(hi-lo);
    }
};

// Cubic spline stored as table values plus second derivatives at the grid points, which is enough
// for derivatives up to order 2.
class ReferenceContinuous1DFunction : public Dirado::CustomFunction {
public:
    explicit ReferenceContinuous1DFunction(const Continuous1DFunction& function) : periodic(function.getPeriodic()) {
        // Has to come first: the axis size is taken from the table, and the grid from size, lo and
        // hi.
        function.getFunctionParameters(values, axis.lo, axis.hi);
        axis.size = (int) values.size();
        SplineFitter::createSpline(gridPoints(axis.size, axis.lo, axis.hi), values, periodic, derivs);
    }
    int getNumArguments() const override {
        return 1;
    }
    double evaluate(const double* arguments) const override {
        return compute(arguments[0], 0);
    }
    double evaluateDerivative(const double* arguments, const int* derivOrder) const override {
        if (derivOrder[0] > 2)
            throw RaduVOException("Unsupported derivative order for Continuous1DFunction");
        return compute(arguments[0], derivOrder[0]);
    }
    Dirado::CustomFunction* clone() const override {
        return new ReferenceContinuous1DFunction(*this);
    }
private:
    // a and b weight the left and right grid points. The cubic terms vanish when either weight is
    // 1, so the curve passes through the table values.
    double compute(double x, int order) const {
        int i;
        double b;
        if (!axis.locate(x, periodic, i, b))
            return 0.0;
        double a = 1.0-b;
        // Grid spacing. The offset is in grid units while derivs refer to the real argument, so h
        // converts between them: 5 points over [0, 2] give scale 2 and h 0.5.
        double h = 1.0/axis.scale();
        if (order == 0)
            return a*values[i]+b*values[i+1]+((a*a*a-a)*derivs[i]+(b*b*b-b)*derivs[i+1])*h*h/6.0;
        if (order == 1)
            return (values[i+1]-values[i])/h+((1.0-3.0*a*a)*derivs[i]+(3.0*b*b-1.0)*derivs[i+1])*h/6.0;
        // The second derivative of a cubic is linear, so it is the plain blend of the two stored
        // values.
        return a*derivs[i]+b*derivs[i+1];
    }
    bool periodic;
    Axis axis;
    vector<double> values, derivs;
};

// Bicubic patches with 16 coefficients per cell. The table is needed only while building them and
// is not kept.
class ReferenceContinuous2DFunction : public Dirado::CustomFunction {
public:
    explicit ReferenceContinuous2DFunction(const Continuous2DFunction& function) : periodic(function.getPeriodic()) {
        vector<double> values;
        function.getFunctionParameters(x.size, y.size, values, x.lo, x.hi, y.lo, y.hi);
        SplineFitter::create2DSpline(gridPoints(x.size, x.lo, x.hi), gridPoints(y.size, y.lo, y.hi), values, periodic, c);
    }
    int getNumArguments() const override {
        return 2;
    }
    double evaluate(const double* arguments) const override {
        return compute(arguments, 0, 0);
    }
    double evaluateDerivative(const double* arguments, const int* derivOrder) const override {
        // Allows the value or a single first derivative. A mixed request (1, 1) adds up to 2 and
        // throws.
        if (derivOrder[0]+derivOrder[1] > 1)
            throw RaduVOException("Unsupported derivative order for Continuous2DFunction");
        return compute(arguments, derivOrder[0], derivOrder[1]);
    }
    Dirado::CustomFunction* clone() const override {
        return new ReferenceContinuous2DFunction(*this);
    }
private:
    double compute(const double* arguments, int dx, int dy) const {
        int s, t;
        double da, db;
        if (!x.locate(arguments[0], periodic, s, da) || !y.locate(arguments[1], periodic, t, db))
            return 0.0;
        // Cells are numbered with x running fastest: with x.size 5 there are 4 cells per row, so
        // cell (2, 1) is 2 + 4*1 = 6.
        const vector<double>& cell = c[s+(x.size-1)*t];
        // Coefficient 4i+j multiplies da^i db^j.
        double result = 0.0;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                // The constant term is handled apart because pow(0, -1) is infinite, and zero
                // times infinity would give NaN.
                double termA = (dx == 0 ? pow(da, i) : (i == 0 ? 0.0 : i*pow(da, i-1)));
                double termB = (dy == 0 ? pow(db, j) : (j == 0 ? 0.0 : j*pow(db, j-1)));
                result += cell[4*i+j]*termA*termB;
            }
        // The polynomial is in grid units, so the chain rule multiplies by grid units per unit of
        // the argument.
        if (dx == 1)
            result *= x.scale();
        if (dy == 1)
            result *= y.scale();
        return result;
    }
    bool periodic;
    Axis x, y;
    vector<vector<double>> c;
};

// The 3-D counterpart, with 64 coefficients per cell; it too supports the value and single first
// derivatives.
class ReferenceContinuous3DFunction : public Dirado::CustomFunction {
public:
    explicit ReferenceContinuous3DFunction(const Continuous3DFunction& function) : periodic(function.getPeriodic()) {
        vector<double> values;
        function.getFunctionParameters(x.size, y.size, z.size, values, x.lo, x.hi, y.lo, y.hi, z.lo, z.hi);
        SplineFitter::create3DSpline(gridPoints(x.size, x.lo, x.hi), gridPoints(y.size, y.lo, y.hi),
                                     gridPoints(z.size, z.lo, z.hi), values, periodic, c);
    }
    int getNumArguments() const override {
        return 3;
    }
    double evaluate(const double* arguments) const override {
        return compute(arguments, 0, 0, 0);
    }
    double evaluateDerivative(const double* arguments, const int* derivOrder) const override {
        if (derivOrder[0]+derivOrder[1]+derivOrder[2] > 1)
            throw RaduVOException("Unsupported derivative order for Continuous3DFunction");
        return compute(arguments, derivOrder[0], derivOrder[1], derivOrder[2]);
    }
    Dirado::CustomFunction* clone() const override {
        return new ReferenceContinuous3DFunction(*this);
    }
private:
    // One factor of a monomial, u^power or its first derivative. Power 0 is split off to avoid
    // pow(0, -1).
    static double term(double u, int power, int order) {
        if (order == 0)
            return pow(u, power);
        return (power == 0 ? 0.0 : power*pow(u, power-1));
    }
    double compute(const double* arguments, int dx, int dy, int dz) const {
        int s, t, u;
        double da, db, dc;
        if (!x.locate(arguments[0], periodic, s, da) || !y.locate(arguments[1], periodic, t, db) ||
                !z.locate(arguments[2], periodic, u, dc))
            return 0.0;
        // x runs fastest, then y: with x.size 5 and y.size 4, cell (1, 2, 1) is 1 + 4*(2 + 3*1) =
        // 21. Inside a cell the x power also runs fastest, the reverse of the 2-D layout; each
        // layout has to match its SplineFitter builder.
        const vector<double>& cell = c[s+(x.size-1)*(t+(y.size-1)*u)];
        // Coefficient m + 4n + 16j multiplies da^m db^n dc^j.
        double result = 0.0;
        for (int m = 0; m < 4; m++)
            for (int n = 0; n < 4; n++)
                for (int j = 0; j < 4; j++)
                    result += cell[m+4*n+16*j]*term(da, m, dx)*term(db, n, dy)*term(dc, j, dz);
        if (dx == 1)
            result *= x.scale();
        if (dy == 1)
            result *= y.scale();
        if (dz == 1)
            result *= z.scale();
        return result;
    }
    bool periodic;
    Axis x, y, z;
    vector<vector<double>> c;
};

/**
 * The three discrete kinds: sizes (unused ones 1) and the table. The
 * arguments are rounded to the nearest integer; 1-D tests its own index, 2-D
 * and 3-D only the combined one.
 */
class ReferenceDiscreteFunction : public Dirado::CustomFunction {
public:
    ReferenceDiscreteFunction(int dimensions, int xsize, int ysize, int zsize, const vector<double>& values)
            : dimensions(dimensions), xsize(xsize), ysize(ysize), zsize(zsize), values(values) {
    }
    int getNumArguments() const override {
        return dimensions;
    }
    double evaluate(const double* arguments) const override {
        long long index;
        if (dimensions == 1) {
            // Tested before rounding: -0.3 returns 0.0 although it would round to entry 0. NaN
            // also ends here.
            if (!(arguments[0] >= 0))
                return 0.0;
            // Halves round up, so 2.5 reads entry 3.
            index = (long long) floor(arguments[0]+0.5);
        }
        else {
            long long x = (long long) floor(arguments[0]+0.5);
            long long y = (long long) floor(arguments[1]+0.5);
            // A 2-D call passes just two arguments, so the third is read for 3-D tables alone.
            long long z = (dimensions == 3 ? (long long) floor(arguments[2]+0.5) : 0);
            // x runs fastest. With xsize 3, the arguments (3, 0) give index 3, the same entry as
            // (0, 1).
            index = x+(y+z*ysize)*xsize;
        }
        if (index < 0 || index >= (long long) values.size())
            return 0.0;
        return values[index];
    }
    double evaluateDerivative(const double* arguments, const int* derivOrder) const override {
        (void) arguments;
        (void) derivOrder;
        // The table is piecewise constant, so the derivative of any order is taken as 0.
        return 0.0;
    }
    Dirado::CustomFunction* clone() const override {
        return new ReferenceDiscreteFunction(*this);
    }
private:
    int dimensions, xsize, ysize, zsize;
    vector<double> values;
};

} // namespace

// Returns a newly allocated wrapper that holds copies of the data it needs and no reference to the
// function passed in. A type that matches none of the six casts throws.
Dirado::CustomFunction* createReferenceTabulatedFunction(const TabulatedFunction& function) {
    if (auto* f = dynamic_cast<const Continuous1DFunction*>(&function))
        return new ReferenceContinuous1DFunction(*f);
    if (auto* f = dynamic_cast<const Continuous2DFunction*>(&function))
        return new ReferenceContinuous2DFunction(*f);
    if (auto* f = dynamic_cast<const Continuous3DFunction*>(&function))
        return new ReferenceContinuous3DFunction(*f);
    if (auto* f = dynamic_cast<const Discrete1DFunction*>(&function)) {
        vector<double> values;
        f->getFunctionParameters(values);
        return new ReferenceDiscreteFunction(1, (int) values.size(), 1, 1, values);
    }
    if (auto* f = dynamic_cast<const Discrete2DFunction*>(&function)) {
        int xsize, ysize;
        vector<double> values;
        f->getFunctionParameters(xsize, ysize, values);
        return new ReferenceDiscreteFunction(2, xsize, ysize, 1, values);
    }
    if (auto* f = dynamic_cast<const Discrete3DFunction*>(&function)) {
        int xsize, ysize, zsize;
        vector<double> values;
        f->getFunctionParameters(xsize, ysize, zsize, values);
        return new ReferenceDiscreteFunction(3, xsize, ysize, zsize, values);
    }
    throw RaduVOException("createReferenceTabulatedFunction: Unknown function type");
}

} // namespace RaduVO
