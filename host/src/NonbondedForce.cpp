/*
 * Holds the description of a nonbonded interaction: particles, pair exceptions, global parameters
 * with the offsets that refer to them, and the cutoff, Ewald and PME settings. It computes no
 * forces; createImpl() hands the description to a NonbondedForceImpl, which does the checks that
 * need the whole force or its System. Exceptions live in a list addressed by index, with
 * exceptionMap giving the index for each unordered pair, and both have to change together. Edited
 * parameters are pushed to an existing context by updateParametersInContext().
 */
#include "raduvo/NonbondedForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/NonbondedForceImpl.h"

#include <cmath>
#include <string>

namespace RaduVO {

namespace {

void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("NonbondedForce: index out of range");
}

} // namespace

NonbondedForce::NonbondedForce() = default;

NonbondedForce::~NonbondedForce() = default;

// Puts the smaller index first, so (7, 3) and (3, 7) share the key (3, 7) and lookups don't depend
// on argument order.
std::pair<int, int> NonbondedForce::pairKey(int particle1, int particle2) {
    return particle1 < particle2 ? std::make_pair(particle1, particle2) : std::make_pair(particle2, particle1);
}

int NonbondedForce::getNumParticles() const {
    return (int) particles.size();
}

int NonbondedForce::getNumExceptions() const {
    return (int) exceptions.size();
}

int NonbondedForce::getNumGlobalParameters() const {
    return (int) globalParameters.size();
}

int NonbondedForce::getNumParticleParameterOffsets() const {
    return (int) particleOffsets.size();
}

int NonbondedForce::getNumExceptionParameterOffsets() const {
    return (int) exceptionOffsets.size();
}

NonbondedForce::NonbondedMethod NonbondedForce::getNonbondedMethod() const {
    return method;
}

void NonbondedForce::setNonbondedMethod(NonbondedMethod method) {
    if (method < NoCutoff || method > LJPME)
        throw RaduVOException("NonbondedForce: illegal value for nonbonded method");
    this->method = method;
}

double NonbondedForce::getCutoffDistance() const {
    return cutoff;
}

void NonbondedForce::setCutoffDistance(double distance) {
    // NaN fails this test too, as does zero, by which the Ewald formulas would divide.
    if (!(distance > 0))
        throw RaduVOException("NonbondedForce: the cutoff distance must be positive");
    cutoff = distance;
}

double NonbondedForce::getReactionFieldDielectric() const {
    return rfDielectric;
}

void NonbondedForce::setReactionFieldDielectric(double dielectric) {
    rfDielectric = dielectric;
}

bool NonbondedForce::getUseSwitchingFunction() const {
    return useSwitching;
}

void NonbondedForce::setUseSwitchingFunction(bool use) {
    useSwitching = use;
}

double NonbondedForce::getSwitchingDistance() const {
    return switchingDistance;
}

// Whether the value is valid depends on the cutoff, and the two can be set in any order, so 0 <=
// distance < cutoff is tested in NonbondedForceImpl::initialize(), and only when switching is on
// and the method is not NoCutoff.
void NonbondedForce::setSwitchingDistance(double distance) {
    switchingDistance = distance;
}

bool NonbondedForce::getUseDispersionCorrection() const {
    return useDispersionCorrection;
}

void NonbondedForce::setUseDispersionCorrection(bool use) {
    useDispersionCorrection = use;
}

double NonbondedForce::getEwaldErrorTolerance() const {
    return ewaldErrorTol;
}

void NonbondedForce::setEwaldErrorTolerance(double tol) {
    // Only the lower bound is tested here; the upper one depends on the use, 0.5 for Coulomb Ewald
    // and PME and 1 for the dispersion grid, and is applied when parameters are derived.
    if (!(tol > 0))
        throw RaduVOException("NonbondedForce: the Ewald error tolerance must be positive");
    ewaldErrorTol = tol;
}

// Returns the values requested through the setter; getPMEParametersInContext() asks the kernel for
// those of a given context.
void NonbondedForce::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    alpha = this->alpha;
    nx = this->nx;
    ny = this->ny;
    nz = this->nz;
}

// The four values work as a set: NonbondedForceImpl::calcPMEParameters() uses them only if alpha
// and nx are both nonzero, and otherwise derives all four from the error tolerance. Their ranges
// are tested there as well.
void NonbondedForce::setPMEParameters(double alpha, int nx, int ny, int nz) {
    this->alpha = alpha;
    this->nx = nx;
    this->ny = ny;
    this->nz = nz;
}

void NonbondedForce::getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    alpha = dispersionAlpha;
    nx = dnx;
    ny = dny;
    nz = dnz;
}

