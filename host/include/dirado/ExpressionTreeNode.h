#ifndef DIRADO_EXPRESSIONTREENODE_H_
#define DIRADO_EXPRESSIONTREENODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <ostream>
#include <vector>

namespace Dirado {

class Operation;

/**
 * One node of an expression tree: an Operation and its argument subtrees.
 * A node owns its operation and its children; copies are deep. A node is
 * immutable once built, which lets it cache a structural hash (so unequal
 * subtrees are told apart without walking them), its depth and its size.
 *
 * The rvalue constructors move the children in instead of copying them;
 * the library uses them when it builds trees bottom-up.
 */
class ExpressionTreeNode {
public:
    /** An empty node (no operation); getOperation() on it throws. */
    ExpressionTreeNode();
    /** Takes ownership of the operation, which must take 0 arguments. */
    ExpressionTreeNode(Operation* operation);
    ExpressionTreeNode(Operation* operation, const ExpressionTreeNode& child);
    ExpressionTreeNode(Operation* operation, const ExpressionTreeNode& child1, const ExpressionTreeNode& child2);
    ExpressionTreeNode(Operation* operation, const std::vector<ExpressionTreeNode>& children);
    ExpressionTreeNode(Operation* operation, ExpressionTreeNode&& child);
    ExpressionTreeNode(Operation* operation, ExpressionTreeNode&& child1, ExpressionTreeNode&& child2);
    ExpressionTreeNode(Operation* operation, std::vector<ExpressionTreeNode>&& children);
    ExpressionTreeNode(const ExpressionTreeNode& other);
    ExpressionTreeNode(ExpressionTreeNode&& other) noexcept;
    ExpressionTreeNode& operator=(const ExpressionTreeNode& other);
    ExpressionTreeNode& operator=(ExpressionTreeNode&& other) noexcept;
    ~ExpressionTreeNode();

    /** The node's operation; throws Dirado::Exception on an empty node. */
    const Operation& getOperation() const;
    const std::vector<ExpressionTreeNode>& getChildren() const;
    /** True for a default-constructed node. */
    bool isEmpty() const;
    /** Deep structural equality: equal operations (Operation::operator==) and equal children in order. */
    bool operator==(const ExpressionTreeNode& other) const;
    bool operator!=(const ExpressionTreeNode& other) const;
    /** Levels of the tree below and including this node (0 for an empty node). */
    int getDepth() const;
    /** Nodes in the tree (0 for an empty node). */
    std::size_t getSize() const;
    /**
     * False only when the tree certainly contains no variable of this name
     * (a 64-bit filter of the variable names below the node); lets
     * differentiation skip subtrees without walking them.
     */
    bool mayContainVariable(const std::string& name) const;
private:
    void initialize();
    std::unique_ptr<Operation> operation;
    std::vector<ExpressionTreeNode> children;
    std::size_t hash;
    std::size_t size;
    std::uint64_t variableFilter;
    int depth;
};

/**
 * Prints the tree: variables and constants by their names, the binary
 * operators as "(a op b)", negation as "-(a)", the constant-carrying forms as
 * "(c+a)", "(c*a)", "(a^c)", everything else as "name(arg1,arg2,...)".
 */
std::ostream& operator<<(std::ostream& out, const ExpressionTreeNode& node);

} // namespace Dirado

#endif
