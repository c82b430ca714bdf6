/*
 * Keeps the definition of a custom nonbonded force as plain data: the energy expression, cutoff
 * and switching settings, parameters, computed values, particles, exclusions and interaction
 * groups. Items are appended by the add methods, which return a zero-based index for the matching
 * getters and setters. Nothing is calculated here; createImpl hands the definition to an
 * implementation object, and updateParametersInContext forwards later edits to one already living
 * in a context. Tabulated functions are held by unique_ptr, which is why copying is written out by
 * hand.
 */
#include "raduvo/CustomNonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CustomNonbondedForceImpl.h"

namespace RaduVO {

CustomNonbondedForce::CustomNonbondedForce(const std::string& energy) : energy(energy) {
}

// Delegates to the assignment operator, so the list of members to copy exists once. A new field
// has to be added there, or copies and clones will silently lose it.
CustomNonbondedForce::CustomNonbondedForce(const CustomNonbondedForce& other) : Force(other) {
    *this = other;
}

CustomNonbondedForce& CustomNonbondedForce::operator=(const CustomNonbondedForce& other) {
    // Assigning an object to itself has nothing to copy, and leaving early avoids replacing its
    // own functions.
    if (this == &other)
        return *this;
    Force::operator=(other);
    // Copy the functions first, so a failing Copy leaves this object unchanged.
    std::vector<FunctionInfo> newFunctions;
    // A unique_ptr cannot be copied, so each function is duplicated through Copy() and the two
    // forces never share one.
    for (const FunctionInfo& f : other.functions)
        newFunctions.push_back(FunctionInfo{f.name, std::unique_ptr<TabulatedFunction>(f.function->Copy())});
    // Destroys the functions held until now, so references obtained earlier from
    // getTabulatedFunction on this object become invalid.
    functions = std::move(newFunctions);
    energy = other.energy;
    method = other.method;
    cutoff = other.cutoff;
    switchingDistance = other.switchingDistance;
    useSwitch = other.useSwitch;
    useLongRange = other.useLongRange;
    parameterNames = other.parameterNames;
    globals = other.globals;
    derivativeNames = other.derivativeNames;
    computedValues = other.computedValues;
    particles = other.particles;
    exclusions = other.exclusions;
    groups = other.groups;
    return *this;
}

CustomNonbondedForce::~CustomNonbondedForce() = default;

// Valid indices run from 0 to size-1. A negative index is caught before it could convert to a
// large unsigned value in the vector access.
void CustomNonbondedForce::checkIndex(int index, size_t size) const {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("CustomNonbondedForce: index out of range");
}

const std::string& CustomNonbondedForce::getEnergyFunction() const {
    return energy;
}

void CustomNonbondedForce::setEnergyFunction(const std::string& e) {
    energy = e;
}

CustomNonbondedForce::NonbondedMethod CustomNonbondedForce::getNonbondedMethod() const {
    return method;
}

void CustomNonbondedForce::setNonbondedMethod(NonbondedMethod m) {
    // Compares against the first and last enumerator, so the test depends on their order in the
    // enum and catches integers cast to the type.
    if (m < NoCutoff || m > CutoffPeriodic)
        throw RaduVOException("CustomNonbondedForce: Illegal value for nonbonded method");
    method = m;
}

double CustomNonbondedForce::getCutoffDistance() const {
    return cutoff;
}

void CustomNonbondedForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

bool CustomNonbondedForce::getUseSwitchingFunction() const {
    return useSwitch;
}

// The flag and the switching distance are stored separately, so they can be set in either order,
// and turning the flag off keeps the distance.
void CustomNonbondedForce::setUseSwitchingFunction(bool use) {
    useSwitch = use;
}

double CustomNonbondedForce::getSwitchingDistance() const {
    return switchingDistance;
}

void CustomNonbondedForce::setSwitchingDistance(double distance) {
    switchingDistance = distance;
}

bool CustomNonbondedForce::getUseLongRangeCorrection() const {
    return useLongRange;
}

void CustomNonbondedForce::setUseLongRangeCorrection(bool use) {
    useLongRange = use;
}

// The position of a name here is meant to match the position of its value in each particle's
// parameter vector, so the order of these calls matters.
int CustomNonbondedForce::addPerParticleParameter(const std::string& name) {
    parameterNames.push_back(name);
    return (int) parameterNames.size() - 1;
}

int CustomNonbondedForce::getNumPerParticleParameters() const {
    return (int) parameterNames.size();
}

// Returns a reference into the vector; adding another parameter can reallocate it, so copy the
// name if it has to last.
const std::string& CustomNonbondedForce::getPerParticleParameterName(int index) const {
    checkIndex(index, parameterNames.size());
    return parameterNames[index];
}

int CustomNonbondedForce::addGlobalParameter(const std::string& name, double defaultValue) {
    globals.push_back(GlobalInfo{name, defaultValue});
    return (int) globals.size() - 1;
}

int CustomNonbondedForce::getNumGlobalParameters() const {
    return (int) globals.size();
}

const std::string& CustomNonbondedForce::getGlobalParameterName(int index) const {
    checkIndex(index, globals.size());
    return globals[index].name;
}

double CustomNonbondedForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globals.size());
    return globals[index].defaultValue;
}

