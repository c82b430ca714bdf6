#include "raduvo/internal/HarmonicBondForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/Platform.h"
#include <string>

namespace RaduVO {

HarmonicBondForceImpl::HarmonicBondForceImpl(const HarmonicBondForce& owner) : owner(owner) {
}

HarmonicBondForceImpl::~HarmonicBondForceImpl() = default;

const HarmonicBondForce& HarmonicBondForceImpl::getOwner() const {
    return owner;
}

void HarmonicBondForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    for (int i = 0; i < owner.getNumBonds(); i++) {
        int p1, p2; double length, k;
        owner.getBondParameters(i, p1, p2, length, k);
        for (int particle : {p1, p2})
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("HarmonicBondForce: bond " + std::to_string(i) + " has a particle index out of range");
    }
    kernel = context.getPlatform().createKernel(CalcHarmonicBondForceKernel::Name(), context);
    kernel.getAs<CalcHarmonicBondForceKernel>().initialize(system, owner);
}

double HarmonicBondForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcHarmonicBondForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> HarmonicBondForceImpl::getKernelNames() {
    return {CalcHarmonicBondForceKernel::Name()};
}

std::vector<std::pair<int, int>> HarmonicBondForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumBonds(); i++) {
        int p1, p2; double length, k;
        owner.getBondParameters(i, p1, p2, length, k);
        bonds.emplace_back(p1, p2);
    }
    return bonds;
}

void HarmonicBondForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcHarmonicBondForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& HarmonicBondForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
