/*
 * Describes an energy expression over collective variables, each of which is itself a Force,
 * together with global parameters and tabulated functions. Names and contents lie in parallel
 * vectors, such as variableNames with variables or globalNames with globalDefaults, so one index
 * must mean the same entry in both. The variables and functions are owned through raw pointers,
 * which are duplicated on copying and deleted in the destructor. createImpl() passes the
 * definition to CustomCVForceImpl, and updateParametersInContext() later forwards changes to that
 * object.
 */
#include "raduvo/CustomCVForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/CustomCVForceImpl.h"

namespace RaduVO {

namespace {

// Throws unless the index lies between 0 and size-1; for an empty list no index is valid.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("CustomCVForce: index out of range");
}

} // namespace

CustomCVForce::CustomCVForce(const std::string& energy) : energy(energy) {
}

// Names and defaults can be copied as values, but the pointers need new objects behind them: with
// shared pointers both destructors would delete the same forces and functions. The loops keep the
// order, so the duplicates still line up with the copied names.
CustomCVForce::CustomCVForce(const CustomCVForce& other)
        : Force(other), energy(other.energy), variableNames(other.variableNames), globalNames(other.globalNames),
          globalDefaults(other.globalDefaults), derivativeNames(other.derivativeNames), functionNames(other.functionNames) {
    for (const Force* variable : other.variables)
        variables.push_back(variable->clone());
    for (const TabulatedFunction* function : other.functions)
        functions.push_back(function->Copy());
}

CustomCVForce::~CustomCVForce() {
    for (Force* variable : variables)
        delete variable;
    for (TabulatedFunction* function : functions)
        delete function;
}

const std::string& CustomCVForce::getEnergyFunction() const {
    return energy;
}

void CustomCVForce::setEnergyFunction(const std::string& energy) {
    this->energy = energy;
}

// Takes ownership of the force, which the destructor deletes, so it must be allocated with new and
// added only once. Since null is refused before the first push, a rejected call leaves both
// vectors equally long.
int CustomCVForce::addCollectiveVariable(const std::string& name, Force* variable) {
    if (variable == nullptr)
        throw RaduVOException("CustomCVForce: a collective variable needs a force");
    variableNames.push_back(name);
    variables.push_back(variable);
    return (int) variables.size()-1;
}

int CustomCVForce::getNumCollectiveVariables() const {
    return (int) variables.size();
}

const std::string& CustomCVForce::getCollectiveVariableName(int index) const {
    checkIndex(index, variableNames.size());
    return variableNames[index];
}

const Force& CustomCVForce::getCollectiveVariable(int index) const {
    checkIndex(index, variables.size());
    return *variables[index];
}

// Changes made through this reference reach the stored force, but not the clones that
// CustomCVForceImpl::initialize() has already placed in its inner system.
Force& CustomCVForce::getCollectiveVariable(int index) {
    checkIndex(index, variables.size());
    return *variables[index];
}

int CustomCVForce::addGlobalParameter(const std::string& name, double defaultValue) {
    globalNames.push_back(name);
    globalDefaults.push_back(defaultValue);
    return (int) globalNames.size()-1;
}

int CustomCVForce::getNumGlobalParameters() const {
    return (int) globalNames.size();
}

const std::string& CustomCVForce::getGlobalParameterName(int index) const {
    checkIndex(index, globalNames.size());
    return globalNames[index];
}

double CustomCVForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globalDefaults.size());
    return globalDefaults[index];
}

void CustomCVForce::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globalDefaults.size());
    globalDefaults[index] = value;
}

// The global parameter must be added first, because the name is searched among those present at
// the time of the call. If "k" is the only global, the first request for "k" returns 0 and a
// request for "x" throws. Requesting "k" again adds a second entry with index 1.
int CustomCVForce::addEnergyParameterDerivative(const std::string& name) {
    for (const std::string& global : globalNames)
        if (global == name) {
            derivativeNames.push_back(name);
            return (int) derivativeNames.size()-1;
        }
    throw RaduVOException("CustomCVForce: the energy parameter derivative '" + name + "' is not a global parameter of the force");
}

int CustomCVForce::getNumEnergyParameterDerivatives() const {
    return (int) derivativeNames.size();
}

const std::string& CustomCVForce::getEnergyParameterDerivativeName(int index) const {
    checkIndex(index, derivativeNames.size());
    return derivativeNames[index];
}

// The force owns the function from here on and deletes it in its destructor. As with the
// variables, null is refused before either vector grows.
int CustomCVForce::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException("CustomCVForce: a tabulated function must not be null");
    functionNames.push_back(name);
    functions.push_back(function);
    return (int) functions.size()-1;
}

int CustomCVForce::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomCVForce::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index];
}

TabulatedFunction& CustomCVForce::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index];
}

const std::string& CustomCVForce::getTabulatedFunctionName(int index) const {
    checkIndex(index, functionNames.size());
    return functionNames[index];
}

// The cast is to a reference, so an impl of another type raises std::bad_cast instead of giving a
// null pointer.
void CustomCVForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomCVForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// One periodic variable is enough to make the whole force periodic; without variables the answer
// is false.
bool CustomCVForce::usesPeriodicBoundaryConditions() const {
    for (const Force* variable : variables)
        if (variable->usesPeriodicBoundaryConditions())
            return true;
    return false;
}

// The caller receives a new object and owns it, along with its duplicated variables and functions.
Force* CustomCVForce::clone() const {
    return new CustomCVForce(*this);
}

ForceImpl* CustomCVForce::createImpl() const {
    return new CustomCVForceImpl(*this);
}

} // namespace RaduVO
