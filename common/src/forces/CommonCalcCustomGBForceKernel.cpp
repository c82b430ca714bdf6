/*
 * Turns a custom force, whose energy depends on per-atom computed values, into device programs and
 * runs them. initialize builds program text from the expressions and their symbolic derivatives;
 * it compiles the per-particle value program at once, while createKernels compiles the rest at the
 * first execute, when tile counts and derivative names are settled. Each execute runs pair values,
 * per-atom values, pair energies, per-atom energies and, if present, the gradient chain rule, in
 * that order because later steps read buffers filled by earlier ones. The force that acts through
 * value 0 and r is left to pair code registered with the nonbonded engine, which reads
 * energyDerivativeChain.
 */
#include "CommonCalcCustomGBForceKernel.h"
#include "CommonKernelSources.h"
#include "ComputeParameterInfo.h"
#include "ContextGuard.h"
#include "CustomForceTables.h"
#include "ExpressionUtilities.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "raduvo/CustomGBForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"

namespace RaduVO {

using Dirado::ExpressionTreeNode;
using Dirado::Operation;
using Dirado::ParsedExpression;

namespace {

/** Whether an optimized expression is the constant 0 (a constant NaN is not). */
bool isZero(const ParsedExpression& expression) {
    // The id is tested first, so the reference cast, which throws on a wrong type, is reached for
    // constant nodes alone. An expression that is mathematically zero but was not folded to a
    // constant counts as nonzero; that costs extra generated code but leaves the results the same.
    // Negative zero passes as zero.
    const Operation& root = expression.getRootNode().getOperation();
    return root.getId() == Operation::CONSTANT && dynamic_cast<const Operation::Constant&>(root).getValue() == 0.0;
}

// The optimize() step matters to the callers: it folds a vanishing derivative to the constant that
// isZero recognises, so that its statement can be dropped. Differentiating x*p+3 by y gives 0, and
// a variable that does not occur in the expression is handled the same way, not as an error.
ParsedExpression derivative(const ParsedExpression& expression, const std::string& variable) {
    return expression.differentiate(variable).optimize();
}

/** The padded parameter table: row i holds particle i's parameters as float, later rows zeros. */
std::vector<std::vector<float>> parameterTable(const CustomGBForce& force, int paddedNumAtoms) {
    const int numParams = force.getNumPerParticleParameters();
    // Filling the whole padded table with zeros first means the padding rows need no handling of
    // their own. The particle count must stay within paddedNumAtoms, because row i is indexed
    // directly.
    std::vector<std::vector<float>> table(paddedNumAtoms, std::vector<float>(numParams, 0.0f));
    std::vector<double> values;
    for (int i = 0; i < force.getNumParticles(); i++) {
        force.getParticleParameters(i, values);
        // The length is checked before the inner loop indexes values, so a short list throws
        // instead of being read past its end. The table is returned only when complete, so a throw
        // here comes before the caller has uploaded any of these parameters.
        if ((int) values.size() != numParams)
            throw RaduVOException("CustomGBForce: Wrong number of parameters for particle "+std::to_string(i));
        for (int j = 0; j < numParams; j++)
            table[i][j] = (float) values[j];
    }
    return table;
}

} // namespace

// ---- Force information ----

CommonCalcCustomGBForceKernel::ForceInfo::ForceInfo(const CustomGBForce& force) : ExclusionForceInfo(force) {
}

// Two particles match when their parameters are exactly equal, without a tolerance. The size test
// keeps the loop inside params2. Because the comparison is written as !(a == b), a NaN parameter
// makes a particle differ from every other one, and even from itself.
bool CommonCalcCustomGBForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    std::vector<double> params1, params2;
    force.getParticleParameters(particle1, params1);
    force.getParticleParameters(particle2, params2);
    if (params2.size() < params1.size())
        return false;
    for (size_t i = 0; i < params1.size(); i++)
        if (!(params1[i] == params2[i]))
            return false;
    return true;
}

// ---- The kernel ----

CommonCalcCustomGBForceKernel::CommonCalcCustomGBForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
        const System& system) : CalcCustomGBForceKernel(name, platform), cutoffDistance(0), pairProgramsCompiled(false),
        valuesDependOnPosition(false), hasEnergyParamDerivatives(false), maxTiles(0), computedValueCount(0), cc(cc),
        forceInfo(nullptr), parameters(nullptr), computedValues(nullptr), energyDerivatives(nullptr),
        energyDerivativeChain(nullptr), system(system) {
}

// The guard has to be in place before the parameter sets are released, since they hold device
// arrays of this context. The four set pointers start as null and dValuedParam starts empty, so
// destruction also works after an initialize that threw early. forceInfo is handed to the context
// by addForce and is not deleted here.
CommonCalcCustomGBForceKernel::~CommonCalcCustomGBForceKernel() {
    ContextGuard guard(cc);
    delete parameters;
    delete computedValues;
    delete energyDerivatives;
    delete energyDerivativeChain;
    for (ComputeParameterSet* set : dValuedParam)
        delete set;
}

