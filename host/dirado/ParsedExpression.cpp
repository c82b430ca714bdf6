/*
 * Evaluates, simplifies, differentiates and renames expression trees by recursive walks from a
 * root node. Evaluation only reads the tree; the other walks build a new one and leave the source
 * expression unchanged. Simplification runs from the leaves up: optimizeNode hands already
 * simplified children to simplify, which picks a rule and may pass the result on to helpers that
 * merge constants. The public methods deal with an empty root before starting a walk, because the
 * walkers read the node they are given straight away.
 */
#include "dirado/ParsedExpression.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "ExpressionHelpers.h"
#include <sstream>
#include <string>

namespace Dirado {

using Internal::constant;
using Internal::isConstant;
using Internal::isConstantValue;
using Node = ExpressionTreeNode;

namespace {

// Values of up to this many arguments are kept on the stack while evaluating.
constexpr int StackArguments = 16;

// Evaluates the children first, in order, and passes their values to the operation by position.
// The whole variable map travels down unchanged, so a variable at a leaf can be looked up there.
double evaluateNode(const Node& node, const std::map<std::string, double>& variables) {
    const std::vector<Node>& children = node.getChildren();
    const Operation& op = node.getOperation();
    int n = (int) children.size();
    if (n <= StackArguments) {
        double args[StackArguments];
        for (int i = 0; i < n; i++)
            args[i] = evaluateNode(children[i], variables);
        return op.evaluate(args, variables);
    }
    std::vector<double> args(n);
    for (int i = 0; i < n; i++)
        args[i] = evaluateNode(children[i], variables);
    return op.evaluate(args.data(), variables);
}

// ---- optimize ---------------------------------------------------------------

Node simplify(const Operation& op, std::vector<Node>&& children);

// Takes ownership of op, which must come from new. The unique_ptr may free it on return because
// simplify clones an operation it keeps.
Node makeSimplified(Operation* op, Node&& child) {
    std::unique_ptr<Operation> owned(op);
    std::vector<Node> children;
    children.push_back(std::move(child));
    return simplify(*owned, std::move(children));
}

Node keep(const Operation& op, std::vector<Node>&& children) {
    return Node(op.clone(), std::move(children));
}

// x^c written with the operation the translator knows best.
Node powerOfConstant(Node&& base, double c) {
    if (c == 1.0)
        return std::move(base);
    if (c == 0.0)
        return constant(1.0);
    if (c == 2.0)
        return Node(new Operation::Square(), std::move(base));
    if (c == 3.0)
        return Node(new Operation::Cube(), std::move(base));
    if (c == -1.0)
        return Node(new Operation::Reciprocal(), std::move(base));
    if (c == 0.5)
        return Node(new Operation::Sqrt(), std::move(base));
    return Node(new Operation::PowerConstant(c), std::move(base));
}

// Merges c into an AddConstant already at the top of x, so that constants do not pile up in a
// chain. With c = 3 and x = y + 2 the recursive call gets 5 and y; with c = -2 it gets 0 and
// returns plain y.
Node addConstant(double c, Node&& x) {
    if (c == 0.0)
        return std::move(x);
    if (x.getOperation().getId() == Operation::ADD_CONSTANT) {
        double inner = Internal::constantParameter(x.getOperation());
        Node y = x.getChildren()[0];
        return addConstant(c + inner, std::move(y));
    }
    return Node(new Operation::AddConstant(c), std::move(x));
}

// Counterpart of addConstant for factors: 2 * (3 * y) arrives as c = 2 with inner 3 and becomes 6
// * y. The zero test comes before any look at x, so a zero factor removes the whole subtree.
Node multiplyConstant(double c, Node&& x) {
    if (c == 0.0)
        return constant(0.0);
    if (c == 1.0)
        return std::move(x);
    if (x.getOperation().getId() == Operation::MULTIPLY_CONSTANT) {
        double inner = Internal::constantParameter(x.getOperation());
        Node y = x.getChildren()[0];
        return multiplyConstant(c * inner, std::move(y));
    }
    return Node(new Operation::MultiplyConstant(c), std::move(x));
}

// Applies the rules at one node whose children are already simplified.
Node simplify(const Operation& op, std::vector<Node>&& children) {
    Operation::Id id = op.getId();
    // A custom function is kept as a call even when its arguments are constants. Nodes without
    // children must leave here too: the loop below would leave allConstant true for them, and a
    // variable would then be evaluated with no variables to look in.
    if (id == Operation::CUSTOM || children.empty())
        return keep(op, std::move(children));
    bool allConstant = true;
    for (const Node& child : children)
        allConstant = allConstant && child.getOperation().getId() == Operation::CONSTANT;
    if (allConstant) {
        double args[StackArguments];
        // The values must fit the fixed array, so a node with more than 16 constant children is
        // not folded and goes on to the rules below.
        if (children.size() <= (std::size_t) StackArguments) {
            for (std::size_t i = 0; i < children.size(); i++)
                isConstant(children[i], args[i]);
            return constant(op.evaluate(args, Internal::noVariables()));
        }
    }
    double c;
    switch (id) {
    case Operation::ADD:
        if (isConstantValue(children[0], 0.0))
            return std::move(children[1]);
        if (isConstantValue(children[1], 0.0))
            return std::move(children[0]);
        if (isConstant(children[0], c))
            return addConstant(c, std::move(children[1]));
        if (isConstant(children[1], c))
            return addConstant(c, std::move(children[0]));
        break;
    case Operation::SUBTRACT:
        if (isConstantValue(children[1], 0.0))
            return std::move(children[0]);
        // Negate goes through simplify again so that 0 - (-x) collapses to x instead of leaving
        // two negations.
        if (isConstantValue(children[0], 0.0))
            return makeSimplified(new Operation::Negate(), std::move(children[1]));
        // x - 3 becomes AddConstant(-3), so differences merge with sums: (x + 5) - 3 gives x + 2.
        // A nonzero constant on the left, as in 5 - x, has no rule and keeps Subtract.
        if (isConstant(children[1], c))
            return addConstant(-c, std::move(children[0]));
        break;
    case Operation::MULTIPLY:
        if (isConstantValue(children[0], 0.0) || isConstantValue(children[1], 0.0))
            return constant(0.0);
        if (isConstant(children[0], c))
            return multiplyConstant(c, std::move(children[1]));
        if (isConstant(children[1], c))
            return multiplyConstant(c, std::move(children[0]));
        break;
    case Operation::DIVIDE:
        if (isConstantValue(children[0], 0.0))
            return constant(0.0);
        // Division by a constant turns into a factor: x / 4 becomes 0.25 * x, and (8 * x) / 4
        // merges to 2 * x.
        if (isConstant(children[1], c))
            return multiplyConstant(1.0 / c, std::move(children[0]));
        if (isConstantValue(children[0], 1.0))
            return Node(new Operation::Reciprocal(), std::move(children[1]));
        if (isConstant(children[0], c))
            return multiplyConstant(c, Node(new Operation::Reciprocal(), std::move(children[1])));
        break;
    case Operation::POWER:
        if (isConstant(children[1], c))
            return powerOfConstant(std::move(children[0]), c);
        break;
    case Operation::POWER_CONSTANT:
        return powerOfConstant(std::move(children[0]), Internal::constantParameter(op));
    case Operation::NEGATE: {
        Operation::Id childId = children[0].getOperation().getId();
        if (childId == Operation::NEGATE) {
            Node inner = children[0].getChildren()[0];
            return inner;
        }
        // The sign moves into the factor: -(2 * x) becomes -2 * x, and -(-1 * x) becomes x because
        // the factor turns into 1.
        if (childId == Operation::MULTIPLY_CONSTANT) {
            double inner = Internal::constantParameter(children[0].getOperation());
            Node y = children[0].getChildren()[0];
            return multiplyConstant(-inner, std::move(y));
        }
        break;
    }
    case Operation::ADD_CONSTANT:
        return addConstant(Internal::constantParameter(op), std::move(children[0]));
    case Operation::MULTIPLY_CONSTANT:
        return multiplyConstant(Internal::constantParameter(op), std::move(children[0]));
    default:
        break;
    }
    return keep(op, std::move(children));
}

// Works from the leaves up because simplify expects finished children. In (2 * 3) + x the product
// is folded to 6 first, and the sum then sees a constant and becomes AddConstant(6).
Node optimizeNode(const Node& node) {
    const std::vector<Node>& children = node.getChildren();
    std::vector<Node> optimized;
    optimized.reserve(children.size());
    for (const Node& child : children)
        optimized.push_back(optimizeNode(child));
    return simplify(node.getOperation(), std::move(optimized));
}

// ---- differentiate, rename ------------------------------------------------------

// Returns an empty node for a derivative that is certainly 0 (a subtree
// without the variable); the caller turns an empty root into Constant(0).
// The largest derivative tree built, in nodes: the parser's bound on an
// expanded expression. Checked at every level, so that no intermediate tree
// grows far beyond it (a derivative node joins at most a few copies of
// subtrees that each passed the check).
constexpr std::size_t MaxDerivativeSize = 1000000;

// Differentiates the children first and lets differentiateOperation combine the results for this
// operation. derivs keeps one entry per child in the same order, with an empty node where the
// child does not depend on the variable.
Node differentiateNode(const Node& node, const std::string& variable) {
    if (!node.mayContainVariable(variable))
        return Node();
    const std::vector<Node>& children = node.getChildren();
    std::vector<Node> derivs;
    derivs.reserve(children.size());
    for (const Node& child : children)
        derivs.push_back(differentiateNode(child, variable));
    Node result = Internal::differentiateOperation(node.getOperation(), children, std::move(derivs), variable);
    if (result.getSize() > MaxDerivativeSize)
        throw Exception("The derivative with respect to " + variable + " is too large: more than " +
                        std::to_string(MaxDerivativeSize) + " nodes");
    return result;
}

// Names are replaced in a single pass and the new name is not looked up again, so a map from x to
// y and y to x swaps the two variables. Function names are left alone, since only variable nodes
// are searched for.
Node renameNode(const Node& node, const std::map<std::string, std::string>& replacements) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::VARIABLE) {
        auto found = replacements.find(op.getName());
        if (found != replacements.end())
            return Node(new Operation::Variable(found->second));
        return node;
    }
    std::vector<Node> children;
    children.reserve(node.getChildren().size());
    for (const Node& child : node.getChildren())
        children.push_back(renameNode(child, replacements));
    return Node(op.clone(), std::move(children));
}

} // namespace