void NonbondedForce::setLJPMEParameters(double alpha, int nx, int ny, int nz) {
    dispersionAlpha = alpha;
    dnx = nx;
    dny = ny;
    dnz = nz;
}

void NonbondedForce::getPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const {
    dynamic_cast<const NonbondedForceImpl&>(implInContext(context)).getPMEParameters(alpha, nx, ny, nz);
}

void NonbondedForce::getLJPMEParametersInContext(const Context& context, double& alpha, int& nx, int& ny, int& nz) const {
    dynamic_cast<const NonbondedForceImpl&>(implInContext(context)).getLJPMEParameters(alpha, nx, ny, nz);
}

int NonbondedForce::getReciprocalSpaceForceGroup() const {
    return recipForceGroup;
}

void NonbondedForce::setReciprocalSpaceForceGroup(int group) {
    // Groups 0 to 31 match the bits of a 32-bit group mask; -1 makes the reciprocal part follow
    // the force's own group.
    if (group < -1 || group > 31)
        throw RaduVOException("NonbondedForce: the reciprocal space force group must be between -1 and 31");
    recipForceGroup = group;
}

bool NonbondedForce::getIncludeDirectSpace() const {
    return includeDirectSpace;
}

void NonbondedForce::setIncludeDirectSpace(bool include) {
    includeDirectSpace = include;
}

bool NonbondedForce::getExceptionsUsePeriodicBoundaryConditions() const {
    return exceptionsUsePeriodic;
}

void NonbondedForce::setExceptionsUsePeriodicBoundaryConditions(bool periodic) {
    exceptionsUsePeriodic = periodic;
}

// The returned index is the particle's position in the list. Particle i here stands for particle i
// of the System, so particles must be added in System order and in equal number.
int NonbondedForce::addParticle(double charge, double sigma, double epsilon) {
    particles.push_back(ParticleInfo{charge, sigma, epsilon});
    return (int) particles.size() - 1;
}

void NonbondedForce::getParticleParameters(int index, double& charge, double& sigma, double& epsilon) const {
    checkIndex(index, particles.size());
    charge = particles[index].charge;
    sigma = particles[index].sigma;
    epsilon = particles[index].epsilon;
}

void NonbondedForce::setParticleParameters(int index, double charge, double sigma, double epsilon) {
    checkIndex(index, particles.size());
    particles[index] = ParticleInfo{charge, sigma, epsilon};
}

// Adds or replaces the exception for an unordered pair. Particle indices are not checked until
// NonbondedForceImpl::initialize(), so exceptions may be added before their particles.
int NonbondedForce::addException(int particle1, int particle2, double chargeProd, double sigma, double epsilon,
                                 bool replace) {
    auto key = pairKey(particle1, particle2);
    auto existing = exceptionMap.find(key);
    if (existing != exceptionMap.end()) {
        if (!replace)
            throw RaduVOException("NonbondedForce: There is already an exception for particles " +
                                  std::to_string(particle1) + " and " + std::to_string(particle2));
        // Overwriting in place keeps the index, so parameter offsets that name this exception stay
        // attached to it.
        exceptions[existing->second] = ExceptionInfo{particle1, particle2, chargeProd, sigma, epsilon};
        return existing->second;
    }
    exceptions.push_back(ExceptionInfo{particle1, particle2, chargeProd, sigma, epsilon});
    int index = (int) exceptions.size() - 1;
    // The map entry must go in with the list entry, or a later call for the same pair would add a
    // duplicate.
    exceptionMap[key] = index;
    return index;
}

void NonbondedForce::getExceptionParameters(int index, int& particle1, int& particle2, double& chargeProd,
                                            double& sigma, double& epsilon) const {
    checkIndex(index, exceptions.size());
    const ExceptionInfo& e = exceptions[index];
    particle1 = e.particle1;
    particle2 = e.particle2;
    chargeProd = e.chargeProd;
    sigma = e.sigma;
    epsilon = e.epsilon;
}

void NonbondedForce::setExceptionParameters(int index, int particle1, int particle2, double chargeProd, double sigma,
                                            double epsilon) {
    checkIndex(index, exceptions.size());
    auto key = pairKey(particle1, particle2);
    auto existing = exceptionMap.find(key);
    // Finding this exception's own entry is fine, since its pair is then unchanged; another index
    // means the target pair is taken. The throw comes before any change, leaving list and map as
    // they were.
    if (existing != exceptionMap.end() && existing->second != index)
        throw RaduVOException("NonbondedForce: There is already an exception for particles " +
                              std::to_string(particle1) + " and " + std::to_string(particle2));
    ExceptionInfo& e = exceptions[index];
    auto oldKey = pairKey(e.particle1, e.particle2);
    // Keys are compared rather than raw indices: changing (3, 7) to (7, 3) leaves the map alone.
    // For a real move, dropping the old key frees that pair for a new exception.
    if (oldKey != key) {
        exceptionMap.erase(oldKey);
        exceptionMap[key] = index;
    }
    e = ExceptionInfo{particle1, particle2, chargeProd, sigma, epsilon};
}

