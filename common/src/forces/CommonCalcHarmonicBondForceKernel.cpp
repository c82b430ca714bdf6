#include "CommonCalcHarmonicBondForceKernel.h"
#include "BondedUtilities.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"

namespace RaduVO {

int CommonCalcHarmonicBondForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumBonds();
}

void CommonCalcHarmonicBondForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    double length, k;
    particles.resize(2);
    force.getBondParameters(index, particles[0], particles[1], length, k);
}

bool CommonCalcHarmonicBondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2;
    double length1, length2, k1, k2;
    force.getBondParameters(group1, p1, p2, length1, k1);
    force.getBondParameters(group2, p1, p2, length2, k2);
    return (length1 == length2 && k1 == k2);
}

CommonCalcHarmonicBondForceKernel::CommonCalcHarmonicBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CalcHarmonicBondForceKernel(name, platform), numBonds(0), cc(cc), info(nullptr) {
    (void) system;
}

CommonCalcHarmonicBondForceKernel::~CommonCalcHarmonicBondForceKernel() {
}

void CommonCalcHarmonicBondForceKernel::initialize(const System& system, const HarmonicBondForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumBonds()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumBonds()/numContexts;
    numBonds = endIndex-startIndex;
    if (numBonds == 0)
        return;
    std::vector<std::vector<int> > atoms(numBonds, std::vector<int>(2));
    params.initialize(cc, numBonds, 2*sizeof(float), "bondParams");
    std::vector<mm_float2> paramVector(numBonds);
    for (int i = 0; i < numBonds; i++) {
        double length, k;
        force.getBondParameters(startIndex+i, atoms[i][0], atoms[i][1], length, k);
        paramVector[i] = mm_float2((float) length, (float) k);
    }
    params.upload(paramVector);
    std::map<std::string, std::string> replacements;
    replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
    replacements["COMPUTE_FORCE"] = CommonKernelSources::harmonicBondForce;
    replacements["PARAMS"] = cc.getBondedUtilities().addArgument(params, "float2");
    cc.getBondedUtilities().addInteraction(atoms, cc.replaceStrings(CommonKernelSources::bondForce, replacements), force.getForceGroup());
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcHarmonicBondForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    return 0.0;
}

void CommonCalcHarmonicBondForceKernel::copyParametersToContext(ContextImpl& context, const HarmonicBondForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumBonds()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumBonds()/numContexts;
    if (numBonds != endIndex-startIndex)
        throw RaduVOException("updateParametersInContext: The number of bonds has changed");
    if (numBonds == 0)
        return;
    std::vector<mm_float2> paramVector(numBonds);
    for (int i = 0; i < numBonds; i++) {
        int atom1, atom2;
        double length, k;
        force.getBondParameters(startIndex+i, atom1, atom2, length, k);
        paramVector[i] = mm_float2((float) length, (float) k);
    }
    params.upload(paramVector);
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
