/*
 * Connects a NonbondedForce to one context: it refuses inconsistent settings, then forwards force
 * evaluation, parameter updates and PME queries to a platform kernel. Offsets are checked in the
 * constructor, the rest in initialize(), which must succeed before the kernel can be used. The
 * static calc functions stand apart from that path: they read just the force and the System and
 * turn the error tolerance, cutoff and box into Ewald or PME parameters, or compute the long-range
 * dispersion correction.
 */
#include "raduvo/internal/NonbondedForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/Quadrature.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace RaduVO {

namespace {

constexpr double PI = 3.14159265358979323846;

/** The largest PME grid dimension accepted: beyond it the grid could not be held or indexed. */
constexpr int MaxPmeGridDimension = 1 << 14;

// Seventeen significant digits identify a double uniquely; 0.1 prints as 0.10000000000000001.
std::string formatValue(double value) {
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

/** Refuses a value that is not finite, or negative when `nonNegative`. */
void checkValue(const std::string& what, double value, bool nonNegative) {
    if (!std::isfinite(value) || (nonNegative && value < 0))
        throw RaduVOException("NonbondedForce: " + what + " must be " + (nonNegative ? "finite and not negative" : "finite") +
                              ", not " + formatValue(value));
}

void checkTolerance(const NonbondedForce& force, double maximum) {
    double tol = force.getEwaldErrorTolerance();
    // The bound is 0.5 for Coulomb because alpha uses sqrt(-log(2*tol)), which is zero at 0.5 and
    // undefined above, and 1 for dispersion because its error estimate starts at 1.
    if (!(tol > 0 && tol < maximum))
        throw RaduVOException("NonbondedForce: the Ewald error tolerance must be positive and less than " +
                              std::string(maximum == 0.5 ? "0.5" : "1"));
    if (!(force.getCutoffDistance() > 0))
        throw RaduVOException("NonbondedForce: the cutoff distance must be positive");
}

// Takes the diagonal of the System's default box vectors, which for a triangular box are the
// widths between opposite faces; a context's current box is not consulted.
void boxLengths(const System& system, double lengths[3]) {
    Vec3 a, b, c;
    system.getDefaultPeriodicBoxVectors(a, b, c);
    lengths[0] = a.x;
    lengths[1] = b.y;
    lengths[2] = c.z;
}

} // namespace

NonbondedForceImpl::NonbondedForceImpl(const NonbondedForce& owner) : owner(owner) {
    std::set<std::string> globals;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        globals.insert(owner.getGlobalParameterName(i));
    for (int i = 0; i < owner.getNumParticleParameterOffsets(); i++) {
        std::string parameter;
        int index;
        double chargeScale, sigmaScale, epsilonScale;
        owner.getParticleParameterOffset(i, parameter, index, chargeScale, sigmaScale, epsilonScale);
        if (globals.count(parameter) == 0)
            throw RaduVOException("NonbondedForce: Unknown global parameter in particle parameter offset: " + parameter);
        if (index < 0 || index >= owner.getNumParticles())
            throw RaduVOException("NonbondedForce: particle parameter offset " + std::to_string(i) +
                                  " has a particle index out of range");
    }
    for (int i = 0; i < owner.getNumExceptionParameterOffsets(); i++) {
        std::string parameter;
        int index;
        double chargeScale, sigmaScale, epsilonScale;
        owner.getExceptionParameterOffset(i, parameter, index, chargeScale, sigmaScale, epsilonScale);
        if (globals.count(parameter) == 0)
            throw RaduVOException("NonbondedForce: Unknown global parameter in exception parameter offset: " + parameter);
        if (index < 0 || index >= owner.getNumExceptions())
            throw RaduVOException("NonbondedForce: exception parameter offset " + std::to_string(i) +
                                  " has an exception index out of range");
    }
}

NonbondedForceImpl::~NonbondedForceImpl() = default;

const NonbondedForce& NonbondedForceImpl::getOwner() const {
    return owner;
}

void NonbondedForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("NonbondedForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < owner.getNumExceptions(); i++) {
        int p1, p2;
        double chargeProd, sigma, epsilon;
        owner.getExceptionParameters(i, p1, p2, chargeProd, sigma, epsilon);
        // addException() accepts any indices, so range and self-pairing are tested here, where the
        // System is known.
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("NonbondedForce: exception " + std::to_string(i) + " has a particle index out of range");
        if (p1 == p2)
            throw RaduVOException("NonbondedForce: exception " + std::to_string(i) + " joins a particle to itself");
    }
    checkParameters();
    const NonbondedForce::NonbondedMethod method = owner.getNonbondedMethod();
    if (method != NonbondedForce::NoCutoff && owner.getUseSwitchingFunction()) {
        double rs = owner.getSwitchingDistance();
        // Equality with the cutoff is refused because the switching polynomial divides by cutoff
        // minus switching distance.
        if (!(rs >= 0 && rs < owner.getCutoffDistance()))
            throw RaduVOException("NonbondedForce: Switching distance must satisfy 0 <= r_switch < r_cutoff");
    }
    if (method >= NonbondedForce::CutoffPeriodic) {
        // The minimum-image convention finds every pair within the cutoff only
        // when the cutoff is at most half of each box width.
        double lengths[3];
        // A box width of 3 allows a cutoff up to and including 1.5.
        boxLengths(system, lengths);
        double cutoff = owner.getCutoffDistance();
        for (double length : lengths)
            if (cutoff > 0.5 * length)
                throw RaduVOException("NonbondedForce: The cutoff distance cannot be greater than half the periodic box size.");
    }
    kernel = context.getPlatform().createKernel(CalcNonbondedForceKernel::Name(), context);
    kernel.getAs<CalcNonbondedForceKernel>().initialize(system, owner);
}

double NonbondedForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // The unsigned mask keeps the test of bit 31 well defined, and groups = -1 becomes a mask with
    // all bits set.
    const unsigned int mask = static_cast<unsigned int>(groups);
    // With force group 0 and reciprocal group 1, groups = 2 asks for the reciprocal part alone; a
    // negative setting puts both parts in one group.
    const int recipGroup = owner.getReciprocalSpaceForceGroup() < 0 ? owner.getForceGroup()
                                                                    : owner.getReciprocalSpaceForceGroup();
    const bool includeDirect = (mask & (1u << owner.getForceGroup())) != 0;
    const bool includeReciprocal = (mask & (1u << recipGroup)) != 0;
    if (!includeDirect && !includeReciprocal)
        return 0.0;
    return kernel.getAs<CalcNonbondedForceKernel>().execute(context, includeForces, includeEnergy, includeDirect,
                                                            includeReciprocal);
}

std::map<std::string, double> NonbondedForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters.emplace(owner.getGlobalParameterName(i), owner.getGlobalParameterDefaultValue(i));
    return parameters;
}

std::vector<std::string> NonbondedForceImpl::getKernelNames() {
    return {CalcNonbondedForceKernel::Name()};
}

// Charges and charge products may have either sign, while sigma and epsilon may not be negative:
// calcDispersionCorrection() takes the square root of an epsilon product. This runs at
// initialization and again before each parameter update.
void NonbondedForceImpl::checkParameters() const {
    for (int i = 0; i < owner.getNumParticles(); i++) {
        double charge, sigma, epsilon;
        owner.getParticleParameters(i, charge, sigma, epsilon);
        const std::string name = "particle " + std::to_string(i);
        checkValue("the charge of " + name, charge, false);
        checkValue("the sigma of " + name, sigma, true);
        checkValue("the epsilon of " + name, epsilon, true);
    }
    for (int i = 0; i < owner.getNumExceptions(); i++) {
        int p1, p2;
        double chargeProd, sigma, epsilon;
        owner.getExceptionParameters(i, p1, p2, chargeProd, sigma, epsilon);
        const std::string name = "exception " + std::to_string(i);
        checkValue("the charge product of " + name, chargeProd, false);
        checkValue("the sigma of " + name, sigma, true);
        checkValue("the epsilon of " + name, epsilon, true);
    }
}

void NonbondedForceImpl::updateParametersInContext(ContextImpl& context) {
    // Checking first means a bad value throws before the kernel's copy is touched.
    checkParameters();
    kernel.getAs<CalcNonbondedForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

void NonbondedForceImpl::getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    kernel.getAs<CalcNonbondedForceKernel>().getPMEParameters(alpha, nx, ny, nz);
}

void NonbondedForceImpl::getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const {
    kernel.getAs<CalcNonbondedForceKernel>().getLJPMEParameters(alpha, nx, ny, nz);
}

Kernel& NonbondedForceImpl::getKernel() {
    return kernel;
}

