/*
 * Computes an energy expression over the centres of particle groups in three device passes:
 * centres from positions, bond energies with forces on the centres, and those forces passed back
 * to the particles. initialize() uploads the arrays and assembles the source text, the first
 * execute() compiles and binds it, and later calls set the arguments that belong to the context.
 * The argument strings built in initialize() and the binding order in createKernels() describe one
 * signature, so they have to change together. With no bonds nothing is created, and execute() and
 * copyParametersToContext() return early on the same count.
 */
#include "CommonCalcCustomCentroidBondForceKernel.h"
#include "CommonCalcCustomCompoundBondForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "ExpressionUtilities.h"
#include "PeriodicBoxArgs.h"
#include "dirado/Operation.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CustomCentroidBondForceImpl.h"

namespace RaduVO {

// A particle group in the ForceInfo sense is a bond, not one of the force's centroid groups, so
// the indices given to the two methods below are bond numbers.
int CommonCalcCustomCentroidBondForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumBonds();
}

// Two lookups are needed: the bond gives its centroid groups, and those give the particles. A bond
// over groups with particles {0, 1} and {4, 7} adds 0, 1, 4, 7.
void CommonCalcCustomCentroidBondForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    std::vector<int> groups, groupParticles;
    std::vector<double> parameters, weights;
    force.getBondParameters(index, groups, parameters);
    for (int g : groups) {
        force.getGroupParameters(g, groupParticles, weights);
        particles.insert(particles.end(), groupParticles.begin(), groupParticles.end());
    }
}

// The bond parameters are compared first because that needs no group lookups. The particle indices
// are read only because the getter returns them along with the weights.
bool CommonCalcCustomCentroidBondForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    std::vector<int> groups1, groups2, particles;
    std::vector<double> parameters1, parameters2;
    force.getBondParameters(group1, groups1, parameters1);
    force.getBondParameters(group2, groups2, parameters2);
    if (!parameterListsEqual(parameters1, parameters2))
        return false;
    for (size_t j = 0; j < groups1.size() && j < groups2.size(); j++) {
        std::vector<double> weights1, weights2;
        force.getGroupParameters(groups1[j], particles, weights1);
        force.getGroupParameters(groups2[j], particles, weights2);
        // The count is tested first, so weight lists of different length never reach the
        // comparison by value.
        if (weights1.size() != weights2.size() || !parameterListsEqual(weights1, weights2))
            return false;
    }
    return true;
}

// Until initialize() finds at least one bond, info stays null and params stays empty. The kernels
// start out empty too, which is how execute() knows that the program still has to be compiled.
CommonCalcCustomCentroidBondForceKernel::CommonCalcCustomCentroidBondForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CalcCustomCentroidBondForceKernel(name, platform), numGroups(0), numBonds(0),
        needEnergyParamDerivs(false), cc(cc), info(nullptr) {
    (void) system;
}

// The parameter set is released here by hand because members are destroyed after this body ends,
// when the guard no longer holds the context. params is null if initialize() found no bonds. info
// is not deleted here, since it was handed to cc.addForce().
CommonCalcCustomCentroidBondForceKernel::~CommonCalcCustomCentroidBondForceKernel() {
    if (params) {
        ContextGuard guard(cc);
        params.reset();
    }
}

// The per-bond parameters as float rows.
static std::vector<std::vector<float> > readParameters(const CustomCentroidBondForce& force) {
    // Row i belongs to bond i. The generated code reads the parameter buffers at [index] and the
    // bond's groups at index plus a multiple of numBonds, so both must keep this order.
    std::vector<std::vector<float> > rows(force.getNumBonds());
    for (int i = 0; i < force.getNumBonds(); i++) {
        std::vector<int> groups;
        std::vector<double> parameters;
        force.getBondParameters(i, groups, parameters);
        rows[i] = toFloats(parameters);
    }
    return rows;
}

