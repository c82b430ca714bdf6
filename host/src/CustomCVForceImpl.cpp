/*
 * Evaluates a CustomCVForce with the help of a second, inner context that contains the collective
 * variables as ordinary forces. initialize() builds an inner system with the same masses and
 * default box, puts each variable into its own force group and creates the kernel.
 * calcForcesAndEnergy() then hands the outer and the inner context to that kernel, so initialize()
 * must come first.
 */
#include "raduvo/internal/CustomCVForceImpl.h"
#include "raduvo/Context.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/VerletIntegrator.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <set>

namespace RaduVO {

CustomCVForceImpl::CustomCVForceImpl(const CustomCVForce& owner) : owner(owner), numTabulatedFunctions(0) {
}

CustomCVForceImpl::~CustomCVForceImpl() {
    // The kernel first, then the inner context, then what it was built on.
    kernel = Kernel();
    innerContext.reset();
    innerIntegrator.reset();
    innerSystem.reset();
}

const CustomCVForce& CustomCVForceImpl::getOwner() const {
    return owner;
}

void CustomCVForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    // Variable i goes into force group i below, and groups are selected by the bits of a 32-bit
    // mask, so the usable numbers end at 31.
    if (owner.getNumCollectiveVariables() > 32)
        throw RaduVOException("CustomCVForce: at most 32 collective variables are supported");
    innerSystem.reset(new System());
    for (int i = 0; i < system.getNumParticles(); i++)
        innerSystem->addParticle(system.getParticleMass(i));
    Vec3 a, b, c;
    system.getDefaultPeriodicBoxVectors(a, b, c);
    innerSystem->setDefaultPeriodicBoxVectors(a, b, c);
    for (int i = 0; i < owner.getNumCollectiveVariables(); i++) {
        // Working on a clone leaves the owner's force and its force group untouched.
        Force* variable = owner.getCollectiveVariable(i).clone();
        variable->setForceGroup(i);
        innerSystem->addForce(variable);
    }
    innerIntegrator.reset(new VerletIntegrator(1.0));
    innerContext.reset(new Context(*innerSystem, *innerIntegrator, context));
    numTabulatedFunctions = owner.getNumTabulatedFunctions();
    kernel = context.getPlatform().createKernel(CalcCustomCVForceKernel::Name(), context);
    kernel.getAs<CalcCustomCVForceKernel>().initialize(system, owner, innerContext->getImpl());
}

double CustomCVForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // Bit g of the mask stands for force group g. With this force in group 2 the tested bit is 4,
    // so groups = 5 evaluates the force while groups = 3 returns 0. The unsigned types keep the
    // shift well defined for group 31.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCustomCVForceKernel>().execute(context, innerContext->getImpl(), includeForces, includeEnergy);
}

std::map<std::string, double> CustomCVForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters[owner.getGlobalParameterName(i)] = owner.getGlobalParameterDefaultValue(i);
    // The inner forces' parameters too, so that the outer context defines
    // every name the kernel copies into the inner context.
    for (int i = 0; i < owner.getNumCollectiveVariables(); i++) {
        // A temporary impl is created just to be asked for its defaults, so this also works before
        // initialize() has built the inner context.
        std::unique_ptr<ForceImpl> impl(owner.getCollectiveVariable(i).createImpl());
        // insert() keeps an entry that already exists, so the owner's default wins over a
        // variable's, and an earlier variable's over a later one's. If the owner sets "k" to 2 and
        // a variable sets it to 5, the result is 2.
        for (const auto& parameter : impl->getDefaultParameters())
            parameters.insert(parameter);
    }
    return parameters;
}

std::vector<std::string> CustomCVForceImpl::getKernelNames() {
    return {CalcCustomCVForceKernel::Name()};
}

// Gives an empty list until initialize() has created the inner context. The set drops pairs
// reported by more than one variable, but (1, 2) and (2, 1) count as different.
std::vector<std::pair<int, int>> CustomCVForceImpl::getBondedParticles() const {
    std::set<std::pair<int, int>> bonds;
    if (innerContext != nullptr)
        for (const ForceImpl* impl : innerContext->getImpl().getForceImpls())
            for (const auto& bond : impl->getBondedParticles())
                bonds.insert(bond);
    return std::vector<std::pair<int, int>>(bonds.begin(), bonds.end());
}

void CustomCVForceImpl::updateParametersInContext(ContextImpl& context) {
    kernel.getAs<CalcCustomCVForceKernel>().copyParametersToContext(context, owner);
    // Forces computed with the old parameters must not be reused.
    context.setForcesValid(false);
}

// Requires initialize() to have run, since innerContext is null before that.
ContextImpl& CustomCVForceImpl::getInnerContext() {
    return innerContext->getImpl();
}

} // namespace RaduVO