int NonbondedForce::addGlobalParameter(const std::string& name, double defaultValue) {
    // Repeated names are stored as separate entries; when the impl collects context defaults, the
    // first one's value wins.
    globalParameters.push_back(GlobalParameterInfo{name, defaultValue});
    return (int) globalParameters.size() - 1;
}

const std::string& NonbondedForce::getGlobalParameterName(int index) const {
    checkIndex(index, globalParameters.size());
    return globalParameters[index].name;
}

void NonbondedForce::setGlobalParameterName(int index, const std::string& name) {
    checkIndex(index, globalParameters.size());
    // Offsets refer to parameters by name, so they don't follow a rename; an offset left with an
    // unknown name makes the NonbondedForceImpl constructor throw.
    globalParameters[index].name = name;
}

double NonbondedForce::getGlobalParameterDefaultValue(int index) const {
    checkIndex(index, globalParameters.size());
    return globalParameters[index].defaultValue;
}

void NonbondedForce::setGlobalParameterDefaultValue(int index, double defaultValue) {
    checkIndex(index, globalParameters.size());
    globalParameters[index].defaultValue = defaultValue;
}

// Parameter name and particle index are stored as given and checked in the NonbondedForceImpl
// constructor, so offsets may be added before what they refer to.
int NonbondedForce::addParticleParameterOffset(const std::string& parameter, int particleIndex, double chargeScale,
                                               double sigmaScale, double epsilonScale) {
    particleOffsets.push_back(OffsetInfo{parameter, particleIndex, chargeScale, sigmaScale, epsilonScale});
    return (int) particleOffsets.size() - 1;
}

void NonbondedForce::getParticleParameterOffset(int index, std::string& parameter, int& particleIndex,
                                                double& chargeScale, double& sigmaScale, double& epsilonScale) const {
    checkIndex(index, particleOffsets.size());
    const OffsetInfo& o = particleOffsets[index];
    parameter = o.parameter;
    particleIndex = o.index;
    chargeScale = o.chargeScale;
    sigmaScale = o.sigmaScale;
    epsilonScale = o.epsilonScale;
}

void NonbondedForce::setParticleParameterOffset(int index, const std::string& parameter, int particleIndex,
                                                double chargeScale, double sigmaScale, double epsilonScale) {
    checkIndex(index, particleOffsets.size());
    particleOffsets[index] = OffsetInfo{parameter, particleIndex, chargeScale, sigmaScale, epsilonScale};
}

int NonbondedForce::addExceptionParameterOffset(const std::string& parameter, int exceptionIndex, double chargeScale,
                                                double sigmaScale, double epsilonScale) {
    // OffsetInfo serves both kinds of offset; in this list its index field is an exception index,
    // not a particle index.
    exceptionOffsets.push_back(OffsetInfo{parameter, exceptionIndex, chargeScale, sigmaScale, epsilonScale});
    return (int) exceptionOffsets.size() - 1;
}

void NonbondedForce::getExceptionParameterOffset(int index, std::string& parameter, int& exceptionIndex,
                                                 double& chargeScale, double& sigmaScale, double& epsilonScale) const {
    checkIndex(index, exceptionOffsets.size());
    const OffsetInfo& o = exceptionOffsets[index];
    parameter = o.parameter;
    exceptionIndex = o.index;
    chargeScale = o.chargeScale;
    sigmaScale = o.sigmaScale;
    epsilonScale = o.epsilonScale;
}

void NonbondedForce::setExceptionParameterOffset(int index, const std::string& parameter, int exceptionIndex,
                                                 double chargeScale, double sigmaScale, double epsilonScale) {
    checkIndex(index, exceptionOffsets.size());
    exceptionOffsets[index] = OffsetInfo{parameter, exceptionIndex, chargeScale, sigmaScale, epsilonScale};
}

void NonbondedForce::updateParametersInContext(Context& context) {
    dynamic_cast<NonbondedForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool NonbondedForce::usesPeriodicBoundaryConditions() const {
    // Relies on enum order: CutoffPeriodic and the methods after it are the periodic ones.
    return method >= CutoffPeriodic;
}

Force* NonbondedForce::clone() const {
    // The copied exceptionMap stays valid because it holds list indices, not pointers into the
    // source object.
    return new NonbondedForce(*this);
}

ForceImpl* NonbondedForce::createImpl() const {
    return new NonbondedForceImpl(*this);
}

} // namespace RaduVO
