/*
 * Checks an AmoebaVdwForce against its System, passes it to the platform kernel and forwards
 * energy calls to that kernel. initialize must run first, because it creates the kernel that
 * calcForcesAndEnergy and updateParametersInContext use. createParameterMatrix turns particle or
 * type parameters into a type number per particle and square tables of sigma and epsilon.
 * calcDispersionCorrection builds on those tables to integrate the interaction energy lost to the
 * cutoff and its taper.
 */
#include "raduvo/internal/AmoebaVdwForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/Quadrature.h"

#include <cmath>
#include <map>
#include <utility>

namespace RaduVO {

namespace {

constexpr double PI = 3.14159265358979323846;

// For sigmas 0.3 and 0.4, ARITHMETIC gives 0.35, GEOMETRIC about 0.346 and CUBIC-MEAN 0.091/0.25 =
// 0.364. Two equal positive values come back unchanged under each rule.
double combineSigma(const std::string& rule, double s1, double s2) {
    if (rule == "ARITHMETIC")
        return 0.5*(s1+s2);
    if (rule == "GEOMETRIC")
        return std::sqrt(s1*s2);
    // The sum of squares is zero when both sigmas are zero; returning 0 then avoids a NaN from
    // 0/0.
    const double denominator = s1*s1+s2*s2;     // CUBIC-MEAN
    return (denominator == 0 ? 0.0 : (s1*s1*s1+s2*s2*s2)/denominator);
}

// For epsilons 1 and 4, ARITHMETIC gives 2.5, GEOMETRIC 2, HARMONIC 8/5 = 1.6 and HHG 16/9, about
// 1.78. The sigmas matter to W-H alone.
double combineEpsilon(const std::string& rule, double e1, double e2, double s1, double s2) {
    if (rule == "ARITHMETIC")
        return 0.5*(e1+e2);
    if (rule == "GEOMETRIC")
        return std::sqrt(e1*e2);
    if (rule == "HARMONIC") {
        const double denominator = e1+e2;
        return (denominator == 0 ? 0.0 : 2*e1*e2/denominator);
    }
    if (rule == "W-H") {
        // s13 and s23 are cubes, so the denominator is the sum of sixth powers. With equal nonzero
        // sigmas the size factor cancels and the result is the geometric mean.
        const double s13 = s1*s1*s1, s23 = s2*s2*s2;
        const double denominator = s13*s13+s23*s23;
        return (denominator == 0 ? 0.0 : 2*std::sqrt(e1*e2)*s13*s23/denominator);
    }
    const double root = std::sqrt(e1)+std::sqrt(e2);      // HHG
    return (root == 0 ? 0.0 : 4*e1*e2/(root*root));
}

/** The pair energy at lambda 1 (no softcore), without the taper. */
double pairEnergy(AmoebaVdwForce::PotentialFunction function, double sigma, double epsilon, double r) {
    // Here sigma is the distance at which the energy crosses zero: at r = sigma, p6 is 1 and the
    // result is 0.
    if (function == AmoebaVdwForce::LennardJones) {
        const double p6 = std::pow(sigma/r, 6);
        return 4*epsilon*(p6*p6-p6);
    }
    // In the buffered form, r = sigma gives rho = 1, both fractions become 1 and the energy is
    // 1*(1-2)*epsilon = -epsilon. Sigma therefore means a different distance than in the
    // Lennard-Jones branch, and it must not be zero.
    const double rho = r/sigma;
    return epsilon*std::pow(1.07/(rho+0.07), 7)*(1.12/(std::pow(rho, 7)+0.12)-2);
}

} // namespace

AmoebaVdwForceImpl::AmoebaVdwForceImpl(const AmoebaVdwForce& owner) : owner(owner) {
}

AmoebaVdwForceImpl::~AmoebaVdwForceImpl() = default;

const AmoebaVdwForce& AmoebaVdwForceImpl::getOwner() const {
    return owner;
}

// All checks come before the kernel is created, so an invalid force throws without leaving a
// half-built kernel behind. Particle i of the force corresponds to particle i of the System, hence
// the equal counts.
void AmoebaVdwForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("AmoebaVdwForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < numParticles; i++) {
        int parent, type;
        double sigma, epsilon, reduction;
        bool alchemical;
        owner.getParticleParameters(i, parent, sigma, epsilon, reduction, alchemical, type);
        const std::string prefix = "AmoebaVdwForce: particle "+std::to_string(i)+" ";
        // A particle may name itself as parent, since any index within the System passes.
        if (parent < 0 || parent >= numParticles)
            throw RaduVOException(prefix+"has a parent index out of range");
        // -1 is allowed and means that the particle has explicit parameters.
        if (type < -1 || type >= owner.getNumParticleTypes())
            throw RaduVOException(prefix+"has a type index out of range");
        if (!(std::isfinite(sigma) && std::isfinite(epsilon) && std::isfinite(reduction)))
            throw RaduVOException(prefix+"has a parameter that is not finite");
        std::vector<int> exclusions;
        owner.getParticleExclusions(i, exclusions);
        for (int atom : exclusions)
            if (atom < 0 || atom >= numParticles)
                throw RaduVOException(prefix+"has an exclusion index out of range");
    }
    for (int i = 0; i < owner.getNumTypePairs(); i++) {
        int type1, type2;
        double sigma, epsilon;
        owner.getTypePairParameters(i, type1, type2, sigma, epsilon);
        if (type1 < 0 || type1 >= owner.getNumParticleTypes() || type2 < 0 || type2 >= owner.getNumParticleTypes())
            throw RaduVOException("AmoebaVdwForce: type pair "+std::to_string(i)+" has a type index out of range");
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative
    // distances.
    if (owner.getNonbondedMethod() != AmoebaVdwForce::NoCutoff && !(owner.getCutoffDistance() > 0))
        throw RaduVOException("AmoebaVdwForce: the cutoff distance must be positive");
    // The tables built here are discarded. The call is made for its exception when typed and
    // explicit particles are mixed, so the error appears before the kernel exists.
    std::vector<int> types;
    std::vector<std::vector<double>> sigmaMatrix, epsilonMatrix;
    createParameterMatrix(owner, types, sigmaMatrix, epsilonMatrix);
    kernel = context.getPlatform().createKernel(CalcAmoebaVdwForceKernel::Name(), context);
    kernel.getAs<CalcAmoebaVdwForceKernel>().initialize(system, owner);
}

// groups is a bit mask: a force in group 3 runs for mask 8 but returns 0 for mask 7. Unsigned
// arithmetic keeps the test well defined for group 31 and for a mask of -1, which selects every
// group.
double AmoebaVdwForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcAmoebaVdwForceKernel>().execute(context, includeForces, includeEnergy);
}

