#ifndef DIRADO_COMPILEDEXPRESSION_H_
#define DIRADO_COMPILEDEXPRESSION_H_

#include "dirado/ExpressionTreeNode.h"
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Dirado {

class Operation;
class ParsedExpression;

/**
 * An expression flattened into a list of instructions for repeated
 * evaluation. evaluate() allocates nothing: every intermediate value has a
 * fixed slot in a workspace sized when the expression is compiled, and the
 * results equal ParsedExpression::evaluate bit for bit (the same operation
 * code computes them).
 *
 * Each variable reads either the expression's own storage (the default,
 * initialised to 0 and reached through getVariableReference) or an external
 * location bound with setVariableLocations. A copy keeps the external
 * bindings and gets its own internal storage holding the same values.
 *
 * evaluate() is const but writes the private workspace: one object must not
 * be evaluated on two threads at once (give each thread its own copy).
 */
class CompiledExpression {
public:
    /** An expression without variables that evaluates to 0. */
    CompiledExpression();
    explicit CompiledExpression(const ParsedExpression& expression);
    CompiledExpression(const CompiledExpression& other);
    CompiledExpression(CompiledExpression&& other) noexcept;
    CompiledExpression& operator=(const CompiledExpression& other);
    CompiledExpression& operator=(CompiledExpression&& other) noexcept;
    ~CompiledExpression();
    /** The names of the variables the expression reads. */
    const std::set<std::string>& getVariables() const;
    /**
     * The location the variable is read from (internal storage, or the bound
     * external location); a name the expression does not use throws.
     */
    double& getVariableReference(const std::string& name);
    /**
     * Binds each variable found in the map to the given location, which must
     * outlive the binding. Names the expression does not use are ignored; a
     * null pointer returns the variable to internal storage.
     */
    void setVariableLocations(std::map<std::string, double*>& locations);
    double evaluate() const;
private:
    struct Instruction {
        const Operation* operation;   // null for a variable load
        int variable;                 // index into locations, for a variable load
        int argStart;                 // first workspace slot of the arguments
        int result;                   // workspace slot that receives the value
    };
    void compile();
    void compileNode(const ExpressionTreeNode& node, int slot);
    ExpressionTreeNode root;
    std::set<std::string> variables;
    std::vector<std::string> variableNames;   // the names of `variables` in set order
    std::vector<double> ownValues;            // internal storage, one per variable
    std::vector<double*> locations;           // where each variable is read from
    std::vector<Instruction> instructions;    // post-order: arguments before their users
    mutable std::vector<double> workspace;    // constants pre-filled; slot 0 holds the result
};

} // namespace Dirado

#endif
