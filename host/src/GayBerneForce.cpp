/*
 * Holds the description of a Gay-Berne force: a record for each particle with its sizes, energies
 * and axis particles, and a list of exceptions that give a pair its own sigma and epsilon. Indices
 * are checked on access, but the values themselves are stored as given.
 * GayBerneForceImpl::initialize checks them together, once the number of particles in the System
 * is known. Edits made after that reach a context through updateParametersInContext.
 */
#include "raduvo/GayBerneForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/GayBerneForceImpl.h"

namespace RaduVO {

namespace {

// Serves both lists, so the caller passes the size of the one it is about to index. An empty list
// rejects every index.
void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("GayBerneForce: index out of range");
}

} // namespace

GayBerneForce::GayBerneForce() = default;

GayBerneForce::~GayBerneForce() = default;

int GayBerneForce::getNumParticles() const {
    return (int) particles.size();
}

int GayBerneForce::getNumExceptions() const {
    return (int) exceptions.size();
}

GayBerneForce::NonbondedMethod GayBerneForce::getNonbondedMethod() const {
    return method;
}

void GayBerneForce::setNonbondedMethod(NonbondedMethod method) {
    // Accepts the range from NoCutoff to CutoffPeriodic, so a new method placed outside those two
    // would be refused until this test is widened.
    if (method < NoCutoff || method > CutoffPeriodic)
        throw RaduVOException("GayBerneForce: illegal value for nonbonded method");
    this->method = method;
}

double GayBerneForce::getCutoffDistance() const {
    return cutoff;
}

void GayBerneForce::setCutoffDistance(double distance) {
    cutoff = distance;
}

bool GayBerneForce::getUseSwitchingFunction() const {
    return useSwitching;
}

// The switching distance matters to the checks in GayBerneForceImpl::initialize just when this
// flag is set and a cutoff method is chosen, so the setters can be called in any order.
void GayBerneForce::setUseSwitchingFunction(bool use) {
    useSwitching = use;
}

double GayBerneForce::getSwitchingDistance() const {
    return switchingDistance;
}

void GayBerneForce::setSwitchingDistance(double distance) {
    switchingDistance = distance;
}

// xparticle and yparticle are indices of other particles, or -1 for none. They are not checked
// here, so a particle may name one that is added later: particle 0 can refer to particle 1 before
// it exists.
int GayBerneForce::addParticle(double sigma, double epsilon, int xparticle, int yparticle, double sx, double sy,
                               double sz, double ex, double ey, double ez) {
    particles.push_back(ParticleInfo{sigma, epsilon, xparticle, yparticle, sx, sy, sz, ex, ey, ez});
    return (int) particles.size()-1;
}

void GayBerneForce::getParticleParameters(int index, double& sigma, double& epsilon, int& xparticle, int& yparticle,
                                          double& sx, double& sy, double& sz, double& ex, double& ey, double& ez) const {
    checkIndex(index, particles.size());
    const ParticleInfo& p = particles[index];
    sigma = p.sigma;
    epsilon = p.epsilon;
    xparticle = p.xparticle;
    yparticle = p.yparticle;
    sx = p.sx;
    sy = p.sy;
    sz = p.sz;
    ex = p.ex;
    ey = p.ey;
    ez = p.ez;
}

void GayBerneForce::setParticleParameters(int index, double sigma, double epsilon, int xparticle, int yparticle,
                                          double sx, double sy, double sz, double ex, double ey, double ez) {
    checkIndex(index, particles.size());
    // Replaces the whole record. To change one value, read the others with getParticleParameters
    // first and pass them back.
    particles[index] = ParticleInfo{sigma, epsilon, xparticle, yparticle, sx, sy, sz, ex, ey, ez};
}

// The pair is kept in the order given and is not compared with earlier entries. (2, 5) and (5, 2)
// can both be stored, but GayBerneForceImpl::initialize treats them as the same pair and throws.
int GayBerneForce::addException(int particle1, int particle2, double sigma, double epsilon) {
    exceptions.push_back(ExceptionInfo{particle1, particle2, sigma, epsilon});
    return (int) exceptions.size()-1;
}

void GayBerneForce::getExceptionParameters(int index, int& particle1, int& particle2, double& sigma,
                                           double& epsilon) const {
    checkIndex(index, exceptions.size());
    const ExceptionInfo& e = exceptions[index];
    particle1 = e.particle1;
    particle2 = e.particle2;
    sigma = e.sigma;
    epsilon = e.epsilon;
}

void GayBerneForce::setExceptionParameters(int index, int particle1, int particle2, double sigma, double epsilon) {
    checkIndex(index, exceptions.size());
    exceptions[index] = ExceptionInfo{particle1, particle2, sigma, epsilon};
}

void GayBerneForce::updateParametersInContext(Context& context) {
    // A ForceImpl of any other type makes this cast throw std::bad_cast.
    dynamic_cast<GayBerneForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

bool GayBerneForce::usesPeriodicBoundaryConditions() const {
    return method == CutoffPeriodic;
}

Force* GayBerneForce::clone() const {
    return new GayBerneForce(*this);
}

ForceImpl* GayBerneForce::createImpl() const {
    return new GayBerneForceImpl(*this);
}

} // namespace RaduVO
