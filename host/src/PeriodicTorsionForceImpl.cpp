#include "raduvo/internal/PeriodicTorsionForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/Platform.h"
#include <string>

namespace RaduVO {

PeriodicTorsionForceImpl::PeriodicTorsionForceImpl(const PeriodicTorsionForce& owner) : owner(owner) {
}

PeriodicTorsionForceImpl::~PeriodicTorsionForceImpl() = default;

const PeriodicTorsionForce& PeriodicTorsionForceImpl::getOwner() const {
    return owner;
}

void PeriodicTorsionForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int p1, p2, p3, p4, periodicity; double phase, k;
        owner.getTorsionParameters(i, p1, p2, p3, p4, periodicity, phase, k);
        for (int particle : {p1, p2, p3, p4})
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("PeriodicTorsionForce: torsion " + std::to_string(i) + " has a particle index out of range");
    }
    kernel = context.getPlatform().createKernel(CalcPeriodicTorsionForceKernel::Name(), context);
    kernel.getAs<CalcPeriodicTorsionForceKernel>().initialize(system, owner);
}

double PeriodicTorsionForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcPeriodicTorsionForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> PeriodicTorsionForceImpl::getKernelNames() {
    return {CalcPeriodicTorsionForceKernel::Name()};
}

std::vector<std::pair<int, int>> PeriodicTorsionForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int p1, p2, p3, p4, periodicity; double phase, k;
        owner.getTorsionParameters(i, p1, p2, p3, p4, periodicity, phase, k);
        bonds.emplace_back(p1, p2);
        bonds.emplace_back(p2, p3);
        bonds.emplace_back(p3, p4);
    }
    return bonds;
}

void PeriodicTorsionForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcPeriodicTorsionForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& PeriodicTorsionForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
