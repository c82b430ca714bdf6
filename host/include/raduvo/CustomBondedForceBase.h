#ifndef RADUVO_CUSTOMBONDEDFORCEBASE_H_
#define RADUVO_CUSTOMBONDEDFORCEBASE_H_

#include "raduvo/Force.h"
#include "raduvo/TabulatedFunction.h"
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * What the custom bonded forces (custom bond, angle, torsion, external,
 * compound-bond and centroid-bond) have in common: an energy expression,
 * named per-term parameters, global parameters with default values, the
 * global parameters whose energy derivatives are wanted, tabulated
 * functions and the periodic-boundary flag.
 *
 * The members are protected; each force lifts into its public interface
 * (with `using`) those its kind has, and names the per-term parameters
 * after its terms (addPerBondParameter, ...). Index arguments out of range
 * throw "<Class>: index out of range". A plain copyable value: copies own
 * copies of the tabulated functions.
 */
class CustomBondedForceBase : public Force {
public:
    ~CustomBondedForceBase() override;
protected:
    CustomBondedForceBase(const char* className, const std::string& energy);
    CustomBondedForceBase(const CustomBondedForceBase& other);
    CustomBondedForceBase& operator=(const CustomBondedForceBase& other);

    const std::string& getEnergyFunction() const;
    void setEnergyFunction(const std::string& energy);
    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    void setGlobalParameterName(int index, const std::string& name);
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);
    /** The name must be one of the global parameters when a Context is created. */
    int addEnergyParameterDerivative(const std::string& name);
    int getNumEnergyParameterDerivatives() const;
    const std::string& getEnergyParameterDerivativeName(int index) const;
    /** Takes ownership of function. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;
    /** Whether distances use the minimum image (default false). */
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;

    int addTermParameter(const std::string& name);
    int getNumTermParameters() const;
    const std::string& getTermParameterName(int index) const;
    void setTermParameterName(int index, const std::string& name);

    /** Throws "<Class>: index out of range" unless 0 <= index < size. */
    void checkIndex(int index, size_t size) const;
    const char* className;
private:
    struct GlobalInfo {
        std::string name;
        double defaultValue;
    };
    struct FunctionInfo {
        std::string name;
        std::unique_ptr<TabulatedFunction> function;
    };
    std::string energy;
    std::vector<std::string> termParameterNames;
    std::vector<GlobalInfo> globals;
    std::vector<std::string> derivativeNames;
    std::vector<FunctionInfo> functions;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
