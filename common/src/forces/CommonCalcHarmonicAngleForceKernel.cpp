#include "CommonCalcHarmonicAngleForceKernel.h"
#include "BondedUtilities.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"

namespace RaduVO {

int CommonCalcHarmonicAngleForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumAngles();
}

void CommonCalcHarmonicAngleForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    double angle, k;
    particles.resize(3);
    force.getAngleParameters(index, particles[0], particles[1], particles[2], angle, k);
}

bool CommonCalcHarmonicAngleForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2, p3;
    double angle1, angle2, k1, k2;
    force.getAngleParameters(group1, p1, p2, p3, angle1, k1);
    force.getAngleParameters(group2, p1, p2, p3, angle2, k2);
    return (angle1 == angle2 && k1 == k2);
}

CommonCalcHarmonicAngleForceKernel::CommonCalcHarmonicAngleForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CalcHarmonicAngleForceKernel(name, platform), numAngles(0), cc(cc), info(nullptr) {
    (void) system;
}

CommonCalcHarmonicAngleForceKernel::~CommonCalcHarmonicAngleForceKernel() {
}

void CommonCalcHarmonicAngleForceKernel::initialize(const System& system, const HarmonicAngleForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumAngles()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumAngles()/numContexts;
    numAngles = endIndex-startIndex;
    if (numAngles == 0)
        return;
    std::vector<std::vector<int> > atoms(numAngles, std::vector<int>(3));
    params.initialize(cc, numAngles, 2*sizeof(float), "angleParams");
    std::vector<mm_float2> paramVector(numAngles);
    for (int i = 0; i < numAngles; i++) {
        double angle, k;
        force.getAngleParameters(startIndex+i, atoms[i][0], atoms[i][1], atoms[i][2], angle, k);
        paramVector[i] = mm_float2((float) angle, (float) k);
    }
    params.upload(paramVector);
    std::map<std::string, std::string> replacements;
    replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
    replacements["COMPUTE_FORCE"] = CommonKernelSources::harmonicAngleForce;
    replacements["PARAMS"] = cc.getBondedUtilities().addArgument(params, "float2");
    cc.getBondedUtilities().addInteraction(atoms, cc.replaceStrings(CommonKernelSources::angleForce, replacements), force.getForceGroup());
    info = new ForceInfo(force);
    cc.addForce(info);
}

double CommonCalcHarmonicAngleForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) context;
    (void) includeForces;
    (void) includeEnergy;
    return 0.0;
}

void CommonCalcHarmonicAngleForceKernel::copyParametersToContext(ContextImpl& context, const HarmonicAngleForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int numContexts = cc.getNumContexts();
    const int startIndex = cc.getContextIndex()*force.getNumAngles()/numContexts;
    const int endIndex = (cc.getContextIndex()+1)*force.getNumAngles()/numContexts;
    if (numAngles != endIndex-startIndex)
        throw RaduVOException("updateParametersInContext: The number of angles has changed");
    if (numAngles == 0)
        return;
    std::vector<mm_float2> paramVector(numAngles);
    for (int i = 0; i < numAngles; i++) {
        int atom1, atom2, atom3;
        double angle, k;
        force.getAngleParameters(startIndex+i, atom1, atom2, atom3, angle, k);
        paramVector[i] = mm_float2((float) angle, (float) k);
    }
    params.upload(paramVector);
    cc.invalidateMolecules();
}

} // namespace RaduVO
