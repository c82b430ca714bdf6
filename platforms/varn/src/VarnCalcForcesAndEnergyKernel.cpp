#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnContext.h"
#include "raduvo/internal/ContextImpl.h"

namespace RaduVO {

VarnCalcForcesAndEnergyKernel::VarnCalcForcesAndEnergyKernel(std::string name, const Platform& platform, VarnContext& cc) :
        CalcForcesAndEnergyKernel(name, platform), cc(cc) {
}

VarnCalcForcesAndEnergyKernel::~VarnCalcForcesAndEnergyKernel() {
}

void VarnCalcForcesAndEnergyKernel::initialize(const System& system) {
    (void) system;
}

void VarnCalcForcesAndEnergyKernel::beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) {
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
    if (includeEnergy)
        energy += cc.reduceEnergy();
    if (!cc.getForcesValid())
        valid = false;
    return energy;
}

} // namespace RaduVO
