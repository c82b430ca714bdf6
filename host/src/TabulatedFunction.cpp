/*
 * Stores tables of values for functions of one to three variables, either continuous over a min to
 * max range on each axis or discrete. Each constructor hands its arguments to
 * setFunctionParameters, so a new object and a later change pass the same checks. Every successful
 * change raises the update count by one, so a user of the table can compare counts to see whether
 * data built from it is stale. Values are copied in and out as whole lists; no lookup or
 * interpolation happens here.
 */
#include "raduvo/TabulatedFunction.h"
#include "raduvo/RaduVOException.h"
#include <cmath>
#include <string>

using namespace std;

namespace RaduVO {

namespace {

// The checks every continuous axis shares: enough points for the spline and
// a finite, non-empty range.
void checkAxis(const string& kind, const string& axis, int size, double lo, double hi, bool periodic) {
    // A periodic axis needs one point more than an open one: size 2 passes when periodic is false
    // and throws when it is true. Zero and negative sizes fail too, which the callers rely on
    // before they multiply the sizes.
    if (size < (periodic ? 3 : 2))
        throw RaduVOException(kind+": the "+axis+"size must be at least "+(periodic ? "3 for a periodic function" : "2"));
    // The finite tests are needed beside lo < hi, since a range from 0 to infinity would pass the
    // comparison alone. Equal ends and NaN fail as well.
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi))
        throw RaduVOException(kind+": "+axis+"min must be less than "+axis+"max");
}

// The grid callers pass the product of the axis sizes as expected, so a 3 by 4 table needs exactly
// 12 values. A longer list is refused just like a shorter one.
void checkCount(const string& kind, size_t count, size_t expected) {
    if (count != expected)
        throw RaduVOException(kind+": incorrect number of values");
}

// One entry along an axis is enough for a discrete table. Refusing zero and negative sizes here
// keeps the later conversion to size_t from turning a negative one into a huge number.
void checkDiscreteSize(const string& kind, int size) {
    if (size < 1)
        throw RaduVOException(kind+": each size must be at least 1");
}

} // namespace

TabulatedFunction::TabulatedFunction(bool periodic) : periodic(periodic), updateCount(0) {
}

TabulatedFunction::~TabulatedFunction() {
}

bool TabulatedFunction::getPeriodic() const {
    return periodic;
}

// Is 2 after a function is constructed and then changed by two successful setFunctionParameters
// calls. Setting the same values again still counts as a change.
int TabulatedFunction::getUpdateCount() const {
    return updateCount;
}

// ---- Continuous1DFunction ----

Continuous1DFunction::Continuous1DFunction(const vector<double>& values, double min, double max, bool periodic)
        : TabulatedFunction(periodic) {
    // Runs in the body, after the base class has stored periodic, because the smallest accepted
    // number of values depends on that flag.
    setFunctionParameters(values, min, max);
    // The call above counted itself as a change, and the reset makes a newly constructed function
    // start at zero.
    updateCount = 0;
}

Continuous1DFunction::~Continuous1DFunction() {
}

// Returns a new object that the caller owns, typed as the base class so that all kinds of function
// can be handled alike.
TabulatedFunction* Continuous1DFunction::Copy() const {
    return new Continuous1DFunction(*this);
}

void Continuous1DFunction::getFunctionParameters(vector<double>& values, double& min, double& max) const {
    // The parameters have the same names as the members, so without this-> each line would assign
    // a parameter to itself.
    values = this->values;
    min = this->min;
    max = this->max;
}

void Continuous1DFunction::setFunctionParameters(const vector<double>& values, double min, double max) {
    // There is no size argument in one dimension; the length of values is the number of points.
    if (values.size() < (periodic ? 3u : 2u))
        throw RaduVOException(string("Continuous1DFunction: there must be at least ")+(periodic ? "3 values for a periodic function" : "2 values"));
    // Keeps the same range rule as checkAxis: 0 to 1 passes, while 1 to 1, an infinite end or NaN
    // throws.
    if (!(std::isfinite(min) && std::isfinite(max) && min < max))
        throw RaduVOException("Continuous1DFunction: max must be greater than min");
    // All checks are done by now, so a throw above leaves the old table and its count untouched.
    this->values = values;
    this->min = min;
    this->max = max;
    updateCount++;
}

