#include "ExpressionUtilities.h"

namespace RaduVO {

ExpressionUtilities::FunctionPlaceholder::FunctionPlaceholder(int numArguments) : numArguments(numArguments) {
}

int ExpressionUtilities::FunctionPlaceholder::getNumArguments() const {
    return numArguments;
}

double ExpressionUtilities::FunctionPlaceholder::evaluate(const double* arguments) const {
    (void) arguments;
    return 0.0;
}

double ExpressionUtilities::FunctionPlaceholder::evaluateDerivative(const double* arguments, const int* derivOrder) const {
    (void) arguments;
    (void) derivOrder;
    return 0.0;
}

Dirado::CustomFunction* ExpressionUtilities::FunctionPlaceholder::clone() const {
    return new FunctionPlaceholder(numArguments);
}

ExpressionUtilities::ExpressionUtilities(ComputeContext& context) : context(context), fp1(1), fp2(2), fp3(3), periodicDistance(6) {
}

Dirado::CustomFunction* ExpressionUtilities::getPeriodicDistancePlaceholder() {
    return &periodicDistance;
}

} // namespace RaduVO
