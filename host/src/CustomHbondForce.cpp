/*
 * Holds the description of a donor-acceptor force: an energy expression, parameter names, donor
 * and acceptor groups, exclusions and tabulated functions. Nothing is computed here; createImpl
 * makes the CustomHbondForceImpl that checks the description and drives the kernel. The add
 * methods append to vectors and return the new position, and that position is the index the
 * getters and setters take. Edits made after a context exists reach it through
 * updateParametersInContext.
 */
#include "raduvo/CustomHbondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/CustomHbondForceImpl.h"

namespace RaduVO {

namespace {

// Accepts 0 to size-1, so a list of three takes 0, 1 and 2, and an empty list refuses every index.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("CustomHbondForce: index out of range");
}

} // namespace

CustomHbondForce::CustomHbondForce(const std::string& energy) : energy(energy) {
}

CustomHbondForce::CustomHbondForce(const CustomHbondForce& other)
        : Force(other), energy(other.energy), method(other.method), cutoff(other.cutoff),
          donorParameters(other.donorParameters), acceptorParameters(other.acceptorParameters),
          globalNames(other.globalNames), globalDefaults(other.globalDefaults), donors(other.donors),
          acceptors(other.acceptors), exclusions(other.exclusions), functionNames(other.functionNames) {
    // Each table is duplicated rather than shared, because the destructor deletes the tables and
    // two forces holding the same pointer would both free it.
    for (const TabulatedFunction* function : other.functions)
        functions.push_back(function->Copy());
}

// The force owns the functions passed to addTabulatedFunction, so callers must not delete them.
CustomHbondForce::~CustomHbondForce() {
    for (TabulatedFunction* function : functions)
        delete function;
}

const std::string& CustomHbondForce::getEnergyFunction() const {
    return energy;
}

void CustomHbondForce::setEnergyFunction(const std::string& energy) {
    this->energy = energy;
}

CustomHbondForce::NonbondedMethod CustomHbondForce::getNonbondedMethod() const {
    return method;
}

// An integer cast to the enum can lie outside the named values, hence the range test before the
// old method is overwritten.
void CustomHbondForce::setNonbondedMethod(NonbondedMethod method) {
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("CustomHbondForce: illegal value for nonbonded method");
    this->method = method;
}

double CustomHbondForce::getCutoffDistance() const {
    return cutoff;
}

void CustomHbondForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

// Every donor must supply as many values as there are names here. The match is tested in
// CustomHbondForceImpl::initialize, so names and donors may be added in either order.
int CustomHbondForce::addPerDonorParameter(const std::string& name) {
    donorParameters.push_back(name);
    return (int) donorParameters.size()-1;
}

int CustomHbondForce::getNumPerDonorParameters() const {
    return (int) donorParameters.size();
}

const std::string& CustomHbondForce::getPerDonorParameterName(int index) const {
    checkIndex(index, donorParameters.size());
    return donorParameters[index];
}

int CustomHbondForce::addPerAcceptorParameter(const std::string& name) {
    acceptorParameters.push_back(name);
    return (int) acceptorParameters.size()-1;
}

int CustomHbondForce::getNumPerAcceptorParameters() const {
    return (int) acceptorParameters.size();
}

const std::string& CustomHbondForce::getPerAcceptorParameterName(int index) const {
    checkIndex(index, acceptorParameters.size());
    return acceptorParameters[index];
}

// Names and defaults sit in two parallel vectors, which must grow together so that one index fits
// both.
int CustomHbondForce::addGlobalParameter(const std::string& name, double defaultValue) {
    globalNames.push_back(name);
    globalDefaults.push_back(defaultValue);
    return (int) globalNames.size()-1;
}

int CustomHbondForce::getNumGlobalParameters() const {
    return (int) globalNames.size();
}

const std::string& CustomHbondForce::getGlobalParameterName(int index) const {
    checkIndex(index, globalNames.size());
    return globalNames[index];
}

double CustomHbondForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globalDefaults.size());
    return globalDefaults[index];
}

