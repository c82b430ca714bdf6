#ifndef DIRADO_PARSEDEXPRESSION_H_
#define DIRADO_PARSEDEXPRESSION_H_

#include "dirado/CompiledExpression.h"
#include "dirado/ExpressionTreeNode.h"
#include <map>
#include <ostream>
#include <string>

namespace Dirado {

/**
 * An expression tree with the transformations the platform needs. Every
 * transformation returns a new expression and leaves this one unchanged.
 */
class ParsedExpression {
public:
    /** An empty expression. */
    ParsedExpression();
    explicit ParsedExpression(const ExpressionTreeNode& root);
    explicit ParsedExpression(ExpressionTreeNode&& root);
    const ExpressionTreeNode& getRootNode() const;
    /** The value of an expression without variables; throws when it has one. */
    double evaluate() const;
    /** The value with the given variable values; a variable missing from the map throws. */
    double evaluate(const std::map<std::string, double>& variables) const;
    /**
     * An equivalent, simplified tree (idempotent):
     *  - every node whose children are all constants is folded into a Constant,
     *    except calls of custom functions, which are never evaluated here;
     *  - x+0, 0+x, x-0 -> x; 0-x -> -x; x*0, 0*x, 0/x -> 0; x*1, 1*x, x/1, x^1 -> x;
     *    x^0 -> 1; -(-x) -> x; -(c*x) -> (-c)*x;
     *  - c+x, x+c, x-c -> AddConstant; c*x, x*c, x/c -> MultiplyConstant;
     *    1/x -> Reciprocal(x); c/x -> MultiplyConstant(c, Reciprocal(x));
     *    x^c -> Square (c = 2), Cube (3), Reciprocal (-1), Sqrt (0.5), else
     *    PowerConstant(c); nested AddConstant and MultiplyConstant merge;
     *  - the arguments of custom calls are optimised, the call stays.
     * So a derivative by a variable the expression does not contain optimises
     * to exactly Constant(0).
     */
    ParsedExpression optimize() const;
    /**
     * d/d(variable), not optimised. Any subtree that does not contain the
     * variable differentiates to Constant(0), and sums and products leave such
     * terms out. Custom calls differentiate through derivative orders: the
     * derivative of f(x1..xn) is the sum over i of f_(d i)(x1..xn) * xi'.
     */
    ParsedExpression differentiate(const std::string& variable) const;
    /** Renames the Variables found in the map; custom-function names are unchanged. */
    ParsedExpression renameVariables(const std::map<std::string, std::string>& replacements) const;
    /** A flat, allocation-free evaluator of this tree (an empty expression evaluates to 0). */
    CompiledExpression createCompiledExpression() const;
private:
    ExpressionTreeNode root;
};

std::ostream& operator<<(std::ostream& out, const ParsedExpression& expression);

} // namespace Dirado

#endif
