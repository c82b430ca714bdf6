/*
 * Connects a GBSAOBCForce to the platform kernel that does the computing. initialize checks the
 * description and then creates the kernel, so it must run before calcForcesAndEnergy or
 * updateParametersInContext, which both use that kernel.
 */
#include "raduvo/internal/GBSAOBCForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>

namespace RaduVO {

GBSAOBCForceImpl::GBSAOBCForceImpl(const GBSAOBCForce& owner) : owner(owner) {
}

GBSAOBCForceImpl::~GBSAOBCForceImpl() = default;

const GBSAOBCForce& GBSAOBCForceImpl::getOwner() const {
    return owner;
}

void GBSAOBCForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    if (owner.getNumParticles() != system.getNumParticles())
        throw RaduVOException("GBSAOBCForce must have exactly as many particles as the System it belongs to.");
    for (int i = 0; i < owner.getNumParticles(); i++) {
        double charge, radius, scale;
        owner.getParticleParameters(i, charge, radius, scale);
        // NaN and infinity are refused here, with the index of the particle, before they can
        // spread through the computed energies.
        if (!(std::isfinite(charge) && std::isfinite(radius) && std::isfinite(scale)))
            throw RaduVOException("GBSAOBCForce: particle " + std::to_string(i) + " has a parameter that is not finite");
    }
    // Writing the test as !(x > 0) also catches NaN, which x <= 0 would let through.
    if (owner.getNonbondedMethod() != GBSAOBCForce::NoCutoff && !(owner.getCutoffDistance() > 0))
        throw RaduVOException("GBSAOBCForce: the cutoff distance must be positive");
    kernel = context.getPlatform().createKernel(CalcGBSAOBCForceKernel::Name(), context);
    kernel.getAs<CalcGBSAOBCForceKernel>().initialize(system, owner);
}

double GBSAOBCForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // Skips the kernel when this force's group is not in the mask. Group 3 tests bit value 8, so a
    // mask of 5 (groups 0 and 2) gives 0.0. Unsigned arithmetic keeps group 31 usable, whose bit
    // is the sign bit of the int.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcGBSAOBCForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> GBSAOBCForceImpl::getKernelNames() {
    return {CalcGBSAOBCForceKernel::Name()};
}

void GBSAOBCForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcGBSAOBCForceKernel>().copyParametersToContext(context, owner);
    // Forces computed earlier came from the old parameters, so they are marked as no longer valid.
    context.setForcesValid(false);
}

} // namespace RaduVO
