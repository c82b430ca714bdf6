/*
 * Flattens an expression tree into a list of instructions over one array of doubles, so that
 * repeated evaluation needs no recursion. Construction collects the variable names, gives each one
 * a storage location and lays out the array; evaluate then runs the list in order. Instructions
 * point at operations inside the object's own tree, so a copy has to compile again. Callers write
 * inputs through the variable locations before they evaluate.
 */
#include "dirado/CompiledExpression.h"
#include "dirado/Exception.h"
#include "dirado/Operation.h"
#include "dirado/ParsedExpression.h"
#include "ExpressionHelpers.h"
#include <algorithm>
#include <sstream>

namespace Dirado {

namespace {

void collectVariables(const ExpressionTreeNode& node, std::set<std::string>& names) {
    if (node.getOperation().getId() == Operation::VARIABLE)
        names.insert(node.getOperation().getName());
    for (const ExpressionTreeNode& child : node.getChildren())
        collectVariables(child, names);
}

} // namespace

CompiledExpression::CompiledExpression() {
    compile();
}

CompiledExpression::CompiledExpression(const ParsedExpression& expression) : root(expression.getRootNode()) {
    compile();
}

// The list is rebuilt because the instructions of other point into its tree. Locations that aimed
// at the values of other are turned to the copied ones; external locations stay shared.
CompiledExpression::CompiledExpression(const CompiledExpression& other)
        : root(other.root), ownValues(other.ownValues) {
    compile();
    for (std::size_t i = 0; i < locations.size(); i++) {
        bool internal = (other.locations[i] == &other.ownValues[i]);
        locations[i] = internal ? &ownValues[i] : other.locations[i];
    }
}

// Operations and values live on the heap and only change owner, so the stored pointers stay valid.
CompiledExpression::CompiledExpression(CompiledExpression&& other) noexcept = default;

CompiledExpression& CompiledExpression::operator=(const CompiledExpression& other) {
    if (this != &other) {
        CompiledExpression copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CompiledExpression& CompiledExpression::operator=(CompiledExpression&& other) noexcept = default;

CompiledExpression::~CompiledExpression() = default;

// Slot 0 of the workspace receives the result. Every other node writes its
// value straight into its slot in the argument block of its parent, so each
// operation finds its arguments contiguous and nothing is copied between
// instructions; constants are written once, here.
void CompiledExpression::compile() {
    variables.clear();
    instructions.clear();
    // Slot 0 exists even for an empty expression, which therefore evaluates to 0.
    workspace.assign(1, 0.0);
    if (root.isEmpty()) {
        variableNames.clear();
        ownValues.clear();
        locations.clear();
        return;
    }
    collectVariables(root, variables);
    // The set iterates in sorted order, which the binary searches by name rely on.
    variableNames.assign(variables.begin(), variables.end());
    // Resizing keeps values already present, which the copy constructor needs. It must come before
    // the addresses are taken, as it can move the storage.
    ownValues.resize(variableNames.size(), 0.0);
    locations.resize(variableNames.size());
    for (std::size_t i = 0; i < locations.size(); i++)
        locations[i] = &ownValues[i];
    compileNode(root, 0);
}

// Emits children before their parent. For x+2*y, Add takes slots 1 and 2 and Multiply takes 3 and
// 4; 2 is stored in slot 3, and the list is x to 1, y to 4, Multiply to 2, Add to 0.
void CompiledExpression::compileNode(const ExpressionTreeNode& node, int slot) {
    const Operation& op = node.getOperation();
    if (op.getId() == Operation::CONSTANT && node.getChildren().empty()) {
        double value;
        if (Internal::isConstant(node, value)) {
            workspace[slot] = value;
            return;
        }
    }
    if (op.getId() == Operation::VARIABLE) {
        auto found = std::lower_bound(variableNames.begin(), variableNames.end(), op.getName());
        instructions.push_back({nullptr, (int) (found - variableNames.begin()), 0, slot});
        return;
    }
    int n = (int) node.getChildren().size();
    int argStart = (int) workspace.size();
    // The whole block is reserved before recursing, so that the arguments stay adjacent. An
    // operation without arguments still gets one slot, which keeps argStart inside the array.
    workspace.resize(workspace.size() + std::max(n, 1), 0.0);
    for (int i = 0; i < n; i++)
        compileNode(node.getChildren()[i], argStart + i);
    instructions.push_back({&op, -1, argStart, slot});
}

const std::set<std::string>& CompiledExpression::getVariables() const {
    return variables;
}

// The reference is to the current location, so one fetched before setVariableLocations may no
// longer feed evaluate.
double& CompiledExpression::getVariableReference(const std::string& name) {
    auto found = std::lower_bound(variableNames.begin(), variableNames.end(), name);
    if (found == variableNames.end() || *found != name) {
        std::stringstream message;
        message << "Unknown variable " << name << " in expression \"" << root << "\"";
        throw Exception(message.str());
    }
    return *locations[found - variableNames.begin()];
}

// Names missing from the map keep their location, and a null pointer restores the internal value.
// The pointers are kept, so their targets must outlive their use here.
void CompiledExpression::setVariableLocations(std::map<std::string, double*>& newLocations) {
    for (std::size_t i = 0; i < variableNames.size(); i++) {
        auto found = newLocations.find(variableNames[i]);
        if (found != newLocations.end())
            locations[i] = (found->second != nullptr ? found->second : &ownValues[i]);
    }
}

double CompiledExpression::evaluate() const {
    double* w = workspace.data();
    // Variables were turned into loads, so no operation looks a name up in this map.
    const std::map<std::string, double>& none = Internal::noVariables();
    for (const Instruction& in : instructions) {
        if (in.operation == nullptr)
            w[in.result] = *locations[in.variable];
        else
            w[in.result] = in.operation->evaluate(w + in.argStart, none);
    }
    return w[0];
}

} // namespace Dirado