// ---- Continuous2DFunction ----

Continuous2DFunction::Continuous2DFunction(int xsize, int ysize, const vector<double>& values, double xmin, double xmax,
                                           double ymin, double ymax, bool periodic) : TabulatedFunction(periodic) {
    setFunctionParameters(xsize, ysize, values, xmin, xmax, ymin, ymax);
    updateCount = 0;
}

Continuous2DFunction::~Continuous2DFunction() {
}

TabulatedFunction* Continuous2DFunction::Copy() const {
    return new Continuous2DFunction(*this);
}

void Continuous2DFunction::getFunctionParameters(int& xsize, int& ysize, vector<double>& values, double& xmin,
                                                 double& xmax, double& ymin, double& ymax) const {
    xsize = this->xsize;
    ysize = this->ysize;
    values = this->values;
    xmin = this->xmin;
    xmax = this->xmax;
    ymin = this->ymin;
    ymax = this->ymax;
}

void Continuous2DFunction::setFunctionParameters(int xsize, int ysize, const vector<double>& values, double xmin,
                                                 double xmax, double ymin, double ymax) {
    const string kind = "Continuous2DFunction";
    checkAxis(kind, "x", xsize, xmin, xmax, periodic);
    checkAxis(kind, "y", ysize, ymin, ymax, periodic);
    // Casting the first factor makes the whole product a size_t: 50000 by 50000 is 2500000000,
    // which would overflow a 32-bit int. The axis checks must come first so that no negative size
    // reaches the cast.
    checkCount(kind, values.size(), (size_t) xsize*ysize);
    this->xsize = xsize;
    this->ysize = ysize;
    this->values = values;
    this->xmin = xmin;
    this->xmax = xmax;
    this->ymin = ymin;
    this->ymax = ymax;
    updateCount++;
}

// ---- Continuous3DFunction ----

Continuous3DFunction::Continuous3DFunction(int xsize, int ysize, int zsize, const vector<double>& values, double xmin,
                                           double xmax, double ymin, double ymax, double zmin, double zmax,
                                           bool periodic) : TabulatedFunction(periodic) {
    setFunctionParameters(xsize, ysize, zsize, values, xmin, xmax, ymin, ymax, zmin, zmax);
    updateCount = 0;
}

Continuous3DFunction::~Continuous3DFunction() {
}

TabulatedFunction* Continuous3DFunction::Copy() const {
    return new Continuous3DFunction(*this);
}

void Continuous3DFunction::getFunctionParameters(int& xsize, int& ysize, int& zsize, vector<double>& values,
                                                 double& xmin, double& xmax, double& ymin, double& ymax,
                                                 double& zmin, double& zmax) const {
    xsize = this->xsize;
    ysize = this->ysize;
    zsize = this->zsize;
    values = this->values;
    xmin = this->xmin;
    xmax = this->xmax;
    ymin = this->ymin;
    ymax = this->ymax;
    zmin = this->zmin;
    zmax = this->zmax;
}

