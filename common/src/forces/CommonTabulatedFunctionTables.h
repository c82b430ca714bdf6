#ifndef RADUVO_COMMONTABULATEDFUNCTIONTABLES_H_
#define RADUVO_COMMONTABULATEDFUNCTIONTABLES_H_

#include "ComputeArray.h"
#include "dirado/CustomFunction.h"
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class ComputeContext;
class TabulatedFunction;

/**
 * The device tables of a force's tabulated functions (compound and centroid
 * bonds): one float array "TabulatedFunction" per function, in the force's
 * order, holding computeFunctionCoefficients of the function, with the
 * function's update count at its last upload and the parameter row
 * (ranges, grid sizes) that the generated code holds as literals.
 *
 * A parameter update is checked whole before anything is uploaded
 * (prepareUpdate), so that a refused update changes nothing; the update
 * counts advance only once the upload succeeded (applyUpdate).
 */
class CommonTabulatedFunctionTables {
public:
    /** A function to upload again: its index and new coefficients. */
    typedef std::vector<std::pair<int, std::vector<float> > > Update;
    /**
     * Builds and uploads the tables of `functions` (named `names`), and
     * enters each function's placeholder under its name into `placeholders`.
     */
    void initialize(ComputeContext& cc, const std::vector<const TabulatedFunction*>& functions, const std::vector<std::string>& names,
            std::map<std::string, Dirado::CustomFunction*>& placeholders);
    /**
     * The functions whose update count changed, with their new coefficients.
     * Throws, before anything is uploaded, "Error uploading array
     * TabulatedFunction: The specified vector does not match the size of the
     * array" when a coefficient count changed, and "updateParametersInContext:
     * The range or grid of tabulated function <name> has changed" when the
     * values the generated code holds as constants changed.
     */
    Update prepareUpdate(ComputeContext& cc, const std::vector<const TabulatedFunction*>& functions, const std::vector<std::string>& names) const;
    /** Uploads the prepared coefficients and records the functions' update counts. */
    void applyUpdate(const Update& update, const std::vector<const TabulatedFunction*>& functions, const std::vector<std::string>& names);
    int getNumTables() const {
        return (int) tables.size();
    }
    ComputeArray& getTable(int index) {
        return *tables[index];
    }
    /** Floats per element of table `index`: 1 or 4. */
    int getWidth(int index) const {
        return widths[index];
    }
private:
    std::vector<std::unique_ptr<ComputeArray> > tables;
    std::vector<int> widths;
    std::vector<std::vector<double> > parameters;
    std::map<std::string, int> updateCounts;
};

} // namespace RaduVO

#endif