// The lambda parameter is offered only when an alchemical method is set, and it starts at 1, full
// interaction.
std::map<std::string, double> AmoebaVdwForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    if (owner.getAlchemicalMethod() != AmoebaVdwForce::None)
        parameters[AmoebaVdwForce::Lambda()] = 1.0;
    return parameters;
}

std::vector<std::string> AmoebaVdwForceImpl::getKernelNames() {
    return {CalcAmoebaVdwForceKernel::Name()};
}

// The forces are marked invalid after the copy so that results computed from the old parameters
// are not reused.
void AmoebaVdwForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcAmoebaVdwForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

// Particles either all refer to types or all carry explicit values. Explicit values are grouped
// into types of their own, so the tables have one row per distinct (sigma, epsilon) pair instead
// of one per particle. The outputs are assigned at the very end, so an exception leaves the
// caller's vectors untouched.
void AmoebaVdwForceImpl::createParameterMatrix(const AmoebaVdwForce& force, std::vector<int>& types,
        std::vector<std::vector<double>>& sigmaMatrix, std::vector<std::vector<double>>& epsilonMatrix) {
    const int numParticles = force.getNumParticles();
    int withType = 0;
    std::vector<int> particleTypes(numParticles);
    std::vector<std::pair<double, double>> typeParams;
    std::map<std::pair<double, double>, int> explicitTypes;
    for (int i = 0; i < numParticles; i++) {
        int parent, type;
        double sigma, epsilon, reduction;
        bool alchemical;
        force.getParticleParameters(i, parent, sigma, epsilon, reduction, alchemical, type);
        if (type >= force.getNumParticleTypes())
            throw RaduVOException("AmoebaVdwForce: particle "+std::to_string(i)+" has a type index out of range");
        // Any negative index counts as explicit here.
        if (type >= 0) {
            withType++;
            particleTypes[i] = type;
            continue;
        }
        // Types are numbered in order of first appearance: particles (0.3, 1), (0.4, 2), (0.3, 1)
        // become types 0, 1, 0. The match is exact, so values differing in the last digit form
        // separate types.
        const std::pair<double, double> key(sigma, epsilon);
        auto found = explicitTypes.find(key);
        if (found == explicitTypes.end()) {
            found = explicitTypes.emplace(key, (int) typeParams.size()).first;
            typeParams.push_back(key);
        }
        particleTypes[i] = found->second;
    }
    // Type indices and the numbers given to explicit pairs both start at 0, so a mixture would
    // make them collide.
    if (withType != 0 && withType != numParticles)
        throw RaduVOException("AmoebaVdwForce: particles must all use types or all use explicit parameters");
    // With no particles both counts are 0 and would match; the extra test keeps that case on the
    // explicit path, which yields empty tables.
    const bool useTypes = (numParticles > 0 && withType == numParticles);
    if (useTypes) {
        typeParams.clear();
        // Every type gets a row, even one that no particle uses, so that row t stays type t.
        for (int t = 0; t < force.getNumParticleTypes(); t++) {
            double sigma, epsilon;
            force.getParticleTypeParameters(t, sigma, epsilon);
            typeParams.emplace_back(sigma, epsilon);
        }
    }
    const int numTypes = (int) typeParams.size();
    const std::string& sigmaRule = force.getSigmaCombiningRule();
    const std::string& epsilonRule = force.getEpsilonCombiningRule();
    std::vector<std::vector<double>> sigmas(numTypes, std::vector<double>(numTypes));
    std::vector<std::vector<double>> epsilons(numTypes, std::vector<double>(numTypes));
    for (int a = 0; a < numTypes; a++)
        for (int b = 0; b < numTypes; b++) {
            const double s1 = typeParams[a].first, s2 = typeParams[b].first;
            sigmas[a][b] = combineSigma(sigmaRule, s1, s2);
            epsilons[a][b] = combineEpsilon(epsilonRule, typeParams[a].second, typeParams[b].second, s1, s2);
        }
    if (useTypes)
        for (int i = 0; i < force.getNumTypePairs(); i++) {
            int type1, type2;
            double sigma, epsilon;
            force.getTypePairParameters(i, type1, type2, sigma, epsilon);
            if (type1 < 0 || type1 >= numTypes || type2 < 0 || type2 >= numTypes)
                throw RaduVOException("AmoebaVdwForce: type pair "+std::to_string(i)+" has a type index out of range");
            // Both orders are written to keep the tables symmetric. This has to follow the
            // combining loop, which would otherwise overwrite the override.
            sigmas[type1][type2] = sigmas[type2][type1] = sigma;
            epsilons[type1][type2] = epsilons[type2][type1] = epsilon;
        }
    types = particleTypes;
    sigmaMatrix = sigmas;
    epsilonMatrix = epsilons;
}

