#ifndef DIRADO_EXPRESSIONHELPERS_H_
#define DIRADO_EXPRESSIONHELPERS_H_

// Helpers shared by the sources of the expression library; not installed.

#include "dirado/ExpressionTreeNode.h"
#include "dirado/Operation.h"
#include <map>
#include <string>
#include <vector>

namespace Dirado {
namespace Internal {

/** A value with 17 significant digits (the text of Constant::getName). */
std::string formatNumber(double value);

/** The map handed to Operation::evaluate where no variable can occur. */
const std::map<std::string, double>& noVariables();

/** True when the node is a Constant; its value goes to value. */
bool isConstant(const ExpressionTreeNode& node, double& value);
/** True when the node is a Constant equal to the given value. */
bool isConstantValue(const ExpressionTreeNode& node, double value);
/** The parameter of an AddConstant, MultiplyConstant or PowerConstant operation. */
double constantParameter(const Operation& operation);

/**
 * The derivative rule of every operation. The child derivatives are moved
 * into the result, which keeps differentiating long sums linear in their size.
 */
ExpressionTreeNode differentiateOperation(const Operation& operation, const std::vector<ExpressionTreeNode>& children,
                                          std::vector<ExpressionTreeNode>&& childDerivs, const std::string& variable);

// Node builders; arguments are moved in.
inline ExpressionTreeNode constant(double value) {
    return ExpressionTreeNode(new Operation::Constant(value));
}
inline ExpressionTreeNode unary(Operation* op, ExpressionTreeNode a) {
    return ExpressionTreeNode(op, std::move(a));
}
inline ExpressionTreeNode binary(Operation* op, ExpressionTreeNode a, ExpressionTreeNode b) {
    return ExpressionTreeNode(op, std::move(a), std::move(b));
}

} // namespace Internal
} // namespace Dirado

#endif
