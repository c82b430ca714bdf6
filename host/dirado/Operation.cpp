/*
 * Implements the operations that tree nodes hold, with their identity, arity, value, equality and
 * cloning, and the small helpers that read constants out of them. Most operations come from
 * macros, while constants, variables and custom functions are written out because they carry data.
 * Evaluation reads an array of already computed arguments; only a variable consults the name map.
 * Differentiation goes to one shared rule function that picks the rule by id. Allocation passes
 * through a per-thread cache of small blocks, because trees create and destroy many operations.
 */
#include "dirado/Operation.h"
#include "dirado/Exception.h"
#include "ExpressionHelpers.h"
#include <cmath>
#include <cstdio>

namespace Dirado {

// ---- Shared helpers ---------------------------------------------------------

namespace Internal {

// Seventeen significant digits are enough to read back the same double, so 0.1 becomes
// 0.10000000000000001 while 2 stays 2. The longest output, with sign, point and three-digit
// exponent, has 24 characters and fits the buffer.
std::string formatNumber(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    return buffer;
}

// A single map built on the first call and shared afterwards, so evaluation does not construct one
// each time.
const std::map<std::string, double>& noVariables() {
    static const std::map<std::string, double> empty;
    return empty;
}

// Leaves value untouched when it returns false, so callers must test the result before using it.
// An empty node counts as not constant.
bool isConstant(const ExpressionTreeNode& node, double& value) {
    if (node.isEmpty() || node.getOperation().getId() != Operation::CONSTANT)
        return false;
    value = static_cast<const Operation::Constant&>(node.getOperation()).getValue();
    return true;
}

// Uses numeric equality: 0 also matches -0, and NaN matches nothing. The short circuit keeps v
// from being read when it was not set.
bool isConstantValue(const ExpressionTreeNode& node, double value) {
    double v;
    return isConstant(node, v) && v == value;
}

// The id selects the cast, so an operation's id and class must agree. A plain Constant is accepted
// too; an operation without a number throws.
double constantParameter(const Operation& operation) {
    switch (operation.getId()) {
    case Operation::ADD_CONSTANT:
        return static_cast<const Operation::AddConstant&>(operation).getValue();
    case Operation::MULTIPLY_CONSTANT:
        return static_cast<const Operation::MultiplyConstant&>(operation).getValue();
    case Operation::POWER_CONSTANT:
        return static_cast<const Operation::PowerConstant&>(operation).getValue();
    case Operation::CONSTANT:
        return static_cast<const Operation::Constant&>(operation).getValue();
    default:
        throw Exception("Operation " + operation.getName() + " carries no constant");
    }
}

} // namespace Internal

// ---- Operation --------------------------------------------------------------

namespace {

// The block cache behind Operation::operator new. Blocks are multiples of
// 16 bytes up to 128, each obtained from the global heap once and then
// recycled through a per-thread free list of at most 256 kB per size. The lists are
// plain thread_local data (valid until the thread ends); a separate object
// returns their blocks to the heap when the thread exits, after which
// deletions go straight to the heap.
constexpr std::size_t BlockGranule = 16;
constexpr std::size_t BlockClasses = 8;
// This allows 16384 cached blocks of 16 bytes, or 2048 of 128 bytes.
constexpr std::size_t MaxCachedBytes = 256 * 1024;   // per class and thread

// The link is stored in the freed block itself, so the lists need no memory of their own. The
// smallest block, 16 bytes, has room for the pointer.
struct FreeBlock {
    FreeBlock* next;
};

// Index c stands for blocks of (c + 1) * 16 bytes. The count tracks the length of each list, so
// the limit can be checked without walking it.
struct BlockCache {
    FreeBlock* head[BlockClasses];
    std::size_t count[BlockClasses];
    bool closed;
};

// Has neither constructor nor destructor to run, so it can still be read after the flusher's
// destructor has finished.
thread_local BlockCache blockCache = {};

struct BlockCacheFlusher {
    ~BlockCacheFlusher() {
        for (std::size_t c = 0; c < BlockClasses; c++) {
            while (blockCache.head[c] != nullptr) {
                FreeBlock* block = blockCache.head[c];
                // The link must be read before the block is released, since it lies inside it.
                blockCache.head[c] = block->next;
                ::operator delete(block);
            }
            blockCache.count[c] = 0;
        }
        // Operations destroyed later in the thread's shutdown would otherwise be put on lists that
        // nobody empties again.
        blockCache.closed = true;
    }
};

thread_local BlockCacheFlusher blockCacheFlusher;

} // namespace

// Serves small requests from the list of their size class and falls back to the global heap when
// that list is empty. Sizes outside 1 to 128 bypass the cache.
void* Operation::operator new(std::size_t size) {
    if (size == 0 || size > BlockGranule * BlockClasses)
        return ::operator new(size);
    // Subtracting 1 keeps exact multiples in their own class: 16 gives class 0, 17 and 32 give
    // class 1, and 128 gives class 7.
    std::size_t c = (size - 1) / BlockGranule;
    BlockCache& cache = blockCache;
    if (cache.head[c] != nullptr) {
        FreeBlock* block = cache.head[c];
        cache.head[c] = block->next;
        cache.count[c]--;
        return block;
    }
    (void) &blockCacheFlusher;   // registers the flush at thread exit
    // Allocates the full class size, not the requested one, because the block may later be reused
    // for a larger object of the same class: one made for 24 bytes has 32.
    return ::operator new((c + 1) * BlockGranule);
}

// The size must be the one that was passed to operator new, because it alone decides the list. A
// block filed under a larger class would later be handed out for objects that do not fit.
void Operation::operator delete(void* pointer, std::size_t size) noexcept {
    if (pointer == nullptr)
        return;
    if (size == 0 || size > BlockGranule * BlockClasses) {
        ::operator delete(pointer);
        return;
    }
    std::size_t c = (size - 1) / BlockGranule;
    // This is the cache of the thread that deletes, which need not be the one that allocated.
    // Blocks come from the global heap, so they may change lists.
    BlockCache& cache = blockCache;
    // The product is the number of bytes already cached in this class. For 32-byte blocks the list
    // stops growing at 8192 entries.
    if (cache.closed || cache.count[c] * (c + 1) * BlockGranule >= MaxCachedBytes) {
        ::operator delete(pointer);
        return;
    }
    FreeBlock* block = static_cast<FreeBlock*>(pointer);
    // Overwrites the start of the storage, which is allowed because the object in it has already
    // been destroyed.
    block->next = cache.head[c];
    cache.head[c] = block;
    cache.count[c]++;
}

Operation::~Operation() = default;

// Comparing ids is enough for operations without parameters. Those that carry a value, a name or
// derivative orders define their own comparison, and hashOperation must agree with it.
bool Operation::operator==(const Operation& other) const {
    return getId() == other.getId();
}

bool Operation::operator!=(const Operation& other) const {
    return !(*this == other);
}

// The differentiate override of every operation forwards to the shared rule table.
#define DIRADO_DIFFERENTIATE(Class)                                                                        \
    ExpressionTreeNode Operation::Class::differentiate(const std::vector<ExpressionTreeNode>& children,     \
            const std::vector<ExpressionTreeNode>& childDerivs, const std::string& variable) const {       \
        return Internal::differentiateOperation(*this, children, std::vector<ExpressionTreeNode>(childDerivs), variable); \
    }

// An operation without parameters: id, parse name, arity and value.
#define DIRADO_SIMPLE(Class, ID, NAME, ARITY, VALUE)                                                       \
    Operation::Class::Class() = default;                                                                    \
    Operation::Class::~Class() = default;                                                                   \
    Operation::Id Operation::Class::getId() const { return ID; }                                            \
    int Operation::Class::getNumArguments() const { return ARITY; }                                         \
    std::string Operation::Class::getName() const { return NAME; }                                          \
    Operation* Operation::Class::clone() const { return new Class(); }                                      \
    double Operation::Class::evaluate(const double* args, const std::map<std::string, double>&) const {     \
        return VALUE;                                                                                       \
    }                                                                                                       \
    DIRADO_DIFFERENTIATE(Class)

// Each row gives class, id, name, arity and the expression that evaluate returns. Nothing here
// checks domains: log of a negative number gives NaN. Step is 1 at 0 and is 0 for NaN, because the
// comparison fails. Select takes its second argument for any nonzero condition, NaN included. Min
// and max return the other argument when one is NaN. Subtract and Negate share the name "-", so
// only the id tells them apart.
DIRADO_SIMPLE(Add, ADD, "+", 2, args[0] + args[1])
DIRADO_SIMPLE(Subtract, SUBTRACT, "-", 2, args[0] - args[1])
DIRADO_SIMPLE(Multiply, MULTIPLY, "*", 2, args[0] * args[1])
DIRADO_SIMPLE(Divide, DIVIDE, "/", 2, args[0] / args[1])
DIRADO_SIMPLE(Power, POWER, "^", 2, std::pow(args[0], args[1]))
DIRADO_SIMPLE(Negate, NEGATE, "-", 1, -args[0])
DIRADO_SIMPLE(Sqrt, SQRT, "sqrt", 1, std::sqrt(args[0]))
DIRADO_SIMPLE(Exp, EXP, "exp", 1, std::exp(args[0]))
DIRADO_SIMPLE(Log, LOG, "log", 1, std::log(args[0]))
DIRADO_SIMPLE(Sin, SIN, "sin", 1, std::sin(args[0]))
DIRADO_SIMPLE(Cos, COS, "cos", 1, std::cos(args[0]))
DIRADO_SIMPLE(Sec, SEC, "sec", 1, 1.0 / std::cos(args[0]))
DIRADO_SIMPLE(Csc, CSC, "csc", 1, 1.0 / std::sin(args[0]))
DIRADO_SIMPLE(Tan, TAN, "tan", 1, std::tan(args[0]))
DIRADO_SIMPLE(Cot, COT, "cot", 1, 1.0 / std::tan(args[0]))
DIRADO_SIMPLE(Asin, ASIN, "asin", 1, std::asin(args[0]))
DIRADO_SIMPLE(Acos, ACOS, "acos", 1, std::acos(args[0]))
DIRADO_SIMPLE(Atan, ATAN, "atan", 1, std::atan(args[0]))
DIRADO_SIMPLE(Atan2, ATAN2, "atan2", 2, std::atan2(args[0], args[1]))
DIRADO_SIMPLE(Sinh, SINH, "sinh", 1, std::sinh(args[0]))
DIRADO_SIMPLE(Cosh, COSH, "cosh", 1, std::cosh(args[0]))
DIRADO_SIMPLE(Tanh, TANH, "tanh", 1, std::tanh(args[0]))
DIRADO_SIMPLE(Erf, ERF, "erf", 1, std::erf(args[0]))
DIRADO_SIMPLE(Erfc, ERFC, "erfc", 1, std::erfc(args[0]))
DIRADO_SIMPLE(Step, STEP, "step", 1, args[0] >= 0.0 ? 1.0 : 0.0)
DIRADO_SIMPLE(Delta, DELTA, "delta", 1, args[0] == 0.0 ? 1.0 : 0.0)
DIRADO_SIMPLE(Square, SQUARE, "square", 1, args[0] * args[0])
DIRADO_SIMPLE(Cube, CUBE, "cube", 1, args[0] * args[0] * args[0])
DIRADO_SIMPLE(Reciprocal, RECIPROCAL, "recip", 1, 1.0 / args[0])
DIRADO_SIMPLE(Min, MIN, "min", 2, std::fmin(args[0], args[1]))
DIRADO_SIMPLE(Max, MAX, "max", 2, std::fmax(args[0], args[1]))
DIRADO_SIMPLE(Abs, ABS, "abs", 1, std::fabs(args[0]))
DIRADO_SIMPLE(Floor, FLOOR, "floor", 1, std::floor(args[0]))
DIRADO_SIMPLE(Ceil, CEIL, "ceil", 1, std::ceil(args[0]))
DIRADO_SIMPLE(Select, SELECT, "select", 3, args[0] != 0.0 ? args[1] : args[2])

#undef DIRADO_SIMPLE

// ---- Constant ---------------------------------------------------------------

Operation::Constant::Constant(double value) : value(value) {
}

Operation::Constant::~Constant() = default;

Operation::Id Operation::Constant::getId() const {
    return CONSTANT;
}

int Operation::Constant::getNumArguments() const {
    return 0;
}

// The name is the number itself, which is why printing a tree can use it directly.
std::string Operation::Constant::getName() const {
    return Internal::formatNumber(value);
}

Operation* Operation::Constant::clone() const {
    return new Constant(value);
}

double Operation::Constant::evaluate(const double*, const std::map<std::string, double>&) const {
    return value;
}

// The macro copies childDerivs because the shared rule consumes its argument by moving from it. A
// constant has no children, so its derivative comes out as Constant(0).
DIRADO_DIFFERENTIATE(Constant)

bool Operation::Constant::operator==(const Operation& other) const {
    // The cast yields null for another class, so the value is read only from a Constant. A NaN
    // constant is unequal even to itself, while 0 and -0 are equal, as hashDouble expects.
    const Constant* o = dynamic_cast<const Constant*>(&other);
    return o != nullptr && o->value == value;
}

double Operation::Constant::getValue() const {
    return value;
}

// ---- Variable ---------------------------------------------------------------

Operation::Variable::Variable(const std::string& name) : name(name) {
}

Operation::Variable::~Variable() = default;

Operation::Id Operation::Variable::getId() const {
    return VARIABLE;
}

int Operation::Variable::getNumArguments() const {
    return 0;
}

std::string Operation::Variable::getName() const {
    return name;
}

Operation* Operation::Variable::clone() const {
    return new Variable(name);
}

// Looks the name up on each call and throws when it is missing. A compiled expression does not
// come through here, as it loads variables from their locations.
double Operation::Variable::evaluate(const double*, const std::map<std::string, double>& variables) const {
    auto found = variables.find(name);
    if (found == variables.end())
        throw Exception("Unknown variable: " + name);
    return found->second;
}

// The result is 1 when this is the variable of differentiation and 0 otherwise.
DIRADO_DIFFERENTIATE(Variable)

bool Operation::Variable::operator==(const Operation& other) const {
    const Variable* o = dynamic_cast<const Variable*>(&other);
    return o != nullptr && o->name == name;
}

const std::string& Operation::Variable::getVariableName() const {
    return name;
}

// ---- Custom -----------------------------------------------------------------

Operation::Custom::Custom(const std::string& name, CustomFunction* function)
        : name(name), function(function), differentiated(false) {
    // Must come before the call below, which dereferences the pointer.
    if (function == nullptr)
        throw Exception("Custom operation " + name + ": null function");
    int n = function->getNumArguments();
    if (n < 0)
        throw Exception("Custom operation " + name + ": negative number of arguments");
    // One order per argument, all 0 for the function itself. The length of this vector also serves
    // as the arity from now on.
    derivOrder.assign(n, 0);
}

// Builds the partial derivative of base with respect to one argument, on its own clone of the
// function. Because it starts from the orders of base, repeated use gives higher and mixed
// derivatives.
Operation::Custom::Custom(const Custom& base, int derivIndex)
        : name(base.name), function(base.function->clone()), derivOrder(base.derivOrder), differentiated(true) {
    if (derivIndex < 0 || derivIndex >= (int) derivOrder.size())
        throw Exception("Custom operation " + name + ": derivative index out of range");
    // For f(x,y) the orders start as 0,0; index 1 makes them 0,1, and index 0 applied to that
    // result makes them 1,1.
    derivOrder[derivIndex]++;
}

// Clones the function, so no two operations share one object, and keeps the flag and orders, so a
// copied derivative stays a derivative.
Operation::Custom::Custom(const Custom& other)
        : Operation(), name(other.name), function(other.function->clone()), derivOrder(other.derivOrder),
          differentiated(other.differentiated) {
}

Operation::Custom::~Custom() = default;

Operation::Id Operation::Custom::getId() const {
    return CUSTOM;
}

int Operation::Custom::getNumArguments() const {
    return (int) derivOrder.size();
}

std::string Operation::Custom::getName() const {
    return name;
}

Operation* Operation::Custom::clone() const {
    return new Custom(*this);
}

// The flag is set exactly when some order is above 0, so evaluateDerivative is not called with all
// orders 0.
double Operation::Custom::evaluate(const double* args, const std::map<std::string, double>&) const {
    if (differentiated)
        return function->evaluateDerivative(args, derivOrder.data());
    return function->evaluate(args);
}

// Applies the chain rule: one term for each argument with a nonzero derivative, using a Custom
// whose order for that argument is one higher.
DIRADO_DIFFERENTIATE(Custom)

bool Operation::Custom::operator==(const Operation& other) const {
    // The function objects are not compared, so two functions under the same name count as equal.
    // A name must therefore stand for one function within the trees being compared.
    const Custom* o = dynamic_cast<const Custom*>(&other);
    return o != nullptr && o->name == name && o->derivOrder == derivOrder;
}

const std::vector<int>& Operation::Custom::getDerivOrder() const {
    return derivOrder;
}

// The reference is valid only as long as this operation exists.
const CustomFunction& Operation::Custom::getFunction() const {
    return *function;
}

const std::string& Operation::Custom::getFunctionName() const {
    return name;
}

// ---- The constant-carrying operations -----------------------------------------

#define DIRADO_WITH_CONSTANT(Class, ID, NAME, VALUE)                                                       \
    Operation::Class::Class(double value) : value(value) {}                                                 \
    Operation::Class::~Class() = default;                                                                   \
    Operation::Id Operation::Class::getId() const { return ID; }                                            \
    int Operation::Class::getNumArguments() const { return 1; }                                             \
    std::string Operation::Class::getName() const { return NAME; }                                          \
    Operation* Operation::Class::clone() const { return new Class(value); }                                 \
    double Operation::Class::evaluate(const double* args, const std::map<std::string, double>&) const {     \
        return VALUE;                                                                                       \
    }                                                                                                       \
    bool Operation::Class::operator==(const Operation& other) const {                                       \
        const Class* o = dynamic_cast<const Class*>(&other);                                                \
        return o != nullptr && o->value == value;                                                           \
    }                                                                                                       \
    double Operation::Class::getValue() const { return value; }                                             \
    DIRADO_DIFFERENTIATE(Class)

// These hold one operand as a member and take the other as their only argument:
// MultiplyConstant(3) on 4 gives 12, and PowerConstant(2) on 5 gives 25. Equality needs the same
// class and the same value. The names are placeholders without the number, so code that needs it
// calls getValue or constantParameter.
DIRADO_WITH_CONSTANT(AddConstant, ADD_CONSTANT, "+c", value + args[0])
DIRADO_WITH_CONSTANT(MultiplyConstant, MULTIPLY_CONSTANT, "*c", value * args[0])
DIRADO_WITH_CONSTANT(PowerConstant, POWER_CONSTANT, "^c", std::pow(args[0], value))

#undef DIRADO_WITH_CONSTANT
#undef DIRADO_DIFFERENTIATE

} // namespace Dirado
