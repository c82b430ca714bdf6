/*
 * Ties a CustomGBForce to the kernel that evaluates it. initialize checks the force's settings
 * against the System and only then creates and fills the kernel held by this object. Energy
 * requests and parameter updates are passed on to that same kernel, so initialize has to run
 * before either of them.
 */
#include "raduvo/internal/CustomGBForceImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <set>
#include <utility>

namespace RaduVO {

CustomGBForceImpl::CustomGBForceImpl(const CustomGBForce& owner) : owner(owner) {
}

CustomGBForceImpl::~CustomGBForceImpl() = default;

const CustomGBForce& CustomGBForceImpl::getOwner() const {
    return owner;
}

// Reuses one vector as the output buffer for every particle. It runs in initialize and again
// before each parameter update, so a record of the wrong length is refused before it reaches the
// kernel.
void CustomGBForceImpl::checkParameterCounts(const CustomGBForce& force) {
    std::vector<double> parameters;
    for (int i = 0; i < force.getNumParticles(); i++) {
        force.getParticleParameters(i, parameters);
        if ((int) parameters.size() != force.getNumPerParticleParameters())
            throw RaduVOException("CustomGBForce: Wrong number of parameters for particle " + std::to_string(i));
    }
}

void CustomGBForceImpl::initialize(ContextImpl& context) {
    const System& system = context.getSystem();
    const int numParticles = system.getNumParticles();
    if (owner.getNumParticles() != numParticles)
        throw RaduVOException("CustomGBForce must have exactly as many particles as the System it belongs to.");
    checkParameterCounts(owner);
    std::set<std::pair<int, int>> pairs;
    for (int i = 0; i < owner.getNumExclusions(); i++) {
        int p1, p2;
        owner.getExclusionParticles(i, p1, p2);
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("CustomGBForce: Illegal particle index for an exclusion: " +
                                  std::to_string(p1 < 0 || p1 >= numParticles ? p1 : p2));
        if (p1 == p2)
            throw RaduVOException("CustomGBForce: exclusion " + std::to_string(i) + " joins particle " +
                                  std::to_string(p1) + " to itself");
        // Stores each pair with the smaller index first, so 7,3 and 3,7 both become 3,7 and the
        // second insert reports a duplicate.
        if (!pairs.insert(std::make_pair(std::min(p1, p2), std::max(p1, p2))).second)
            throw RaduVOException("CustomGBForce: Multiple exclusions are specified for particles " +
                                  std::to_string(p1) + " and " + std::to_string(p2));
    }
    // The negated comparison refuses NaN as well as zero and negative distances; with NoCutoff the
    // distance is not looked at.
    if (owner.getNonbondedMethod() != CustomGBForce::NoCutoff && !(owner.getCutoffDistance() > 0))
        throw RaduVOException("CustomGBForce: the cutoff distance must be positive");
    kernel = context.getPlatform().createKernel(CalcCustomGBForceKernel::Name(), context);
    kernel.getAs<CalcCustomGBForceKernel>().initialize(system, owner);
}

double CustomGBForceImpl::calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // Each force group is one bit of groups. Group 2 gives the mask 4, so groups 5 runs the kernel
    // while groups 3 returns zero without calling it.
    if ((static_cast<unsigned int>(groups) & (1u << owner.getForceGroup())) == 0)
        return 0.0;
    return kernel.getAs<CalcCustomGBForceKernel>().execute(context, includeForces, includeEnergy);
}

std::map<std::string, double> CustomGBForceImpl::getDefaultParameters() {
    std::map<std::string, double> parameters;
    for (int i = 0; i < owner.getNumGlobalParameters(); i++)
        parameters[owner.getGlobalParameterName(i)] = owner.getGlobalParameterDefaultValue(i);
    return parameters;
}

std::vector<std::string> CustomGBForceImpl::getKernelNames() {
    return {CalcCustomGBForceKernel::Name()};
}

void CustomGBForceImpl::updateParametersInContext(ContextImpl& context) {
    checkParameterCounts(owner);
    kernel.getAs<CalcCustomGBForceKernel>().copyParametersToContext(context, owner);
    // Forces computed with the old parameters no longer match, so they are marked stale once the
    // kernel has the new ones.
    context.setForcesValid(false);
}

} // namespace RaduVO
