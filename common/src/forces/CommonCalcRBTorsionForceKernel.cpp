/*
 * Registers one context's share of the torsions with the bonded utilities, each torsion being four
 * atoms and six coefficients. The coefficients are split over two device arrays that share one
 * index, so params1 and params2 must be sized, filled and refreshed together. readCoefficients
 * produces both halves in a single pass for initialize and copyParametersToContext alike.
 * ForceInfo instead compares the unsplit double values held by the force.
 */
#include "CommonCalcRBTorsionForceKernel.h"
#include "BondedUtilities.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"

namespace RaduVO {

int CommonCalcRBTorsionForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumTorsions();
}

void CommonCalcRBTorsionForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    double c[6];
    particles.resize(4);
    force.getTorsionParameters(index, particles[0], particles[1], particles[2], particles[3], c[0], c[1], c[2], c[3], c[4], c[5]);
}

bool CommonCalcRBTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p1, p2, p3, p4;
    double a[6], b[6];
    force.getTorsionParameters(group1, p1, p2, p3, p4, a[0], a[1], a[2], a[3], a[4], a[5]);
    force.getTorsionParameters(group2, p1, p2, p3, p4, b[0], b[1], b[2], b[3], b[4], b[5]);
    // One differing coefficient is enough: torsions that agree in c0 to c4 but have c5 = 1 and c5
    // = 2 are rejected at i = 5. Writing the test as a negated equality also makes a NaN
    // coefficient count as different.
    for (int i = 0; i < 6; i++)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

CommonCalcRBTorsionForceKernel::CommonCalcRBTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CommonBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcRBTorsionForceKernel::~CommonCalcRBTorsionForceKernel() {
}

// The coefficients of torsions start ... start+n-1 as the two device records.
static void readCoefficients(const RBTorsionForce& force, int start, int n, std::vector<mm_float4>& first, std::vector<mm_float2>& second,
        std::vector<std::vector<int> >* atoms) {
    // The reader sizes both outputs itself, so callers may pass empty vectors, whereas atoms must
    // already hold n entries when it is not null.
    first.resize(n);
    second.resize(n);
    for (int i = 0; i < n; i++) {
        int p[4];
        double c[6];
        force.getTorsionParameters(start+i, p[0], p[1], p[2], p[3], c[0], c[1], c[2], c[3], c[4], c[5]);
        // Entry i of both records belongs to torsion start+i. Coefficients 0 to 3 go to the first
        // and 4 and 5 to the second, narrowed from double to float.
        first[i] = mm_float4((float) c[0], (float) c[1], (float) c[2], (float) c[3]);
        second[i] = mm_float2((float) c[4], (float) c[5]);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+4);
    }
}

void CommonCalcRBTorsionForceKernel::initialize(const System& system, const RBTorsionForce& force) {
    (void) system;
    ContextGuard guard(cc);
    const int start = startShare(force.getNumTorsions());
    // With no torsions in the share, neither array is initialized and no terms are registered,
    // which is why copyParametersToContext has to return early as well.
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    params1.initialize(cc, numTerms, 4*sizeof(float), "rbTorsionParams1");
    params2.initialize(cc, numTerms, 2*sizeof(float), "rbTorsionParams2");
    std::vector<mm_float4> first;
    std::vector<mm_float2> second;
    readCoefficients(force, start, numTerms, first, second, &atoms);
    params1.upload(first);
    params2.upload(second);
    // PARAMS1 is added before PARAMS2: the argument order of the merged kernel.
    const std::string params1Name = bonded().addArgument(params1, "float4");
    const std::string params2Name = bonded().addArgument(params2, "float2");
    registerTerms(force, atoms, CommonKernelSources::torsionForce, {{"COMPUTE_FORCE", CommonKernelSources::rbTorsionForce},
            {"PARAMS1", params1Name}, {"PARAMS2", params2Name}}, new ForceInfo(force));
}

void CommonCalcRBTorsionForceKernel::copyParametersToContext(ContextImpl& context, const RBTorsionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumTorsions(), "updateParametersInContext: The number of torsions has changed");
    if (numTerms == 0)
        return;
    std::vector<mm_float4> first;
    std::vector<mm_float2> second;
    // Null for the atoms skips that output: the terms keep the atoms given at registration, and
    // only coefficients are replaced.
    readCoefficients(force, start, numTerms, first, second, nullptr);
    params1.upload(first);
    params2.upload(second);
    // Done after both uploads, because changed coefficients may make torsions differ that
    // areGroupsIdentical accepted before.
    cc.invalidateMolecules();
}

} // namespace RaduVO