// Changes just the stored default, which CustomHbondForceImpl::getDefaultParameters later reads;
// no context is touched.
void CustomHbondForce::setGlobalParameterDefaultValue(int index, double value) {
    checkIndex(index, globalDefaults.size());
    globalDefaults[index] = value;
}

// Indices and parameter count are stored as given, since the number of particles is not known
// here. CustomHbondForceImpl::initialize checks them and accepts -1 for d2 or d3, but not for d1.
int CustomHbondForce::addDonor(int d1, int d2, int d3, const std::vector<double>& parameters) {
    donors.push_back(GroupInfo{d1, d2, d3, parameters});
    return (int) donors.size()-1;
}

int CustomHbondForce::getNumDonors() const {
    return (int) donors.size();
}

void CustomHbondForce::getDonorParameters(int index, int& d1, int& d2, int& d3, std::vector<double>& parameters) const {
    checkIndex(index, donors.size());
    d1 = donors[index].p1;
    d2 = donors[index].p2;
    d3 = donors[index].p3;
    parameters = donors[index].parameters;
}

// Replaces the whole record, so values that should stay must be read first with getDonorParameters
// and passed in again.
void CustomHbondForce::setDonorParameters(int index, int d1, int d2, int d3, const std::vector<double>& parameters) {
    checkIndex(index, donors.size());
    donors[index] = GroupInfo{d1, d2, d3, parameters};
}

int CustomHbondForce::addAcceptor(int a1, int a2, int a3, const std::vector<double>& parameters) {
    acceptors.push_back(GroupInfo{a1, a2, a3, parameters});
    return (int) acceptors.size()-1;
}

int CustomHbondForce::getNumAcceptors() const {
    return (int) acceptors.size();
}

void CustomHbondForce::getAcceptorParameters(int index, int& a1, int& a2, int& a3, std::vector<double>& parameters) const {
    checkIndex(index, acceptors.size());
    a1 = acceptors[index].p1;
    a2 = acceptors[index].p2;
    a3 = acceptors[index].p3;
    parameters = acceptors[index].parameters;
}

void CustomHbondForce::setAcceptorParameters(int index, int a1, int a2, int a3, const std::vector<double>& parameters) {
    checkIndex(index, acceptors.size());
    acceptors[index] = GroupInfo{a1, a2, a3, parameters};
}

// Both numbers are positions in the donor and acceptor lists, not particle indices. They are
// checked in CustomHbondForceImpl::initialize, so an exclusion may be added before the groups it
// names.
int CustomHbondForce::addExclusion(int donor, int acceptor) {
    exclusions.push_back(std::make_pair(donor, acceptor));
    return (int) exclusions.size()-1;
}

int CustomHbondForce::getNumExclusions() const {
    return (int) exclusions.size();
}

void CustomHbondForce::getExclusionParticles(int index, int& donor, int& acceptor) const {
    checkIndex(index, exclusions.size());
    donor = exclusions[index].first;
    acceptor = exclusions[index].second;
}

// Takes ownership of the function. Null is refused before either vector grows, which keeps names
// and functions aligned by index.
int CustomHbondForce::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    if (function == nullptr)
        throw RaduVOException("CustomHbondForce: a tabulated function must not be null");
    functionNames.push_back(name);
    functions.push_back(function);
    return (int) functions.size()-1;
}

int CustomHbondForce::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomHbondForce::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size());
    return *functions[index];
}

// The reference points at the table owned by this force, so it must not be used after the force is
// destroyed.
TabulatedFunction& CustomHbondForce::getTabulatedFunction(int index) {
    checkIndex(index, functions.size());
    return *functions[index];
}

const std::string& CustomHbondForce::getTabulatedFunctionName(int index) const {
    checkIndex(index, functionNames.size());
    return functionNames[index];
}

// Looks up the implementation object that belongs to this force in the given context and lets it
// push the current values to its kernel. The reference cast throws if that object is of another
// type.
void CustomHbondForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomHbondForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool CustomHbondForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

// Goes through the copy constructor, so the new force has its own tables.
Force* CustomHbondForce::clone() const {
    return new CustomHbondForce(*this);
}

ForceImpl* CustomHbondForce::createImpl() const {
    return new CustomHbondForceImpl(*this);
}

} // namespace RaduVO
