#ifndef DIRADO_CUSTOMFUNCTION_H_
#define DIRADO_CUSTOMFUNCTION_H_

namespace Dirado {

/**
 * A user-supplied function that expressions may call by name (tabulated
 * functions, point functions, placeholders). The parser and every tree node
 * that calls it hold their own clone(), so the object handed to the parser is
 * only borrowed.
 *
 * Virtual slot order (other libraries derive from this class): destructor,
 * getNumArguments, evaluate, evaluateDerivative, clone.
 */
class CustomFunction {
public:
    virtual ~CustomFunction();
    /** The number of arguments the function takes. */
    virtual int getNumArguments() const = 0;
    /** The value at arguments[0 .. getNumArguments()-1]. */
    virtual double evaluate(const double* arguments) const = 0;
    /**
     * A partial derivative at the given arguments; derivOrder holds one
     * derivative order per argument (0 = not differentiated by it).
     */
    virtual double evaluateDerivative(const double* arguments, const int* derivOrder) const = 0;
    /** A new copy, owned by the caller. */
    virtual CustomFunction* clone() const = 0;
};

} // namespace Dirado

#endif