// Chooses alpha and grid size for the Coulomb grid, or for the dispersion grid when lj is set.
// Explicit settings are checked and returned; otherwise alpha comes from the error tolerance and
// cutoff, and the grid from alpha, tolerance and box lengths.
void NonbondedForceImpl::calcPMEParameters(const System& system, const NonbondedForce& force, double& alpha,
                                           int& nx, int& ny, int& nz, bool lj) {
    if (lj)
        force.getLJPMEParameters(alpha, nx, ny, nz);
    else
        force.getPMEParameters(alpha, nx, ny, nz);
    // Both must be set: alpha = 3 with nx = 0 falls through, and all four outputs are overwritten.
    if (alpha != 0 && nx != 0) {
        if (!(alpha > 0) || !std::isfinite(alpha))
            throw RaduVOException(std::string("NonbondedForce: the ") + (lj ? "LJ-PME" : "PME") +
                                  " Ewald alpha must be positive and finite, not " + formatValue(alpha));
        for (int n : {nx, ny, nz})
            if (n < 1 || n > MaxPmeGridDimension)
                throw RaduVOException(std::string("NonbondedForce: the ") + (lj ? "LJ-PME" : "PME") + " grid dimension " +
                                      std::to_string(n) + " is not between 1 and " + std::to_string(MaxPmeGridDimension));
        return;
    }
    checkTolerance(force, lj ? 1.0 : 0.5);
    const double tol = force.getEwaldErrorTolerance();
    const double cutoff = force.getCutoffDistance();
    double lengths[3];
    boxLengths(system, lengths);
    double gridScale;
    if (!lj) {
        // For a tolerance of 5e-4 and a cutoff of 1, alpha is sqrt(6.908), about 2.628, and
        // gridScale about 8.01; a box length of 3 then needs 24.04 points, rounded up to 25.
        alpha = std::sqrt(-std::log(2 * tol)) / cutoff;
        gridScale = 2 * alpha / (3 * std::pow(tol, 0.2));
    }
    else {
        // Real-space dispersion error estimate, decreasing in x = alpha*r_c.
        auto error = [](double x) { return (1 + x * x + 0.5 * x * x * x * x) * std::exp(-x * x); };
        // The bracket keeps error(low) above the tolerance and, once the doubling ends,
        // error(high) at or below it. error(0) is 1, so low = 0 qualifies for any tolerance under
        // 1; for 5e-4, high doubles from 1 to 2 to 4, where the estimate falls to about 1.6e-5.
        double low = 0, high = 1;
        while (error(high) > tol)
            high *= 2;
        // Bisection ends at a relative width of 1e-15, close to double precision, with 200 rounds
        // as a cap in case rounding stops the interval from shrinking.
        for (int i = 0; i < 200 && high - low > 1e-15 * high; i++) {
            double mid = 0.5 * (low + high);
            if (error(mid) > tol)
                low = mid;
            else
                high = mid;
        }
        alpha = 0.5 * (low + high) / cutoff;
        gridScale = alpha / (3 * std::pow(tol, 0.2));
    }
    int sizes[3];
    for (int i = 0; i < 3; i++) {
        const double size = std::ceil(gridScale * lengths[i]);
        // The size stays a double until this test, because converting an out-of-range value to int
        // is undefined; the negated form also catches NaN.
        if (!(size <= MaxPmeGridDimension))
            throw RaduVOException("NonbondedForce: the Ewald error tolerance asks for a PME grid dimension of " +
                                  formatValue(size) + ", more than " + std::to_string(MaxPmeGridDimension));
        sizes[i] = std::max(6, (int) size);
    }
    nx = sizes[0];
    ny = sizes[1];
    nz = sizes[2];
}

void NonbondedForceImpl::calcEwaldParameters(const System& system, const NonbondedForce& force, double& alpha,
                                             int& kmaxx, int& kmaxy, int& kmaxz) {
    checkTolerance(force, 0.5);
    const double tol = force.getEwaldErrorTolerance();
    alpha = std::sqrt(-std::log(2 * tol)) / force.getCutoffDistance();
    double lengths[3];
    boxLengths(system, lengths);
    int kmax[3];
    for (int axis = 0; axis < 3; axis++) {
        const double la = lengths[axis] * alpha;
        // The error estimate rises up to its peak at k = la/(pi sqrt 2) and falls
        // beyond it; kmax is one past the last k whose estimate reaches tol.
        auto error = [&](double k) { return k * std::sqrt(la) / 20 * std::exp(-(PI * k / la) * (PI * k / la)); };
        const double peak = la / (PI * std::sqrt(2.0));
        int lastFailing = 0;
        // Falling below the tolerance ends the search only past the peak, since small k can lie
        // below it while the estimate is still rising. With a tolerance of 5e-4, cutoff 1 and
        // length 3, k = 6 gives about 0.0028 and k = 7 about 0.0004, so kmax is 7.
        for (int k = 1; k < 100000000; k++) {
            if (error(k) >= tol)
                lastFailing = k;
            else if (k > peak)
                break;
        }
        // If no k reaches the tolerance this gives 1, not 0.
        kmax[axis] = lastFailing + 1;
    }
    kmaxx = kmax[0];
    kmaxy = kmax[1];
    kmaxz = kmax[2];
}

