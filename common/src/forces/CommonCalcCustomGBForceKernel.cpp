#include "CommonCalcCustomGBForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcCustomGBForce is not implemented yet by the VUD platform");
}

CommonCalcCustomGBForceKernel::CommonCalcCustomGBForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CalcCustomGBForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcCustomGBForceKernel::~CommonCalcCustomGBForceKernel() {
}

void CommonCalcCustomGBForceKernel::initialize(const System& system, const CustomGBForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcCustomGBForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcCustomGBForceKernel::copyParametersToContext(ContextImpl& context, const CustomGBForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
