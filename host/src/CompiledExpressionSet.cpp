/*
 * Lets several compiled expressions read their variables from one shared array of values.
 * Variables are created on demand by getVariableIndex, and setVariable then changes a value for
 * the expressions bound to it. Expressions and variables may be added in either order, since both
 * paths pass on addresses. Expressions are kept as pointers, so they must outlive the set and stay
 * where they are.
 */
#include "raduvo/internal/CompiledExpressionSet.h"
#include "raduvo/RaduVOException.h"
#include <algorithm>

namespace RaduVO {

CompiledExpressionSet::CompiledExpressionSet() = default;

CompiledExpressionSet::~CompiledExpressionSet() = default;

void CompiledExpressionSet::registerExpression(Dirado::CompiledExpression& expression) {
    if (std::find(expressions.begin(), expressions.end(), &expression) == expressions.end())
        expressions.push_back(&expression);
    std::map<std::string, double*> locations;
    // Names without an index yet are skipped; getVariableIndex supplies their address when it
    // creates them.
    for (const std::string& name : expression.getVariables()) {
        auto found = indices.find(name);
        if (found != indices.end())
            locations[name] = &values[found->second];
    }
    expression.setVariableLocations(locations);
}

int CompiledExpressionSet::getVariableIndex(const std::string& name) {
    auto found = indices.find(name);
    if (found != indices.end())
        return found->second;
    int index = (int) values.size();
    // Addresses handed out earlier are not renewed here, so growing values must leave its existing
    // elements in place.
    values.push_back(0.0);
    indices[name] = index;
    std::map<std::string, double*> locations = {{name, &values[index]}};
    for (Dirado::CompiledExpression* expression : expressions)
        expression->setVariableLocations(locations);
    return index;
}

void CompiledExpressionSet::checkIndex(int index) const {
    if (index < 0 || index >= (int) values.size())
        throw RaduVOException("CompiledExpressionSet: index out of range");
}

void CompiledExpressionSet::setVariable(int index, double value) {
    checkIndex(index);
    values[index] = value;
}

double CompiledExpressionSet::getVariable(int index) const {
    checkIndex(index);
    return values[index];
}

int CompiledExpressionSet::getNumVariables() const {
    return (int) values.size();
}

} // namespace RaduVO