void CommonCalcCustomCentroidBondForceKernel::initialize(const System& system, const CustomCentroidBondForce& force) {
    ContextGuard guard(cc);
    // The count is stored before the early return because the other methods test it to find out
    // whether anything was set up.
    numBonds = force.getNumBonds();
    if (numBonds == 0)
        return;
    // ForceInfo keeps a reference to the force, not a copy, so the force has to outlive it.
    info = new ForceInfo(force);
    cc.addForce(info);

    // Groups, their weights and the bonds' groups.
    numGroups = force.getNumGroups();
    // offsets has one entry more than there are groups: group g owns the entries from offsets[g]
    // up to but not including offsets[g+1]. Groups of 3 and 2 particles give {0, 3, 5}, and an
    // empty group repeats the previous offset.
    std::vector<int> particleList, offsets = {0};
    for (int g = 0; g < numGroups; g++) {
        std::vector<int> particles;
        std::vector<double> weights;
        force.getGroupParameters(g, particles, weights);
        particleList.insert(particleList.end(), particles.begin(), particles.end());
        offsets.push_back((int) particleList.size());
    }
    std::vector<std::vector<double> > normalized;
    CustomCentroidBondForceImpl::computeNormalizedWeights(force, system, normalized);
    // The weights are flattened in the same group order as particleList, so that entry k of
    // groupWeights belongs to entry k of groupParticles and one set of offsets serves both.
    std::vector<double> weightList;
    for (const std::vector<double>& w : normalized)
        weightList.insert(weightList.end(), w.begin(), w.end());
    const bool useDouble = cc.getUseDoublePrecision();
    // An empty list still gets one element: a device array cannot be empty.
    groupParticles.initialize(cc, std::max((size_t) 1, particleList.size()), sizeof(int), "groupParticles");
    groupWeights.initialize(cc, std::max((size_t) 1, weightList.size()), useDouble ? 8 : 4, "groupWeights");
    if (!particleList.empty()) {
        groupParticles.upload(particleList);
        groupWeights.upload(weightList, true);
    }
    // One real4 per group, 4 times 8 or 4 times 4 bytes, matching the type the generated
    // statements read it with.
    centerPositions.initialize(cc, std::max(1, numGroups), useDouble ? 32 : 16, "centerPositions");
    groupOffsets.initialize(cc, offsets.size(), sizeof(int), "groupOffsets");
    groupOffsets.upload(offsets);
    // Three planes of 64-bit fixed-point sums, all x, then all y, then all z. With 4 groups, group
    // 1 uses elements 1, 5 and 9.
    groupForces.initialize(cc, 3*std::max(1, numGroups), 8, "groupForces");
    // The bonds add to this array and never overwrite it, so it must be zero before each
    // evaluation; registering it leaves the clearing to the context.
    cc.addAutoclearBuffer(groupForces);
    const int groupsPerBond = force.getNumGroupsPerBond();
    // Stored by position, not by bond: the first group of every bond, then the second of every
    // bond. With 3 bonds, the second group of bond 1 is at 1*3+1 = 4, which the generated code
    // reads as index+3.
    std::vector<int> bondGroupList((size_t) numBonds*groupsPerBond);
    for (int i = 0; i < numBonds; i++) {
        std::vector<int> groups;
        std::vector<double> parameters;
        force.getBondParameters(i, groups, parameters);
        for (int j = 0; j < groupsPerBond; j++)
            bondGroupList[(size_t) j*numBonds+i] = groups[j];
    }
    params.reset(new ComputeParameterSet(cc, force.getNumPerBondParameters(), numBonds, "customCentroidBondParams", false, false));
    params->setParameterValues(readParameters(force));
    bondGroups.initialize(cc, bondGroupList.size(), sizeof(int), "bondGroups");
    bondGroups.upload(bondGroupList);

    // Tabulated functions.
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::string> functionNames;
    listTabulatedFunctions(force, functions, functionNames);
    // The tables have to be set up before the energy expression is prepared, because
    // prepareExpression() takes the placeholders passed here to recognise the function names.
    std::map<std::string, Dirado::CustomFunction*> placeholders;
    tables.initialize(cc, functions, functionNames, placeholders);
    std::vector<std::pair<std::string, std::string> > functionArrays;
    std::string tableArgs;
    for (int i = 0; i < tables.getNumTables(); i++) {
        const std::string argument = "table"+cc.intToString(i);
        functionArrays.emplace_back(functionNames[i], argument);
        // The width selects the vector type of the argument: 1 gives float, 4 gives float4.
        const int width = tables.getWidth(i);
        tableArgs += ", GLOBAL const float"+(width > 1 ? cc.intToString(width) : std::string())+"* RESTRICT "+argument;
    }

    // Variables: centres, per-bond parameters (read as real), globals.
    std::map<std::string, std::string> variables;
    addPointCoordinates(cc, groupsPerBond, variables);
    for (int j = 0; j < force.getNumPerBondParameters(); j++)
        variables[force.getPerBondParameterName(j)] = "((real) bondParams"+params->getParameterSuffix(j)+")";
    readGlobalDefaults(force, globalParamNames, globalParamValues);
    const int numGlobals = (int) globalParamNames.size();
    // Without global parameters the array stays uninitialised. createKernels() and execute() test
    // for that, and the condition must agree with the one that adds the globals argument below.
    if (numGlobals > 0) {
        globals.initialize(cc, numGlobals, sizeof(float), "customCentroidBondGlobals");
        globals.upload(globalParamValues);
        for (int j = 0; j < numGlobals; j++)
            variables[globalParamNames[j]] = "((real) globals["+cc.intToString(j)+"])";
    }
    needEnergyParamDerivs = (force.getNumEnergyParameterDerivatives() > 0);

    // The statements.
    const Dirado::ParsedExpression energy = CustomCentroidBondForceImpl::prepareExpression(force, placeholders);
    std::string code;
    for (int j = 1; j <= groupsPerBond; j++) {
        const std::string n = cc.intToString(j);
        // The offsets are written into the source as numbers, so the program is valid for this
        // number of bonds only. That is one reason why copyParametersToContext() refuses another
        // count.
        code += "int group"+n+" = bondGroups[index+"+cc.intToString((j-1)*numBonds)+"];\n";
        code += "real4 pos"+n+" = centerPositions[group"+n+"];\n";
    }
    const std::vector<ComputeParameterInfo>& buffers = params->getParameterInfos();
    // Buffer k becomes the argument globalParams<k> but the local variable bondParams<k+1>. The
    // variable map above forms its names from getParameterSuffix(), so the numbering here has to
    // agree with it.
    for (size_t k = 0; k < buffers.size(); k++)
        code += buffers[k].getType()+" bondParams"+cc.intToString((int) k+1)+" = globalParams"+cc.intToString((int) k)+"[index];\n";
    // The key is the text placed before the computed value, so a key ending in += adds to a
    // variable that must be declared elsewhere. The energyParamDeriv variables are declared by the
    // text createKernels() generates.
    std::map<std::string, Dirado::ParsedExpression> targets;
    targets["energy += "] = energy.optimize();
    for (int d = 0; d < force.getNumEnergyParameterDerivatives(); d++) {
        const std::string name = force.getEnergyParameterDerivativeName(d);
        // The position in this list is the number in the variable name, and createKernels() relies
        // on it to declare and save the same variables.
        derivativeNames.push_back(name);
        cc.addEnergyParameterDerivative(name);
        targets["energyParamDeriv"+cc.intToString(d)+" += "] = energy.differentiate(name).optimize();
    }
    // The force targets must be in the map before createExpressions() turns it into code, since
    // the atomic additions below use force1, force2 and so on.
    addPointForceTargets(cc, energy, groupsPerBond, code, targets);
    code += cc.getExpressionUtilities().createExpressions(targets, variables, functions, functionArrays, "temp", "real",
            force.usesPeriodicBoundaryConditions());
    for (int j = 1; j <= groupsPerBond; j++) {
        const std::string n = cc.intToString(j);
        // Bonds evaluated at the same time can share a group, so the additions are atomic. Integer
        // addition also makes the sum independent of the order in which bonds finish.
        code += "ATOMIC_ADD(&groupForce[group"+n+"], (mm_ulong) realToFixedPoint(force"+n+".x));\n";
        code += "ATOMIC_ADD(&groupForce[group"+n+"+numParticleGroups], (mm_ulong) realToFixedPoint(force"+n+".y));\n";
        code += "ATOMIC_ADD(&groupForce[group"+n+"+numParticleGroups*2], (mm_ulong) realToFixedPoint(force"+n+".z));\n";
        code += "MEM_FENCE;\n";
    }
    computeForce = code;
    // The order is derivative buffer, tables, globals, parameter buffers, and createKernels()
    // binds in the same order. The derivative buffer comes first so that its position does not
    // depend on how many tables or buffers follow.
    if (needEnergyParamDerivs)
        extraArgs += ", GLOBAL mixed* RESTRICT energyParamDerivs";
    extraArgs += tableArgs;
    if (numGlobals > 0)
        extraArgs += ", GLOBAL const float* RESTRICT globals";
    for (size_t k = 0; k < buffers.size(); k++)
        extraArgs += ", GLOBAL const "+buffers[k].getType()+"* RESTRICT globalParams"+cc.intToString((int) k);
}

