#include "CommonCalcCustomManyParticleForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcCustomManyParticleForce is not implemented yet by the VUD platform");
}

CommonCalcCustomManyParticleForceKernel::CommonCalcCustomManyParticleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CalcCustomManyParticleForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcCustomManyParticleForceKernel::~CommonCalcCustomManyParticleForceKernel() {
}

void CommonCalcCustomManyParticleForceKernel::initialize(const System& system, const CustomManyParticleForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcCustomManyParticleForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcCustomManyParticleForceKernel::copyParametersToContext(ContextImpl& context, const CustomManyParticleForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
