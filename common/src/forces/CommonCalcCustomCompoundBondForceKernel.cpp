/*
 * Turns an energy expression over the particles of a bond into statements for the merged bonded
 * kernel, so no program is compiled here. initialize() takes this context's share of the bonds,
 * registers the device arrays as kernel arguments, writes the returned argument names into the
 * generated text and hands the result to registerTerms(). The number of terms, the parameter set
 * and the global values live in the base class. Row i of the arrays stands for bond start+i, and
 * copyParametersToContext() depends on the share being the same as at set-up.
 */
#include "CommonCalcCustomCompoundBondForceKernel.h"
#include "CommonKernelSources.h"
#include "dirado/Operation.h"
#include "raduvo/internal/CustomCompoundBondForceImpl.h"

namespace RaduVO {

int CommonCalcCustomCompoundBondForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumBonds();
}

void CommonCalcCustomCompoundBondForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    std::vector<double> parameters;
    force.getBondParameters(index, particles, parameters);
}

// The particles are read only because the getter returns them along with the parameters; which
// atoms a bond joins plays no part in the comparison.
bool CommonCalcCustomCompoundBondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    std::vector<int> particles;
    std::vector<double> parameters1, parameters2;
    force.getBondParameters(group1, particles, parameters1);
    force.getBondParameters(group2, particles, parameters2);
    return parameterListsEqual(parameters1, parameters2);
}

CommonCalcCustomCompoundBondForceKernel::CommonCalcCustomCompoundBondForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CommonCustomBondedForceKernel(name, platform, cc) {
    (void) system;
}

CommonCalcCustomCompoundBondForceKernel::~CommonCalcCustomCompoundBondForceKernel() {
}

// Parameters of bonds start ... start+n-1, as floats, and their particles when asked for.
static std::vector<std::vector<float> > readParameters(const CustomCompoundBondForce& force, int start, int n,
        std::vector<std::vector<int> >* atoms) {
    // Rows count from the start of the share: with start 100 and n 50, row 0 is bond 100 and row
    // 49 is bond 149. If atoms is given it must already have n elements, since they are assigned
    // by index.
    std::vector<std::vector<float> > rows(n);
    for (int i = 0; i < n; i++) {
        std::vector<int> particles;
        std::vector<double> parameters;
        force.getBondParameters(start+i, particles, parameters);
        rows[i] = toFloats(parameters);
        if (atoms != nullptr)
            (*atoms)[i] = particles;
    }
    return rows;
}

