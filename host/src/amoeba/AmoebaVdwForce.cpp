/*
 * Holds the van der Waals parameters of the particles, particle types and type pairs, along with
 * the settings for cutoff, combining rules, softcore and alchemical use. Each add method returns
 * the position of the new entry, and that index is what the matching get and set methods take.
 * Setters check list indices, rule names and enum values at once, while parent, type and exclusion
 * indices and the cutoff are stored as given and checked in AmoebaVdwForceImpl::initialize. Later
 * edits to particle values are handed to an existing context through updateParametersInContext.
 */
#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaVdwForceImpl.h"

#include <algorithm>

namespace RaduVO {

namespace {

// Valid indices run from 0 to size-1: with 3 entries, 2 passes and 3 throws, and an empty list
// rejects every index. The cast keeps the comparison signed.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("AmoebaVdwForce: index out of range");
}

// Names must match exactly, including case. combineSigma tests for the first two and treats
// anything else as CUBIC-MEAN, so a name added here also needs a branch there.
const std::vector<std::string> SigmaRules = {"ARITHMETIC", "GEOMETRIC", "CUBIC-MEAN"};
// combineEpsilon handles HHG as its final fallthrough, so a new name added without its own branch
// would be computed as HHG.
const std::vector<std::string> EpsilonRules = {"ARITHMETIC", "GEOMETRIC", "HARMONIC", "W-H", "HHG"};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The local static is built on the first call and lives until the program ends, so the returned
// reference stays valid. getDefaultParameters uses this string as its key.
const std::string& AmoebaVdwForce::Lambda() {
    static const std::string name = "AmoebaVdwLambda";
    return name;
}

AmoebaVdwForce::AmoebaVdwForce() = default;

AmoebaVdwForce::~AmoebaVdwForce() = default;

int AmoebaVdwForce::getNumParticles() const {
    return (int) particles.size();
}

int AmoebaVdwForce::getNumParticleTypes() const {
    return (int) types.size();
}

int AmoebaVdwForce::getNumTypePairs() const {
    return (int) typePairs.size();
}

// Stores type index -1, which marks the particle as having its own sigma and epsilon. The parent
// index is not checked here, so it may name a particle that is added later.
int AmoebaVdwForce::addParticle(int parentIndex, double sigma, double epsilon, double reductionFactor, bool isAlchemical) {
    particles.push_back(ParticleInfo{parentIndex, sigma, epsilon, reductionFactor, isAlchemical, -1, {}});
    return (int) particles.size()-1;
}

// With a type index of 0 or more, createParameterMatrix takes sigma and epsilon from the type
// table; the 1.0 and 0.0 stored here are just fillers.
int AmoebaVdwForce::addParticle(int parentIndex, int typeIndex, double reductionFactor, bool isAlchemical) {
    particles.push_back(ParticleInfo{parentIndex, 1.0, 0.0, reductionFactor, isAlchemical, typeIndex, {}});
    return (int) particles.size()-1;
}

void AmoebaVdwForce::getParticleParameters(int index, int& parentIndex, double& sigma, double& epsilon,
        double& reductionFactor, bool& isAlchemical, int& typeIndex) const {
    checkIndex(index, particles.size());
    const ParticleInfo& p = particles[index];
    parentIndex = p.parent;
    sigma = p.sigma;
    epsilon = p.epsilon;
    reductionFactor = p.reductionFactor;
    isAlchemical = p.isAlchemical;
    typeIndex = p.typeIndex;
}

// Overwrites everything except the exclusions, which stay as they were. Moving typeIndex between
// -1 and a real type changes where sigma and epsilon come from, and that has to be done for all
// particles, since createParameterMatrix throws on a mixture.
void AmoebaVdwForce::setParticleParameters(int index, int parentIndex, double sigma, double epsilon, double reductionFactor,
        bool isAlchemical, int typeIndex) {
    checkIndex(index, particles.size());
    ParticleInfo& p = particles[index];
    p.parent = parentIndex;
    p.sigma = sigma;
    p.epsilon = epsilon;
    p.reductionFactor = reductionFactor;
    p.isAlchemical = isAlchemical;
    p.typeIndex = typeIndex;
}

int AmoebaVdwForce::addParticleType(double sigma, double epsilon) {
    types.push_back(TypeInfo{sigma, epsilon});
    return (int) types.size()-1;
}

void AmoebaVdwForce::getParticleTypeParameters(int typeIndex, double& sigma, double& epsilon) const {
    checkIndex(typeIndex, types.size());
    sigma = types[typeIndex].sigma;
    epsilon = types[typeIndex].epsilon;
}

void AmoebaVdwForce::setParticleTypeParameters(int typeIndex, double sigma, double epsilon) {
    checkIndex(typeIndex, types.size());
    types[typeIndex] = TypeInfo{sigma, epsilon};
}

// Overrides the combining rules for one pair of types. Duplicates are accepted, and the entry with
// the highest index wins because createParameterMatrix applies them in order. The entries have no
// effect when particles use explicit parameters.
int AmoebaVdwForce::addTypePair(int type1, int type2, double sigma, double epsilon) {
    typePairs.push_back(TypePairInfo{type1, type2, sigma, epsilon});
    return (int) typePairs.size()-1;
}

void AmoebaVdwForce::getTypePairParameters(int pairIndex, int& type1, int& type2, double& sigma, double& epsilon) const {
    checkIndex(pairIndex, typePairs.size());
    const TypePairInfo& p = typePairs[pairIndex];
    type1 = p.type1;
    type2 = p.type2;
    sigma = p.sigma;
    epsilon = p.epsilon;
}

void AmoebaVdwForce::setTypePairParameters(int pairIndex, int type1, int type2, double sigma, double epsilon) {
    checkIndex(pairIndex, typePairs.size());
    typePairs[pairIndex] = TypePairInfo{type1, type2, sigma, epsilon};
}

const std::string& AmoebaVdwForce::getSigmaCombiningRule() const {
    return sigmaRule;
}

// The name is checked before the assignment, so a rejected call leaves the previous rule in place.
void AmoebaVdwForce::setSigmaCombiningRule(const std::string& rule) {
    if (!contains(SigmaRules, rule))
        throw RaduVOException("AmoebaVdwForce: illegal sigma combining rule '"+rule+"'");
    sigmaRule = rule;
}

const std::string& AmoebaVdwForce::getEpsilonCombiningRule() const {
    return epsilonRule;
}

void AmoebaVdwForce::setEpsilonCombiningRule(const std::string& rule) {
    if (!contains(EpsilonRules, rule))
        throw RaduVOException("AmoebaVdwForce: illegal epsilon combining rule '"+rule+"'");
    epsilonRule = rule;
}

// Replaces the whole list rather than adding to it. Nothing is mirrored onto the particles named
// in the list.
void AmoebaVdwForce::setParticleExclusions(int index, const std::vector<int>& exclusions) {
    checkIndex(index, particles.size());
    particles[index].exclusions = exclusions;
}

void AmoebaVdwForce::getParticleExclusions(int index, std::vector<int>& exclusions) const {
    checkIndex(index, particles.size());
    exclusions = particles[index].exclusions;
}

AmoebaVdwForce::NonbondedMethod AmoebaVdwForce::getNonbondedMethod() const {
    return method;
}

// The range test relies on NoCutoff and CutoffPeriodic being the lowest and highest enumerators.
// It catches integers cast to the enum.
void AmoebaVdwForce::setNonbondedMethod(NonbondedMethod method) {
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("AmoebaVdwForce: illegal value for nonbonded method");
    this->method = method;
}

double AmoebaVdwForce::getCutoffDistance() const {
    return cutoff;
}

// Any value is accepted here because the distance matters only with a cutoff method; initialize
// then requires it to be positive.
void AmoebaVdwForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

bool AmoebaVdwForce::getUseDispersionCorrection() const {
    return useDispersionCorrection;
}

void AmoebaVdwForce::setUseDispersionCorrection(bool use) {
    useDispersionCorrection = use;
}

AmoebaVdwForce::AlchemicalMethod AmoebaVdwForce::getAlchemicalMethod() const {
    return alchemicalMethod;
}

// None and Annihilate must remain the first and last enumerators for this test to hold.
void AmoebaVdwForce::setAlchemicalMethod(AlchemicalMethod method) {
    if (method < None || method > Annihilate)
        throw RaduVOException("AmoebaVdwForce: illegal value for alchemical method");
    alchemicalMethod = method;
}

int AmoebaVdwForce::getSoftcorePower() const {
    return softcorePower;
}

void AmoebaVdwForce::setSoftcorePower(int power) {
    softcorePower = power;
}

double AmoebaVdwForce::getSoftcoreAlpha() const {
    return softcoreAlpha;
}

void AmoebaVdwForce::setSoftcoreAlpha(double alpha) {
    softcoreAlpha = alpha;
}

AmoebaVdwForce::PotentialFunction AmoebaVdwForce::getPotentialFunction() const {
    return potentialFunction;
}

void AmoebaVdwForce::setPotentialFunction(PotentialFunction function) {
    if (function < Buffered147 || function > LennardJones)
        throw RaduVOException("AmoebaVdwForce: illegal value for potential function");
    potentialFunction = function;
}

// The reference cast throws std::bad_cast if the context holds another kind of implementation for
// this force. The call continues to the kernel, which receives the values to copy.
void AmoebaVdwForce::updateParametersInContext(Context& context) {
    dynamic_cast<AmoebaVdwForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool AmoebaVdwForce::usesPeriodicBoundaryConditions() const {
    return method != NoCutoff;
}

// The copy is allocated with new, so whoever receives the pointer has to take ownership of it.
Force* AmoebaVdwForce::clone() const {
    return new AmoebaVdwForce(*this);
}

ForceImpl* AmoebaVdwForce::createImpl() const {
    return new AmoebaVdwForceImpl(*this);
}

} // namespace RaduVO
