/*
 * Validates the particle and solvent parameters, creates the platform kernel and forwards force
 * and energy requests to it. initialize has to come before the other calls that use the kernel.
 * getTotalMaximumDispersionEnergy works apart from the kernel: it adds up a closed-form solvent
 * integral per particle, which depends on the parameters and not on positions.
 */
#include "raduvo/internal/AmoebaWcaDispersionForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/ContextImpl.h"

#include <cmath>

namespace RaduVO {

namespace {

constexpr double PI = 3.14159265358979323846;

/** The integral of 4 pi r^2 u(r) from R to infinity for one solvent site kind. */
double solventIntegral(double solventEpsilon, double solventRmin, double radius, double epsilon) {
    // Epsilons 1 and 4 mix to 16/9, about 1.78. If both are zero, 0 is used in place of 0/0.
    const double root = std::sqrt(solventEpsilon)+std::sqrt(epsilon);
    const double emix = (root == 0 ? 0.0 : 4*solventEpsilon*epsilon/(root*root));
    const double denominator = solventRmin*solventRmin+radius*radius;
    // Twice the cubic mean, which turns two radii into a contact distance: 0.15 and 0.15 give 0.3.
    const double rmix = (denominator == 0 ? 0.0 : 2*(solventRmin*solventRmin*solventRmin+radius*radius*radius)/denominator);
    const double rmix3 = rmix*rmix*rmix, rmix7 = rmix3*rmix3*rmix;
    const double r3 = radius*radius*radius;
    // Happens when both radii are zero. The last formula would then divide by zero.
    if (rmix == 0)
        return 0.0;
    // From radius to rmix the potential is flat at -emix, which gives the first term. The second
    // is the full 14-7 tail beyond rmix, 4 pi emix rmix^3 (1/11-1/2).
    if (radius < rmix)
        return -(4*PI/3)*emix*(rmix3-r3)-(18*PI/11)*emix*rmix3;
    // The particle reaches past the minimum, so just the tail of emix*((rmix/r)^14-2*(rmix/r)^7)
    // from radius outward remains. At radius = rmix both branches give the same value.
    return 4*PI*emix*(rmix7*rmix7/(11*std::pow(radius, 11))-rmix7/(2*r3*radius));
}

} // namespace

AmoebaWcaDispersionForceImpl::AmoebaWcaDispersionForceImpl(const AmoebaWcaDispersionForce& owner) : owner(owner) {
}

AmoebaWcaDispersionForceImpl::~AmoebaWcaDispersionForceImpl() = default;

const AmoebaWcaDispersionForce& AmoebaWcaDispersionForceImpl::getOwner() const {
    return owner;
}

void AmoebaWcaDispersionForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    if (owner.getNumParticles() != system.getNumParticles())
        throw RaduVOException("AmoebaWcaDispersionForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < owner.getNumParticles(); i++) {
        double radius, epsilon;
        owner.getParticleParameters(i, radius, epsilon);
        // Negative values must be kept out because solventIntegral takes square roots of the
        // epsilons and relies on radii of zero or more.
        if (!(std::isfinite(radius) && std::isfinite(epsilon) && radius >= 0 && epsilon >= 0))
            throw RaduVOException("AmoebaWcaDispersionForce: particle "+std::to_string(i)+
                                  " must have a radius and an epsilon that are finite and not negative");
    }
    const double solvent[] = {owner.getEpso(), owner.getEpsh(), owner.getRmino(), owner.getRminh(), owner.getAwater(),
                              owner.getShctd()};
    for (double value : solvent)
        if (!(std::isfinite(value) && value >= 0))
            throw RaduVOException("AmoebaWcaDispersionForce: the solvent parameters must be finite and not negative");
    kernel = context.getPlatform().createKernel(CalcAmoebaWcaDispersionForceKernel::Name(), context);
    kernel.getAs<CalcAmoebaWcaDispersionForceKernel>().initialize(system, owner);
}

double AmoebaWcaDispersionForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy,
                                                         int groups) {
    // A force in group 2 has bit value 4, so a mask of 3 skips it and the energy is 0.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcAmoebaWcaDispersionForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> AmoebaWcaDispersionForceImpl::getKernelNames() {
    return {CalcAmoebaWcaDispersionForceKernel::Name()};
}

// The copy comes first, then the old forces are invalidated so that the next evaluation uses the
// new values.
void AmoebaWcaDispersionForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcAmoebaWcaDispersionForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

double AmoebaWcaDispersionForceImpl::getTotalMaximumDispersionEnergy(const AmoebaWcaDispersionForce& force) {
    double total = 0;
    for (int i = 0; i < force.getNumParticles(); i++) {
        double radius, epsilon;
        force.getParticleParameters(i, radius, epsilon);
        // The site kind described by epsh and rminh counts twice for each one described by epso
        // and rmino. A particle with epsilon 0 adds nothing, since its mixed epsilon is 0.
        total += force.getAwater()*(solventIntegral(force.getEpso(), force.getRmino(), radius, epsilon)+
                                    2*solventIntegral(force.getEpsh(), force.getRminh(), radius, epsilon));
    }
    return total;
}

} // namespace RaduVO
