/*
 * Implements the expression tree as nodes that own their operation and their children by value.
 * Building a node checks its arity and caches a hash, size, depth and variable filter computed
 * from the children's cached values. Comparison and variable lookup use these caches to give early
 * answers without walking the subtree. Children are exposed only as const, so the caches stay in
 * step with the tree; copies and moves carry them along.
 */
#include "dirado/ExpressionTreeNode.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "ExpressionHelpers.h"
#include <cstring>
#include <functional>

namespace Dirado {

namespace {

// The result depends on the order of the calls, so operands in swapped order, as in a-b and b-a,
// normally hash differently.
std::size_t combineHash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashDouble(double value) {
    if (value == 0.0)
        value = 0.0;   // +0 and -0 compare equal, so they must hash alike
    // The bits are copied out because reading a double through an integer pointer would break the
    // aliasing rules.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return std::hash<std::uint64_t>()(bits);
}

// Maps a name to one of 64 bits by the low six bits of its hash: a hash ending in 5 there gives
// the mask 32. Different names can share a bit.
std::uint64_t variableBit(const std::string& name) {
    return std::uint64_t(1) << (std::hash<std::string>()(name) & 63);
}

// Hash of an operation's id and parameters, consistent with Operation::operator==.
std::size_t hashOperation(const Operation& op, Operation::Id id) {
    std::size_t h = std::hash<int>()(id);
    switch (id) {
    case Operation::CONSTANT:
        return combineHash(h, hashDouble(static_cast<const Operation::Constant&>(op).getValue()));
    case Operation::VARIABLE:
        return combineHash(h, std::hash<std::string>()(static_cast<const Operation::Variable&>(op).getVariableName()));
    // Uses the same two things that Custom::operator== compares, name and derivative orders. The
    // function object takes part in neither.
    case Operation::CUSTOM: {
        const Operation::Custom& c = static_cast<const Operation::Custom&>(op);
        h = combineHash(h, std::hash<std::string>()(c.getFunctionName()));
        for (int order : c.getDerivOrder())
            h = combineHash(h, std::hash<int>()(order));
        return h;
    }
    case Operation::ADD_CONSTANT:
    case Operation::MULTIPLY_CONSTANT:
    case Operation::POWER_CONSTANT:
        return combineHash(h, hashDouble(Internal::constantParameter(op)));
    // The remaining operations carry no parameter and compare equal by id alone, so the id is
    // enough.
    default:
        return h;
    }
}

// Runs in the member initializers, so a null operation is rejected before initialize dereferences
// it.
Operation* checkedOperation(Operation* operation) {
    if (operation == nullptr)
        throw Exception("ExpressionTreeNode: null operation");
    return operation;
}

} // namespace

// An empty node has size 0 while a built one has at least 1, so the two never compare equal.
ExpressionTreeNode::ExpressionTreeNode() : hash(0), size(0), variableFilter(0), depth(0) {
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation) : operation(checkedOperation(operation)) {
    initialize();
}

// Takes ownership of the operation but copies the child with its whole subtree; the overloads with
// rvalue children avoid that copy.
ExpressionTreeNode::ExpressionTreeNode(Operation* operation, const ExpressionTreeNode& child)
        : operation(checkedOperation(operation)) {
    children.push_back(child);
    initialize();
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation, const ExpressionTreeNode& child1, const ExpressionTreeNode& child2)
        : operation(checkedOperation(operation)) {
    children.reserve(2);
    children.push_back(child1);
    children.push_back(child2);
    initialize();
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation, const std::vector<ExpressionTreeNode>& children)
        : operation(checkedOperation(operation)), children(children) {
    initialize();
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation, ExpressionTreeNode&& child)
        : operation(checkedOperation(operation)) {
    children.push_back(std::move(child));
    initialize();
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation, ExpressionTreeNode&& child1, ExpressionTreeNode&& child2)
        : operation(checkedOperation(operation)) {
    children.reserve(2);
    children.push_back(std::move(child1));
    children.push_back(std::move(child2));
    initialize();
}

ExpressionTreeNode::ExpressionTreeNode(Operation* operation, std::vector<ExpressionTreeNode>&& children)
        : operation(checkedOperation(operation)), children(std::move(children)) {
    // Here the parameter has been moved from; initialize works on the member of the same name.
    initialize();
}

// A deep copy: the operation is cloned and the children copy themselves recursively. The cached
// fields are still valid for an identical tree and need no new computation.
ExpressionTreeNode::ExpressionTreeNode(const ExpressionTreeNode& other)
        : operation(other.operation ? other.operation->clone() : nullptr), children(other.children),
          hash(other.hash), size(other.size), variableFilter(other.variableFilter), depth(other.depth) {
}

// Leaves other as a proper empty node, with all cached fields back at 0. Being noexcept lets
// std::vector move nodes instead of deep-copying them when it grows.
ExpressionTreeNode::ExpressionTreeNode(ExpressionTreeNode&& other) noexcept
        : operation(std::move(other.operation)), children(std::move(other.children)),
          hash(other.hash), size(other.size), variableFilter(other.variableFilter), depth(other.depth) {
    other.children.clear();
    other.hash = 0;
    other.size = 0;
    other.variableFilter = 0;
    other.depth = 0;
}

ExpressionTreeNode& ExpressionTreeNode::operator=(const ExpressionTreeNode& other) {
    if (this != &other) {
        // Copying first keeps this node unchanged if the copy throws. It also allows other to be a
        // descendant of this node, since it is read before the old children are released.
        ExpressionTreeNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ExpressionTreeNode& ExpressionTreeNode::operator=(ExpressionTreeNode&& other) noexcept {
    if (this != &other) {
        operation = std::move(other.operation);
        children = std::move(other.children);
        hash = other.hash;
        size = other.size;
        variableFilter = other.variableFilter;
        depth = other.depth;
        other.children.clear();
        other.hash = 0;
        other.size = 0;
        other.variableFilter = 0;
        other.depth = 0;
    }
    return *this;
}

ExpressionTreeNode::~ExpressionTreeNode() = default;

// Looks only at the direct children, so the cost does not grow with the subtree. For x+2 both
// leaves have size 1 and depth 1, which gives the sum size 3 and depth 2.
void ExpressionTreeNode::initialize() {
    // The operation is owned from here on, so a throw below frees it.
    if ((int) children.size() != operation->getNumArguments())
        throw Exception("wrong number of arguments to " + operation->getName());
    Operation::Id id = operation->getId();
    hash = hashOperation(*operation, id);
    size = 1;
    depth = 0;
    variableFilter = 0;
    if (id == Operation::VARIABLE)
        variableFilter = variableBit(static_cast<const Operation::Variable&>(*operation).getVariableName());
    // Rejecting empty children here means that code walking a built tree can call getOperation on
    // any child without checking.
    for (const ExpressionTreeNode& child : children) {
        if (child.isEmpty())
            throw Exception("ExpressionTreeNode: empty child of " + operation->getName());
        hash = combineHash(hash, child.hash);
        size += child.size;
        variableFilter |= child.variableFilter;
        if (child.depth > depth)
            depth = child.depth;
    }
    depth += 1;
}

// Throws on an empty node, so callers that may hold one test isEmpty first.
const Operation& ExpressionTreeNode::getOperation() const {
    if (!operation)
        throw Exception("ExpressionTreeNode: the node is empty");
    return *operation;
}

const std::vector<ExpressionTreeNode>& ExpressionTreeNode::getChildren() const {
    return children;
}

bool ExpressionTreeNode::isEmpty() const {
    return !operation;
}

// Differing hashes or sizes settle most unequal pairs at once. Equal hashes prove nothing, so the
// trees are then compared in full.
bool ExpressionTreeNode::operator==(const ExpressionTreeNode& other) const {
    if (hash != other.hash || size != other.size)
        return false;
    if (!operation || !other.operation)
        return !operation && !other.operation;
    if (*operation != *other.operation)
        return false;
    // Equal operations have the same number of arguments, so the index is also valid for the other
    // node's children.
    for (std::size_t i = 0; i < children.size(); i++)
        if (children[i] != other.children[i])
            return false;
    return true;
}

bool ExpressionTreeNode::operator!=(const ExpressionTreeNode& other) const {
    return !(*this == other);
}

int ExpressionTreeNode::getDepth() const {
    return depth;
}

std::size_t ExpressionTreeNode::getSize() const {
    return size;
}

// False means that the variable is certainly absent; true means only that it may occur, because
// names can share a bit. An empty node answers false.
bool ExpressionTreeNode::mayContainVariable(const std::string& name) const {
    return (variableFilter & variableBit(name)) != 0;
}

// Writes the tree as text, and an empty node as nothing. Binary operations are always
// parenthesized, so the grouping shows without precedence rules, as in (x-(y-z)).
std::ostream& operator<<(std::ostream& out, const ExpressionTreeNode& node) {
    if (node.isEmpty())
        return out;
    const Operation& op = node.getOperation();
    const std::vector<ExpressionTreeNode>& children = node.getChildren();
    switch (op.getId()) {
    case Operation::CONSTANT:
    case Operation::VARIABLE:
        out << op.getName();
        break;
    case Operation::ADD:
    case Operation::SUBTRACT:
    case Operation::MULTIPLY:
    case Operation::DIVIDE:
    case Operation::POWER:
        out << "(" << children[0] << op.getName() << children[1] << ")";
        break;
    case Operation::NEGATE:
        out << "-(" << children[0] << ")";
        break;
    // The names of these operations hold a placeholder instead of the number, so the value is
    // fetched separately: AddConstant(2) over x prints as (2+x).
    case Operation::ADD_CONSTANT:
        out << "(" << Internal::formatNumber(Internal::constantParameter(op)) << "+" << children[0] << ")";
        break;
    case Operation::MULTIPLY_CONSTANT:
        out << "(" << Internal::formatNumber(Internal::constantParameter(op)) << "*" << children[0] << ")";
        break;
    case Operation::POWER_CONSTANT:
        out << "(" << children[0] << "^" << Internal::formatNumber(Internal::constantParameter(op)) << ")";
        break;
    // Function style, such as atan2(y,x). A custom function's derivative orders are not shown, so
    // a derivative prints under the plain function name.
    default:
        out << op.getName() << "(";
        for (std::size_t i = 0; i < children.size(); i++)
            out << (i > 0 ? "," : "") << children[i];
        out << ")";
    }
    return out;
}

} // namespace Dirado
