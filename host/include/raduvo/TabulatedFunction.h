#ifndef RADUVO_TABULATEDFUNCTION_H_
#define RADUVO_TABULATEDFUNCTION_H_

#include <vector>

namespace RaduVO {

/**
 * A function of one, two or three arguments defined by a table of values,
 * which custom forces and the custom integrator call by name. The six kinds
 * below are one family and share this header: continuous kinds are cubic
 * splines through values on a regular grid (optionally periodic), discrete
 * kinds give the table value at the nearest grid index.
 *
 * Every kind is a plain copyable value; Copy() makes a polymorphic copy that
 * keeps the update count. The count starts at 0 and rises by one with every
 * setFunctionParameters, so that a platform can tell which tables changed.
 * Invalid tables are refused with RaduVOException and leave the object as it
 * was.
 */
class TabulatedFunction {
public:
    virtual ~TabulatedFunction();
    virtual TabulatedFunction* Copy() const = 0;
    /** Continuous kinds: whether the spline wraps around its range. Discrete kinds: false. */
    bool getPeriodic() const;
    int getUpdateCount() const;
protected:
    explicit TabulatedFunction(bool periodic);
    bool periodic;
    int updateCount;
};

/** n >= 2 values (3 when periodic) on the grid min + i*(max-min)/(n-1); min < max. */
class Continuous1DFunction : public TabulatedFunction {
public:
    Continuous1DFunction(const std::vector<double>& values, double min, double max, bool periodic = false);
    ~Continuous1DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(std::vector<double>& values, double& min, double& max) const;
    void setFunctionParameters(const std::vector<double>& values, double min, double max);
private:
    std::vector<double> values;
    double min, max;
};

/** xsize*ysize values, values[i + xsize*j] at grid point (i, j); each size >= 2 (3 when periodic). */
class Continuous2DFunction : public TabulatedFunction {
public:
    Continuous2DFunction(int xsize, int ysize, const std::vector<double>& values, double xmin, double xmax,
                         double ymin, double ymax, bool periodic = false);
    ~Continuous2DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(int& xsize, int& ysize, std::vector<double>& values, double& xmin, double& xmax,
                               double& ymin, double& ymax) const;
    void setFunctionParameters(int xsize, int ysize, const std::vector<double>& values, double xmin, double xmax,
                               double ymin, double ymax);
private:
    int xsize, ysize;
    std::vector<double> values;
    double xmin, xmax, ymin, ymax;
};

/** xsize*ysize*zsize values, values[i + xsize*(j + ysize*k)]; each size >= 2 (3 when periodic). */
class Continuous3DFunction : public TabulatedFunction {
public:
    Continuous3DFunction(int xsize, int ysize, int zsize, const std::vector<double>& values, double xmin, double xmax,
                         double ymin, double ymax, double zmin, double zmax, bool periodic = false);
    ~Continuous3DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(int& xsize, int& ysize, int& zsize, std::vector<double>& values, double& xmin,
                               double& xmax, double& ymin, double& ymax, double& zmin, double& zmax) const;
    void setFunctionParameters(int xsize, int ysize, int zsize, const std::vector<double>& values, double xmin,
                               double xmax, double ymin, double ymax, double zmin, double zmax);
private:
    int xsize, ysize, zsize;
    std::vector<double> values;
    double xmin, xmax, ymin, ymax, zmin, zmax;
};

/** At least one value; argument x selects values[floor(x+0.5)]. */
class Discrete1DFunction : public TabulatedFunction {
public:
    explicit Discrete1DFunction(const std::vector<double>& values);
    ~Discrete1DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(std::vector<double>& values) const;
    void setFunctionParameters(const std::vector<double>& values);
private:
    std::vector<double> values;
};

/** xsize*ysize values, x fastest; sizes >= 1. */
class Discrete2DFunction : public TabulatedFunction {
public:
    Discrete2DFunction(int xsize, int ysize, const std::vector<double>& values);
    ~Discrete2DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(int& xsize, int& ysize, std::vector<double>& values) const;
    void setFunctionParameters(int xsize, int ysize, const std::vector<double>& values);
private:
    int xsize, ysize;
    std::vector<double> values;
};

/** xsize*ysize*zsize values, x fastest, then y; sizes >= 1. */
class Discrete3DFunction : public TabulatedFunction {
public:
    Discrete3DFunction(int xsize, int ysize, int zsize, const std::vector<double>& values);
    ~Discrete3DFunction() override;
    TabulatedFunction* Copy() const override;
    void getFunctionParameters(int& xsize, int& ysize, int& zsize, std::vector<double>& values) const;
    void setFunctionParameters(int xsize, int ysize, int zsize, const std::vector<double>& values);
private:
    int xsize, ysize, zsize;
    std::vector<double> values;
};

} // namespace RaduVO

#endif