// Called by execute() while it holds the context guard. Arguments that are set per evaluation get
// empty slots here, and execute() fills them by position, so adding or moving an argument means
// changing the numbers there as well.
void CommonCalcCustomCentroidBondForceKernel::createKernels() {
    // The derivative rows have one entry per name the context registered,
    // which is final once every force has been initialised.
    std::string initDerivs, saveDerivs;
    const std::vector<std::string>& allNames = cc.getEnergyParamDerivNames();
    const std::string stride = cc.intToString((int) allNames.size());
    for (size_t d = 0; d < derivativeNames.size(); d++) {
        const std::string variable = "energyParamDeriv"+cc.intToString((int) d);
        initDerivs += "mixed "+variable+" = 0;\n";
        // The column is the place of the name in the context's list, not in this force's own. If
        // the context knows a, b, c and this force only asks for c, energyParamDeriv0 is added at
        // GLOBAL_ID*3+2.
        for (size_t m = 0; m < allNames.size(); m++)
            if (allNames[m] == derivativeNames[d])
                saveDerivs += "energyParamDerivs[GLOBAL_ID*"+stride+"+"+cc.intToString((int) m)+"] += "+variable+";\n";
    }
    std::map<std::string, std::string> replacements;
    replacements["M_PI"] = cc.doubleToString(3.141592653589793);
    replacements["NUM_BONDS"] = cc.intToString(numBonds);
    replacements["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    replacements["EXTRA_ARGS"] = extraArgs;
    replacements["COMPUTE_FORCE"] = computeForce;
    replacements["INIT_PARAM_DERIVS"] = initDerivs;
    replacements["SAVE_PARAM_DERIVS"] = saveDerivs;
    // The point functions come first so that they are defined before the generated statements that
    // may call them.
    ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::pointFunctions+CommonKernelSources::customCentroidBond,
            replacements));
    computeCentersKernel = program->createKernel("computeGroupCenters");
    computeCentersKernel->addPrimitiveArg(numGroups);
    computeCentersKernel->addArrayArg(cc.getPosq());
    computeCentersKernel->addArrayArg(groupParticles);
    computeCentersKernel->addArrayArg(groupWeights);
    computeCentersKernel->addArrayArg(groupOffsets);
    computeCentersKernel->addArrayArg(centerPositions);
    // The positions are 0 group count, 1 group forces, 2 energy buffer, 3 centres, 4 bond groups,
    // 5 to 9 periodic box and, if derivatives are wanted, 10 their buffer. The arguments of
    // variable number follow.
    groupForcesKernel = program->createKernel("computeGroupForces");
    groupForcesKernel->addPrimitiveArg(numGroups);
    groupForcesKernel->addArrayArg(groupForces);
    groupForcesKernel->addEmptyArg();
    groupForcesKernel->addArrayArg(centerPositions);
    groupForcesKernel->addArrayArg(bondGroups);
    for (int i = 0; i < 5; i++)
        groupForcesKernel->addEmptyArg();
    if (needEnergyParamDerivs)
        groupForcesKernel->addEmptyArg();
    for (int i = 0; i < tables.getNumTables(); i++)
        groupForcesKernel->addArrayArg(tables.getTable(i));
    if (globals.isInitialized())
        groupForcesKernel->addArrayArg(globals);
    for (const ComputeParameterInfo& buffer : params->getParameterInfos())
        groupForcesKernel->addArrayArg(buffer.getArray());
    // Slot 5, left empty here, receives the context's force buffer in execute().
    applyForcesKernel = program->createKernel("applyForcesToAtoms");
    applyForcesKernel->addPrimitiveArg(numGroups);
    applyForcesKernel->addArrayArg(groupParticles);
    applyForcesKernel->addArrayArg(groupWeights);
    applyForcesKernel->addArrayArg(groupOffsets);
    applyForcesKernel->addArrayArg(groupForces);
    applyForcesKernel->addEmptyArg();
}

