/*
 * Stores the definition of a force on sets of particles: energy text, parameters, typed particles,
 * exclusions, type filters and tabulated functions. The add methods append an entry and return its
 * index, which the matching get and set methods check and use. Agreement between the parts, such
 * as parameter counts and exclusion indices, is tested later by
 * CustomManyParticleForceImpl::initialize, so the parts can be filled in any order. createImpl
 * passes the definition on, and updateParametersInContext carries later changes into an existing
 * context.
 */
#include "raduvo/CustomManyParticleForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/CustomManyParticleForceImpl.h"

namespace RaduVO {

namespace {

// Accepts 0 to size-1, so an empty list rejects any index. The negative test is needed because
// indices are signed.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("CustomManyParticleForce: index out of range");
}

} // namespace

CustomManyParticleForce::CustomManyParticleForce(int numParticlesPerSet, const std::string& energy)
        : particlesPerSet(numParticlesPerSet), energy(energy) {
    if (numParticlesPerSet < 1)
        throw RaduVOException("CustomManyParticleForce: the number of particles per set must be at least 1");
    // Creates one empty filter per position in the set, and an empty filter accepts any type. The
    // check above must come first, as a negative count would turn into a huge size here.
    filters.resize(numParticlesPerSet);
}

// The tabulated functions are duplicated rather than shared, because each object deletes its own
// in the destructor; copying the pointers would delete them twice.
CustomManyParticleForce::CustomManyParticleForce(const CustomManyParticleForce& other)
        : Force(other), particlesPerSet(other.particlesPerSet), energy(other.energy), method(other.method),
          mode(other.mode), cutoff(other.cutoff), particleParameters(other.particleParameters),
          globalNames(other.globalNames), globalDefaults(other.globalDefaults), particles(other.particles),
          exclusions(other.exclusions), filters(other.filters), functionNames(other.functionNames) {
    for (const TabulatedFunction* function : other.functions)
        functions.push_back(function->Copy());
}

// Frees the functions handed over through addTabulatedFunction or duplicated by the copy
// constructor.
CustomManyParticleForce::~CustomManyParticleForce() {
    for (TabulatedFunction* function : functions)
        delete function;
}

int CustomManyParticleForce::getNumParticlesPerSet() const {
    return particlesPerSet;
}

const std::string& CustomManyParticleForce::getEnergyFunction() const {
    return energy;
}

void CustomManyParticleForce::setEnergyFunction(const std::string& energy) {
    this->energy = energy;
}

CustomManyParticleForce::NonbondedMethod CustomManyParticleForce::getNonbondedMethod() const {
    return method;
}

void CustomManyParticleForce::setNonbondedMethod(NonbondedMethod method) {
    // The range test relies on NoCutoff being the first enumerator and CutoffPeriodic the last; a
    // new method has to be placed between them or the test changed.
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("CustomManyParticleForce: illegal value for nonbonded method");
    this->method = method;
}

double CustomManyParticleForce::getCutoffDistance() const {
    return cutoff;
}

// Takes any value. The cutoff is checked in initialize, and there only if the nonbonded method
// uses one.
void CustomManyParticleForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

CustomManyParticleForce::PermutationMode CustomManyParticleForce::getPermutationMode() const {
    return mode;
}

void CustomManyParticleForce::setPermutationMode(PermutationMode mode) {
    if (mode != SinglePermutation && mode != UniqueCentralParticle)
        throw RaduVOException("CustomManyParticleForce: illegal value for permutation mode");
    this->mode = mode;
}

int CustomManyParticleForce::addPerParticleParameter(const std::string& name) {
    particleParameters.push_back(name);
    return (int) particleParameters.size()-1;
}

int CustomManyParticleForce::getNumPerParticleParameters() const {
    return (int) particleParameters.size();
}

// The reference points into the vector, so adding another parameter may invalidate it.
const std::string& CustomManyParticleForce::getPerParticleParameterName(int index) const {
    checkIndex(index, particleParameters.size());
    return particleParameters[index];
}

