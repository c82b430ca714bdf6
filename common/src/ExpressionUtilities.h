#ifndef RADUVO_EXPRESSIONUTILITIES_H_
#define RADUVO_EXPRESSIONUTILITIES_H_

#include "dirado/CustomFunction.h"

namespace RaduVO {

class ComputeContext;

/**
 * Turns parsed host expressions into device statements. Each device context
 * creates one, last of its four utility objects, and deletes it in its
 * destructor. It holds only a reference to its context and its built-in
 * function placeholders: it does no device work and allocates no device
 * memory.
 */
class ExpressionUtilities {
public:
    explicit ExpressionUtilities(ComputeContext& context);
    ExpressionUtilities(const ExpressionUtilities&) = delete;
    ExpressionUtilities& operator=(const ExpressionUtilities&) = delete;
    /**
     * The placeholder for "periodicdistance" (six arguments); it lets the host
     * parser accept such calls and evaluates to 0. Owned by this object.
     */
    Dirado::CustomFunction* getPeriodicDistancePlaceholder();

    /**
     * A custom function that only declares its argument count: its value and
     * every derivative are 0. The parser accepts calls of it; the device code
     * for the call is generated separately.
     */
    class FunctionPlaceholder : public Dirado::CustomFunction {
    public:
        explicit FunctionPlaceholder(int numArguments);
        int getNumArguments() const override;
        double evaluate(const double* arguments) const override;
        double evaluateDerivative(const double* arguments, const int* derivOrder) const override;
        Dirado::CustomFunction* clone() const override;
    private:
        int numArguments;
    };
protected:
    ComputeContext& context;
    // Placeholders for tabulated functions of 1, 2 and 3 arguments, and for
    // the six-argument "periodicdistance".
    FunctionPlaceholder fp1, fp2, fp3, periodicDistance;
};

} // namespace RaduVO

#endif
