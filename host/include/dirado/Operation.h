#ifndef DIRADO_OPERATION_H_
#define DIRADO_OPERATION_H_

#include "dirado/CustomFunction.h"
#include "dirado/ExpressionTreeNode.h"
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Dirado {

/**
 * The operation of one expression tree node. The numeric ids are stable: the
 * device-code translator switches on them. Ids 32-34 (the constant-carrying
 * forms) have no parse names; only ParsedExpression::optimize and code that
 * builds trees directly create them.
 *
 * Operations are immutable; evaluate() receives the values of the node's
 * children in argument order. Each id belongs to exactly one class below, so
 * code that has checked getId() may static_cast to that class.
 */
class Operation {
public:
    enum Id {
        CONSTANT, VARIABLE, CUSTOM, ADD, SUBTRACT, MULTIPLY, DIVIDE, POWER, NEGATE, SQRT, EXP, LOG,
        SIN, COS, SEC, CSC, TAN, COT, ASIN, ACOS, ATAN, ATAN2, SINH, COSH, TANH, ERF, ERFC, STEP, DELTA,
        SQUARE, CUBE, RECIPROCAL, ADD_CONSTANT, MULTIPLY_CONSTANT, POWER_CONSTANT, MIN, MAX, ABS, FLOOR, CEIL, SELECT
    };
    virtual ~Operation();
    /**
     * Trees are built and discarded node by node, so operations come from a
     * per-thread cache of small blocks instead of the general heap (an
     * operation may be deleted on any thread).
     */
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer, std::size_t size) noexcept;
    virtual Id getId() const = 0;
    virtual int getNumArguments() const = 0;
    /**
     * Variable: its name; Custom: its function's name; Constant: its value
     * with 17 significant digits; "+", "-", "*", "/", "^" for ids 3-7, "-" for
     * Negate, "+c", "*c", "^c" for ids 32-34; the parse name for functions.
     */
    virtual std::string getName() const = 0;
    /** A new copy, owned by the caller. */
    virtual Operation* clone() const = 0;
    /**
     * The value given the children's values in args. Only Variable reads
     * variables; a name missing from it throws Dirado::Exception.
     */
    virtual double evaluate(const double* args, const std::map<std::string, double>& variables) const = 0;
    /**
     * d/d(variable) of a node with this operation, given its children and their
     * derivatives. Derivative terms whose child derivative is the constant 0
     * are left out, and when every child derivative is the constant 0 the
     * result is Constant(0).
     */
    virtual ExpressionTreeNode differentiate(const std::vector<ExpressionTreeNode>& children,
                                             const std::vector<ExpressionTreeNode>& childDerivs,
                                             const std::string& variable) const = 0;
    /** Same id and same parameters (constant values, names, derivative orders). */
    virtual bool operator==(const Operation& other) const;
    bool operator!=(const Operation& other) const;

    class Constant; class Variable; class Custom; class Add; class Subtract; class Multiply; class Divide; class Power;
    class Negate; class Sqrt; class Exp; class Log; class Sin; class Cos; class Sec; class Csc; class Tan; class Cot;
    class Asin; class Acos; class Atan; class Atan2; class Sinh; class Cosh; class Tanh; class Erf; class Erfc;
    class Step; class Delta; class Square; class Cube; class Reciprocal; class AddConstant; class MultiplyConstant;
    class PowerConstant; class Min; class Max; class Abs; class Floor; class Ceil; class Select;
};

// The members every concrete operation overrides.
#define DIRADO_OPERATION_MEMBERS                                                                      \
    Id getId() const override;                                                                        \
    int getNumArguments() const override;                                                             \
    std::string getName() const override;                                                             \
    Operation* clone() const override;                                                                \
    double evaluate(const double* args, const std::map<std::string, double>& variables) const override; \
    ExpressionTreeNode differentiate(const std::vector<ExpressionTreeNode>& children,                 \
                                     const std::vector<ExpressionTreeNode>& childDerivs,              \
                                     const std::string& variable) const override;

// An operation without parameters.
#define DIRADO_SIMPLE_OPERATION(Class)   \
    class Operation::Class : public Operation { \
    public:                              \
        Class();                         \
        ~Class() override;               \
        DIRADO_OPERATION_MEMBERS         \
    };

/** A constant value (id 0). */
class Operation::Constant : public Operation {
public:
    explicit Constant(double value);
    ~Constant() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;   // compares values; NaN is never equal
    double getValue() const;
private:
    double value;
};

/** A named variable (id 1). */
class Operation::Variable : public Operation {
public:
    explicit Variable(const std::string& name);
    ~Variable() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;
    /** The name without a copy. */
    const std::string& getVariableName() const;
private:
    std::string name;
};