// Validates the force first, then creates and fills the device arrays, differentiates the
// expressions, and finally writes one program text after another. The pair programs and the
// per-atom energy and gradient programs are only stored as text here. The order in which arguments
// are written into a text is a contract: createKernels, or the binding code below for the value
// program, must add the arrays in the same order.
void CommonCalcCustomGBForceKernel::initialize(const System& system, const CustomGBForce& force) {
    ContextGuard guard(cc);
    if (cc.getNumContexts() > 1)
        throw RaduVOException("CustomGBForce does not support using multiple devices");
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    ExpressionUtilities& eu = cc.getExpressionUtilities();
    // Kept as a member because createKernels needs the distance again for the CUTOFF define, and
    // the force object is not passed to it.
    cutoffDistance = force.getCutoffDistance();
    computedValueCount = force.getNumComputedValues();

    // The value programs and the chain rule are built from value 0: a force
    // without computed values has nothing they could be built from.
    if (computedValueCount == 0)
        throw RaduVOException("CustomGBForce: the force must have at least one computed value");
    std::vector<std::string> computedValueNames, computedValueExpressions;
    std::vector<CustomGBForce::ComputationType> computedValueTypes;
    for (int i = 0; i < computedValueCount; i++) {
        std::string name, expression;
        CustomGBForce::ComputationType type;
        force.getComputedValueParameters(i, name, expression, type);
        computedValueNames.push_back(name);
        computedValueExpressions.push_back(expression);
        computedValueTypes.push_back(type);
    }
    // Value 0 is the sum over pairs from which the later values are computed, atom by atom. The
    // rest of the code relies on this split: index 0 is differentiated by r in pair code, while
    // indices from 1 up are differentiated by x, y, z and by earlier values.
    if (computedValueTypes[0] == CustomGBForce::SingleParticle)
        throw RaduVOException("The first computed value for a CustomGBForce must be of type ParticlePair or ParticlePairNoExclusions.");
    for (int i = 1; i < computedValueCount; i++)
        if (computedValueTypes[i] != CustomGBForce::SingleParticle)
            throw RaduVOException("A CustomGBForce may only have one computed value of type ParticlePair or ParticlePairNoExclusions.");
    // Without exclusions of its own the force registers none with the engine,
    // whose masks then hold only other forces' exclusions: nothing is excluded.
    const bool hasExclusions = (force.getNumExclusions() > 0);
    // Exclusions affect value 0 only if its type asks for them and the force has some. The energy
    // program makes the choice per term instead, so the two pair programs can be built with
    // different USE_EXCLUSIONS settings.
    const bool useExclusionsForValue = (computedValueTypes[0] == CustomGBForce::ParticlePair && hasExclusions);

    // The force is found by address, so two forces with equal contents still get different
    // indices. The index makes the prefix unique within the System: the fourth force gets
    // "custom3_". The prefix keeps device names apart where the nonbonded engine joins the code
    // and arguments of several forces into one program.
    int forceIndex = 0;
    while (forceIndex < system.getNumForces() && &system.getForce(forceIndex) != &force)
        forceIndex++;
    const std::string prefix = "custom"+cc.intToString(forceIndex)+"_";

    // Parameter sets and per-particle parameters.
    const int numParams = force.getNumPerParticleParameters();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const bool useDouble = cc.getUseDoublePrecision();
    // The values are stored in double when the context uses double precision, while the parameters
    // stay in float, matching the float table uploaded below. Both sets are sized by the padded
    // atom count because the per-atom programs are launched over that range.
    parameters = new ComputeParameterSet(cc, numParams, paddedNumAtoms, "customGBParameters", true, false);
    computedValues = new ComputeParameterSet(cc, computedValueCount, paddedNumAtoms, "customGBComputedValues", true, useDouble);
    if (force.getNumGlobalParameters() > 0)
        globals.initialize<float>(cc, force.getNumGlobalParameters(), "customGBGlobals");
    parameters->setParameterValues(parameterTable(force, paddedNumAtoms));

    // Exclusions: each list starts with the particle itself.
    std::vector<std::vector<int>> exclusionList(force.getNumParticles());
    for (int i = 0; i < force.getNumParticles(); i++)
        exclusionList[i].push_back(i);
    // An exclusion is entered in both directions, so the list of either particle names the other.
    // With one exclusion (2, 5), list 2 becomes {2, 5} and list 5 becomes {5, 2}, while list 3
    // stays {3}.
    for (int i = 0; i < force.getNumExclusions(); i++) {
        int p1, p2;
        force.getExclusionParticles(i, p1, p2);
        exclusionList[p1].push_back(p2);
        exclusionList[p2].push_back(p1);
    }

    // Tabulated functions.
    std::vector<const TabulatedFunction*> functionList;
    std::vector<std::pair<std::string, std::string>> functionDefinitions;
    std::map<std::string, Dirado::CustomFunction*> functions;
    std::string tableArgs;
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        const std::string& name = force.getTabulatedFunctionName(i);
        functionList.push_back(&function);
        // The update count is remembered so that copyParametersToContext can tell which functions
        // changed since their coefficients were last uploaded.
        functionUpdateCounts[name] = function.getUpdateCount();
        const std::string arrayName = prefix+"table"+cc.intToString(i);
        functionDefinitions.emplace_back(name, arrayName);
        // The parser needs an object for each function name before it can read an expression that
        // calls it. That is why this loop comes before any call of Parser::parse.
        functions[name] = eu.getFunctionPlaceholder(function);
        int width;
        std::vector<float> coefficients = eu.computeFunctionCoefficients(function, width);
        tabulatedFunctions.emplace_back(new ComputeArray());
        tabulatedFunctions.back()->initialize<float>(cc, coefficients.size(), "TabulatedFunction");
        tabulatedFunctions.back()->upload(coefficients);
        // The table is registered with the nonbonded engine as well, since the derivative of value
        // 0 that is evaluated there may call the function. The kernel's own programs receive it
        // through tableArgs, which they append last; their bindings must therefore also add the
        // tables last and in this order. A width of 4 gives the type float4, a width of 1 plain
        // float.
        nb.addArgument(ComputeParameterInfo(*tabulatedFunctions.back(), arrayName, "float", width, true));
        tableArgs += ", GLOBAL const float"+(width > 1 ? cc.intToString(width) : std::string())+"* RESTRICT "+arrayName;
    }

    // Global parameters.
    const int numGlobals = force.getNumGlobalParameters();
    // The values are held as float, the type of the device array, and are later compared in that
    // form by execute. The defaults are uploaded at once; after that an upload is needed only if
    // the context's value differs.
    for (int i = 0; i < numGlobals; i++) {
        globalNames.push_back(force.getGlobalParameterName(i));
        globalValues.push_back((float) force.getGlobalParameterDefaultValue(i));
    }
    if (globals.isInitialized())
        globals.upload(globalValues);

    // Expressions of the computed values and their derivatives.
    const int numDerivs = force.getNumEnergyParameterDerivatives();
    for (int k = 0; k < numDerivs; k++)
        energyParamDerivNames.push_back(force.getEnergyParameterDerivativeName(k));
    std::vector<ParsedExpression> valueExpressions;
    std::vector<std::vector<ParsedExpression>> valueGradientExpressions(computedValueCount);
    std::vector<std::vector<ParsedExpression>> valueDerivExpressions(computedValueCount);
    std::vector<std::vector<ParsedExpression>> valueParamDerivExpressions(computedValueCount);
    valuesDependOnPosition = false;
    for (int i = 0; i < computedValueCount; i++) {
        ParsedExpression ex = Dirado::Parser::parse(computedValueExpressions[i], functions).optimize();
        valueExpressions.push_back(ex);
        // Value 0 is skipped here: it is a pair expression, has no earlier values to depend on,
        // and its derivative by r is taken separately for the pair code. Its entries in the
        // gradient and value derivative lists therefore stay empty, and loops that read those
        // lists start at 1.
        if (i > 0) {
            for (const char* axis : {"x", "y", "z"}) {
                valueGradientExpressions[i].push_back(derivative(ex, axis));
                if (!isZero(valueGradientExpressions[i].back()))
                    valuesDependOnPosition = true;
            }
            // A value is differentiated by lower-numbered values only, since those are the names
            // available when it is evaluated. The lists are triangular: with three values, list 1
            // holds one entry and list 2 holds two.
            for (int j = 0; j < i; j++)
                valueDerivExpressions[i].push_back(derivative(ex, computedValueNames[j]));
        }
        for (int k = 0; k < numDerivs; k++)
            valueParamDerivExpressions[i].push_back(derivative(ex, energyParamDerivNames[k]));
    }

    // Expressions of the energy terms and their derivatives.
    const int numTerms = force.getNumEnergyTerms();
    std::vector<ParsedExpression> energyExpressions;
    std::vector<CustomGBForce::ComputationType> energyTypes;
    std::vector<std::vector<ParsedExpression>> energyDerivExpressions(numTerms);
    std::vector<std::vector<ParsedExpression>> energyParamDerivExpressions(numTerms);
    std::vector<bool> needChainForValue(computedValueCount, false);
    for (int i = 0; i < numTerms; i++) {
        std::string expression;
        CustomGBForce::ComputationType type;
        force.getEnergyTermParameters(i, expression, type);
        ParsedExpression ex = Dirado::Parser::parse(expression, functions).optimize();
        energyExpressions.push_back(ex);
        energyTypes.push_back(type);
        // A per-particle term has one derivative per value, found at index j. A pair term has two,
        // one for each atom, at 2*j and 2*j+1. For values B and C the pair order is B1, B2, C1,
        // C2, so the derivative by C2 sits at index 3. Code that reads energyDerivExpressions must
        // use the indexing that belongs to the term's type.
        for (int j = 0; j < computedValueCount; j++) {
            const std::vector<std::string> names = (type == CustomGBForce::SingleParticle ?
                    std::vector<std::string>{computedValueNames[j]} :
                    std::vector<std::string>{computedValueNames[j]+"1", computedValueNames[j]+"2"});
            for (const std::string& name : names) {
                // One nonzero derivative in one term is enough to flag the value. The flag later
                // decides whether pair code accumulates dE/dV for it and whether the nonbonded
                // engine gets a chain line and an array for it.
                energyDerivExpressions[i].push_back(derivative(ex, name));
                if (!isZero(energyDerivExpressions[i].back()))
                    needChainForValue[j] = true;
            }
        }
        for (int k = 0; k < numDerivs; k++)
            energyParamDerivExpressions[i].push_back(derivative(ex, energyParamDerivNames[k]));
    }

    // Value and derivative buffers.
    const bool isCPU = cc.getIsCPU();
    // The pair programs run in parallel and add into shared 64-bit integer buffers, where the
    // order of additions does not change the sum. Numbers are scaled by 2^32, so 1.5 is held as
    // 6442450944, and the per-atom programs multiply by 2^-32 to get the real value back. Because
    // these buffers accumulate, they are registered for automatic clearing; without it a step
    // would add to the results of the one before.
    valueBuffers.initialize(cc, paddedNumAtoms, 8, "customGBValueBuffers");
    longEnergyDerivatives.initialize(cc, computedValueCount*paddedNumAtoms, 8, "customGBLongEnergyDerivatives");
    energyDerivatives = new ComputeParameterSet(cc, computedValueCount, paddedNumAtoms, "customGBEnergyDerivatives", true, false);
    cc.addAutoclearBuffer(valueBuffers);
    energyDerivativeChain = new ComputeParameterSet(cc, computedValueCount, paddedNumAtoms, "customGBEnergyDerivativeChain", true, false);
    hasEnergyParamDerivatives = (numDerivs > 0);
    // Each requested parameter derivative needs two stores: dValue0dParam collects the pair sum
    // for value 0 in fixed point, and dValuedParam holds the finished derivative of every computed
    // value per atom. Only the first accumulates and so needs clearing; the second is overwritten
    // by the per-particle value program.
    for (int k = 0; k < numDerivs; k++) {
        dValuedParam.push_back(new ComputeParameterSet(cc, computedValueCount, paddedNumAtoms, "dValuedParam", true, useDouble));
        dValue0dParam.emplace_back(new ComputeArray());
        dValue0dParam.back()->initialize(cc, paddedNumAtoms, 8, "dValue0dParam");
        cc.addAutoclearBuffer(*dValue0dParam.back());
        cc.addEnergyParameterDerivative(energyParamDerivNames[k]);
    }

    const int method = (int) force.getNonbondedMethod();
    // Method 0 means no cutoff, method 1 a cutoff without periodic boundaries, and anything else a
    // periodic cutoff. A new method value would fall into the periodic case here.
    const bool useCutoff = (method != 0), usePeriodic = (method != 0 && method != 1);
    // Atoms are handled in blocks of 32, the TILE_SIZE set below, so the padded count has to be a
    // multiple of 32. With 96 padded atoms there are 3 blocks.
    const int numAtomBlocks = paddedNumAtoms/32;
    const std::vector<ComputeParameterInfo>& paramInfos = parameters->getParameterInfos();
    const std::vector<ComputeParameterInfo>& valueInfos = computedValues->getParameterInfos();
    const std::string localBufferSize = (isCPU ? std::string("32") : cc.intToString(nb.getForceThreadBlockSize()));
    // Collects the defines known at this point. The exclusion tile counts are missing because they
    // depend on the engine's finished tile list; createKernels adds them just before compiling.
    auto pairDefines = [&](bool useExclusions) {
        std::map<std::string, std::string> defines;
        if (useCutoff)
            defines["USE_CUTOFF"] = "1";
        if (usePeriodic)
            defines["USE_PERIODIC"] = "1";
        if (useExclusions)
            defines["USE_EXCLUSIONS"] = "1";
        defines["LOCAL_BUFFER_SIZE"] = localBufferSize;
        defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoffDistance*cutoffDistance);
        defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
        defines["PADDED_NUM_ATOMS"] = cc.intToString(paddedNumAtoms);
        defines["NUM_BLOCKS"] = cc.intToString(numAtomBlocks);
        defines["TILE_SIZE"] = "32";
        return defines;
    };
    ExpressionTreeNode rnode(new Operation::Variable("r"));
    // A pair is visited once, but value 0 need not be symmetric in its two atoms. Swapping the
    // suffixes gives the expression as seen from the other atom: q1*exp(-r/s2) becomes
    // q2*exp(-r/s1). r has no suffix and is unchanged.
    std::map<std::string, std::string> pairRename;
    for (int i = 0; i < numParams; i++) {
        const std::string& name = force.getPerParticleParameterName(i);
        pairRename[name+"1"] = name+"2";
        pairRename[name+"2"] = name+"1";
    }
    // The staging text of a pair program's per-atom buffers.
    struct PairPieces {
        std::string args, atomData, loadFrom1, loadFromGlobal, load1, load2;
        // Adds one per-atom buffer to all the text pieces at once, so that the argument, the local
        // copy and the loads cannot get out of step. The atom number is appended to n: for n =
        // "params2", atom 1 reads params21 from global memory and atom 2 reads params22 from the
        // local copy. The local copy is filled either from atom 1's variables or from the global
        // array at j.
        void add(const std::string& n, const std::string& type) {
            args += ", GLOBAL const "+type+"* RESTRICT global_"+n;
            atomData += "LOCAL "+type+" local_"+n+"[LOCAL_BUFFER_SIZE];\n";
            loadFrom1 += "local_"+n+"[localAtomIndex] = "+n+"1;\n";
            loadFromGlobal += "local_"+n+"[localAtomIndex] = global_"+n+"[j];\n";
            load1 += type+" "+n+"1 = global_"+n+"[atom1];\n";
            load2 += type+" "+n+"2 = local_"+n+"[atom2];\n";
        }
    };
    auto usesBuffer = [](const std::string& code, const std::string& n) {
        // A plain text search, which may report a buffer that is not used but does not miss one
        // that is. For params1 it looks for params11, which is also the start of params111, atom 1
        // of buffer 11. The effect is just one superfluous argument, since the flag set from this
        // result also controls the binding.
        return code.find(n+"1") != std::string::npos || code.find(n+"2") != std::string::npos;
    };

    // The variables of pair code: r, its square and reciprocal as the per-pair
    // r2 and invR, and each parameter of both atoms (device names led by `stem`).
    auto pairVariables = [&](const std::string& stem) {
        ExpressionUtilities::VariableList variables;
        variables.emplace_back(rnode, "r");
        // Giving the square and the reciprocal of r as known nodes lets the generated code reuse
        // r2 and invR where an expression contains them, instead of computing them again for each
        // pair.
        variables.emplace_back(ExpressionTreeNode(new Operation::Square(), rnode), "r2");
        variables.emplace_back(ExpressionTreeNode(new Operation::Reciprocal(), rnode), "invR");
        for (int i = 0; i < numParams; i++) {
            const std::string& name = force.getPerParticleParameterName(i);
            variables.push_back(ExpressionUtilities::makeVariable(name+"1", stem+"params"+parameters->getParameterSuffix(i, "1")));
            variables.push_back(ExpressionUtilities::makeVariable(name+"2", stem+"params"+parameters->getParameterSuffix(i, "2")));
        }
        return variables;
    };
    // Stages the buffers of a set that a pair program's code names, and flags them.
    auto stageUsedBuffers = [&](PairPieces& pieces, const std::vector<ComputeParameterInfo>& infos, const std::string& stem,
            const std::string& code, std::vector<bool>& used) {
        // The flags outlive this text: createKernels walks the same buffers in the same order and
        // binds an array only where its flag is set. Changing the test or the order on one side
        // alone would shift all later arguments.
        used.assign(infos.size(), false);
        for (size_t b = 0; b < infos.size(); b++) {
            const std::string n = stem+cc.intToString((int) b+1);
            if (usesBuffer(code, n)) {
                pieces.add(n, infos[b].getType());
                used[b] = true;
            }
        }
    };

    // ---- The pairwise value program ----
    {
        ExpressionUtilities::VariableList variables = pairVariables("");
        for (int g = 0; g < numGlobals; g++)
            variables.push_back(ExpressionUtilities::makeVariable(globalNames[g], "globals["+cc.intToString(g)+"]"));
        std::map<std::string, ParsedExpression> n2ValueExpressions;
        // The key of each entry is the left-hand side of the generated statement. Both directions
        // go into one createExpressions call, which lets subexpressions common to the two atoms be
        // shared.
        n2ValueExpressions["tempValue1 = "] = valueExpressions[0];
        n2ValueExpressions["tempValue2 = "] = valueExpressions[0].renameVariables(pairRename);
        for (int k = 0; k < numDerivs; k++)
            if (!isZero(valueParamDerivExpressions[0][k])) {
                const std::string d = "temp_dValue0dParam"+cc.intToString(k+1);
                n2ValueExpressions[d+"_1 = "] = valueParamDerivExpressions[0][k];
                n2ValueExpressions[d+"_2 = "] = valueParamDerivExpressions[0][k].renameVariables(pairRename);
            }
        const std::string computeValue = eu.createExpressions(n2ValueExpressions, variables, functionList, functionDefinitions,
                "temp", "real", false);
        PairPieces pieces;
        if (numGlobals > 0)
            pieces.args += ", GLOBAL const float* globals";
        stageUsedBuffers(pieces, paramInfos, "params", computeValue, n2ValueUsesParameterBuffer);
        std::string addDerivs1, addDerivs2, storeDerivs1, storeDerivs2;
        // The argument and local buffer are written for every requested derivative, even one that
        // is zero, because createKernels binds the whole dValue0dParam list without looking at the
        // expressions. Only the temporaries, additions and stores are left out for a zero
        // derivative; its buffer then keeps its cleared content.
        for (int k = 0; k < numDerivs; k++) {
            const std::string d = "dValue0dParam"+cc.intToString(k+1);
            pieces.args += ", GLOBAL mm_ulong* RESTRICT global_"+d;
            pieces.atomData += "LOCAL real local_"+d+"[LOCAL_BUFFER_SIZE];\n";
            pieces.loadFromGlobal += "local_"+d+"[localAtomIndex] = 0;\n";
            pieces.load1 += "real "+d+" = 0;\n";
            if (!isZero(valueParamDerivExpressions[0][k])) {
                pieces.load2 += "real temp_"+d+"_1 = 0;\n";
                pieces.load2 += "real temp_"+d+"_2 = 0;\n";
                addDerivs1 += d+" += temp_"+d+"_1;\n";
                addDerivs2 += "local_"+d+(isCPU ? "[j]" : "[tbx+tj]")+" += temp_"+d+"_2;\n";
                storeDerivs1 += "ATOMIC_ADD(&global_"+d+"[offset1], (mm_ulong) realToFixedPoint("+d+"));\n";
                storeDerivs2 += "ATOMIC_ADD(&global_"+d+"[offset2], (mm_ulong) realToFixedPoint(local_"+d+
                        (isCPU ? "[tgx]" : "[LOCAL_ID]")+"));\n";
            }
        }
        pieces.args += tableArgs;
        std::map<std::string, std::string> replacements;
        replacements["COMPUTE_VALUE"] = computeValue;
        replacements["PARAMETER_ARGUMENTS"] = pieces.args;
        replacements["ATOM_PARAMETER_DATA"] = pieces.atomData;
        replacements["LOAD_LOCAL_PARAMETERS_FROM_1"] = pieces.loadFrom1;
        replacements["LOAD_LOCAL_PARAMETERS_FROM_GLOBAL"] = pieces.loadFromGlobal;
        replacements["LOAD_ATOM1_PARAMETERS"] = pieces.load1;
        replacements["LOAD_ATOM2_PARAMETERS"] = pieces.load2;
        replacements["ADD_TEMP_DERIVS1"] = addDerivs1;
        replacements["ADD_TEMP_DERIVS2"] = addDerivs2;
        replacements["STORE_PARAM_DERIVS1"] = storeDerivs1;
        replacements["STORE_PARAM_DERIVS2"] = storeDerivs2;
        // The text and defines are kept as members and compiled by createKernels, since the
        // defines still lack the exclusion tile ranges. CPU devices get a different source, and
        // the index texts built above already follow the same isCPU choice.
        n2ValueDefines = pairDefines(useExclusionsForValue);
        n2ValueSource = cc.replaceStrings(isCPU ? CommonKernelSources::customGBValueN2_cpu : CommonKernelSources::customGBValueN2,
                replacements);
    }

    // ---- The per-particle value program ----
    {
        std::string args, reduceParam0Deriv, computeValues;
        if (numGlobals > 0)
            args += ", GLOBAL const float* globals";
        for (size_t b = 0; b < paramInfos.size(); b++)
            args += ", GLOBAL const "+paramInfos[b].getType()+"* RESTRICT params"+cc.intToString((int) b+1);
        for (size_t b = 0; b < valueInfos.size(); b++)
            args += ", GLOBAL "+valueInfos[b].getType()+"* RESTRICT global_values"+cc.intToString((int) b+1);
        for (int k = 0; k < numDerivs; k++) {
            const std::string ks = cc.intToString(k);
            args += ", GLOBAL const mm_long* RESTRICT dValue0dParam"+ks;
            for (int j = 0; j < computedValueCount; j++)
                args += ", GLOBAL real* RESTRICT global_dValuedParam_"+cc.intToString(j)+"_"+ks;
            // The pair sum for value 0 is already its full derivative by the parameter, because no
            // other computed value comes before it. It is converted from fixed point and stored,
            // and serves as the start of the chain for the later values.
            reduceParam0Deriv += "real dValuedParam_0_"+ks+" = RECIP((real) 0x100000000)*dValue0dParam"+ks+"[index];\n";
            reduceParam0Deriv += "global_dValuedParam_0_"+ks+"[index] = dValuedParam_0_"+ks+";\n";
        }
        args += tableArgs;
        std::map<std::string, std::string> variables;
        variables["x"] = "pos.x";
        variables["y"] = "pos.y";
        variables["z"] = "pos.z";
        for (int i = 0; i < numParams; i++)
            variables[force.getPerParticleParameterName(i)] = "params"+parameters->getParameterSuffix(i, "[index]");
        for (int g = 0; g < numGlobals; g++)
            variables[globalNames[g]] = "globals["+cc.intToString(g)+"]";
        for (size_t b = 0; b < valueInfos.size(); b++)
            computeValues += valueInfos[b].getType()+" local_values"+cc.intToString((int) b+1)+";\n";
        // The converted pair sum becomes value 0 before anything else is evaluated, because the
        // expressions that follow may refer to it.
        computeValues += "local_values"+computedValues->getParameterSuffix(0)+" = sum;\n";
        for (int i = 1; i < computedValueCount; i++) {
            // The name of value i-1 becomes visible just before value i is generated, so an
            // expression can use lower-numbered values but not itself or later ones. Local
            // variables carry the values between the statements; the global arrays are written
            // once at the end.
            variables[computedValueNames[i-1]] = "local_values"+computedValues->getParameterSuffix(i-1);
            std::map<std::string, ParsedExpression> expressions;
            expressions["local_values"+computedValues->getParameterSuffix(i)+" = "] = valueExpressions[i];
            computeValues += eu.createExpressions(expressions, variables, functionList, functionDefinitions,
                    "value"+cc.intToString(i)+"_temp", "real", false);
        }
        for (size_t b = 0; b < valueInfos.size(); b++) {
            const std::string v = "values"+cc.intToString((int) b+1);
            computeValues += "global_"+v+"[index] = local_"+v+";\n";
        }
        // First the partial derivatives of each value by the parameters and by earlier values are
        // emitted, then they are combined into total derivatives by the loops below. The total for
        // value i adds, for each earlier j, dVi/dVj times the total for j.
        if (hasEnergyParamDerivatives) {
            std::map<std::string, ParsedExpression> derivExpressions;
            for (int i = 1; i < computedValueCount; i++) {
                for (int k = 0; k < numDerivs; k++)
                    derivExpressions["real dValuedParam_"+cc.intToString(i)+"_"+cc.intToString(k)+" = "] =
                            valueParamDerivExpressions[i][k];
                for (int j = 0; j < i; j++)
                    derivExpressions["real dVdV_"+cc.intToString(i)+"_"+cc.intToString(j)+" = "] = valueDerivExpressions[i][j];
            }
            computeValues += eu.createExpressions(derivExpressions, variables, functionList, functionDefinitions,
                    "derivChain_temp", "real", false);
            // Ascending i is required, since the total of every earlier value must be finished
            // before it is used. Take V1 = p*V0 with V0 = 4, p = 3 and dV0/dp = 2: the partial by
            // p is 4, dV1/dV0 is 3, and the total becomes 4 + 3*2 = 10.
            for (int i = 1; i < computedValueCount; i++) {
                const std::string is = cc.intToString(i);
                for (int j = 0; j < i; j++)
                    for (int k = 0; k < numDerivs; k++)
                        computeValues += "dValuedParam_"+is+"_"+cc.intToString(k)+" += dVdV_"+is+"_"+cc.intToString(j)+
                                "*dValuedParam_"+cc.intToString(j)+"_"+cc.intToString(k)+";\n";
                for (int k = 0; k < numDerivs; k++)
                    computeValues += "global_dValuedParam_"+is+"_"+cc.intToString(k)+"[index] = dValuedParam_"+is+"_"+
                            cc.intToString(k)+";\n";
            }
        }
        std::map<std::string, std::string> replacements;
        replacements["PARAMETER_ARGUMENTS"] = args;
        replacements["REDUCE_PARAM0_DERIV"] = reduceParam0Deriv;
        replacements["COMPUTE_VALUES"] = computeValues;
        std::map<std::string, std::string> defines;
        defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
        ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customGBValuePerParticle,
                replacements), defines);
        perParticleValuesKernel = program->createKernel("computePerParticleValues");
        ComputeKernel& kernel = perParticleValuesKernel;
        // Arguments are matched by position. Positions and value buffers come first, then the ones
        // written into args: globals if there are any, parameters, values, for each derivative its
        // value 0 sum followed by its per-value arrays, and the tables. This program needs no tile
        // data, so it can be compiled and bound already in initialize.
        kernel->addArrayArg(cc.getPosq());
        kernel->addArrayArg(valueBuffers);
        if (globals.isInitialized())
            kernel->addArrayArg(globals);
        for (ArrayInterface* buffer : parameters->getBuffers())
            kernel->addArrayArg(*buffer);
        for (ArrayInterface* buffer : computedValues->getBuffers())
            kernel->addArrayArg(*buffer);
        for (int k = 0; k < numDerivs; k++) {
            kernel->addArrayArg(*dValue0dParam[k]);
            for (ArrayInterface* buffer : dValuedParam[k]->getBuffers())
                kernel->addArrayArg(*buffer);
        }
        for (auto& table : tabulatedFunctions)
            kernel->addArrayArg(*table);
    }

    // ---- The pairwise energy program ----
    {
        ExpressionUtilities::VariableList variables = pairVariables("");
        for (int i = 0; i < computedValueCount; i++) {
            variables.push_back(ExpressionUtilities::makeVariable(computedValueNames[i]+"1",
                    "values"+computedValues->getParameterSuffix(i, "1")));
            variables.push_back(ExpressionUtilities::makeVariable(computedValueNames[i]+"2",
                    "values"+computedValues->getParameterSuffix(i, "2")));
        }
        for (int g = 0; g < numGlobals; g++)
            variables.push_back(ExpressionUtilities::makeVariable(globalNames[g], "globals["+cc.intToString(g)+"]"));
        // Every pair term adds to the same energy, dEdR and derivative variables. The term number
        // in the prefix of its temporaries keeps them distinct, and per-particle terms are left to
        // the other energy program.
        std::string computeInteraction;
        for (int i = 0; i < numTerms; i++) {
            if (energyTypes[i] == CustomGBForce::SingleParticle)
                continue;
            const std::string term = cc.intToString(i+1);
            std::map<std::string, ParsedExpression> expressions;
            expressions["tempEnergy += "] = energyExpressions[i];
            expressions["dEdR += "] = derivative(energyExpressions[i], "r");
            for (int j = 0; j < computedValueCount; j++)
                if (needChainForValue[j]) {
                    // Reads the two entries of value j for this pair term, the first for atom 1
                    // and the second for atom 2. A value flagged because of another term may have
                    // a zero here, which is emitted and does no harm.
                    expressions["/*"+term+"*/ deriv"+cc.intToString(j+1)+"_1 += "] = energyDerivExpressions[i][2*j];
                    expressions["/*"+term+"*/ deriv"+cc.intToString(j+1)+"_2 += "] = energyDerivExpressions[i][2*j+1];
                }
            for (int k = 0; k < numDerivs; k++)
                expressions["energyParamDeriv"+cc.intToString(k)+" += interactionScale*"] = energyParamDerivExpressions[i][k];
            // Every term's temporaries get a prefix of their own: the texts of
            // terms outside the exclusion test share one scope.
            const bool wrap = (hasExclusions && energyTypes[i] == CustomGBForce::ParticlePair);
            // The test wraps single terms, not the whole interaction, because a force may mix
            // terms that respect exclusions with terms that ignore them. Excluded pairs are then
            // still computed for the latter.
            if (wrap)
                computeInteraction += "if (!isExcluded) {\n";
            computeInteraction += eu.createExpressions(expressions, variables, functionList, functionDefinitions,
                    "term"+term+"_temp", "real", false);
            if (wrap)
                computeInteraction += "}\n";
        }
        PairPieces pieces;
        if (numGlobals > 0)
            pieces.args += ", GLOBAL const float* globals";
        // Parameters are staged before values, and the derivative buffer follows both.
        // createKernels binds them in this order using the two flag lists filled here.
        stageUsedBuffers(pieces, paramInfos, "params", computeInteraction, n2EnergyUsesParameterBuffer);
        stageUsedBuffers(pieces, valueInfos, "values", computeInteraction, n2EnergyUsesValueBuffer);
        pieces.args += ", GLOBAL mm_ulong* RESTRICT derivBuffers";
        std::string clearLocalDerivs, declare1, record2, store1, store2;
        // The derivative accumulators exist for each computed value, flagged or not, so that the
        // fixed layout of longEnergyDerivatives is complete. Atom 1 sums in a private variable,
        // while atom 2 is first recorded in the local buffer; both are written to the global
        // buffer by the store lines.
        for (int k = 1; k <= computedValueCount; k++) {
            const std::string ks = cc.intToString(k);
            pieces.atomData += "LOCAL real local_deriv"+ks+"[LOCAL_BUFFER_SIZE];\n";
            clearLocalDerivs += "local_deriv"+ks+"[localAtomIndex] = 0.0f;\n";
            declare1 += "real deriv"+ks+"_1 = 0;\n";
            pieces.load2 += "real deriv"+ks+"_2 = 0;\n";
            record2 += "local_deriv"+ks+"[atom2] += deriv"+ks+"_2;\n";
            store1 += "STORE_DERIVATIVE_1("+ks+")\n";
            store2 += "STORE_DERIVATIVE_2("+ks+")\n";
        }
        std::string initParamDerivs;
        if (hasEnergyParamDerivatives) {
            pieces.args += ", GLOBAL mixed* RESTRICT energyParamDerivs";
            for (int k = 0; k < numDerivs; k++)
                initParamDerivs += "mixed energyParamDeriv"+cc.intToString(k)+" = 0;\n";
        }
        pieces.args += tableArgs;
        std::map<std::string, std::string> replacements;
        replacements["COMPUTE_INTERACTION"] = computeInteraction;
        replacements["PARAMETER_ARGUMENTS"] = pieces.args;
        replacements["ATOM_PARAMETER_DATA"] = pieces.atomData;
        replacements["LOAD_LOCAL_PARAMETERS_FROM_1"] = pieces.loadFrom1;
        replacements["LOAD_LOCAL_PARAMETERS_FROM_GLOBAL"] = pieces.loadFromGlobal;
        replacements["CLEAR_LOCAL_DERIVATIVES"] = clearLocalDerivs;
        replacements["LOAD_ATOM1_PARAMETERS"] = pieces.load1;
        replacements["LOAD_ATOM2_PARAMETERS"] = pieces.load2;
        replacements["DECLARE_ATOM1_DERIVATIVES"] = declare1;
        replacements["RECORD_DERIVATIVE_2"] = record2;
        replacements["STORE_DERIVATIVES_1"] = store1;
        replacements["STORE_DERIVATIVES_2"] = store2;
        replacements["INIT_PARAM_DERIVS"] = initParamDerivs;
        // Exclusions are enabled here as soon as the force has any, which is a wider condition
        // than the one used for the value program. The wrapped terms above refer to isExcluded and
        // need it even if value 0 ignores exclusions.
        n2EnergyDefines = pairDefines(hasExclusions);
        // SAVE_PARAM_DERIVS stays in the text until the first execute.
        n2EnergySource = cc.replaceStrings(isCPU ? CommonKernelSources::customGBEnergyN2_cpu : CommonKernelSources::customGBEnergyN2,
                replacements);
    }

    // The per-atom programs of the energy and the gradient chain rule: their
    // first arguments (globals, parameters, values, energy derivatives, with
    // the loads of the derivatives), and the device texts of their variables.
    auto perAtomArguments = [&](std::string& args, std::string& code) {
        if (numGlobals > 0)
            args += ", GLOBAL const float* globals";
        for (size_t b = 0; b < paramInfos.size(); b++)
            args += ", GLOBAL const "+paramInfos[b].getType()+"* RESTRICT params"+cc.intToString((int) b+1);
        for (size_t b = 0; b < valueInfos.size(); b++)
            args += ", GLOBAL const "+valueInfos[b].getType()+"* RESTRICT values"+cc.intToString((int) b+1);
        // For each derivative buffer this writes both the argument and a local copy named deriv1,
        // deriv2 and so on. The generated statements work on the copies. The two programs that use
        // this helper must bind globals, parameters, values and energy derivatives in this order
        // before their own extras.
        const std::vector<ComputeParameterInfo>& derivInfos = energyDerivatives->getParameterInfos();
        for (size_t b = 0; b < derivInfos.size(); b++) {
            const std::string bs = cc.intToString((int) b+1);
            args += ", GLOBAL "+derivInfos[b].getType()+"* RESTRICT derivBuffers"+bs;
            code += derivInfos[b].getType()+" deriv"+bs+" = derivBuffers"+bs+"[index];\n";
        }
    };
    auto perAtomVariables = [&]() {
        std::map<std::string, std::string> variables;
        variables["x"] = "pos.x";
        variables["y"] = "pos.y";
        variables["z"] = "pos.z";
        for (int i = 0; i < numParams; i++)
            variables[force.getPerParticleParameterName(i)] = "params"+parameters->getParameterSuffix(i, "[index]");
        for (int g = 0; g < numGlobals; g++)
            variables[globalNames[g]] = "globals["+cc.intToString(g)+"]";
        for (int i = 0; i < computedValueCount; i++)
            variables[computedValueNames[i]] = "values"+computedValues->getParameterSuffix(i, "[index]");
        return variables;
    };

    // ---- The per-particle energy program ----
    {
        std::string args, reduceDerivs, computeEnergy, initParamDerivs;
        perAtomArguments(args, computeEnergy);
        const std::vector<ComputeParameterInfo>& chainInfos = energyDerivativeChain->getParameterInfos();
        for (size_t b = 0; b < chainInfos.size(); b++)
            args += ", GLOBAL "+chainInfos[b].getType()+"* RESTRICT derivChain"+cc.intToString((int) b+1);
        args += ", GLOBAL const mm_long* RESTRICT derivBuffersIn";
        if (hasEnergyParamDerivatives) {
            args += ", GLOBAL mixed* RESTRICT energyParamDerivs";
            for (int k = 0; k < numDerivs; k++)
                initParamDerivs += "mixed energyParamDeriv"+cc.intToString(k)+" = 0;\n";
        }
        args += tableArgs;
        // The pair program stores the values one after another, each over the full padded range.
        // With 96 padded atoms, value 1 of atom 5 is at 5 + 96*1 = 101. The reduced number is
        // written to energyDerivatives, to which the per-particle terms are then added.
        for (int i = 0; i < computedValueCount; i++)
            reduceDerivs += "derivBuffers"+energyDerivatives->getParameterSuffix(i, "[index]")+
                    " = RECIP((real) 0x100000000)*derivBuffersIn[index+PADDED_NUM_ATOMS*"+cc.intToString(i)+"];\n";
        std::map<std::string, std::string> variables = perAtomVariables();
        std::map<std::string, ParsedExpression> expressions;
        for (int i = 0; i < numTerms; i++) {
            if (energyTypes[i] != CustomGBForce::SingleParticle)
                continue;
            // All per-particle terms share one map here, and two of them would otherwise have the
            // same key, "energy += ", so the second would replace the first. The number in a
            // device comment makes the keys differ without changing the generated code.
            const std::string term = "/*"+cc.intToString(i+1)+"*/ ";
            expressions[term+"energy += "] = energyExpressions[i];
            for (int j = 0; j < computedValueCount; j++)
                expressions[term+"deriv"+cc.intToString(j+1)+" += "] = energyDerivExpressions[i][j];
            const char* axes[] = {"x", "y", "z"};
            // This covers the direct dependence of the term on the atom's own position. Dependence
            // through the computed values is not included: the part that runs through later values
            // belongs to the gradient chain rule, the part through value 0 to the nonbonded
            // engine.
            for (int d = 0; d < 3; d++) {
                ParsedExpression forceExpression = derivative(energyExpressions[i], axes[d]);
                if (!isZero(forceExpression))
                    expressions[term+"force."+axes[d]+" -= "] = forceExpression;
            }
            for (int k = 0; k < numDerivs; k++)
                expressions[term+"energyParamDeriv"+cc.intToString(k)+" += "] = energyParamDerivExpressions[i][k];
        }
        // These are declared even if they are zero, since the sums for totalDeriv below name every
        // dVi/dVj with j < i.
        for (int i = 1; i < computedValueCount; i++)
            for (int j = 0; j < i; j++)
                expressions["real dV"+cc.intToString(i)+"dV"+cc.intToString(j)+" = "] = valueDerivExpressions[i][j];
        computeEnergy += eu.createExpressions(expressions, variables, functionList, functionDefinitions, "temp", "real", false);
        // The write-back must come before the derivatives are multiplied further down. The
        // gradient chain rule needs the plain dE/dVi from energyDerivatives, whereas
        // energyDerivativeChain receives the multiplied form.
        for (int b = 1; b <= computedValueCount; b++) {
            const std::string bs = cc.intToString(b);
            computeEnergy += "derivBuffers"+bs+"[index] = deriv"+bs+";\n";
        }
        // Forces are added to the context's shared fixed-point buffer, which holds the x, y and z
        // components in three consecutive ranges of the padded length. The += keeps what other
        // forces have already contributed.
        computeEnergy += "forceBuffers[index] += realToFixedPoint(force.x);\n";
        computeEnergy += "forceBuffers[index+PADDED_NUM_ATOMS] += realToFixedPoint(force.y);\n";
        computeEnergy += "forceBuffers[index+PADDED_NUM_ATOMS*2] += realToFixedPoint(force.z);\n";
        // totalDeriv of value i is its full derivative by value 0, including routes through the
        // values between them. For V1 = 2*V0 and V2 = V0+3*V1, totalDeriv1 is 2 and totalDeriv2 is
        // 1+2*3 = 7. With dE/dV2 = 0.5 the chain entry for V2 is 3.5. The pair code then needs
        // just dV0/dr to finish the force. The deriv names count from 1, hence i+1 for value i.
        for (int i = 1; i < computedValueCount; i++) {
            const std::string is = cc.intToString(i);
            computeEnergy += "real totalDeriv"+is+" = dV"+is+"dV0";
            for (int j = 1; j < i; j++)
                computeEnergy += " + totalDeriv"+cc.intToString(j)+"*dV"+is+"dV"+cc.intToString(j);
            computeEnergy += ";\n";
            computeEnergy += "deriv"+cc.intToString(i+1)+" *= totalDeriv"+is+";\n";
        }
        for (size_t b = 0; b < chainInfos.size(); b++) {
            const std::string bs = cc.intToString((int) b+1);
            computeEnergy += "derivChain"+bs+"[index] = deriv"+bs+";\n";
        }
        std::map<std::string, std::string> replacements;
        replacements["PARAMETER_ARGUMENTS"] = args;
        replacements["REDUCE_DERIVATIVES"] = reduceDerivs;
        replacements["COMPUTE_ENERGY"] = computeEnergy;
        replacements["INIT_PARAM_DERIVS"] = initParamDerivs;
        perAtomDefines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
        perAtomDefines["PADDED_NUM_ATOMS"] = cc.intToString(paddedNumAtoms);
        perParticleEnergySource = cc.replaceStrings(CommonKernelSources::customGBEnergyPerParticle, replacements);
    }

    // ---- The gradient chain-rule program ----
    if (valuesDependOnPosition || hasEnergyParamDerivatives) {
        // Built if later values depend explicitly on position or if parameter derivatives are
        // requested. Otherwise gradientChainRuleSource stays empty, createKernels makes no kernel,
        // and execute skips the step.
        std::string args, computeForces, initParamDerivs;
        perAtomArguments(args, computeForces);
        if (hasEnergyParamDerivatives) {
            args += ", GLOBAL mixed* RESTRICT energyParamDerivs";
            for (int k = 0; k < numDerivs; k++) {
                for (int b = 0; b < computedValueCount; b++)
                    args += ", GLOBAL real* RESTRICT dValuedParam_"+cc.intToString(b)+"_"+cc.intToString(k);
                initParamDerivs += "mixed energyParamDeriv"+cc.intToString(k)+" = 0;\n";
            }
        }
        args += tableArgs;
        std::map<std::string, std::string> variables = perAtomVariables();
        if (valuesDependOnPosition && computedValueCount > 1) {
            // dVidR gathers the gradient of value i by the atom's own position: the explicit part
            // plus dVi/dVj times the gradient of each earlier value j. j starts at 1 because the
            // position dependence of value 0 goes through r. For V1 = x and V2 = V1*V1 at V1 = 3,
            // dV1dR.x is 1 and dV2dR.x is 6. Ascending i ensures that dVjdR is complete when it is
            // used.
            for (int i = 1; i < computedValueCount; i++) {
                const std::string is = cc.intToString(i);
                computeForces += "real3 dV"+is+"dR = make_real3(0);\n";
                for (int j = 1; j < i; j++) {
                    if (isZero(valueDerivExpressions[i][j]))
                        continue;
                    const std::string js = cc.intToString(j);
                    std::map<std::string, ParsedExpression> expressions;
                    expressions["real dV"+is+"dV"+js+" = "] = valueDerivExpressions[i][j];
                    computeForces += eu.createExpressions(expressions, variables, functionList, functionDefinitions,
                            "temp_"+is+"_"+js, "real", false);
                    computeForces += "dV"+is+"dR += dV"+is+"dV"+js+"*dV"+js+"dR;\n";
                }
                std::map<std::string, ParsedExpression> gradient;
                const char* axes[] = {"x", "y", "z"};
                for (int d = 0; d < 3; d++)
                    if (!isZero(valueGradientExpressions[i][d]))
                        gradient["dV"+is+"dR."+axes[d]+" += "] = valueGradientExpressions[i][d];
                computeForces += eu.createExpressions(gradient, variables, functionList, functionDefinitions,
                        "gradtemp_"+is, "real", false);
            }
            // Subtracts dE/dVi times the gradient, the sign that turns an energy gradient into a
            // force. deriv is the unmultiplied derivative by value i alone, so routes through
            // other values are counted once, in those values' own terms.
            for (int i = 1; i < computedValueCount; i++)
                computeForces += "force -= deriv"+computedValues->getParameterSuffix(i)+"*dV"+cc.intToString(i)+"dR;\n";
        }
        // Adds the part of dE/dp that acts through the computed values, dE/dVi times the total
        // dVi/dp. Value 0 is included, since its parameter derivative was summed over pairs. The
        // explicit dependence of the energy terms on p is accumulated by the two energy programs.
        if (hasEnergyParamDerivatives)
            for (int i = 0; i < computedValueCount; i++)
                for (int k = 0; k < numDerivs; k++)
                    computeForces += "energyParamDeriv"+cc.intToString(k)+" += deriv"+computedValues->getParameterSuffix(i)+
                            "*dValuedParam_"+cc.intToString(i)+"_"+cc.intToString(k)+"[index];\n";
        std::map<std::string, std::string> replacements;
        replacements["PARAMETER_ARGUMENTS"] = args;
        replacements["COMPUTE_FORCES"] = computeForces;
        replacements["INIT_PARAM_DERIVS"] = initParamDerivs;
        gradientChainRuleSource = cc.replaceStrings(CommonKernelSources::customGBGradientChainRule, replacements);
    }

    // ---- The chain-rule pair code of the nonbonded engine ----
    {
        ExpressionUtilities::VariableList variables;
        for (int g = 0; g < numGlobals; g++)
            variables.push_back(ExpressionUtilities::makeVariable(globalNames[g], prefix+"globals["+cc.intToString(g)+"]"));
        // The same variables as in the kernel's own pair programs, but with the force's prefix on
        // the parameter names, because this code shares a program with other forces' interactions.
        // The temporaries and function tables carry the prefix too.
        for (auto& variable : pairVariables(prefix))
            variables.push_back(variable);
        ParsedExpression dV0dR = derivative(Dirado::Parser::parse(computedValueExpressions[0], functions), "r");
        std::map<std::string, ParsedExpression> expressions;
        // One pair contributes to value 0 of both atoms, so both directions of the derivative are
        // needed: dV0dR1 for the first atom's value and dV0dR2 for the second's.
        expressions["real dV0dR1 = "] = dV0dR;
        expressions["real dV0dR2 = "] = dV0dR.renameVariables(pairRename);
        std::string computeForce = eu.createExpressions(expressions, variables, functionList, functionDefinitions,
                prefix+"temp0_", "real", false);
        // Produces the two force contributions of value i, one for each atom's dE/dV. The array
        // read here already contains totalDeriv, which is why dV0/dr is the right factor for every
        // i. It must have been filled by the per-particle energy program before the engine
        // evaluates this code.
        auto chainLines = [&](int i) {
            const std::string dEdV = prefix+"dEdV"+energyDerivativeChain->getParameterSuffix(i);
            return "tempForce -= dV0dR1*"+dEdV+"1;\ntempForce -= dV0dR2*"+dEdV+"2;\n";
        };
        // Every chain line carries dV0/dr of the pair: for a pair that does not
        // contribute to value 0 (excluded, with ParticlePair) all of them vanish.
        std::string chain;
        for (int i = 0; i < computedValueCount; i++)
            if (needChainForValue[i])
                chain += chainLines(i);
        computeForce += (useExclusionsForValue && !chain.empty() ? "if (!isExcluded) {\n"+chain+"}\n" : chain);
        std::map<std::string, std::string> replacements;
        replacements["COMPUTE_FORCE"] = computeForce;
        const std::string source = cc.replaceStrings(CommonKernelSources::customGBChainRule, replacements);

        std::vector<ComputeParameterInfo> atomParameters;
        // Only buffers that the generated text names are passed to the engine, which keeps the
        // number of per-atom arguments down. The search uses the prefixed names, as they appear in
        // computeForce.
        for (size_t b = 0; b < paramInfos.size(); b++) {
            const std::string n = prefix+"params"+cc.intToString((int) b+1);
            if (usesBuffer(computeForce, n))
                atomParameters.push_back(ComputeParameterInfo(paramInfos[b].getArray(), n, paramInfos[b].getComponentType(),
                        paramInfos[b].getNumComponents(), true));
        }
        for (size_t b = 0; b < valueInfos.size(); b++) {
            const std::string n = prefix+"values"+cc.intToString((int) b+1);
            if (usesBuffer(computeForce, n))
                atomParameters.push_back(ComputeParameterInfo(valueInfos[b].getArray(), n, valueInfos[b].getComponentType(),
                        valueInfos[b].getNumComponents(), true));
        }
        const std::vector<ComputeParameterInfo>& chainInfos = energyDerivativeChain->getParameterInfos();
        // Here b serves as both buffer number and value number, so the set must hold exactly one
        // buffer for each value. The condition is the same as for the chain lines, hence each dEdV
        // array named in the code is registered and no others.
        for (size_t b = 0; b < chainInfos.size(); b++)
            if (needChainForValue[b])
                atomParameters.push_back(ComputeParameterInfo(chainInfos[b].getArray(), prefix+"dEdV"+cc.intToString((int) b+1),
                        chainInfos[b].getComponentType(), chainInfos[b].getNumComponents(), true));
        if (globals.isInitialized())
            globals.upload(globalValues);
        // The interaction is registered even when the chain is empty. The kernel's own pair
        // programs also depend on it: createKernels takes the exclusion masks and, with a cutoff,
        // the interacting tiles from the engine.
        nb.addInteraction(useCutoff, usePeriodic, hasExclusions, cutoffDistance, exclusionList, source, force.getForceGroup());
        for (const ComputeParameterInfo& info : atomParameters)
            nb.addParameter(info);
        if (globals.isInitialized())
            nb.addArgument(ComputeParameterInfo(globals, prefix+"globals", "float", 1, true));
    }
    forceInfo = new ForceInfo(force);
    cc.addForce(forceInfo);
    cc.addAutoclearBuffer(longEnergyDerivatives);
}

