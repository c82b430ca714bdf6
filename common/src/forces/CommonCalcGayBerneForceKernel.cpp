#include "CommonCalcGayBerneForceKernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

static void notImplemented() {
    throw RaduVOException("Kernel CalcGayBerneForce is not implemented yet by the VUD platform");
}

CommonCalcGayBerneForceKernel::CommonCalcGayBerneForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcGayBerneForceKernel(name, platform), cc(cc) {
}

CommonCalcGayBerneForceKernel::~CommonCalcGayBerneForceKernel() {
}

void CommonCalcGayBerneForceKernel::initialize(const System& system, const GayBerneForce& force) {
    (void) system;
    (void) force;
    notImplemented();
}

double CommonCalcGayBerneForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    notImplemented();
    return 0.0;
}

void CommonCalcGayBerneForceKernel::copyParametersToContext(ContextImpl& context, const GayBerneForce& force) {
    (void) context;
    (void) force;
    notImplemented();
}

} // namespace RaduVO
