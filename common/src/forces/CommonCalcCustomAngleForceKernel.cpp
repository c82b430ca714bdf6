/*
 * Connects custom angles to the registration and update code of the custom bonded base class.
 * Initialization reads this context's share of the angles into atom triples and float parameter
 * rows, collects the parameter and derivative names, and hands them over with a Kind describing
 * the angle case. An update checks the angle count, then reads the rows again through the same
 * readParameters function, so row order matches the registered terms.
 */
#include "CommonCalcCustomAngleForceKernel.h"
#include "CommonKernelSources.h"

namespace RaduVO {

int CommonCalcCustomAngleForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumAngles();
}

void CommonCalcCustomAngleForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    std::vector<double> parameters;
    particles.resize(3);
    force.getAngleParameters(index, particles[0], particles[1], particles[2], parameters);
}

// The atoms land in the same scratch array twice and are ignored. The comparison uses the double
// values from the force, not the floats made for the device.
bool CommonCalcCustomAngleForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    int p[3];
    std::vector<double> parameters1, parameters2;
    force.getAngleParameters(group1, p[0], p[1], p[2], parameters1);
    force.getAngleParameters(group2, p[0], p[1], p[2], parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomAngleForceKernel::CommonCalcCustomAngleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system) :
        CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomAngleForceKernel::~CommonCalcCustomAngleForceKernel() {
}

// Parameters of angles start ... start+n-1, as floats, and their atoms when asked for.
static std::vector<std::vector<float> > readParameters(const CustomAngleForce& force, int start, int n, std::vector<std::vector<int> >* atoms) {
    // Row i belongs to angle start+i: with start = 40 and n = 10, rows 0 to 9 hold angles 40 to
    // 49. When atoms is given, it must already have n entries, since they are assigned by index.
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        int p[3];
        std::vector<double> parameters;
        force.getAngleParameters(start+i, p[0], p[1], p[2], parameters);
        rows[i] = toFloats(parameters);
        if (atoms != nullptr)
            (*atoms)[i].assign(p, p+3);
    }
    return rows;
}

void CommonCalcCustomAngleForceKernel::initialize(const System& system, const CustomAngleForce& force) {
    ContextGuard guard(cc);
    const int start = startShare(force.getNumAngles());
    // An empty share leaves nothing registered, and the update below returns at the same test.
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    const std::vector<std::vector<float> > rows = readParameters(force, start, numTerms, &atoms);
    // Names are collected in the force's own parameter order, the same order in which
    // getAngleParameters fills a row.
    std::vector<std::string> parameterNames;
    for (int j = 0; j < force.getNumPerAngleParameters(); j++)
        parameterNames.push_back(force.getPerAngleParameterName(j));
    std::vector<std::string> derivativeNames;
    for (int j = 0; j < force.getNumEnergyParameterDerivatives(); j++)
        derivativeNames.push_back(force.getEnergyParameterDerivativeName(j));
    // The expression variable is theta, and its derivative is introduced by the text "real
    // dEdAngle = ", which declares the variable for the angleForce source.
    const Kind kind = {"customAngleParams", "angleParams", "customAngleGlobals", {{"theta", "theta"}}, {{"theta", "real dEdAngle = "}},
            &CommonKernelSources::angleForce, true, false, ""};
    registerCustomTerms(force, kind, atoms, rows, parameterNames, derivativeNames, new ForceInfo(force));
    (void) system;
}

void CommonCalcCustomAngleForceKernel::copyParametersToContext(ContextImpl& context, const CustomAngleForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // The count is checked before the empty-share return, so a context without angles takes part
    // in the check too.
    const int start = checkShare(force.getNumAngles(), "updateParametersInContext: The number of angles has changed");
    if (numTerms == 0)
        return;
    // The null pointer skips the atoms: they stay as registered, and a changed atom index in the
    // force is not picked up here.
    updateRows(readParameters(force, start, numTerms, nullptr));
}

} // namespace RaduVO
