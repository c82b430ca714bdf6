#ifndef RADUVO_COMPILEDEXPRESSIONSET_H_
#define RADUVO_COMPILEDEXPRESSIONSET_H_

#include "dirado/CompiledExpression.h"
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * One set of variable values shared by many compiled expressions: each name
 * has an index, and setting the value at an index reaches every registered
 * expression that uses the name. The values live in stable storage (a deque
 * never moves its elements when it grows), to which the expressions are bound
 * with setVariableLocations.
 *
 * The set stores references: a registered expression must outlive the set
 * and must not be moved or reassigned while registered.
 */
class CompiledExpressionSet {
public:
    CompiledExpressionSet();
    CompiledExpressionSet(const CompiledExpressionSet&) = delete;
    CompiledExpressionSet& operator=(const CompiledExpressionSet&) = delete;
    ~CompiledExpressionSet();
    /** Registers an expression and binds the variables it shares with the set. */
    void registerExpression(Dirado::CompiledExpression& expression);
    /** The index of a name: the existing one, or a new one (value 0) even if no expression uses it. */
    int getVariableIndex(const std::string& name);
    /** Sets a value; an index that getVariableIndex did not return throws. */
    void setVariable(int index, double value);
    /** The value at an index; an index that getVariableIndex did not return throws. */
    double getVariable(int index) const;
    int getNumVariables() const;
private:
    void checkIndex(int index) const;
    std::vector<Dirado::CompiledExpression*> expressions;
    std::map<std::string, int> indices;
    std::deque<double> values;
};

} // namespace RaduVO

#endif
