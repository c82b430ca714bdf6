/*
 * Keeps the coefficient tables of tabulated functions on the device and refreshes those whose
 * function has changed. initialize builds everything once; later updates call prepareUpdate, which
 * only computes and checks, and then applyUpdate with the same function and name lists. Tables,
 * widths and parameter rows share the function's index, whereas update counts are looked up by
 * name.
 */
#include "CommonTabulatedFunctionTables.h"
#include "ComputeContext.h"
#include "ExpressionUtilities.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"

namespace RaduVO {

// Entries are appended to tables and widths, so this is meant to run once per object. The
// placeholders let the expression parser recognise the functions by name.
void CommonTabulatedFunctionTables::initialize(ComputeContext& cc, const std::vector<const TabulatedFunction*>& functions,
        const std::vector<std::string>& names, std::map<std::string, Dirado::CustomFunction*>& placeholders) {
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    parameters = utilities.computeFunctionParameters(functions);
    for (size_t i = 0; i < functions.size(); i++) {
        updateCounts[names[i]] = functions[i]->getUpdateCount();
        placeholders[names[i]] = utilities.getFunctionPlaceholder(*functions[i]);
        int width;
        const std::vector<float> coefficients = utilities.computeFunctionCoefficients(*functions[i], width);
        tables.emplace_back(new ComputeArray());
        tables.back()->initialize(cc, coefficients.size(), sizeof(float), "TabulatedFunction");
        tables.back()->upload(coefficients);
        widths.push_back(width);
    }
}

CommonTabulatedFunctionTables::Update CommonTabulatedFunctionTables::prepareUpdate(ComputeContext& cc,
        const std::vector<const TabulatedFunction*>& functions, const std::vector<std::string>& names) const {
    ExpressionUtilities& utilities = cc.getExpressionUtilities();
    Update update;
    for (size_t i = 0; i < functions.size() && i < tables.size(); i++) {
        const auto recorded = updateCounts.find(names[i]);
        // A name without a recorded count is treated as changed. If only the second of three
        // functions changed, the result holds a single entry with index 1.
        if (recorded != updateCounts.end() && recorded->second == functions[i]->getUpdateCount())
            continue;
        int width;
        std::vector<float> coefficients = utilities.computeFunctionCoefficients(*functions[i], width);
        if (coefficients.size() != tables[i]->getSize())
            throw RaduVOException("Error uploading array "+tables[i]->getName()+": The specified vector does not match the size of the array");
        // The size can match while the range differs, so the parameter row is compared as well.
        if (utilities.computeFunctionParameters({functions[i]})[0] != parameters[i])
            throw RaduVOException("updateParametersInContext: The range or grid of tabulated function "+names[i]+" has changed");
        update.emplace_back((int) i, std::move(coefficients));
    }
    return update;
}

void CommonTabulatedFunctionTables::applyUpdate(const Update& update, const std::vector<const TabulatedFunction*>& functions,
        const std::vector<std::string>& names) {
    for (auto& entry : update) {
        tables[entry.first]->upload(entry.second);
        // Recorded after the upload, so if an upload throws, that table keeps its old count and
        // the next prepareUpdate selects it again.
        updateCounts[names[entry.first]] = functions[entry.first]->getUpdateCount();
    }
}

} // namespace RaduVO