void CommonCalcCustomCompoundBondForceKernel::initialize(const System& system, const CustomCompoundBondForce& force) {
    (void) system;
    ContextGuard guard(cc);
    // The share has to be settled first, because numTerms sizes everything below. An empty share
    // returns before any array or kernel argument exists.
    const int start = startShare(force.getNumBonds());
    if (numTerms == 0)
        return;
    std::vector<std::vector<int> > atoms(numTerms);
    params.reset(new ComputeParameterSet(cc, force.getNumPerBondParameters(), numTerms, "customCompoundBondParams", false, false));
    params->setParameterValues(readParameters(force, start, numTerms, &atoms));

    // Tabulated functions: tables passed to the merged kernel.
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::string> functionNames;
    listTabulatedFunctions(force, functions, functionNames);
    // Filled while the tables are set up and then needed by prepareExpression(), which is why the
    // tables come before the energy expression.
    std::map<std::string, Dirado::CustomFunction*> placeholders;
    tables.initialize(cc, functions, functionNames, placeholders);
    std::vector<std::pair<std::string, std::string> > functionArrays;
    for (int i = 0; i < tables.getNumTables(); i++) {
        const int width = tables.getWidth(i);
        // The argument name is chosen by the bonded utilities, since other forces add arguments to
        // the same kernel. The expression code must use the returned name and cannot assume one.
        functionArrays.emplace_back(functionNames[i], bonded().addArgument(tables.getTable(i), width == 1 ? "float" : "float"+cc.intToString(width)));
    }

    // Variables: coordinates, per-bond parameters (stored as floats, read as
    // real so that functions of them evaluate in the precision of `real`), globals.
    const int numParticles = force.getNumParticlesPerBond();
    std::map<std::string, std::string> variables;
    addPointCoordinates(cc, numParticles, variables);
    for (int j = 0; j < force.getNumPerBondParameters(); j++)
        variables[force.getPerBondParameterName(j)] = "((real) bondParams"+params->getParameterSuffix(j)+")";
    readGlobalDefaults(force, globalParamNames, globalParamValues);
    const int numGlobals = (int) globalParamNames.size();
    // With no global parameters neither the array nor a kernel argument is created.
    if (numGlobals > 0) {
        globals.initialize(cc, numGlobals, sizeof(float), "customCompoundBondGlobals");
        globals.upload(globalParamValues);
        const std::string argument = bonded().addArgument(globals, "float");
        for (int j = 0; j < numGlobals; j++)
            variables[globalParamNames[j]] = "((real) "+argument+"["+cc.intToString(j)+"])";
    }

    // The statements.
    const Dirado::ParsedExpression energy = CustomCompoundBondForceImpl::prepareExpression(force, placeholders);
    std::string code;
    const std::vector<ComputeParameterInfo>& buffers = params->getParameterInfos();
    // Parameter buffer k is loaded into bondParams<k+1>, the numbering that the suffixes in the
    // variable map have to match.
    for (size_t k = 0; k < buffers.size(); k++) {
        const std::string argument = bonded().addArgument(buffers[k].getArray(), buffers[k].getType());
        code += buffers[k].getType()+" bondParams"+cc.intToString((int) k+1)+" = "+argument+"[index];\n";
    }
    std::map<std::string, Dirado::ParsedExpression> targets;
    targets["energy += "] = energy.optimize();
    for (int d = 0; d < force.getNumEnergyParameterDerivatives(); d++) {
        const std::string name = force.getEnergyParameterDerivativeName(d);
        // The returned name is that of a variable in the merged kernel, and the += adds this
        // bond's derivative to it.
        targets[bonded().addEnergyParameterDerivative(name)+" += "] = energy.differentiate(name).optimize();
    }
    // Adds the force targets to the map, so it has to come before createExpressions(). The
    // parameter loads are already in code at this point and stay ahead of the statements that use
    // them.
    addPointForceTargets(cc, energy, numParticles, code, targets);
    code += cc.getExpressionUtilities().createExpressions(targets, variables, functions, functionArrays, "temp", "real",
            force.usesPeriodicBoundaryConditions());
    bonded().addPrefixCode(cc.replaceStrings(CommonKernelSources::pointFunctions, {{"M_PI", cc.doubleToString(3.141592653589793)}}));
    // Comes last because it takes the finished source and atom lists. The ForceInfo keeps a
    // reference to the force, which therefore has to outlive it.
    registerTerms(force, atoms, "COMPUTE_FORCE", {{"COMPUTE_FORCE", code}}, new ForceInfo(force));
}

void CommonCalcCustomCompoundBondForceKernel::copyParametersToContext(ContextImpl& context, const CustomCompoundBondForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Returns the same first bond as at set-up, so the new rows land on the elements the kernel
    // already reads for those bonds.
    const int start = checkShare(force.getNumBonds(), "updateParametersInContext: The number of bonds has changed");
    if (numTerms == 0)
        return;
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::string> functionNames;
    listTabulatedFunctions(force, functions, functionNames);
    // Runs before the parameters are uploaded, so that a refused function leaves the old
    // parameters in place as well.
    const CommonTabulatedFunctionTables::Update update = tables.prepareUpdate(cc, functions, functionNames);
    // No atom lists are requested: the atoms of the registered bonds stay as they were at set-up.
    params->setParameterValues(readParameters(force, start, numTerms, nullptr));
    tables.applyUpdate(update, functions, functionNames);
    // Changed parameters can make bonds that were identical differ, or the reverse, so the context
    // must compare its molecules again.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
