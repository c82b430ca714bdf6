/*
 * Holds what the custom bonded forces share: the energy expression, global parameters, derivative
 * names, tabulated functions, the periodic flag and the names of the per-term parameters. Derived
 * classes such as CustomCentroidBondForce keep their own list of terms and forward their per-bond
 * or per-particle names to the term parameter methods here. Entries are appended and then
 * addressed by the index that the add method returned. The tabulated functions are owned through
 * unique_ptr, so copying is written out by hand to duplicate them.
 */
#include "raduvo/CustomBondedForceBase.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

CustomBondedForceBase::CustomBondedForceBase(const char* className, const std::string& energy) : className(className), energy(energy) {
}

// Leaves the copying to the assignment operator, so that the members are listed in one place. A
// field added to the class must be added there too, or clones of the derived forces would lose it.
CustomBondedForceBase::CustomBondedForceBase(const CustomBondedForceBase& other) : Force(other), className(other.className) {
    *this = other;
}

CustomBondedForceBase& CustomBondedForceBase::operator=(const CustomBondedForceBase& other) {
    if (this == &other)
        return *this;
    // Copy the functions first, so that a failing Copy leaves this object unchanged.
    std::vector<FunctionInfo> newFunctions;
    for (const FunctionInfo& f : other.functions)
        newFunctions.push_back(FunctionInfo{f.name, std::unique_ptr<TabulatedFunction>(f.function->Copy())});
    Force::operator=(other);
    // This destroys the functions held so far, so references obtained earlier from
    // getTabulatedFunction() on this object become invalid.
    functions = std::move(newFunctions);
    className = other.className;
    energy = other.energy;
    termParameterNames = other.termParameterNames;
    globals = other.globals;
    derivativeNames = other.derivativeNames;
    usePeriodic = other.usePeriodic;
    return *this;
}

CustomBondedForceBase::~CustomBondedForceBase() = default;

// Valid indices run from 0 to size-1: with 3 entries, 2 passes while 3 and -1 throw, and an empty
// list rejects every index. The message starts with className, which tells the caller which
// concrete force raised it.
void CustomBondedForceBase::checkIndex(int index, size_t size) const {
    if (index < 0 || index >= (int) size)
        throw RaduVOException(std::string(className)+": index out of range");
}

const std::string& CustomBondedForceBase::getEnergyFunction() const {
    return energy;
}

void CustomBondedForceBase::setEnergyFunction(const std::string& e) {
    energy = e;
}

// Returns the index of the new entry, 0 for the first. The name is not compared with earlier ones,
// so a repeated name gets an entry of its own.
int CustomBondedForceBase::addGlobalParameter(const std::string& name, double defaultValue) {
    globals.push_back(GlobalInfo{name, defaultValue});
    return (int) globals.size()-1;
}

int CustomBondedForceBase::getNumGlobalParameters() const {
    return (int) globals.size();
}

const std::string& CustomBondedForceBase::getGlobalParameterName(int index) const {
    checkIndex(index, globals.size());
    return globals[index].name;
}

void CustomBondedForceBase::setGlobalParameterName(int index, const std::string& name) {
    checkIndex(index, globals.size());
    globals[index].name = name;
}

double CustomBondedForceBase::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globals.size());
    return globals[index].defaultValue;
}

void CustomBondedForceBase::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globals.size());
    globals[index].defaultValue = value;
}

// The name is stored without being looked up among the global parameters, unlike in CustomCVForce
// and CustomGBForce, which throw for an unknown one.
int CustomBondedForceBase::addEnergyParameterDerivative(const std::string& name) {
    derivativeNames.push_back(name);
    return (int) derivativeNames.size()-1;
}

int CustomBondedForceBase::getNumEnergyParameterDerivatives() const {
    return (int) derivativeNames.size();
}

const std::string& CustomBondedForceBase::getEnergyParameterDerivativeName(int index) const {
    checkIndex(index, derivativeNames.size());
    return derivativeNames[index];
}

// Takes ownership of the pointer, which is deleted along with this force, so the caller must
// neither delete it nor add it a second time. Null is refused before anything is stored.
int CustomBondedForceBase::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException(std::string(className)+": the tabulated function must not be null");
    functions.push_back(FunctionInfo{name, std::unique_ptr<TabulatedFunction>(function)});
    return (int) functions.size()-1;
}

int CustomBondedForceBase::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomBondedForceBase::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index].function;
}

// Allows the owned function to be changed in place. Copies of this force hold separate objects and
// are not affected.
TabulatedFunction& CustomBondedForceBase::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index].function;
}

const std::string& CustomBondedForceBase::getTabulatedFunctionName(int index) const {
    checkIndex(index, functions.size());
    return functions[index].name;
}

void CustomBondedForceBase::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool CustomBondedForceBase::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

int CustomBondedForceBase::addTermParameter(const std::string& name) {
    termParameterNames.push_back(name);
    return (int) termParameterNames.size()-1;
}

int CustomBondedForceBase::getNumTermParameters() const {
    return (int) termParameterNames.size();
}

const std::string& CustomBondedForceBase::getTermParameterName(int index) const {
    checkIndex(index, termParameterNames.size());
    return termParameterNames[index];
}

void CustomBondedForceBase::setTermParameterName(int index, const std::string& name) {
    checkIndex(index, termParameterNames.size());
    termParameterNames[index] = name;
}

} // namespace RaduVO
