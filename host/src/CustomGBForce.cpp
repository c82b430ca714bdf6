/*
 * Holds the definition of a force made up of named computed values and energy terms, each an
 * expression with a type that tells whether it applies to single particles or to pairs.
 * Per-particle and global parameters, exclusions, cutoff settings and tabulated functions complete
 * it. Entries are appended and addressed by the index their add method returns. Global names and
 * defaults are parallel vectors, as are function names and functions, so each pair must grow
 * together. createImpl() builds the CustomGBForceImpl to which updateParametersInContext() later
 * forwards.
 */
#include "raduvo/CustomGBForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/CustomGBForceImpl.h"

namespace RaduVO {

namespace {

// With 4 entries the indices 0 to 3 pass, while 4 and -1 throw. An empty list has no valid index.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("CustomGBForce: index out of range");
}

// Catches integers that were cast to the enum type. The test relies on SingleParticle and
// ParticlePairNoExclusions being the lowest and highest values, so a type added beyond them would
// be refused until this range is adjusted.
void checkType(int type) {
    if (type < CustomGBForce::SingleParticle || type > CustomGBForce::ParticlePairNoExclusions)
        throw RaduVOException("CustomGBForce: illegal computation type");
}

} // namespace

CustomGBForce::CustomGBForce() = default;

// Members have to be named here to be copied, so a new field that is left out would be missing
// from clones. The functions are duplicated one by one, because the destructor of each force
// deletes the pointers it holds.
CustomGBForce::CustomGBForce(const CustomGBForce& other)
        : Force(other), method(other.method), cutoff(other.cutoff), parameterNames(other.parameterNames),
          globalNames(other.globalNames), globalDefaults(other.globalDefaults), derivativeNames(other.derivativeNames),
          functionNames(other.functionNames), particles(other.particles), values(other.values),
          energyTerms(other.energyTerms), exclusions(other.exclusions) {
    for (const TabulatedFunction* function : other.functions)
        functions.push_back(function->Copy());
}

// Deletes the functions handed over in addTabulatedFunction(); the other members release
// themselves.
CustomGBForce::~CustomGBForce() {
    for (TabulatedFunction* function : functions)
        delete function;
}

CustomGBForce::NonbondedMethod CustomGBForce::getNonbondedMethod() const {
    return method;
}

// An enum variable can hold a cast integer outside the named values, hence the range test. If it
// throws, the previous method stays in place.
void CustomGBForce::setNonbondedMethod(NonbondedMethod method) {
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("CustomGBForce: illegal value for nonbonded method");
    this->method = method;
}

double CustomGBForce::getCutoffDistance() const {
    return cutoff;
}

// The distance is stored whatever the nonbonded method is, so the two can be set in either order.
void CustomGBForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

// Declaring a name does not extend the value lists of particles that were added earlier.
int CustomGBForce::addPerParticleParameter(const std::string& name) {
    parameterNames.push_back(name);
    return (int) parameterNames.size()-1;
}

int CustomGBForce::getNumPerParticleParameters() const {
    return (int) parameterNames.size();
}

const std::string& CustomGBForce::getPerParticleParameterName(int index) const {
    checkIndex(index, parameterNames.size());
    return parameterNames[index];
}

// Pushes to both vectors, so that the returned index finds the name in one and the default in the
// other.
int CustomGBForce::addGlobalParameter(const std::string& name, double defaultValue) {
    globalNames.push_back(name);
    globalDefaults.push_back(defaultValue);
    return (int) globalNames.size()-1;
}

int CustomGBForce::getNumGlobalParameters() const {
    return (int) globalNames.size();
}

const std::string& CustomGBForce::getGlobalParameterName(int index) const {
    checkIndex(index, globalNames.size());
    return globalNames[index];
}

double CustomGBForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globalDefaults.size());
    return globalDefaults[index];
}

void CustomGBForce::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globalDefaults.size());
    globalDefaults[index] = value;
}

// Accepts only names that are already global parameters, so addGlobalParameter() has to be called
// first. With the globals "a" and "b", a first request for "b" returns 0, the position in the
// derivative list and not the position of the global.
int CustomGBForce::addEnergyParameterDerivative(const std::string& name) {
    for (const std::string& global : globalNames)
        if (global == name) {
            derivativeNames.push_back(name);
            return (int) derivativeNames.size()-1;
        }
    throw RaduVOException("CustomGBForce: the energy parameter derivative '" + name + "' is not a global parameter of the force");
}

int CustomGBForce::getNumEnergyParameterDerivatives() const {
    return (int) derivativeNames.size();
}

const std::string& CustomGBForce::getEnergyParameterDerivativeName(int index) const {
    checkIndex(index, derivativeNames.size());
    return derivativeNames[index];
}

