#include "CommonCalcPeriodicTorsionForceKernel.h"
#include "BondedUtilities.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"

namespace RaduVO {

int CommonCalcPeriodicTorsionForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumTorsions();
}

void CommonCalcPeriodicTorsionForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    int periodicity;
    double phase, k;
    particles.resize(4);
    force.getTorsionParameters(index, particles[0], particles[1], particles[2], particles[3], periodicity, phase, k);
}

bool CommonCalcPeriodicTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2, p3, p4, periodicity1, periodicity2;
    double phase1, phase2, k1, k2;
    force.getTorsionParameters(group1, p1, p2, p3, p4, periodicity1, phase1, k1);
    force.getTorsionParameters(group2, p1, p2, p3, p4, periodicity2, phase2, k2);
    return (periodicity1 == periodicity2 && phase1 == phase2 && k1 == k2);
}

CommonCalcPeriodicTorsionForceKernel::CommonCalcPeriodicTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CalcPeriodicTorsionForceKernel(name, platform), numTorsions(0), cc(cc), info(nullptr) {
    (void) system;
}

CommonCalcPeriodicTorsionForceKernel::~CommonCalcPeriodicTorsionForceKernel() {
}

void CommonCalcPeriodicTorsionForceKernel::initialize(const System& system, const PeriodicTorsionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumTorsions()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumTorsions()/numContexts;
    numTorsions = endIndex-startIndex;
    if (numTorsions == 0)
        return;
    std::vector<std::vector<int> > atoms(numTorsions, std::vector<int>(4));
    params.initialize(cc, numTorsions, 4*sizeof(float), "periodicTorsionParams");
    std::vector<mm_float4> paramVector(numTorsions);
    for (int i = 0; i < numTorsions; i++) {
        int periodicity;
        double phase, k;
        force.getTorsionParameters(startIndex+i, atoms[i][0], atoms[i][1], atoms[i][2], atoms[i][3], periodicity, phase, k);
        paramVector[i] = mm_float4((float) k, (float) phase, (float) periodicity, 0.0f);
    }
    params.upload(paramVector);
    std::map<std::string, std::string> replacements;
    replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
    replacements["COMPUTE_FORCE"] = CommonKernelSources::periodicTorsionForce;
    replacements["PARAMS"] = cc.getBondedUtilities().addArgument(params, "float4");
    cc.getBondedUtilities().addInteraction(atoms, cc.replaceStrings(CommonKernelSources::torsionForce, replacements), force.getForceGroup());
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcPeriodicTorsionForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    return 0.0;
}

void CommonCalcPeriodicTorsionForceKernel::copyParametersToContext(ContextImpl& context, const PeriodicTorsionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumTorsions()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumTorsions()/numContexts;
    if (numTorsions != endIndex-startIndex)
        throw RaduVOException("updateParametersInContext: The number of torsions has changed");
    if (numTorsions == 0)
        return;
    std::vector<mm_float4> paramVector(numTorsions);
    for (int i = 0; i < numTorsions; i++) {
        int atom1, atom2, atom3, atom4, periodicity;
        double phase, k;
        force.getTorsionParameters(startIndex+i, atom1, atom2, atom3, atom4, periodicity, phase, k);
        paramVector[i] = mm_float4((float) k, (float) phase, (float) periodicity, 0.0f);
    }
    params.upload(paramVector);
    cc.invalidateMolecules();
}

} // namespace RaduVO
