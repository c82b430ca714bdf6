/*
 * Checks an RMSD force against its System and passes the calculation to a kernel made by the
 * platform. initialize has to run first, because it creates the kernel that the energy call and
 * the parameter update both use.
 */
#include "raduvo/internal/RMSDForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <cmath>

namespace RaduVO {

RMSDForceImpl::RMSDForceImpl(const RMSDForce& owner) : owner(owner) {
}

RMSDForceImpl::~RMSDForceImpl() = default;

const RMSDForce& RMSDForceImpl::getOwner() const {
    return owner;
}

// Takes an empty list. With 3 particles, {0, 2} passes, {0, 3} fails at entry 1 and {2, 2} fails
// as a duplicate. The range test comes first, since p indexes the seen array.
void RMSDForceImpl::checkParticles(const std::vector<int>& particles, int numParticles) {
    std::vector<bool> seen(numParticles, false);
    for (size_t i = 0; i < particles.size(); i++) {
        int p = particles[i];
        if (p < 0 || p >= numParticles)
            throw RaduVOException("RMSDForce: entry " + std::to_string(i) + " of the particle list names particle " +
                                  std::to_string(p) + ", which is not in the System");
        if (seen[p])
            throw RaduVOException("RMSDForce: particle " + std::to_string(p) + " is listed more than once");
        seen[p] = true;
    }
}

void RMSDForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if ((int) owner.getReferencePositions().size() != numParticles)
        throw RaduVOException("RMSDForce: the number of reference positions (" +
                              std::to_string(owner.getReferencePositions().size()) +
                              ") does not equal the number of particles in the System (" + std::to_string(numParticles) + ")");
    // isfinite turns away NaN as well as both infinities.
    for (const Vec3& p : owner.getReferencePositions())
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])))
            throw RaduVOException("RMSDForce: a reference position is not finite");
    checkParticles(owner.getParticles(), numParticles);
    // An empty System with empty lists passes the checks above, so it needs its own test.
    if (numParticles == 0)
        throw RaduVOException("RMSDForce: the System has no particles to compare");
    kernel = context.getPlatform().createKernel(CalcRMSDForceKernel::Name(), context);
    kernel.getAs<CalcRMSDForceKernel>().initialize(system, owner);
}

// groups is a bit mask. A force in group 3 tests bit value 8, so it runs for groups = 12 and
// returns 0.0 for groups = 4.
double RMSDForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcRMSDForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> RMSDForceImpl::getKernelNames() {
    return {CalcRMSDForceKernel::Name()};
}

void RMSDForceImpl::updateParametersInContext(ContextImpl& context) {
    checkParticles(owner.getParticles(), context.getSystem().getNumParticles());
    kernel.getAs<CalcRMSDForceKernel>().copyParametersToContext(context, owner);
    // Forces computed with the old parameters no longer apply, so they are marked stale once the
    // kernel has the new ones.
    context.setForcesValid(false);
}

} // namespace RaduVO