// Writes the statements that add this force's parameter derivatives to the shared rows, one row
// per work item. The position in the context's list is found by name, since other forces may have
// registered more names. If the list is a, b, c and this force asks for c alone, the result is
// energyParamDerivs[GLOBAL_ID*3+2] += energyParamDeriv0.
std::string CommonCalcCustomGBForceKernel::saveParamDerivs() const {
    // The derivative rows have one entry per name the context registered,
    // which is final only once every force has been initialised.
    std::string text;
    const std::vector<std::string>& allNames = cc.getEnergyParamDerivNames();
    const std::string stride = cc.intToString((int) allNames.size());
    for (size_t k = 0; k < energyParamDerivNames.size(); k++)
        for (size_t p = 0; p < allNames.size(); p++)
            if (allNames[p] == energyParamDerivNames[k])
                text += "energyParamDerivs[GLOBAL_ID*"+stride+"+"+cc.intToString((int) p)+"] += energyParamDeriv"+
                        cc.intToString((int) k)+";\n";
    return text;
}

// Compiles the stored texts and binds their arguments, called by execute until it has succeeded
// once. It must run after all forces were initialised, because both the exclusion tiles and the
// list of derivative names can still grow before that.
void CommonCalcCustomGBForceKernel::createKernels() {
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    const bool useCutoff = nb.getUseCutoff();
    const int numExclusionTiles = (int) nb.getExclusionTiles().getSize();
    const int numContexts = cc.getNumContexts(), contextIndex = cc.getContextIndex();
    std::map<std::string, std::string> saveReplacements;
    saveReplacements["SAVE_PARAM_DERIVS"] = saveParamDerivs();
    // The range covers this context's share of the exclusion tiles. As initialize refuses more
    // than one context, the share is the whole list: with 10 tiles it runs from 0 to 10.
    for (std::map<std::string, std::string>* defines : {&n2ValueDefines, &n2EnergyDefines}) {
        (*defines)["NUM_TILES_WITH_EXCLUSIONS"] = cc.intToString(numExclusionTiles);
        (*defines)["FIRST_EXCLUSION_TILE"] = cc.intToString(contextIndex*numExclusionTiles/numContexts);
        (*defines)["LAST_EXCLUSION_TILE"] = cc.intToString((contextIndex+1)*numExclusionTiles/numContexts);
        (*defines)["CUTOFF"] = cc.doubleToString(cutoffDistance);
    }
    // Nothing becomes a member before every program compiled and every
    // argument is bound, so an execute after a failure reports it again.
    ComputeKernel valueKernel = cc.compileProgram(n2ValueSource, n2ValueDefines)->createKernel("computeN2Value");
    ComputeKernel energyKernel = cc.compileProgram(cc.replaceStrings(n2EnergySource, saveReplacements),
            n2EnergyDefines)->createKernel("computeN2Energy");
    ComputeKernel energyParticleKernel = cc.compileProgram(cc.replaceStrings(perParticleEnergySource, saveReplacements),
            perAtomDefines)->createKernel("computePerParticleEnergy");
    // Stays null when no gradient chain rule text was written; the binding code below and execute
    // both test for this.
    ComputeKernel chainKernel;
    if (!gradientChainRuleSource.empty())
        chainKernel = cc.compileProgram(cc.replaceStrings(gradientChainRuleSource, saveReplacements),
                perAtomDefines)->createKernel("computeGradientChainRuleTerms");
    const int tiles = (useCutoff ? (int) nb.getInteractingTiles().getSize() : 0);
    const int numBlocks = cc.getPaddedNumAtoms()/32;

    // With a cutoff, the engine's tile list is bound, and five slots are left empty for the
    // periodic box, which execute fills each time. Without one, the program runs over all block
    // pairs including each block with itself: 3 blocks give 3*4/2 = 6 tiles. Adding or removing an
    // argument here shifts the fixed indices that execute uses.
    auto addTileArgs = [&](ComputeKernel& kernel) {
        if (useCutoff) {
            kernel->addArrayArg(nb.getInteractingTiles());
            kernel->addArrayArg(nb.getInteractionCount());
            for (int i = 0; i < 5; i++)
                kernel->addEmptyArg();
            kernel->addPrimitiveArg(tiles);
            kernel->addArrayArg(nb.getBlockCenters());
            kernel->addArrayArg(nb.getBlockBoundingBoxes());
            kernel->addArrayArg(nb.getInteractingAtoms());
        }
        else
            kernel->addPrimitiveArg((int) (numBlocks*(numBlocks+1)/2));
    };
    auto addTables = [&](ComputeKernel& kernel) {
        for (auto& table : tabulatedFunctions)
            kernel->addArrayArg(*table);
    };
    auto addSet = [&](ComputeKernel& kernel, ComputeParameterSet& set) {
        for (ArrayInterface* buffer : set.getBuffers())
            kernel->addArrayArg(*buffer);
    };
    const std::vector<ArrayInterface*>& paramBuffers = parameters->getBuffers();
    const std::vector<ArrayInterface*>& valueBuffersList = computedValues->getBuffers();

    // Four arguments precede the tile arguments, so with a cutoff the tile list is index 4, its
    // count 5, the box 6 to 10 and the tile capacity 11. execute relies on 6 and 11.
    valueKernel->addArrayArg(cc.getPosq());
    valueKernel->addArrayArg(nb.getExclusions());
    valueKernel->addArrayArg(nb.getExclusionTiles());
    valueKernel->addArrayArg(valueBuffers);
    addTileArgs(valueKernel);
    if (globals.isInitialized())
        valueKernel->addArrayArg(globals);
    for (size_t b = 0; b < paramBuffers.size(); b++)
        if (n2ValueUsesParameterBuffer[b])
            valueKernel->addArrayArg(*paramBuffers[b]);
    for (auto& array : dValue0dParam)
        valueKernel->addArrayArg(*array);
    addTables(valueKernel);

    // Six arguments come before the tile arguments, the last being the includeEnergy flag at index
    // 5. With a cutoff this puts the box at 8 to 12 and the tile capacity at 13, two places later
    // than in the value program. The flag's initial 1 is overwritten at each execute.
    energyKernel->addArrayArg(cc.getLongForceBuffer());
    energyKernel->addArrayArg(cc.getEnergyBuffer());
    energyKernel->addArrayArg(cc.getPosq());
    energyKernel->addArrayArg(nb.getExclusions());
    energyKernel->addArrayArg(nb.getExclusionTiles());
    energyKernel->addPrimitiveArg((int) 1);
    addTileArgs(energyKernel);
    if (globals.isInitialized())
        energyKernel->addArrayArg(globals);
    for (size_t b = 0; b < paramBuffers.size(); b++)
        if (n2EnergyUsesParameterBuffer[b])
            energyKernel->addArrayArg(*paramBuffers[b]);
    for (size_t b = 0; b < valueBuffersList.size(); b++)
        if (n2EnergyUsesValueBuffer[b])
            energyKernel->addArrayArg(*valueBuffersList[b]);
    energyKernel->addArrayArg(longEnergyDerivatives);
    if (hasEnergyParamDerivatives)
        energyKernel->addArrayArg(cc.getEnergyParamDerivBuffer());
    addTables(energyKernel);

    // After the three leading arrays the order is that of perAtomArguments, followed by the chain
    // arrays, the fixed-point derivatives, the parameter derivative buffer if there is one, and
    // the tables. Unlike the pair programs, this one takes every parameter and value buffer, used
    // or not.
    energyParticleKernel->addArrayArg(cc.getEnergyBuffer());
    energyParticleKernel->addArrayArg(cc.getPosq());
    energyParticleKernel->addArrayArg(cc.getLongForceBuffer());
    if (globals.isInitialized())
        energyParticleKernel->addArrayArg(globals);
    addSet(energyParticleKernel, *parameters);
    addSet(energyParticleKernel, *computedValues);
    addSet(energyParticleKernel, *energyDerivatives);
    addSet(energyParticleKernel, *energyDerivativeChain);
    energyParticleKernel->addArrayArg(longEnergyDerivatives);
    if (hasEnergyParamDerivatives)
        energyParticleKernel->addArrayArg(cc.getEnergyParamDerivBuffer());
    addTables(energyParticleKernel);

    if (chainKernel) {
        chainKernel->addArrayArg(cc.getPosq());
        chainKernel->addArrayArg(cc.getLongForceBuffer());
        if (globals.isInitialized())
            chainKernel->addArrayArg(globals);
        addSet(chainKernel, *parameters);
        addSet(chainKernel, *computedValues);
        addSet(chainKernel, *energyDerivatives);
        if (hasEnergyParamDerivatives) {
            chainKernel->addArrayArg(cc.getEnergyParamDerivBuffer());
            // The nesting matches the text: for each parameter derivative, the arrays of all
            // computed values in turn.
            for (ComputeParameterSet* set : dValuedParam)
                addSet(chainKernel, *set);
        }
        addTables(chainKernel);
    }

    n2ValueKernel = valueKernel;
    n2EnergyKernel = energyKernel;
    perParticleEnergyKernel = energyParticleKernel;
    gradientChainRuleTermsKernel = chainKernel;
    maxTiles = tiles;
    // Set only now, after everything above has succeeded; from here on execute no longer calls
    // this method. The texts and defines can therefore be released.
    pairProgramsCompiled = true;
    n2ValueSource.clear();
    n2EnergySource.clear();
    n2ValueDefines.clear();
    n2EnergyDefines.clear();
    perParticleEnergySource.clear();
    gradientChainRuleSource.clear();
}