ParsedExpression::ParsedExpression() = default;

ParsedExpression::ParsedExpression(const ExpressionTreeNode& root) : root(root) {
}

ParsedExpression::ParsedExpression(ExpressionTreeNode&& root) : root(std::move(root)) {
}

const ExpressionTreeNode& ParsedExpression::getRootNode() const {
    return root;
}

double ParsedExpression::evaluate() const {
    return evaluate(Internal::noVariables());
}

double ParsedExpression::evaluate(const std::map<std::string, double>& variables) const {
    // This test stands outside the try block, so its message is not wrapped, and the handler below
    // can rely on having a root to print.
    if (root.isEmpty())
        throw Exception("Cannot evaluate an empty expression");
    try {
        return evaluateNode(root, variables);
    }
    catch (const Exception& e) {
        std::stringstream message;
        message << "Cannot evaluate expression \"" << root << "\": " << e.what();
        throw Exception(message.str());
    }
}

ParsedExpression ParsedExpression::optimize() const {
    if (root.isEmpty())
        return ParsedExpression();
    return ParsedExpression(optimizeNode(root));
}

ParsedExpression ParsedExpression::differentiate(const std::string& variable) const {
    if (root.isEmpty())
        return ParsedExpression();
    // The derivative is returned as built; optimize is not called here, so a caller who wants it
    // simplified has to ask for that.
    Node derivative = differentiateNode(root, variable);
    if (derivative.isEmpty())
        return ParsedExpression(constant(0.0));
    return ParsedExpression(std::move(derivative));
}

ParsedExpression ParsedExpression::renameVariables(const std::map<std::string, std::string>& replacements) const {
    if (root.isEmpty())
        return ParsedExpression();
    return ParsedExpression(renameNode(root, replacements));
}

CompiledExpression ParsedExpression::createCompiledExpression() const {
    return CompiledExpression(*this);
}

std::ostream& operator<<(std::ostream& out, const ParsedExpression& expression) {
    return out << expression.getRootNode();
}

} // namespace Dirado
