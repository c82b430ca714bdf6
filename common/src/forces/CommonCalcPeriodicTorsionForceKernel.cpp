/*
 * Registers one context's share of the periodic torsions with the bonded utilities as four-atom
 * terms, each backed by a float4 record. readParameters serves both entry points: initialize asks
 * it for atoms and parameters, copyParametersToContext for parameters only. Both find their range
 * of torsions first and stop early if it is empty. The ForceInfo passed along at registration
 * describes torsions of the whole force, using global indices.
 */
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

// The order of the four particles plays no part here. All three parameters must match exactly, so
// phases of 0 and 2*pi count as different although they describe the same periodic function.
bool CommonCalcPeriodicTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2, p3, p4, periodicity1, periodicity2;
    double phase1, phase2, k1, k2;
    force.getTorsionParameters(group1, p1, p2, p3, p4, periodicity1, phase1, k1);
    force.getTorsionParameters(group2, p1, p2, p3, p4, periodicity2, phase2, k2);
    return (periodicity1 == periodicity2 && phase1 == phase2 && k1 == k2);
}

CommonCalcPeriodicTorsionForceKernel::CommonCalcPeriodicTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CommonBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcPeriodicTorsionForceKernel::~CommonCalcPeriodicTorsionForceKernel() {
}

// (k, phase, periodicity, 0) of torsions start ... start+n-1, and their atoms when asked for.
static std::vector<mm_float4> readParameters(const PeriodicTorsionForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    std::vector<mm_float4> values(n);
    for (int i = 0; i < n; i++) {
        int p[4], periodicity;
        double phase, k;
        force.getTorsionParameters(start+i, p[0], p[1], p[2], p[3], periodicity, phase, k);
        // The integer periodicity is stored as a float so that all parameters fit one float4, and
        // the last component is padding. Periodicity 3, phase 0 and k = 5 become (5, 0, 3, 0); the
        // order has to match what the kernel source reads.
        values[i] = mm_float4((float) k, (float) phase, (float) periodicity, 0.0f);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+4);
    }
    return values;
}

void CommonCalcPeriodicTorsionForceKernel::initialize(const System& system, const PeriodicTorsionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int start = startShare(force.getNumTorsions());
    if (numTerms == 0)
        return;
    // One entry per torsion of the share, made before the read because the reader indexes into it.
    std::vector<std::vector<int> > atoms(numTerms);
    params.initialize(cc, numTerms, 4*sizeof(float), "periodicTorsionParams");
    params.upload(readParameters(force, start, numTerms, &atoms));
    registerTerms(force, atoms, CommonKernelSources::torsionForce, {{"COMPUTE_FORCE", CommonKernelSources::periodicTorsionForce},
            {"PARAMS", bonded().addArgument(params, "float4")}}, new ForceInfo(force));
}

void CommonCalcPeriodicTorsionForceKernel::copyParametersToContext(ContextImpl& context, const PeriodicTorsionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // start is derived again here so that every slot is refilled from the same torsion that
    // initialize put there; the atoms registered for that slot stay in force.
    const int start = checkShare(force.getNumTorsions(), "updateParametersInContext: The number of torsions has changed");
    if (numTerms == 0)
        return;
    params.upload(readParameters(force, start, numTerms, nullptr));
    cc.invalidateMolecules();
}

} // namespace RaduVO
