/*
 * Supplies one context's share of the harmonic bonds to the bonded utilities as two-atom terms
 * with a (length, k) pair each. initialize reads the share once for both parameters and atoms,
 * uploads the former and registers the latter. copyParametersToContext reads the parameters alone,
 * since the atoms were fixed at registration. ForceInfo keeps a reference to the force, which
 * therefore has to outlive it, and sees later parameter changes directly.
 */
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

// Only length and k are compared, exactly and in double; the particle indices are fetched because
// the getter returns them too. A NaN in either parameter makes a bond differ even from itself.
bool CommonCalcHarmonicBondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2;
    double length1, length2, k1, k2;
    force.getBondParameters(group1, p1, p2, length1, k1);
    force.getBondParameters(group2, p1, p2, length2, k2);
    return (length1 == length2 && k1 == k2);
}

CommonCalcHarmonicBondForceKernel::CommonCalcHarmonicBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CommonBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcHarmonicBondForceKernel::~CommonCalcHarmonicBondForceKernel() {
}

// (length, k) of bonds start ... start+n-1, and their atoms when asked for.
static std::vector<mm_float2> readParameters(const HarmonicBondForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    std::vector<mm_float2> values(n);
    for (int i = 0; i < n; i++) {
        int p[2];
        double length, k;
        force.getBondParameters(start+i, p[0], p[1], length, k);
        values[i] = mm_float2((float) length, (float) k);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+2);
    }
    return values;
}

void CommonCalcHarmonicBondForceKernel::initialize(const System& system, const HarmonicBondForce& force) {
    (void) system;
    ContextGuard guard(cc);
    // Following the split given in the header, 10 bonds over 3 contexts give context 1 the range
    // 10/3 = 3 up to 20/3 = 6, so start is 3 and numTerms is 3.
    const int start = startShare(force.getNumBonds());
    if (numTerms == 0)
        return;
    // Sized up front because readParameters assigns to existing entries by index and does not
    // append.
    std::vector<std::vector<int> > atoms(numTerms);
    params.initialize(cc, numTerms, 2*sizeof(float), "bondParams");
    params.upload(readParameters(force, start, numTerms, &atoms));
    registerTerms(force, atoms, CommonKernelSources::bondForce, {{"COMPUTE_FORCE", CommonKernelSources::harmonicBondForce},
            {"PARAMS", bonded().addArgument(params, "float2")}}, new ForceInfo(force));
}

void CommonCalcHarmonicBondForceKernel::copyParametersToContext(ContextImpl& context, const HarmonicBondForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumBonds(), "updateParametersInContext: The number of bonds has changed");
    if (numTerms == 0)
        return;
    params.upload(readParameters(force, start, numTerms, nullptr));
    // New lengths or force constants can change what areGroupsIdentical answers, so molecule data
    // is invalidated once they are uploaded.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
