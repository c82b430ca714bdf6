#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnContext.h"
#include "VarnWakeLatency.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include <cmath>
#include <vector>

namespace RaduVO {

/** Whether a real atom's stored position has a component that is not finite. */
template <class Real4>
static bool hasNonFinitePosition(VarnContext& cc) {
    std::vector<Real4> posq(cc.getPaddedNumAtoms());
    cc.getPosq().download(posq.data(), true);
    for (int i = 0; i < cc.getNumAtoms(); i++)
        if (!std::isfinite(posq[i].x) || !std::isfinite(posq[i].y) || !std::isfinite(posq[i].z))
            return true;
    return false;
}

VarnCalcForcesAndEnergyKernel::VarnCalcForcesAndEnergyKernel(std::string name, const Platform& platform, VarnContext& cc) :
        CalcForcesAndEnergyKernel(name, platform), cc(cc), isCpu(cc.getIsCPU()) {
}

VarnCalcForcesAndEnergyKernel::~VarnCalcForcesAndEnergyKernel() {
}

void VarnCalcForcesAndEnergyKernel::initialize(const System& system) {
    (void) system;
}

void VarnCalcForcesAndEnergyKernel::beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
    // The launches of a step on a CPU device are short and many: the threads
    // that run them must wake at once between them.
    if (isCpu)
        VarnWakeLatency::instance().hold();
    cc.setForcesValid(true);
    cc.clearAutoclearBuffers();
    for (ComputeContext::ForcePreComputation* computation : cc.getPreComputations())
        computation->computeForceAndEnergy(includeForces, includeEnergy, groups);
    cc.setComputeForceCount(cc.getComputeForceCount()+1);
    cc.getNonbondedUtilities().prepareInteractions(groups);
    // Host-side derivative contributions start from zero for every context
    // parameter; entries of other names are left alone.
    std::map<std::string, double>& workspace = cc.getEnergyParamDerivWorkspace();
    for (const auto& parameter : context.getParameters())
        workspace[parameter.first] = 0.0;
}

double VarnCalcForcesAndEnergyKernel::finishComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups, bool& valid) {
    (void) context;
    cc.getBondedUtilities().computeInteractions(groups);
    cc.getNonbondedUtilities().computeInteractions(groups, includeForces, includeEnergy);
    double energy = 0.0;
    for (ComputeContext::ForcePostComputation* computation : cc.getPostComputations())
        energy += computation->computeForceAndEnergy(includeForces, includeEnergy, groups);
    cc.reduceForces();
    cc.getIntegrationUtilities().distributeForcesFromVirtualSites();
    if (includeEnergy) {
        energy += cc.reduceEnergy();
        // Without a neighbour list no kernel checks the coordinates; a
        // non-finite energy is only reported as such when they are finite.
        if (!std::isfinite(energy) && (cc.getUseDoublePrecision() ? hasNonFinitePosition<mm_double4>(cc) : hasNonFinitePosition<mm_float4>(cc)))
            throw RaduVOException(ComputeContext::NanCoordinateMessage);
    }
    if (!cc.getForcesValid())
        valid = false;
    return energy;
}

} // namespace RaduVO