// Refreshes what may have changed since the last call, then launches the programs. includeForces
// is ignored: the per-atom programs add forces on each call, so the work is the same either way.
double CommonCalcCustomGBForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    ContextGuard guard(cc);
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    if (!pairProgramsCompiled)
        createKernels();
    if (globals.isInitialized()) {
        bool changed = false;
        for (size_t i = 0; i < globalNames.size(); i++) {
            const float value = (float) context.getParameter(globalNames[i]);
            // The comparison is made in float, so a change too small to alter the stored value
            // causes no upload. A NaN never equals itself and therefore counts as changed every
            // time. The loop does not stop at the first difference, because all values have to be
            // copied before the single upload.
            if (!(value == globalValues[i]))
                changed = true;
            globalValues[i] = value;
        }
        if (changed)
            globals.upload(globalValues);
    }
    n2EnergyKernel->setPrimitiveArg(5, (int) (includeEnergy ? 1 : 0));
    // Only the cutoff layout has box and capacity arguments; without a cutoff these indices belong
    // to other arguments. The box is set on every call since it can change between steps. The tile
    // capacity is updated only when the engine's list has grown beyond the size last passed.
    if (nb.getUseCutoff()) {
        setPeriodicBoxArgs(cc, n2ValueKernel, 6);
        setPeriodicBoxArgs(cc, n2EnergyKernel, 8);
        const int tiles = (int) nb.getInteractingTiles().getSize();
        if (tiles > maxTiles) {
            maxTiles = tiles;
            n2ValueKernel->setPrimitiveArg(11, maxTiles);
            n2EnergyKernel->setPrimitiveArg(13, maxTiles);
        }
    }
    const int forceThreads = nb.getNumForceThreadBlocks()*nb.getForceThreadBlockSize();
    const int blockSize = nb.getForceThreadBlockSize();
    // This order is a data dependency. Pair sums must be complete before the per-atom values are
    // derived, the energies need those values, the per-particle energy program reduces the
    // derivatives the pair energy program accumulated, and the gradient step reads the reduced
    // ones.
    n2ValueKernel->execute(forceThreads, blockSize);
    perParticleValuesKernel->execute(cc.getPaddedNumAtoms());
    n2EnergyKernel->execute(forceThreads, blockSize);
    perParticleEnergyKernel->execute(cc.getPaddedNumAtoms());
    if (gradientChainRuleTermsKernel)
        gradientChainRuleTermsKernel->execute(cc.getPaddedNumAtoms());
    // The energy is accumulated in the context's energy buffer on the device, so nothing is left
    // to report through the return value.
    return 0.0;
}

