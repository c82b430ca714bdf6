#include "raduvo/internal/RBTorsionForceImpl.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/Platform.h"
#include <string>

namespace RaduVO {

RBTorsionForceImpl::RBTorsionForceImpl(const RBTorsionForce& owner) : owner(owner) {
}

RBTorsionForceImpl::~RBTorsionForceImpl() = default;

const RBTorsionForce& RBTorsionForceImpl::getOwner() const {
    return owner;
}

void RBTorsionForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int p1, p2, p3, p4; double c0, c1, c2, c3, c4, c5;
        owner.getTorsionParameters(i, p1, p2, p3, p4, c0, c1, c2, c3, c4, c5);
        for (int particle : {p1, p2, p3, p4})
            if (particle < 0 || particle >= numParticles)
                throw RaduVOException("RBTorsionForce: torsion " + std::to_string(i) + " has a particle index out of range");
    }
    kernel = context.getPlatform().createKernel(CalcRBTorsionForceKernel::Name(), context);
    kernel.getAs<CalcRBTorsionForceKernel>().initialize(system, owner);
}

double RBTorsionForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcRBTorsionForceKernel>().execute(context, includeForces, includeEnergy);
}

std::vector<std::string> RBTorsionForceImpl::getKernelNames() {
    return {CalcRBTorsionForceKernel::Name()};
}

std::vector<std::pair<int, int>> RBTorsionForceImpl::getBondedParticles() const {
    std::vector<std::pair<int, int>> bonds;
    for (int i = 0; i < owner.getNumTorsions(); i++) {
        int p1, p2, p3, p4; double c0, c1, c2, c3, c4, c5;
        owner.getTorsionParameters(i, p1, p2, p3, p4, c0, c1, c2, c3, c4, c5);
        bonds.emplace_back(p1, p2);
        bonds.emplace_back(p2, p3);
        bonds.emplace_back(p3, p4);
    }
    return bonds;
}

void RBTorsionForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcRBTorsionForceKernel>().copyParametersToContext(context, owner);
    context.setForcesValid(false);
}

Kernel& RBTorsionForceImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
