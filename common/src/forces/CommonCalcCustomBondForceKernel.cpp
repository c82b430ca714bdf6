/*
 * Connects custom bonds to the registration and update code of the custom bonded base class.
 * Initialization turns this context's share of the bonds into atom pairs and float parameter rows,
 * gathers the names the energy expression may use, and registers all of it with a Kind describing
 * the bond case. An update checks the bond count and reads the rows again through the same
 * readParameters function, which keeps them in registration order.
 */
#include "CommonCalcCustomBondForceKernel.h"
#include "CommonKernelSources.h"

namespace RaduVO {

int CommonCalcCustomBondForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumBonds();
}

void CommonCalcCustomBondForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    std::vector<double> parameters;
    particles.resize(2);
    force.getBondParameters(index, particles[0], particles[1], parameters);
}

// Both calls write their atoms to the same scratch array, because identity depends on the
// parameter lists alone, compared as doubles before any rounding to float.
bool CommonCalcCustomBondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p[2];
    std::vector<double> parameters1, parameters2;
    force.getBondParameters(group1, p[0], p[1], parameters1);
    force.getBondParameters(group2, p[0], p[1], parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomBondForceKernel::CommonCalcCustomBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomBondForceKernel::~CommonCalcCustomBondForceKernel() {
}

// Parameters of bonds start ... start+n-1, as floats, and their atoms when asked for.
static std::vector<std::vector<float> > readParameters(const CustomBondForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    // Row i belongs to bond start+i: with start = 30 and n = 5, rows 0 to 4 hold bonds 30 to 34. A
    // non-null atoms must already have n entries, since they are assigned by index.
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        int p[2];
        std::vector<double> parameters;
        force.getBondParameters(start+i, p[0], p[1], parameters);
        rows[i] = toFloats(parameters);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+2);
    }
    return rows;
}

void CommonCalcCustomBondForceKernel::initialize(const System& system, const CustomBondForce& force) {
    ContextGuard guard(cc);
    const int start = startShare(force.getNumBonds());
    // With no bonds in this share, nothing is registered and an update has no rows to replace.
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    const std::vector<std::vector<float> > rows = readParameters(force, start, numTerms, &atoms);
    // The order of the names must follow the order of the values in a row, and both come from the
    // force's parameter index.
    std::vector<std::string> parameterNames;
    for (int j = 0; j < force.getNumPerBondParameters(); j++)
        parameterNames.push_back(force.getPerBondParameterName(j));
    std::vector<std::string> derivativeNames;
    for (int j = 0; j < force.getNumEnergyParameterDerivatives(); j++)
        derivativeNames.push_back(force.getEnergyParameterDerivativeName(j));
    // The expression variable is r, and its derivative is introduced by the text "real dEdR = ",
    // which declares the variable for the bondForce source.
    const Kind kind = {"customBondParams", "bondParams", "customBondGlobals", {{"r", "r"}}, {{"r", "real dEdR = "}},
            &CommonKernelSources::bondForce, true, false, ""};
    registerCustomTerms(force, kind, atoms, rows, parameterNames, derivativeNames, new ForceInfo(force));
    (void) system;
}

void CommonCalcCustomBondForceKernel::copyParametersToContext(ContextImpl& context, const CustomBondForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Checking the count ahead of the empty-share return lets a context without bonds take part in
    // the check.
    const int start = checkShare(force.getNumBonds(), "updateParametersInContext: The number of bonds has changed");
    if (numTerms == 0)
        return;
    // Atoms are not requested, so the update replaces parameter values while each term keeps the
    // atom pair it was registered with.
    updateRows(readParameters(force, start, numTerms, nullptr));
}

} // namespace RaduVO
