#include "CommonCalcCustomNonbondedForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcCustomNonbondedForce is not implemented yet by the VUD platform");
}

CommonCalcCustomNonbondedForceKernel::CommonCalcCustomNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CalcCustomNonbondedForceKernel(name, platform), cc(cc), system(system) {
}

CommonCalcCustomNonbondedForceKernel::~CommonCalcCustomNonbondedForceKernel() {
}

void CommonCalcCustomNonbondedForceKernel::initialize(const System& system, const CustomNonbondedForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcCustomNonbondedForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcCustomNonbondedForceKernel::copyParametersToContext(ContextImpl& context, const CustomNonbondedForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