// The force becomes the owner of the function, so the caller must not delete it or hand it to a
// second force. The null test comes before both pushes and thus keeps names and functions aligned.
int CustomGBForce::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException("CustomGBForce: a tabulated function must not be null");
    functionNames.push_back(name);
    functions.push_back(function);
    return (int) functions.size()-1;
}

int CustomGBForce::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomGBForce::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index];
}

// Edits through this reference change the function of this force only, since clones carry their
// own duplicates.
TabulatedFunction& CustomGBForce::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index];
}

const std::string& CustomGBForce::getTabulatedFunctionName(int index) const {
    checkIndex(index, functionNames.size());
    return functionNames[index];
}

int CustomGBForce::getNumParticles() const {
    return (int) particles.size();
}

// Particles are numbered in the order they are added, so the third call returns 2. The number of
// values is not compared with the number of declared names here.
int CustomGBForce::addParticle(const std::vector<double>& parameters) {
    particles.push_back(parameters);
    return (int) particles.size()-1;
}

// Overwrites the caller's vector with a copy, including its length.
void CustomGBForce::getParticleParameters(int index, std::vector<double>& parameters) const {
    checkIndex(index, particles.size());
    parameters = particles[index];
}

// Replaces the whole list of values, so parameters that should stay the same have to be passed
// again.
void CustomGBForce::setParticleParameters(int index, const std::vector<double>& parameters) {
    checkIndex(index, particles.size());
    particles[index] = parameters;
}

int CustomGBForce::getNumComputedValues() const {
    return (int) values.size();
}

// The type is checked before the push, so a refused value leaves the list unchanged. Values keep
// the order in which they were added.
int CustomGBForce::addComputedValue(const std::string& name, const std::string& expression, ComputationType type) {
    checkType(type);
    values.push_back(Term{name, expression, type});
    return (int) values.size()-1;
}

// Returns copies through the reference arguments. If the index is out of range, the exception
// comes before any of them is written.
void CustomGBForce::getComputedValueParameters(int index, std::string& name, std::string& expression, ComputationType& type) const {
    checkIndex(index, values.size());
    name = values[index].name;
    expression = values[index].expression;
    type = values[index].type;
}

// Both checks come before the assignment, so a failing call keeps the old entry. Name, expression
// and type are replaced together.
void CustomGBForce::setComputedValueParameters(int index, const std::string& name, const std::string& expression, ComputationType type) {
    checkIndex(index, values.size());
    checkType(type);
    values[index] = Term{name, expression, type};
}

int CustomGBForce::getNumEnergyTerms() const {
    return (int) energyTerms.size();
}

// Energy terms reuse the struct of the computed values but have no name of their own, and
// getEnergyTermParameters() returns just the expression and the type.
int CustomGBForce::addEnergyTerm(const std::string& expression, ComputationType type) {
    checkType(type);
    energyTerms.push_back(Term{"", expression, type});
    return (int) energyTerms.size()-1;
}

void CustomGBForce::getEnergyTermParameters(int index, std::string& expression, ComputationType& type) const {
    checkIndex(index, energyTerms.size());
    expression = energyTerms[index].expression;
    type = energyTerms[index].type;
}

// Replaces the term in place, so the indices of the other terms do not change.
void CustomGBForce::setEnergyTermParameters(int index, const std::string& expression, ComputationType type) {
    checkIndex(index, energyTerms.size());
    checkType(type);
    energyTerms[index] = Term{"", expression, type};
}

int CustomGBForce::getNumExclusions() const {
    return (int) exclusions.size();
}

// The pair is stored in the order given and not compared with earlier ones, so (3, 8) and (8, 3)
// make two entries.
int CustomGBForce::addExclusion(int particle1, int particle2) {
    exclusions.push_back(std::make_pair(particle1, particle2));
    return (int) exclusions.size()-1;
}

void CustomGBForce::getExclusionParticles(int index, int& particle1, int& particle2) const {
    checkIndex(index, exclusions.size());
    particle1 = exclusions[index].first;
    particle2 = exclusions[index].second;
}

// Overwrites both particles of the entry, so the number of exclusions stays the same.
void CustomGBForce::setExclusionParticles(int index, int particle1, int particle2) {
    checkIndex(index, exclusions.size());
    exclusions[index] = std::make_pair(particle1, particle2);
}

// Needs a context in which this force is represented by a CustomGBForceImpl; for another type the
// reference cast throws std::bad_cast.
void CustomGBForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomGBForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// Follows directly from the nonbonded method, so there is no separate flag to keep in step.
bool CustomGBForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

// Relies on the copy constructor above to duplicate the functions. The caller owns the returned
// object.
Force* CustomGBForce::clone() const {
    return new CustomGBForce(*this);
}

// Each call creates a new impl, which the caller has to delete or put into a smart pointer.
ForceImpl* CustomGBForce::createImpl() const {
    return new CustomGBForceImpl(*this);
}

} // namespace RaduVO
