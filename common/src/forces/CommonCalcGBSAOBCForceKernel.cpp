#include "CommonCalcGBSAOBCForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcGBSAOBCForce is not implemented yet by the VUD platform");
}

CommonCalcGBSAOBCForceKernel::CommonCalcGBSAOBCForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcGBSAOBCForceKernel(name, platform), cc(cc) {
}

CommonCalcGBSAOBCForceKernel::~CommonCalcGBSAOBCForceKernel() {
}

void CommonCalcGBSAOBCForceKernel::initialize(const System& system, const GBSAOBCForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcGBSAOBCForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcGBSAOBCForceKernel::copyParametersToContext(ContextImpl& context, const GBSAOBCForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
