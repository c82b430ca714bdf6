#include "CommonCalcCustomHbondForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcCustomHbondForce is not implemented yet by the VUD platform");
}

CommonCalcCustomHbondForceKernel::CommonCalcCustomHbondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CalcCustomHbondForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcCustomHbondForceKernel::~CommonCalcCustomHbondForceKernel() {
}

void CommonCalcCustomHbondForceKernel::initialize(const System& system, const CustomHbondForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcCustomHbondForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcCustomHbondForceKernel::copyParametersToContext(ContextImpl& context, const CustomHbondForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