void Continuous3DFunction::setFunctionParameters(int xsize, int ysize, int zsize, const vector<double>& values,
                                                 double xmin, double xmax, double ymin, double ymax, double zmin,
                                                 double zmax) {
    const string kind = "Continuous3DFunction";
    // The axes are checked in x, y, z order and the message names the first bad one. One periodic
    // flag serves all three, so the smallest periodic table is 3 by 3 by 3 with 27 values.
    checkAxis(kind, "x", xsize, xmin, xmax, periodic);
    checkAxis(kind, "y", ysize, ymin, ymax, periodic);
    checkAxis(kind, "z", zsize, zmin, zmax, periodic);
    // The product is taken from left to right, so the cast on xsize carries through both
    // multiplications.
    checkCount(kind, values.size(), (size_t) xsize*ysize*zsize);
    this->xsize = xsize;
    this->ysize = ysize;
    this->zsize = zsize;
    this->values = values;
    this->xmin = xmin;
    this->xmax = xmax;
    this->ymin = ymin;
    this->ymax = ymax;
    this->zmin = zmin;
    this->zmax = zmax;
    updateCount++;
}

// ---- Discrete1DFunction ----

Discrete1DFunction::Discrete1DFunction(const vector<double>& values) : TabulatedFunction(false) {
    // The base class was given false, so a discrete function always reports getPeriodic() as
    // false.
    setFunctionParameters(values);
    updateCount = 0;
}

Discrete1DFunction::~Discrete1DFunction() {
}

TabulatedFunction* Discrete1DFunction::Copy() const {
    return new Discrete1DFunction(*this);
}

void Discrete1DFunction::getFunctionParameters(vector<double>& values) const {
    values = this->values;
}

void Discrete1DFunction::setFunctionParameters(const vector<double>& values) {
    if (values.empty())
        throw RaduVOException("Discrete1DFunction: there must be at least one value");
    this->values = values;
    updateCount++;
}

// ---- Discrete2DFunction ----

Discrete2DFunction::Discrete2DFunction(int xsize, int ysize, const vector<double>& values) : TabulatedFunction(false) {
    setFunctionParameters(xsize, ysize, values);
    updateCount = 0;
}

Discrete2DFunction::~Discrete2DFunction() {
}

TabulatedFunction* Discrete2DFunction::Copy() const {
    return new Discrete2DFunction(*this);
}

void Discrete2DFunction::getFunctionParameters(int& xsize, int& ysize, vector<double>& values) const {
    xsize = this->xsize;
    ysize = this->ysize;
    values = this->values;
}

void Discrete2DFunction::setFunctionParameters(int xsize, int ysize, const vector<double>& values) {
    const string kind = "Discrete2DFunction";
    checkDiscreteSize(kind, xsize);
    checkDiscreteSize(kind, ysize);
    // Sizes 2 and 3 need 6 values. The size checks cannot be moved below this line, since -2 and
    // -3 would also multiply to 6 and pass.
    checkCount(kind, values.size(), (size_t) xsize*ysize);
    this->xsize = xsize;
    this->ysize = ysize;
    this->values = values;
    updateCount++;
}

// ---- Discrete3DFunction ----

Discrete3DFunction::Discrete3DFunction(int xsize, int ysize, int zsize, const vector<double>& values)
        : TabulatedFunction(false) {
    setFunctionParameters(xsize, ysize, zsize, values);
    updateCount = 0;
}

Discrete3DFunction::~Discrete3DFunction() {
}

TabulatedFunction* Discrete3DFunction::Copy() const {
    return new Discrete3DFunction(*this);
}

void Discrete3DFunction::getFunctionParameters(int& xsize, int& ysize, int& zsize, vector<double>& values) const {
    xsize = this->xsize;
    ysize = this->ysize;
    zsize = this->zsize;
    values = this->values;
}

void Discrete3DFunction::setFunctionParameters(int xsize, int ysize, int zsize, const vector<double>& values) {
    const string kind = "Discrete3DFunction";
    checkDiscreteSize(kind, xsize);
    checkDiscreteSize(kind, ysize);
    checkDiscreteSize(kind, zsize);
    // An axis of size 1 adds nothing to the count, so sizes 4, 1 and 2 need 8 values.
    checkCount(kind, values.size(), (size_t) xsize*ysize*zsize);
    this->xsize = xsize;
    this->ysize = ysize;
    this->zsize = zsize;
    this->values = values;
    updateCount++;
}

} // namespace RaduVO
