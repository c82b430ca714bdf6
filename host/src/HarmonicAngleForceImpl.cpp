#include "raduvo/internal/HarmonicAngleForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/Platform.h"
#include <string>

namespace RaduVO {

HarmonicAngleForceImpl::HarmonicAngleForceImpl(const HarmonicAngleForce& owner) : owner(owner) {
}

HarmonicAngleForceImpl::~HarmonicAngleForceImpl() = default;

const HarmonicAngleForce& HarmonicAngleForceImpl::getOwner() const {
    return owner;
}

void HarmonicAngleForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    for (int i = 0; i < owner.getNumAngles(); i++) {
        int p1, p2, p3; double angle, k;
        owner.getAngleParameters(i, p1, p2, p3, angle, k);
        for (int particle : {p1, p2, p3})
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("HarmonicAngleForce: angle " + std::to_string(i) + " has a particle index out of range");
    }
    kernel = context.getPlatform().createKernel(CalcHarmonicAngleForceKernel::Name(), context);
    kernel.getAs<CalcHarmonicAngleForceKernel>().initialize(system, owner);
}

double HarmonicAngleForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcHarmonicAngleForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> HarmonicAngleForceImpl::getKernelNames() {
    return {CalcHarmonicAngleForceKernel::Name()};
}

std::vector<std::pair<int, int>> HarmonicAngleForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumAngles(); i++) {
        int p1, p2, p3; double angle, k;
        owner.getAngleParameters(i, p1, p2, p3, angle, k);
        bonds.emplace_back(p1, p2);
        bonds.emplace_back(p2, p3);
    }
    return bonds;
}

void HarmonicAngleForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcHarmonicAngleForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& HarmonicAngleForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
