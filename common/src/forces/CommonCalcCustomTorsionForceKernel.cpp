/*
 * Hands this context's share of the custom torsions to the custom-bonded base class and tells the
 * context which torsions are interchangeable. Setup and parameter updates both go through
 * readParameters, which turns one contiguous range of torsions into float rows. Setup also
 * collects the atoms and names and registers them together, while an update replaces the rows
 * alone. An update relies on the share chosen during setup, so initialize has to come first.
 */
#include "CommonCalcCustomTorsionForceKernel.h"
#include "CommonKernelSources.h"

namespace RaduVO {

int CommonCalcCustomTorsionForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumTorsions();
}

void CommonCalcCustomTorsionForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    std::vector<double> parameters;
    particles.resize(4);
    force.getTorsionParameters(index, particles[0], particles[1], particles[2], particles[3], parameters);
}

// The second call overwrites the atoms of the first in p, because the comparison rests on the
// parameter lists alone.
bool CommonCalcCustomTorsionForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p[4];
    std::vector<double> parameters1, parameters2;
    force.getTorsionParameters(group1, p[0], p[1], p[2], p[3], parameters1);
    force.getTorsionParameters(group2, p[0], p[1], p[2], p[3], parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomTorsionForceKernel::CommonCalcCustomTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomTorsionForceKernel::~CommonCalcCustomTorsionForceKernel() {
}

// Parameters of torsions start ... start+n-1, as floats, and their atoms when asked for.
static std::vector<std::vector<float> > readParameters(const CustomTorsionForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        int p[4];
        std::vector<double> parameters;
        force.getTorsionParameters(start+i, p[0], p[1], p[2], p[3], parameters);
        rows[i] = toFloats(parameters);
        // Rows of atoms are assigned by index, not appended, so the caller must size the outer
        // vector to n first; the update path passes null and skips them.
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+4);
    }
    return rows;
}

void CommonCalcCustomTorsionForceKernel::initialize(const System& system, const CustomTorsionForce& force) {
    ContextGuard guard(cc);
    const int start = startShare(force.getNumTorsions());
    // A context whose share is empty registers nothing, not even a ForceInfo.
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    const std::vector<std::vector<float> > rows = readParameters(force, start, numTerms, &atoms);
    std::vector<std::string> parameterNames;
    for (int j = 0; j < force.getNumPerTorsionParameters(); j++)
        parameterNames.push_back(force.getPerTorsionParameterName(j));
    std::vector<std::string> derivativeNames;
    for (int j = 0; j < force.getNumEnergyParameterDerivatives(); j++)
        derivativeNames.push_back(force.getEnergyParameterDerivativeName(j));
    const Kind kind = {"customTorsionParams", "torsionParams", "customTorsionGlobals", {{"theta", "theta"}}, {{"theta", "real dEdAngle = "}},
            &CommonKernelSources::torsionForce, true, false, ""};
    // ForceInfo describes the whole force by global torsion index, whereas atoms and rows hold
    // this share alone, with row 0 being torsion start.
    registerCustomTerms(force, kind, atoms, rows, parameterNames, derivativeNames, new ForceInfo(force));
    (void) system;
}

void CommonCalcCustomTorsionForceKernel::copyParametersToContext(ContextImpl& context, const CustomTorsionForce& force) {
    (void) context;
    ContextGuard guard(cc);
    const int start = checkShare(force.getNumTorsions(), "updateParametersInContext: The number of torsions has changed");
    if (numTerms == 0)
        return;
    updateRows(readParameters(force, start, numTerms, nullptr));
}

} // namespace RaduVO
