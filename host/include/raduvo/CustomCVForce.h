#ifndef RADUVO_CUSTOMCVFORCE_H_
#define RADUVO_CUSTOMCVFORCE_H_

#include "raduvo/Force.h"
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class TabulatedFunction;

/**
 * An energy given by an expression of collective variables: each variable is
 * the energy of another force, evaluated in an inner context over the same
 * particles. The expression may use the variables by name, global parameters
 * and tabulated functions. The force takes ownership of the variables'
 * forces and of the tabulated functions. Bad indices throw
 * "CustomCVForce: index out of range".
 */
class CustomCVForce : public Force {
public:
    explicit CustomCVForce(const std::string& energy);
    CustomCVForce(const CustomCVForce& other);
    CustomCVForce& operator=(const CustomCVForce&) = delete;
    ~CustomCVForce() override;

    const std::string& getEnergyFunction() const;
    void setEnergyFunction(const std::string& energy);

    /** Adds a collective variable: the energy of `variable`, which the force then owns. */
    int addCollectiveVariable(const std::string& name, Force* variable);
    int getNumCollectiveVariables() const;
    const std::string& getCollectiveVariableName(int index) const;
    const Force& getCollectiveVariable(int index) const;
    Force& getCollectiveVariable(int index);

    int addGlobalParameter(const std::string& name, double defaultValue);
    int getNumGlobalParameters() const;
    const std::string& getGlobalParameterName(int index) const;
    double getGlobalParameterDefaultValue(int index) const;
    void setGlobalParameterDefaultValue(int index, double value);

    /** Requests the derivative of the energy by a global parameter (which must be one of this force's). */
    int addEnergyParameterDerivative(const std::string& name);
    int getNumEnergyParameterDerivatives() const;
    const std::string& getEnergyParameterDerivativeName(int index) const;

    /** Adds a tabulated function, which the force then owns. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;

    /** Copies the tabulated functions into a context where the force is in use. */
    void updateParametersInContext(Context& context);
    /** Whether any collective variable uses periodic boundary conditions. */
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    std::string energy;
    std::vector<std::string> variableNames;
    std::vector<Force*> variables;
    std::vector<std::string> globalNames;
    std::vector<double> globalDefaults;
    std::vector<std::string> derivativeNames;
    std::vector<std::string> functionNames;
    std::vector<TabulatedFunction*> functions;
};

} // namespace RaduVO

#endif