// Integrates the Lennard-Jones energy that the cutoff and switching function leave out, summed
// over the particle pairs. The result has no volume factor, and whether the correction is wanted
// is left to the caller. Base particle parameters are used, without offsets.
double NonbondedForceImpl::calcDispersionCorrection(const System& system, const NonbondedForce& force) {
    const NonbondedForce::NonbondedMethod method = force.getNonbondedMethod();
    if (method != NonbondedForce::CutoffPeriodic && method != NonbondedForce::Ewald && method != NonbondedForce::PME)
        return 0.0;
    (void) system;

    // Classes of particles with identical (sigma, epsilon), by first appearance.
    std::map<std::pair<double, double>, int> classIndex;
    // Grouping makes the double loop below run over distinct types: 30000 particles of two types
    // need 3 class pairs. Equality is exact, so values differing in the last digit form separate
    // classes.
    std::vector<std::pair<double, double>> classParams;
    std::vector<long long> counts;
    for (int i = 0; i < force.getNumParticles(); i++) {
        double charge, sigma, epsilon;
        force.getParticleParameters(i, charge, sigma, epsilon);
        auto key = std::make_pair(sigma, epsilon);
        auto found = classIndex.find(key);
        if (found == classIndex.end()) {
            classIndex[key] = (int) classParams.size();
            classParams.push_back(key);
            counts.push_back(1);
        }
        else
            counts[found->second]++;
    }

    const double rc = force.getCutoffDistance();
    const bool useSwitch = force.getUseSwitchingFunction();
    const double rs = force.getSwitchingDistance();
    // Repeated here because this static function can be called without initialize() having run.
    if (useSwitch && !(rs >= 0 && rs < rc))
        throw RaduVOException("NonbondedForce: Switching distance must satisfy 0 <= r_switch < r_cutoff");
    // Over the switching region the removed part of a pair's r^2 u(r) is
    // 4 eps (sigma^12 r^-10 - sigma^6 r^-4)(1 - S(r)), so two integrals that do
    // not depend on the pair serve every class pair.
    double switch12 = 0, switch6 = 0;
    if (useSwitch) {
        // This is 1 - S, rising from 0 at the switching distance to 1 at the cutoff; halfway, x =
        // 0.5 gives 0.125 * (10 - 0.5 * 12) = 0.5.
        auto oneMinusS = [&](double r) {
            double x = (r - rs) / (rc - rs);
            return x * x * x * (10 - x * (15 - 6 * x));
        };
        switch12 = integrateAdaptive([&](double r) { return oneMinusS(r) * std::pow(r, -10); }, rs, rc, 1e-12);
        switch6 = integrateAdaptive([&](double r) { return oneMinusS(r) * std::pow(r, -4); }, rs, rc, 1e-12);
    }
    // Closed forms of the integrals of r^-10 and r^-4 from the cutoff to infinity, where the whole
    // interaction is removed.
    const double tail12 = 1 / (9 * std::pow(rc, 9)), tail6 = 1 / (3 * std::pow(rc, 3));
    double sum = 0;
    const int numClasses = (int) classParams.size();
    for (int a = 0; a < numClasses; a++)
        for (int b = a; b < numClasses; b++) {
            // Lorentz-Berthelot mixing: arithmetic mean for sigma, geometric mean for epsilon.
            const double sigma = 0.5 * (classParams[a].first + classParams[b].first);
            const double epsilon = std::sqrt(classParams[a].second * classParams[b].second);
            // Three particles of one class form 3 pairs, and classes of 3 and 4 form 12; starting
            // b at a counts each class pair once.
            const double pairs = (a == b ? 0.5 * counts[a] * (counts[a] - 1.0) : (double) counts[a] * counts[b]);
            if (epsilon == 0 || pairs == 0)
                continue;
            const double s6 = std::pow(sigma, 6), s12 = s6 * s6;
            sum += pairs * 4 * epsilon * (s12 * (tail12 + switch12) - s6 * (tail6 + switch6));
        }
    // The factor 4*PI comes from integrating over all directions.
    return 4 * PI * sum;
}

} // namespace RaduVO
