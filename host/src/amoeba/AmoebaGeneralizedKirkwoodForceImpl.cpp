/*
 * Connects the force description to the platform kernel that does the calculation. The call to
 * initialize must come first, since it creates the kernel that evaluation and parameter updates
 * then use. Evaluation is skipped when the force's group was not requested.
 */
#include "raduvo/internal/AmoebaGeneralizedKirkwoodForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/ContextImpl.h"

namespace RaduVO {

AmoebaGeneralizedKirkwoodForceImpl::AmoebaGeneralizedKirkwoodForceImpl(const AmoebaGeneralizedKirkwoodForce& owner) : owner(owner) {
}

AmoebaGeneralizedKirkwoodForceImpl::~AmoebaGeneralizedKirkwoodForceImpl() = default;

const AmoebaGeneralizedKirkwoodForce& AmoebaGeneralizedKirkwoodForceImpl::getOwner() const {
    return owner;
}

void AmoebaGeneralizedKirkwoodForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    // Tested before the kernel is created, so a mismatch leaves no half-prepared kernel behind.
    if (owner.getNumParticles() != system.getNumParticles())
        throw RaduVOException("AmoebaGeneralizedKirkwoodForce must have exactly as many particles as the System it belongs to.");
    kernel = context.getPlatform().createKernel(CalcAmoebaGeneralizedKirkwoodForceKernel::Name(), context);
    kernel.getAs<CalcAmoebaGeneralizedKirkwoodForceKernel>().initialize(system, owner);
}

double AmoebaGeneralizedKirkwoodForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy,
                                                               int groups) {
    // The groups argument is a bit mask. For force group 2 the tested bit is 4, so groups = 6 runs
    // the kernel and groups = 5 returns 0. Unsigned arithmetic keeps the shift well defined for
    // bit 31.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcAmoebaGeneralizedKirkwoodForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> AmoebaGeneralizedKirkwoodForceImpl::getKernelNames() {
    return {CalcAmoebaGeneralizedKirkwoodForceKernel::Name()};
}

void AmoebaGeneralizedKirkwoodForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcAmoebaGeneralizedKirkwoodForceKernel>().copyParametersToContext(context, owner);
    // Forces computed with the old parameters would otherwise still count as valid.
    context.setForcesValid(false);
}

Kernel& AmoebaGeneralizedKirkwoodForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