// Names and defaults sit in two parallel vectors that must grow together, since one index serves
// both.
int CustomManyParticleForce::addGlobalParameter(const std::string& name, double defaultValue) {
    globalNames.push_back(name);
    globalDefaults.push_back(defaultValue);
    return (int) globalNames.size()-1;
}

int CustomManyParticleForce::getNumGlobalParameters() const {
    return (int) globalNames.size();
}

const std::string& CustomManyParticleForce::getGlobalParameterName(int index) const {
    checkIndex(index, globalNames.size());
    return globalNames[index];
}

double CustomManyParticleForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globalDefaults.size());
    return globalDefaults[index];
}

void CustomManyParticleForce::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globalDefaults.size());
    globalDefaults[index] = value;
}

// The type must not be negative because buildFilterArrays uses it as a digit when it numbers type
// combinations. Types are best kept small: the largest one sets the size of that table.
int CustomManyParticleForce::addParticle(const std::vector<double>& parameters, int type) {
    if (type < 0)
        throw RaduVOException("CustomManyParticleForce: a particle type must not be negative");
    particles.push_back(ParticleInfo{parameters, type});
    return (int) particles.size()-1;
}

int CustomManyParticleForce::getNumParticles() const {
    return (int) particles.size();
}

void CustomManyParticleForce::getParticleParameters(int index, std::vector<double>& parameters, int& type) const {
    checkIndex(index, particles.size());
    parameters = particles[index].parameters;
    type = particles[index].type;
}

// Replaces parameters and type together. Both checks come before the assignment, so a rejected
// call leaves the particle unchanged.
void CustomManyParticleForce::setParticleParameters(int index, const std::vector<double>& parameters, int type) {
    checkIndex(index, particles.size());
    if (type < 0)
        throw RaduVOException("CustomManyParticleForce: a particle type must not be negative");
    particles[index] = ParticleInfo{parameters, type};
}

// Stores the pair as given. Illegal indices, a particle paired with itself and repeated pairs, in
// either order, are rejected in initialize.
int CustomManyParticleForce::addExclusion(int particle1, int particle2) {
    exclusions.push_back(std::make_pair(particle1, particle2));
    return (int) exclusions.size()-1;
}

int CustomManyParticleForce::getNumExclusions() const {
    return (int) exclusions.size();
}

void CustomManyParticleForce::getExclusionParticles(int index, int& particle1, int& particle2) const {
    checkIndex(index, exclusions.size());
    particle1 = exclusions[index].first;
    particle2 = exclusions[index].second;
}

// The index is a position in the set, from 0 to particlesPerSet-1, not a particle. An empty set
// removes the restriction for that position.
void CustomManyParticleForce::setTypeFilter(int index, const std::set<int>& types) {
    checkIndex(index, filters.size());
    filters[index] = types;
}

void CustomManyParticleForce::getTypeFilter(int index, std::set<int>& types) const {
    checkIndex(index, filters.size());
    types = filters[index];
}

// Takes ownership of the function, which must come from new and be added once, since the
// destructor deletes each entry. Null is refused because the getters and the copy constructor
// dereference the pointer; after that exception nothing has been stored.
int CustomManyParticleForce::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException("CustomManyParticleForce: a tabulated function must not be null");
    functionNames.push_back(name);
    functions.push_back(function);
    return (int) functions.size()-1;
}

int CustomManyParticleForce::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomManyParticleForce::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index];
}

// The reference stays usable when more functions are added, because the vector holds pointers and
// the function itself does not move. It ends with this force.
TabulatedFunction& CustomManyParticleForce::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index];
}

const std::string& CustomManyParticleForce::getTabulatedFunctionName(int index) const {
    checkIndex(index, functionNames.size());
    return functionNames[index];
}

// The setters change this object alone; this call passes the new values to the context's
// implementation. The cast to a reference throws std::bad_cast if that implementation has another
// type.
void CustomManyParticleForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomManyParticleForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool CustomManyParticleForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

// Goes through the copy constructor, so the new force has its own tabulated functions.
Force* CustomManyParticleForce::clone() const {
    return new CustomManyParticleForce(*this);
}

ForceImpl* CustomManyParticleForce::createImpl() const {
    return new CustomManyParticleForceImpl(*this);
}

} // namespace RaduVO
