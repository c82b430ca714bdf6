#ifndef RADUVO_CUSTOMFORCETABLES_H_
#define RADUVO_CUSTOMFORCETABLES_H_

#include "ComputeArray.h"
#include "ExpressionUtilities.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The parameter update of a custom force's coefficient tables, in two steps
 * so that a refused update changes nothing: changedTableCoefficients computes
 * the new coefficients of every table whose host update count differs from
 * the one stored and checks the table count and each changed table's size
 * (throwing before anything is uploaded); uploadChangedTables then uploads
 * them and only after each upload stores that table's update count.
 * `Force` is any force with tabulated functions.
 */
template <class Force>
std::map<int, std::vector<float>> changedTableCoefficients(ExpressionUtilities& utilities, const Force& force,
        const std::vector<std::unique_ptr<ComputeArray>>& functionArrays, const std::map<std::string, int>& functionUpdateCounts) {
    if (force.getNumTabulatedFunctions() != (int) functionArrays.size())
        throw RaduVOException("updateParametersInContext: The number of tabulated functions has changed");
    std::map<int, std::vector<float>> changedTables;
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        auto count = functionUpdateCounts.find(force.getTabulatedFunctionName(i));
        if (count != functionUpdateCounts.end() && count->second == function.getUpdateCount())
            continue;
        int width;
        std::vector<float> coefficients = utilities.computeFunctionCoefficients(function, width);
        if (coefficients.size() != functionArrays[i]->getSize())
            throw RaduVOException("Error uploading array TabulatedFunction: The specified vector does not match the size of the array");
        changedTables[i] = coefficients;
    }
    return changedTables;
}

template <class Force>
void uploadChangedTables(const Force& force, const std::map<int, std::vector<float>>& changedTables,
        std::vector<std::unique_ptr<ComputeArray>>& functionArrays, std::map<std::string, int>& functionUpdateCounts) {
    for (auto& table : changedTables) {
        functionArrays[table.first]->upload(table.second);
        functionUpdateCounts[force.getTabulatedFunctionName(table.first)] = force.getTabulatedFunction(table.first).getUpdateCount();
    }
}

} // namespace RaduVO

#endif