// Replaces per-particle parameters and changed tabulated functions in place. Expressions,
// exclusions and the cutoff are not read again, as they are built into the programs or registered
// with the engine.
void CommonCalcCustomGBForceKernel::copyParametersToContext(ContextImpl& context, const CustomGBForce& force) {
    (void) context;
    ContextGuard guard(cc);
    // Every check comes before the first upload, so a refused update changes nothing.
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    // The number of parameters is fixed by the buffers and by the generated code that names them,
    // so a different count cannot be taken over by an upload.
    if (force.getNumPerParticleParameters() != parameters->getNumParameters())
        throw RaduVOException("updateParametersInContext: The number of per-particle parameters has changed");
    // Building the table can itself throw on a particle with a wrong parameter count. That is why
    // it is a separate step, finished along with the coefficients of the changed functions before
    // setParameterValues is called.
    std::vector<std::vector<float>> table = parameterTable(force, cc.getPaddedNumAtoms());
    std::map<int, std::vector<float>> changedTables = changedTableCoefficients(cc.getExpressionUtilities(), force,
            tabulatedFunctions, functionUpdateCounts);
    parameters->setParameterValues(table);
    uploadChangedTables(force, changedTables, tabulatedFunctions, functionUpdateCounts);
    // New parameters can make particles differ that were identical before, or the reverse. The
    // context has to repeat its comparison through forceInfo, whose areParticlesIdentical reads
    // the parameters from the force.
    cc.invalidateMolecules(forceInfo);
}

} // namespace RaduVO