// The three kernels must run in this order, as each reads what the one before it wrote. Both flags
// are ignored, so forces and energy are computed at every call.
double CommonCalcCustomCentroidBondForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    (void) includeEnergy;
    if (numBonds == 0)
        return 0.0;
    ContextGuard guard(cc);
    if (!computeCentersKernel)
        createKernels();
    // The upload is skipped when no value differs from the last one sent.
    if (globals.isInitialized()) {
        if (refreshGlobalValues(context, globalParamNames, globalParamValues))
            globals.upload(globalParamValues);
    }
    const int blockSize = ComputeContext::ThreadBlockSize;      // the reductions need groups of 64
    // The launch asks for 32 work items per group: 10 groups give 320 items, or five blocks of 64.
    if (numGroups > 0)
        computeCentersKernel->execute(32*numGroups, blockSize);
    // The context's buffers and the box are set at every call, so the kernel sees the arrays and
    // box vectors that are current now.
    groupForcesKernel->setArrayArg(2, cc.getEnergyBuffer());
    setPeriodicBoxArgs(cc, groupForcesKernel, 5);
    if (needEnergyParamDerivs)
        groupForcesKernel->setArrayArg(10, cc.getEnergyParamDerivBuffer());
    groupForcesKernel->execute(numBonds);
    applyForcesKernel->setArrayArg(5, cc.getLongForceBuffer());
    if (numGroups > 0)
        applyForcesKernel->execute(32*numGroups, blockSize);
    return 0.0;
}

void CommonCalcCustomCentroidBondForceKernel::copyParametersToContext(ContextImpl& context, const CustomCentroidBondForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // The count is compared before the test for zero, so going from no bonds to some is refused
    // and not silently ignored.
    if (force.getNumBonds() != numBonds)
        throw RaduVOException("updateParametersInContext: The number of bonds has changed");
    if (numBonds == 0)
        return;
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::string> functionNames;
    listTabulatedFunctions(force, functions, functionNames);
    // This is the last step that can refuse the update for a changed function, so it has to stay
    // ahead of the parameter upload.
    const CommonTabulatedFunctionTables::Update update = tables.prepareUpdate(cc, functions, functionNames);
    params->setParameterValues(readParameters(force));
    tables.applyUpdate(update, functions, functionNames);
    // New parameters can change the answer of areGroupsIdentical(), so what the context concluded
    // about identical molecules has to be worked out again.
    cc.invalidateMolecules(info);
}

} // namespace RaduVO