/**
 * A call of a CustomFunction (id 2), possibly differentiated: getDerivOrder()
 * holds one derivative order per argument. With all orders 0 it evaluates
 * function.evaluate(args), otherwise function.evaluateDerivative(args, orders).
 */
class Operation::Custom : public Operation {
public:
    /** Takes ownership of the function; every derivative order is 0. */
    Custom(const std::string& name, CustomFunction* function);
    /** The same function with the order of argument derivIndex raised by one. */
    Custom(const Custom& base, int derivIndex);
    Custom(const Custom& other);
    Custom& operator=(const Custom&) = delete;
    ~Custom() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;   // name and derivative orders
    const std::vector<int>& getDerivOrder() const;
    const CustomFunction& getFunction() const;
    /** The name without a copy. */
    const std::string& getFunctionName() const;
private:
    std::string name;
    std::unique_ptr<CustomFunction> function;
    std::vector<int> derivOrder;
    bool differentiated;
};

DIRADO_SIMPLE_OPERATION(Add)          // 3: a+b
DIRADO_SIMPLE_OPERATION(Subtract)     // 4: a-b
DIRADO_SIMPLE_OPERATION(Multiply)     // 5: a*b
DIRADO_SIMPLE_OPERATION(Divide)       // 6: a/b
DIRADO_SIMPLE_OPERATION(Power)        // 7: a^b
DIRADO_SIMPLE_OPERATION(Negate)       // 8: -a
DIRADO_SIMPLE_OPERATION(Sqrt)         // 9
DIRADO_SIMPLE_OPERATION(Exp)          // 10
DIRADO_SIMPLE_OPERATION(Log)          // 11: natural logarithm
DIRADO_SIMPLE_OPERATION(Sin)          // 12
DIRADO_SIMPLE_OPERATION(Cos)          // 13
DIRADO_SIMPLE_OPERATION(Sec)          // 14: 1/cos
DIRADO_SIMPLE_OPERATION(Csc)          // 15: 1/sin
DIRADO_SIMPLE_OPERATION(Tan)          // 16
DIRADO_SIMPLE_OPERATION(Cot)          // 17: 1/tan
DIRADO_SIMPLE_OPERATION(Asin)         // 18
DIRADO_SIMPLE_OPERATION(Acos)         // 19
DIRADO_SIMPLE_OPERATION(Atan)         // 20
DIRADO_SIMPLE_OPERATION(Atan2)        // 21: atan2(y, x)
DIRADO_SIMPLE_OPERATION(Sinh)         // 22
DIRADO_SIMPLE_OPERATION(Cosh)         // 23
DIRADO_SIMPLE_OPERATION(Tanh)         // 24
DIRADO_SIMPLE_OPERATION(Erf)          // 25
DIRADO_SIMPLE_OPERATION(Erfc)         // 26
DIRADO_SIMPLE_OPERATION(Step)         // 27: a >= 0 ? 1 : 0
DIRADO_SIMPLE_OPERATION(Delta)        // 28: a == 0 ? 1 : 0
DIRADO_SIMPLE_OPERATION(Square)       // 29: a*a
DIRADO_SIMPLE_OPERATION(Cube)         // 30: a*a*a
DIRADO_SIMPLE_OPERATION(Reciprocal)   // 31: 1/a

/** c+a (id 32). */
class Operation::AddConstant : public Operation {
public:
    explicit AddConstant(double value);
    ~AddConstant() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;
    double getValue() const;
private:
    double value;
};

/** c*a (id 33). */
class Operation::MultiplyConstant : public Operation {
public:
    explicit MultiplyConstant(double value);
    ~MultiplyConstant() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;
    double getValue() const;
private:
    double value;
};

/** a^c (id 34). */
class Operation::PowerConstant : public Operation {
public:
    explicit PowerConstant(double value);
    ~PowerConstant() override;
    DIRADO_OPERATION_MEMBERS
    bool operator==(const Operation& other) const override;
    double getValue() const;
private:
    double value;
};

DIRADO_SIMPLE_OPERATION(Min)          // 35: fmin(a, b)
DIRADO_SIMPLE_OPERATION(Max)          // 36: fmax(a, b)
DIRADO_SIMPLE_OPERATION(Abs)          // 37
DIRADO_SIMPLE_OPERATION(Floor)        // 38
DIRADO_SIMPLE_OPERATION(Ceil)         // 39
DIRADO_SIMPLE_OPERATION(Select)       // 40: select(c, a, b) = c != 0 ? a : b

#undef DIRADO_SIMPLE_OPERATION
#undef DIRADO_OPERATION_MEMBERS

} // namespace Dirado

#endif
