/*
 * Validates a GayBerneForce against its System and runs it through a platform kernel. initialize
 * goes through the particles, then the exceptions, then the cutoff settings, and throws at the
 * first problem. The kernel is created after all of these checks, so it is never handed a
 * description that failed one. calcForcesAndEnergy and updateParametersInContext use that kernel
 * and therefore depend on initialize having succeeded.
 */
#include "raduvo/internal/GayBerneForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <utility>

namespace RaduVO {

namespace {

// Formats a number for an error message. A stream keeps small values readable: 1e-9 comes out as
// 1e-09, where std::to_string would give 0.000000.
std::string text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Allows -1, the mark for no axis particle. In a System of 10 particles, -1 to 9 pass, while -2
// and 10 throw.
void checkParticle(int index, int particle, const char* what, int numParticles) {
    if (particle < -1 || particle >= numParticles)
        throw RaduVOException("GayBerneForce: particle " + std::to_string(index) + " has an illegal " + what + " index " +
                              std::to_string(particle));
}

} // namespace

GayBerneForceImpl::GayBerneForceImpl(const GayBerneForce& owner) : owner(owner) {
}

GayBerneForceImpl::~GayBerneForceImpl() = default;

const GayBerneForce& GayBerneForceImpl::getOwner() const {
    return owner;
}

void GayBerneForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    // Particle i of the force is particle i of the System, so the two counts have to match
    // exactly.
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("GayBerneForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < numParticles; i++) {
        double sigma, epsilon, sx, sy, sz, ex, ey, ez;
        int xparticle, yparticle;
        owner.getParticleParameters(i, sigma, epsilon, xparticle, yparticle, sx, sy, sz, ex, ey, ez);
        checkParticle(i, xparticle, "x particle", numParticles);
        checkParticle(i, yparticle, "y particle", numParticles);
        if (xparticle == i || yparticle == i)
            throw RaduVOException("GayBerneForce: particle " + std::to_string(i) + " is its own axis particle");
        // The allowed combinations are no axis particle, x alone, or both x and y.
        if (yparticle != -1 && xparticle == -1)
            throw RaduVOException("GayBerneForce: particle " + std::to_string(i) + " has a y particle but no x particle");
        // The test against -1 is needed because a particle with no axes has -1 in both places, and
        // those equal values are legal.
        if (yparticle != -1 && yparticle == xparticle)
            throw RaduVOException("GayBerneForce: particle " + std::to_string(i) + " has the same x and y particle");
        // The size enters the pair energy through 1/(h + sigma) and the
        // semi-axes through a matrix inverse: both must be positive.
        const double values[] = {sigma, sx, sy, sz, ex, ey, ez};
        const char* names[] = {"sigma", "sx", "sy", "sz", "ex", "ey", "ez"};
        for (int k = 0; k < 7; k++)
            if (!(std::isfinite(values[k]) && values[k] > 0))
                throw RaduVOException("GayBerneForce: particle " + std::to_string(i) + " has an illegal " + names[k] +
                                      " " + text(values[k]) + " (it must be positive and finite)");
        // Unlike the sizes above, epsilon may be 0.
        if (!(std::isfinite(epsilon) && epsilon >= 0))
            throw RaduVOException("GayBerneForce: particle " + std::to_string(i) + " has an illegal epsilon " +
                                  text(epsilon) + " (it must be finite and not negative)");
    }
    // Holds the pairs seen so far, each with its smaller index first.
    std::set<std::pair<int, int>> pairs;
    for (int i = 0; i < owner.getNumExceptions(); i++) {
        int p1, p2;
        double sigma, epsilon;
        owner.getExceptionParameters(i, p1, p2, sigma, epsilon);
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("GayBerneForce: exception " + std::to_string(i) + " has a particle index out of range");
        if (p1 == p2)
            throw RaduVOException("GayBerneForce: exception " + std::to_string(i) + " joins a particle to itself");
        // insert reports false in second when the pair is already present. Ordering by min and max
        // turns (5, 2) into (2, 5), so a repeat is found whichever way round it was entered.
        if (!pairs.insert(std::make_pair(std::min(p1, p2), std::max(p1, p2))).second)
            throw RaduVOException("GayBerneForce: exception " + std::to_string(i) + " repeats the pair of an earlier one");
        // With epsilon 0 the sigma is not examined, so an exception with sigma 0 and epsilon 0
        // passes, while sigma 0 with epsilon 1 throws.
        if (!(std::isfinite(epsilon) && epsilon >= 0) || (epsilon != 0 && !(std::isfinite(sigma) && sigma > 0)))
            throw RaduVOException("GayBerneForce: exception " + std::to_string(i) + " has an illegal sigma " +
                                  text(sigma) + " or epsilon " + text(epsilon));
    }
    if (owner.getNonbondedMethod() != GayBerneForce::NoCutoff) {
        const double cutoff = owner.getCutoffDistance();
        if (!(std::isfinite(cutoff) && cutoff > 0))
            throw RaduVOException("GayBerneForce: the cutoff distance must be positive");
        // The negated form also rejects a NaN switching distance. With a cutoff of 1, distances of
        // 0 and 0.9 pass, and 1 throws because the switching range would have no width.
        if (owner.getUseSwitchingFunction() && !(owner.getSwitchingDistance() >= 0 && owner.getSwitchingDistance() < cutoff))
            throw RaduVOException("GayBerneForce: the switching distance must be at least 0 and less than the cutoff");
        if (owner.getNonbondedMethod() == GayBerneForce::CutoffPeriodic) {
            Vec3 a, b, c;
            system.getDefaultPeriodicBoxVectors(a, b, c);
            // With a cutoff above half the box width, a particle could lie within range of two
            // periodic images of the same neighbour. For a.x = 3, b.y = 4 and c.z = 5 the largest
            // cutoff allowed is 1.5. The vectors tested are the System's defaults.
            if (cutoff > 0.5*a.x || cutoff > 0.5*b.y || cutoff > 0.5*c.z)
                throw RaduVOException("GayBerneForce: The cutoff distance cannot be greater than half the periodic box size.");
        }
    }
    kernel = context.getPlatform().createKernel(CalcGayBerneForceKernel::Name(), context);
    kernel.getAs<CalcGayBerneForceKernel>().initialize(system, owner);
}

double GayBerneForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // The mask has one bit per group: a force in group 2 runs for mask 4 or 6, but returns 0.0 for
    // mask 3.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcGayBerneForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> GayBerneForceImpl::getKernelNames() {
    return {CalcGayBerneForceKernel::Name()};
}

// The kernel takes the new parameters first. The context's forces are then marked invalid, because
// they were computed with the old ones.
void GayBerneForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcGayBerneForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

} // namespace RaduVO
