/*
 * Hands one context's share of the harmonic angles to the bonded utilities as three-atom terms,
 * each with an (angle, k) pair. initialize has to run first: it sizes params, fills it through
 * readParameters and registers the terms. copyParametersToContext later refills the same array
 * through the same reader, leaving the registered atoms alone. ForceInfo answers from the force
 * itself, so its group indices run over the whole force and not over the share.
 */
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

// The second call overwrites p1 to p3, which is harmless because only the parameters decide
// identity. The comparison is exact and in double, so angles that differ by less than float
// precision still count as different.
bool CommonCalcHarmonicAngleForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2, p3;
    double angle1, angle2, k1, k2;
    force.getAngleParameters(group1, p1, p2, p3, angle1, k1);
    force.getAngleParameters(group2, p1, p2, p3, angle2, k2);
    return (angle1 == angle2 && k1 == k2);
}

CommonCalcHarmonicAngleForceKernel::CommonCalcHarmonicAngleForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CommonBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcHarmonicAngleForceKernel::~CommonCalcHarmonicAngleForceKernel() {
}

// (angle, k) of angles start ... start+n-1, and their atoms when asked for.
static std::vector<mm_float2> readParameters(const HarmonicAngleForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    std::vector<mm_float2> values(n);
    for (int i = 0; i < n; i++) {
        int p[3];
        double angle, k;
        // The force is indexed globally but the output by position in the share: with start = 4,
        // slot 0 holds angle 4.
        force.getAngleParameters(start+i, p[0], p[1], p[2], angle, k);
        values[i] = mm_float2((float) angle, (float) k);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+3);
    }
    return values;
}

void CommonCalcHarmonicAngleForceKernel::initialize(const System& system, const HarmonicAngleForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int start = startShare(force.getNumAngles());
    // An empty share leaves params uninitialized and registers nothing; copyParametersToContext
    // returns on the same condition, so it does not upload to that array.
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    params.initialize(cc, numTerms, 2*sizeof(float), "angleParams");
    params.upload(readParameters(force, start, numTerms, &atoms));
    registerTerms(force, atoms, CommonKernelSources::angleForce, {{"COMPUTE_FORCE", CommonKernelSources::harmonicAngleForce},
            {"PARAMS", bonded().addArgument(params, "float2")}}, new ForceInfo(force));
}

void CommonCalcHarmonicAngleForceKernel::copyParametersToContext(ContextImpl& context, const HarmonicAngleForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumAngles(), "updateParametersInContext: The number of angles has changed");
    if (numTerms == 0)
        return;
    params.upload(readParameters(force, start, numTerms, nullptr));
    cc.invalidateMolecules();
}

} // namespace RaduVO