// Sums the missing energy integral over all unordered pairs of particles, with exclusions not
// taken into account. No box volume enters, so the result is an energy times a volume. Methods
// other than CutoffPeriodic give 0.
double AmoebaVdwForceImpl::calcDispersionCorrection(const System& system, const AmoebaVdwForce& force) {
    (void) system;
    if (force.getNonbondedMethod() != AmoebaVdwForce::CutoffPeriodic)
        return 0.0;
    std::vector<int> types;
    std::vector<std::vector<double>> sigmas, epsilons;
    createParameterMatrix(force, types, sigmas, epsilons);
    const int numTypes = (int) sigmas.size();
    std::vector<double> counts(numTypes, 0.0);
    for (int type : types)
        counts[type] += 1;

    // The taper of the device pair code: 1 at 0.9 rc, 0 at rc.
    const double rc = force.getCutoffDistance();
    const double taperStart = 0.9*rc;
    // d is negative, minus a tenth of rc. At r = rc, x equals -d and the terms give 1-10+15-6 = 0;
    // halfway they give 0.5.
    const double d = taperStart-rc;
    const double c3 = 10/(d*d*d), c4 = 15/(d*d*d*d), c5 = 6/(d*d*d*d*d);
    auto taper = [&](double r) {
        const double x = r-taperStart;
        return 1+x*x*x*(c3+x*(c4+x*c5));
    };
    const AmoebaVdwForce::PotentialFunction function = force.getPotentialFunction();
    double sum = 0;
    for (int a = 0; a < numTypes; a++)
        for (int b = a; b < numTypes; b++) {
            // Three particles of one type make 0.5*3*2 = 3 pairs, and three of one with two of
            // another make 6. Starting b at a counts each pair of types once, and a single
            // particle gives no pair with itself.
            const double pairs = (a == b ? 0.5*counts[a]*(counts[a]-1) : counts[a]*counts[b]);
            const double sigma = sigmas[a][b], epsilon = epsilons[a][b];
            // Skipping these saves two integrations, and a zero sigma would also cause a division
            // by zero in the buffered potential.
            if (pairs == 0 || epsilon == 0 || sigma == 0)
                continue;
            // Beyond the cutoff, with r = rc/t: the integral of E r^2 dr is rc^3 times that of E(rc/t)/t^4 over (0, 1].
            auto tail = [&](double t) {
                // t = 0 stands for infinite distance. The energy falls at least as fast as t^6
                // there, so the quotient tends to 0, which is returned directly instead of
                // dividing by zero.
                return (t == 0 ? 0.0 : pairEnergy(function, sigma, epsilon, rc/t)/(t*t*t*t));
            };
            // The share of the energy that the taper takes away inside the cutoff: nothing at
            // taperStart, all of it at rc, where the tail takes over.
            auto removed = [&](double r) {
                return pairEnergy(function, sigma, epsilon, r)*(1-taper(r))*r*r;
            };
            const double integral = rc*rc*rc*integrateAdaptive(tail, 0, 1, 1e-12)+integrateAdaptive(removed, taperStart, rc, 1e-12);
            sum += pairs*integral;
        }
    return 4*PI*sum;
}

} // namespace RaduVO