// Changes the default held in this definition; the name and the index stay as they are.
void CustomNonbondedForce::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globals.size());
    globals[index].defaultValue = value;
}

// Records a name, not an index, and does not require the global parameter to have been added
// before.
int CustomNonbondedForce::addEnergyParameterDerivative(const std::string& name) {
    derivativeNames.push_back(name);
    return (int) derivativeNames.size() - 1;
}

int CustomNonbondedForce::getNumEnergyParameterDerivatives() const {
    return (int) derivativeNames.size();
}

const std::string& CustomNonbondedForce::getEnergyParameterDerivativeName(int index) const {
    checkIndex(index, derivativeNames.size());
    return derivativeNames[index];
}

// The force becomes the owner of the pointer, so the caller must not delete it or add it a second
// time. Null is rejected before anything is stored, because the getters and the assignment
// operator dereference the entry.
int CustomNonbondedForce::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException("CustomNonbondedForce: the tabulated function must not be null");
    functions.push_back(FunctionInfo{name, std::unique_ptr<TabulatedFunction>(function)});
    return (int) functions.size() - 1;
}

int CustomNonbondedForce::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomNonbondedForce::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index].function;
}

// Lets the caller edit the function in place. The reference survives further additions, since a
// growing vector moves the unique_ptr and not the object it points to.
TabulatedFunction& CustomNonbondedForce::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index].function;
}

const std::string& CustomNonbondedForce::getTabulatedFunctionName(int index) const {
    checkIndex(index, functions.size());
    return functions[index].name;
}

int CustomNonbondedForce::addComputedValue(const std::string& name, const std::string& expression) {
    computedValues.push_back(ComputedValueInfo{name, expression});
    return (int) computedValues.size() - 1;
}

int CustomNonbondedForce::getNumComputedValues() const {
    return (int) computedValues.size();
}

// Returns both parts through the reference arguments, which keep their old values if the index is
// rejected.
void CustomNonbondedForce::getComputedValueParameters(int index, std::string& name, std::string& expression) const {
    checkIndex(index, computedValues.size());
    name = computedValues[index].name;
    expression = computedValues[index].expression;
}

// Accepts a vector of any length, so particles may be added before the per-particle parameters are
// declared.
int CustomNonbondedForce::addParticle(const std::vector<double>& parameters) {
    particles.push_back(parameters);
    return (int) particles.size() - 1;
}

int CustomNonbondedForce::getNumParticles() const {
    return (int) particles.size();
}

void CustomNonbondedForce::getParticleParameters(int index, std::vector<double>& parameters) const {
    checkIndex(index, particles.size());
    parameters = particles[index];
}

// Replaces the whole vector, so values that should stay the same must be passed again.
void CustomNonbondedForce::setParticleParameters(int index, const std::vector<double>& parameters) {
    checkIndex(index, particles.size());
    particles[index] = parameters;
}

// Keeps the two indices in the order given; getExclusionParticles returns them the same way round.
int CustomNonbondedForce::addExclusion(int particle1, int particle2) {
    exclusions.emplace_back(particle1, particle2);
    return (int) exclusions.size() - 1;
}

int CustomNonbondedForce::getNumExclusions() const {
    return (int) exclusions.size();
}

void CustomNonbondedForce::getExclusionParticles(int index, int& particle1, int& particle2) const {
    checkIndex(index, exclusions.size());
    particle1 = exclusions[index].first;
    particle2 = exclusions[index].second;
}

// As the arguments are sets, a particle listed twice in one of them counts once. The same particle
// may appear in both sets.
int CustomNonbondedForce::addInteractionGroup(const std::set<int>& set1, const std::set<int>& set2) {
    groups.push_back(GroupInfo{set1, set2});
    return (int) groups.size() - 1;
}

int CustomNonbondedForce::getNumInteractionGroups() const {
    return (int) groups.size();
}

void CustomNonbondedForce::getInteractionGroupParameters(int index, std::set<int>& set1, std::set<int>& set2) const {
    checkIndex(index, groups.size());
    set1 = groups[index].set1;
    set2 = groups[index].set2;
}

// Setters act on this definition alone, so edits reach an existing context through this call. If
// the implementation found there is of another type, the reference cast throws std::bad_cast.
void CustomNonbondedForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomNonbondedForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// Derived from the method alone, so it changes as soon as setNonbondedMethod switches to or from
// CutoffPeriodic.
bool CustomNonbondedForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

// The caller receives an independent heap object, including its own copies of the tabulated
// functions.
Force* CustomNonbondedForce::clone() const {
    return new CustomNonbondedForce(*this);
}

ForceImpl* CustomNonbondedForce::createImpl() const {
    return new CustomNonbondedForceImpl(*this);
}

} // namespace RaduVO
