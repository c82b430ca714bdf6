#include "CommonCalcCustomGBForceKernel.h"
#include "raduvo/CustomGBForce.h"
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
    if (cc.getNumContexts() > 1)
        throw RaduVOException("CustomGBForce does not support using multiple devices");
    // The value programs and the chain rule index value 0: a force without
    // computed values has nothing they could be built from.
    if (force.getNumComputedValues() == 0)
        throw RaduVOException("CustomGBForce: the force must have at least one computed value");
    for (int i = 0; i < force.getNumComputedValues(); i++) {
        std::string name, expression;
        CustomGBForce::ComputationType type;
        force.getComputedValueParameters(i, name, expression, type);
        if (i == 0 && type == CustomGBForce::SingleParticle)
            throw RaduVOException("The first computed value for a CustomGBForce must be of type ParticlePair or ParticlePairNoExclusions.");
        if (i > 0 && type != CustomGBForce::SingleParticle)
            throw RaduVOException("A CustomGBForce may only have one computed value of type ParticlePair or ParticlePairNoExclusions.");
    }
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
