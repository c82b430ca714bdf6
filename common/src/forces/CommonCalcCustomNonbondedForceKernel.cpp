/*
 * Evaluates a user-written pair energy on the device. Setup parses the energy expression,
 * differentiates it by r and turns both into kernel source, which either joins the shared
 * nonbonded kernel or, when the force has interaction groups, goes into a tile program of its own.
 * Each evaluation refreshes the global parameters, starts the long-range correction if it is out
 * of date, fills the per-particle computed values and then runs the group kernels. The correction
 * is worked out on a worker thread and read by a post-computation, so that reader, the parameter
 * update and the destructor each wait for the worker first. A non-null forceCopy marks that the
 * correction is in use.
 */
#include "CommonCalcCustomNonbondedForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "ExpressionUtilities.h"
#include "NonbondedUtilities.h"
#include "PeriodicBoxArgs.h"
#include "raduvo/Context.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/Vec3.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ThreadPool.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"

#include <algorithm>
#include <cmath>

namespace RaduVO {

using Dirado::ExpressionTreeNode;
using Dirado::Operation;
using Dirado::ParsedExpression;

// ---- Force information ----

CommonCalcCustomNonbondedForceKernel::ForceInfo::ForceInfo(const CustomNonbondedForce& force) : ExclusionForceInfo(force) {
    // Each particle gets one number per group side it belongs to: 2*g for set 1 of group g and
    // 2*g+1 for set 2. A particle in set 1 of group 0 and set 2 of group 1 ends up with {0, 3}.
    // Without groups the vector stays empty, which areParticlesIdentical takes as "no group test
    // needed".
    if (force.getNumInteractionGroups() > 0) {
        particleGroupSides.resize(force.getNumParticles());
        for (int g = 0; g < force.getNumInteractionGroups(); g++) {
            std::set<int> set1, set2;
            force.getInteractionGroupParameters(g, set1, set2);
            for (int p : set1)
                particleGroupSides[p].insert(2*g);
            for (int p : set2)
                particleGroupSides[p].insert(2*g+1);
        }
    }
}

// Two particles count as identical when their parameters are exactly equal and they sit on the
// same sides of the same groups. The parameters are fetched from the force at each call, while the
// group sides are those collected by the constructor.
bool CommonCalcCustomNonbondedForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    std::vector<double> params1, params2;
    force.getParticleParameters(particle1, params1);
    force.getParticleParameters(particle2, params2);
    if (params1.size() != params2.size())
        return false;
    // Written as a negated equality so that a NaN parameter makes the particles differ, even when
    // both hold NaN.
    for (size_t i = 0; i < params1.size(); i++)
        if (!(params1[i] == params2[i]))
            return false;
    if (particleGroupSides.empty())
        return true;
    return particleGroupSides[particle1] == particleGroupSides[particle2];
}

// ---- Long-range correction ----

double CommonCalcCustomNonbondedForceKernel::LongRangePostComputation::computeForceAndEnergy(bool includeForces,
        bool includeEnergy, int groups) {
    (void) includeForces;
    (void) includeEnergy;
    // groups is a bit mask with one bit per force group; a force whose group was not asked for
    // contributes neither energy nor derivatives.
    if ((static_cast<unsigned int>(groups) & (1u<<force.getForceGroup())) == 0)
        return 0.0;
    // The coefficient may still be in the making by a queued LongRangeTask, so the queue is
    // emptied before it is read. On the worker thread itself this would be waiting for oneself;
    // there execute has computed the coefficient directly instead of queuing it.
    if (!cc.getWorkThread().isCurrentThread())
        cc.getWorkThread().flush();
    // The coefficient is stored without the volume, so a change of the box needs only this
    // division and no new integration. The product of the three diagonal elements is the volume
    // because the box vectors form a triangular matrix.
    Vec3 a, b, c;
    cc.getPeriodicBoxVectors(a, b, c);
    const double volume = a[0]*b[1]*c[2];
    std::map<std::string, double>& workspace = cc.getEnergyParamDerivWorkspace();
    // Entry i of derivs belongs to the force's i-th energy parameter derivative. The values are
    // added, not assigned, since other contributions may already stand under the same name.
    for (size_t i = 0; i < derivs->size(); i++)
        workspace[force.getEnergyParameterDerivativeName((int) i)] += (*derivs)[i]/volume;
    return *coefficient/volume;
}

// Fills the coefficient and its derivatives that the post-computation later divides by the volume.
// It may run at the same time as the thread that queued it, so nobody may read the results or
// replace the inputs without flushing the worker first.
void CommonCalcCustomNonbondedForceKernel::LongRangeTask::execute() {
    CustomNonbondedForceImpl::calcLongRangeCorrection(force, data, context, coefficient, derivs, cc.getThreadPool());
}

// ---- The kernel ----

CommonCalcCustomNonbondedForceKernel::CommonCalcCustomNonbondedForceKernel(std::string name, const Platform& platform,
        ComputeContext& cc, const System& system) : CalcCustomNonbondedForceKernel(name, platform), cc(cc), info(nullptr),
        parameters(nullptr), computedValues(nullptr), longRangeCoefficient(0.0), longRangeUpToDate(true),
        groupKernelArgsSet(false), hasEnergyParamDerivatives(false), useGroupNeighborList(false), numGroupThreadBlocks(0),
        numTileSets(0), system(system) {
}

// Waits until no long-range task can be using this object's members. Tasks are queued only when
// forceCopy exists, so other forces skip the wait, and the worker thread must not wait for itself.
void CommonCalcCustomNonbondedForceKernel::waitForWorker() {
    if (forceCopy != nullptr && !cc.getWorkThread().isCurrentThread())
        cc.getWorkThread().flush();
}

CommonCalcCustomNonbondedForceKernel::~CommonCalcCustomNonbondedForceKernel() {
    // A task queued by an evaluation that failed before its post-computation
    // may still be running on the members freed here.
    try {
        waitForWorker();
    }
    catch (...) {
        // The failure belongs to an evaluation that is over; nothing is left to report it to.
    }
    ContextGuard guard(cc);
    delete parameters;
    delete computedValues;
    forceCopy.reset();
}

// Builds everything that stays fixed for the life of the kernel: arrays, generated source,
// argument layout and registration. The interaction-group program is only prepared here and is
// compiled by the first execute.
void CommonCalcCustomNonbondedForceKernel::initialize(const System& system, const CustomNonbondedForce& force) {
    ContextGuard guard(cc);
    int forceIndex;
    // Finds the force's position by comparing addresses. The index serves only to make the names
    // in the shared nonbonded program unique, such as custom2_params1 for the force at index 2. A
    // force with interaction groups has its own program, so its prefix is empty.
    for (forceIndex = 0; forceIndex < system.getNumForces() && &system.getForce(forceIndex) != &force; ++forceIndex)
        ;
    const bool useGroups = (force.getNumInteractionGroups() > 0);
    const std::string prefix = (useGroups ? "" : "custom"+cc.intToString(forceIndex)+"_");
    const int numParticles = force.getNumParticles();
    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    const int numParams = force.getNumPerParticleParameters();
    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    ExpressionUtilities& eu = cc.getExpressionUtilities();

    // The arrays are sized for the padded atom count; the rows beyond the real particles keep the
    // zeros that paramVector is filled with.
    parameters = new ComputeParameterSet(cc, numParams, paddedNumAtoms, "customNonbondedParameters", true);
    if (force.getNumGlobalParameters() > 0)
        globals.initialize<float>(cc, force.getNumGlobalParameters(), "customNonbondedGlobals");

    // Per-particle values and exclusion lists (each list starts with the particle itself).
    std::vector<std::vector<float>> paramVector(paddedNumAtoms, std::vector<float>(numParams, 0.0f));
    std::vector<std::vector<int>> exclusionList(numParticles);
    std::vector<double> values;
    for (int i = 0; i < numParticles; i++) {
        force.getParticleParameters(i, values);
        paramVector[i].resize(values.size());
        for (size_t j = 0; j < values.size(); j++)
            paramVector[i][j] = (float) values[j];
        exclusionList[i].push_back(i);
    }
    // An exclusion is entered for both partners, so the list of either particle is complete by
    // itself.
    for (int i = 0; i < force.getNumExclusions(); i++) {
        int p1, p2;
        force.getExclusionParticles(i, p1, p2);
        exclusionList[p1].push_back(p2);
        exclusionList[p2].push_back(p1);
    }
    parameters->setParameterValues(paramVector);

    // Tabulated functions.
    std::vector<const TabulatedFunction*> functionList;
    std::vector<std::pair<std::string, std::string>> functionDefinitions;
    std::map<std::string, Dirado::CustomFunction*> functions;
    std::vector<std::string> tableTypes;
    std::string tableArgs;
    // Each table is uploaded as a float array, and its update count is remembered so that
    // copyParametersToContext can leave unchanged tables alone. The placeholder only lets the
    // parser accept the function's name; the lookup code comes from createExpressions, which finds
    // the array through functionDefinitions.
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        const std::string& name = force.getTabulatedFunctionName(i);
        functionList.push_back(&function);
        functionUpdateCounts[name] = function.getUpdateCount();
        const std::string arrayName = prefix+"table"+cc.intToString(i);
        functionDefinitions.emplace_back(name, arrayName);
        functions[name] = eu.getFunctionPlaceholder(function);
        int width;
        std::vector<float> f = eu.computeFunctionCoefficients(function, width);
        tabulatedFunctions.emplace_back(new ComputeArray());
        tabulatedFunctions.back()->initialize<float>(cc, f.size(), "TabulatedFunction");
        tabulatedFunctions.back()->upload(f);
        // With interaction groups the tables are not registered here: they are declared through
        // tableTypes and bound in execute.
        if (!useGroups)
            nb.addArgument(ComputeParameterInfo(*tabulatedFunctions.back(), arrayName, "float", width, true));
        tableTypes.push_back(width == 1 ? "float" : "float"+cc.intToString(width));
        tableArgs += ", GLOBAL const float"+(width > 1 ? cc.intToString(width) : std::string())+"* RESTRICT "+arrayName;
    }

    // Global parameters.
    for (int i = 0; i < force.getNumGlobalParameters(); i++) {
        globalNames.push_back(force.getGlobalParameterName(i));
        globalValues.push_back((float) force.getGlobalParameterDefaultValue(i));
    }
    if (globals.isInitialized())
        globals.upload(globalValues);

    const int method = (int) force.getNonbondedMethod();
    // Method 0 means no cutoff and 1 a cutoff without periodicity; anything else is treated as
    // periodic.
    const bool useCutoff = (method != 0), usePeriodic = (method != 0 && method != 1);

    // The energy and its derivative by r.
    ParsedExpression energyExpression = Dirado::Parser::parse(force.getEnergyFunction(), functions).optimize();
    ParsedExpression forceExpression = energyExpression.differentiate("r").optimize();
    // The key of each entry is the text placed in front of the generated expression, so it decides
    // what happens to the value. The force entry is subtracted because tempForce collects minus
    // the derivative of the energy by r.
    std::map<std::string, ParsedExpression> forceExpressions;
    forceExpressions["real customEnergy = "] = energyExpression;
    forceExpressions["tempForce -= "] = forceExpression;

    if (force.getNumComputedValues() > 0)
        computedValues = new ComputeParameterSet(cc, force.getNumComputedValues(), paddedNumAtoms,
                "customNonbondedComputedValues", true);

    // The parameters and computed values the energy uses.
    for (int i = 0; i < numParams; i++) {
        const std::string& name = force.getPerParticleParameterName(i);
        if (ExpressionUtilities::usesVariable(energyExpression.getRootNode(), name+"1") ||
                ExpressionUtilities::usesVariable(energyExpression.getRootNode(), name+"2")) {
            paramNames.push_back(name);
            paramBuffers.push_back(parameters->getParameterInfos()[i]);
        }
    }
    for (int i = 0; i < force.getNumComputedValues(); i++) {
        std::string name, expression;
        force.getComputedValueParameters(i, name, expression);
        if (ExpressionUtilities::usesVariable(energyExpression.getRootNode(), name+"1") ||
                ExpressionUtilities::usesVariable(energyExpression.getRootNode(), name+"2")) {
            computedValueNames.push_back(name);
            computedValueBuffers.push_back(computedValues->getParameterInfos()[i]);
        }
    }

    // Variables of the pair code.
    ExpressionUtilities::VariableList variables;
    // Whole subexpressions are listed as well as plain names: where the expression contains r
    // squared or 1/r, the generated code uses the ready values r2 and invR instead of calculating
    // them again.
    ExpressionTreeNode rnode(new Operation::Variable("r"));
    variables.emplace_back(rnode, "r");
    variables.emplace_back(ExpressionTreeNode(new Operation::Square(), rnode), "r2");
    variables.emplace_back(ExpressionTreeNode(new Operation::Reciprocal(), rnode), "invR");
    // k numbers the parameters that the energy uses, and the last digit is the particle of the
    // pair. With parameters a and b of which the energy uses only b, b1 becomes params11 and b2
    // becomes params12. The computed-values program further down numbers all parameters, so there
    // the same b is params2.
    for (size_t i = 0; i < paramNames.size(); i++) {
        const std::string k = cc.intToString((int) i+1);
        variables.push_back(ExpressionUtilities::makeVariable(paramNames[i]+"1", prefix+"params"+k+"1"));
        variables.push_back(ExpressionUtilities::makeVariable(paramNames[i]+"2", prefix+"params"+k+"2"));
    }
    for (size_t i = 0; i < computedValueNames.size(); i++) {
        const std::string k = cc.intToString((int) i+1);
        variables.push_back(ExpressionUtilities::makeVariable(computedValueNames[i]+"1", prefix+"values"+k+"1"));
        variables.push_back(ExpressionUtilities::makeVariable(computedValueNames[i]+"2", prefix+"values"+k+"2"));
    }
    for (int g = 0; g < force.getNumGlobalParameters(); g++)
        variables.push_back(ExpressionUtilities::makeVariable(force.getGlobalParameterName(g),
                prefix+"globals["+cc.intToString(g)+"]"));

    // The same pair on 16-wide vectors for the vector kernel of CPU devices
    // (arithmetic in float, the engine's kernel), made below when every
    // expression has an element-wise form (no tabulated or other custom function).
    const bool makeVectorForm = (!useGroups && cc.getIsCPU() && !cc.getUseDoublePrecision());
    std::map<std::string, ParsedExpression> vectorExpressions;
    vectorExpressions["realv customEnergy = "] = energyExpression;
    vectorExpressions["tempForce -= "] = forceExpression;
    std::string vectorDerivatives;

    // Energy-parameter derivatives.
    for (int i = 0; i < force.getNumEnergyParameterDerivatives(); i++) {
        const std::string& param = force.getEnergyParameterDerivativeName(i);
        std::string variable = nb.addEnergyParameterDerivative(param);
        forceExpressions[variable+" += interactionScale*switchValue*"] = energyExpression.differentiate(param).optimize();
        // Vector form: the lanes' sum, by halves, into the scalar sum.
        const std::string d = "customDeriv"+cc.intToString(i);
        vectorExpressions["realv "+d+" = "] = forceExpressions[variable+" += interactionScale*switchValue*"];
        // In the vector form one evaluation yields 16 derivatives. select sets the lanes outside
        // the interaction to zero, then the halves are added, 16 to 8 to 4 to 2, and the last two
        // components go into the scalar sum.
        vectorDerivatives += "{\nconst realv "+d+"_lanes = select((realv) 0, switchValue*"+d+", includeInteraction);\n"
                "const float8 "+d+"_8 = "+d+"_lanes.lo+"+d+"_lanes.hi;\n"
                "const float4 "+d+"_4 = "+d+"_8.lo+"+d+"_8.hi;\n"
                "const float2 "+d+"_2 = "+d+"_4.lo+"+d+"_4.hi;\n"+
                variable+" += interactionScale*("+d+"_2.x+"+d+"_2.y);\n}\n";
    }

    // The pair code.
    std::map<std::string, std::string> replacements;
    replacements["COMPUTE_FORCE"] = eu.createExpressions(forceExpressions, variables, functionList, functionDefinitions,
            prefix+"temp", "real", false);
    // The switch is compiled in only together with a cutoff, even if the force asks for it without
    // one.
    replacements["USE_SWITCH"] = (useCutoff && force.getUseSwitchingFunction() ? "1" : "0");
    if (force.getUseSwitchingFunction()) {
        // Coefficients of a fifth-degree polynomial in r-s that falls from 1 at the switching
        // distance s to 0 at the cutoff c. With s = 1 and c = 2, s-c is -1 and the coefficients
        // are -10, 15 and -6; at r = c the three terms add up to -1, which cancels the leading 1.
        // SWITCH_CUTOFF is s, not c. The two distances must differ, as their difference is the
        // divisor.
        const double s = force.getSwitchingDistance(), c = force.getCutoffDistance();
        replacements["SWITCH_CUTOFF"] = cc.doubleToString(s);
        replacements["SWITCH_C3"] = cc.doubleToString(10/std::pow(s-c, 3.0));
        replacements["SWITCH_C4"] = cc.doubleToString(15/std::pow(s-c, 4.0));
        replacements["SWITCH_C5"] = cc.doubleToString(6/std::pow(s-c, 5.0));
    }
    const std::string source = cc.replaceStrings(CommonKernelSources::customNonbonded, replacements);
    std::string vectorSource;
    if (makeVectorForm) {
        // One expression without an element-wise form, be it the energy, the force or a parameter
        // derivative, is enough to leave vectorSource empty, and then only the scalar code is
        // registered.
        bool vectorisable = true;
        for (auto& entry : vectorExpressions)
            if (!ExpressionUtilities::canEvaluateOnVectors(entry.second.getRootNode()))
                vectorisable = false;
        if (vectorisable) {
            // Starting from the scalar replacements keeps the switching constants the same in both
            // forms; only the expressions and the derivative sums are exchanged.
            std::map<std::string, std::string> vectorReplacements = replacements;
            vectorReplacements["COMPUTE_FORCE"] = eu.createExpressions(vectorExpressions, variables, functionList,
                    functionDefinitions, prefix+"temp", "realv", false);
            vectorReplacements["ADD_DERIVATIVES"] = vectorDerivatives;
            vectorSource = cc.replaceStrings(CommonKernelSources::customNonbondedVector_cpu, vectorReplacements);
        }
    }

    // Registration.
    if (!useGroups) {
        nb.addInteraction(useCutoff, usePeriodic, true, force.getCutoffDistance(), exclusionList, source, force.getForceGroup());
        if (!vectorSource.empty())
            nb.setVectorInteraction(force.getForceGroup(), vectorSource);
        // The arrays are registered under the names used in the pair source, but without the final
        // digit for the particle: custom0_params1 here is read there as custom0_params11 and
        // custom0_params12. The numbering must therefore follow paramBuffers, as it did when the
        // variables were made.
        for (size_t i = 0; i < paramBuffers.size(); i++) {
            const ComputeParameterInfo& b = paramBuffers[i];
            nb.addParameter(ComputeParameterInfo(b.getArray(), prefix+"params"+cc.intToString((int) i+1),
                    b.getComponentType(), b.getNumComponents(), true));
        }
        for (size_t i = 0; i < computedValueBuffers.size(); i++) {
            const ComputeParameterInfo& b = computedValueBuffers[i];
            nb.addParameter(ComputeParameterInfo(b.getArray(), prefix+"values"+cc.intToString((int) i+1),
                    b.getComponentType(), b.getNumComponents(), true));
        }
        if (globals.isInitialized()) {
            globals.upload(globalValues);
            nb.addArgument(ComputeParameterInfo(globals, prefix+"globals", "float", 1, true));
        }
    }
    else
        initInteractionGroups(force, source, tableTypes);

    // The computed-values program.
    if (force.getNumComputedValues() > 0) {
        // The argument list is put together in the order computed values, globals, parameters,
        // tables. The addArrayArg calls below bind by position and must keep exactly this order.
        std::string args, body;
        const std::vector<ComputeParameterInfo>& valueInfos = computedValues->getParameterInfos();
        for (size_t k = 0; k < valueInfos.size(); k++) {
            const std::string v = "values"+cc.intToString((int) k+1);
            args += std::string(k > 0 ? ", " : "")+"GLOBAL "+valueInfos[k].getType()+"* RESTRICT global_"+v;
            body += valueInfos[k].getType()+" local_"+v+";\n";
        }
        if (globals.isInitialized())
            args += ", GLOBAL const float* globals";
        const std::vector<ComputeParameterInfo>& paramInfos = parameters->getParameterInfos();
        for (size_t k = 0; k < paramInfos.size(); k++)
            args += ", GLOBAL const "+paramInfos[k].getType()+"* RESTRICT params"+cc.intToString((int) k+1);
        // A computed value depends on a single particle, so parameters go by their plain names
        // here, without the 1 or 2 of the pair expression.
        std::map<std::string, std::string> valueVariables;
        for (int i = 0; i < numParams; i++)
            valueVariables[force.getPerParticleParameterName(i)] = "params"+cc.intToString(i+1)+"[index]";
        for (int g = 0; g < force.getNumGlobalParameters(); g++)
            valueVariables[force.getGlobalParameterName(g)] = "globals["+cc.intToString(g)+"]";
        // Each value's name is added to the map as its turn comes, so an expression can use the
        // values defined before it and reads them from their local variables. The braces around
        // each block keep its temporaries apart from those of the others.
        for (int i = 0; i < force.getNumComputedValues(); i++) {
            std::string name, expression;
            force.getComputedValueParameters(i, name, expression);
            const std::string local = "local_values"+cc.intToString(i+1);
            valueVariables[name] = local;
            std::map<std::string, ParsedExpression> valueExpressions;
            valueExpressions[local+" = "] = Dirado::Parser::parse(expression, functions).optimize();
            body += "{\n"+eu.createExpressions(valueExpressions, valueVariables, functionList, functionDefinitions,
                    "value"+cc.intToString(i)+"_temp", "real", false)+"}\n";
        }
        // The results reach the device arrays only after all of them have been calculated in local
        // variables.
        for (size_t k = 0; k < valueInfos.size(); k++) {
            const std::string v = "values"+cc.intToString((int) k+1);
            body += "global_"+v+"[index] = local_"+v+";\n";
        }
        std::map<std::string, std::string> valueReplacements;
        valueReplacements["PARAMETER_ARGUMENTS"] = args+tableArgs;
        valueReplacements["COMPUTE_VALUES"] = body;
        std::map<std::string, std::string> defines;
        defines["NUM_ATOMS"] = cc.intToString(cc.getNumAtoms());
        ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customNonbondedComputedValues,
                valueReplacements), defines);
        computedValuesKernel = program->createKernel("computePerParticleValues");
        for (ArrayInterface* buffer : computedValues->getBuffers())
            computedValuesKernel->addArrayArg(*buffer);
        if (globals.isInitialized())
            computedValuesKernel->addArrayArg(globals);
        for (ArrayInterface* buffer : parameters->getBuffers())
            computedValuesKernel->addArrayArg(*buffer);
        for (auto& function : tabulatedFunctions)
            computedValuesKernel->addArrayArg(*function);
    }

    // The pointer is kept because copyParametersToContext needs it to report that particles may
    // have become different.
    info = new ForceInfo(force);
    cc.addForce(info);

    // The long-range correction: periodic cutoff, switched on, device context 0 only.
    longRangeCoefficient = 0.0;
    // Only context 0 registers the correction, otherwise a run on several devices would add it
    // once per device. The private copy of the force gives the worker thread an object that does
    // not change when the caller edits theirs. Clearing longRangeUpToDate makes the first
    // evaluation that needs the correction compute it.
    if (method == 2 && force.getUseLongRangeCorrection() && cc.getContextIndex() == 0) {
        forceCopy.reset(new CustomNonbondedForce(force));
        longRangeData = CustomNonbondedForceImpl::prepareLongRangeCorrection(force, cc.getThreadPool().getNumThreads());
        cc.addPostComputation(new LongRangePostComputation(cc, longRangeCoefficient, longRangeCoefficientDerivs, *forceCopy));
        longRangeUpToDate = false;
    }
    else
        longRangeUpToDate = true;
}

// Runs the parts that belong to this kernel; without interaction groups the pairs themselves are
// left to the shared nonbonded kernel. The return value is 0 because the group kernel writes its
// energy to the energy buffer and the correction arrives through the post-computation.
double CommonCalcCustomNonbondedForceKernel::execute(ContextImpl& context, bool includeForces, bool includeEnergy) {
    (void) includeForces;
    // filteredGroupData exists only if the groups have a cutoff and enough records to make
    // filtering worthwhile. A force with groups registers no interaction of its own with the
    // nonbonded utilities, so whether they use a cutoff depends on the other forces and is asked
    // here rather than during initialization. When the filtered list is used, contexts other than
    // 0 take no part.
    if (filteredGroupData.isInitialized()) {
        useGroupNeighborList = cc.getNonbondedUtilities().getUseCutoff();
        if (useGroupNeighborList && cc.getContextIndex() > 0)
            return 0.0;
    }
    else
        useGroupNeighborList = false;
    ContextGuard guard(cc);
    bool recompute = !longRangeUpToDate;
    // Values are compared as floats, in the form the device sees them, and the negated equality
    // makes NaN count as changed. The long-range integral depends on the global parameters too, so
    // a change also makes it stale.
    if (globals.isInitialized() && !globalNames.empty()) {
        bool changed = false;
        for (size_t i = 0; i < globalNames.size(); i++) {
            float value = (float) context.getParameter(globalNames[i]);
            if (!(value == globalValues[i]))
                changed = true;
            globalValues[i] = value;
        }
        if (changed) {
            globals.upload(globalValues);
            if (forceCopy != nullptr)
                recompute = true;
        }
    }
    if (recompute) {
        // recompute can be true only when forceCopy exists, so it is dereferenced without a test.
        // If neither energy nor parameter derivatives are wanted, the work is put off: the flag
        // stays false and the next evaluation that needs the correction does it.
        if (includeEnergy || forceCopy->getNumEnergyParameterDerivatives() > 0) {
            // On the worker thread itself (a share of a multi-device
            // evaluation) a queued task would run only after this context's
            // post-computation has read the coefficient, so it is computed here.
            if (cc.getWorkThread().isCurrentThread())
                CustomNonbondedForceImpl::calcLongRangeCorrection(*forceCopy, longRangeData, context.getOwner(),
                        longRangeCoefficient, longRangeCoefficientDerivs, cc.getThreadPool());
            else
                cc.getWorkThread().addTask(new LongRangeTask(cc, context.getOwner(), longRangeData, longRangeCoefficient,
                        longRangeCoefficientDerivs, *forceCopy));
            // Set as soon as the task is queued, not when it has finished. This is enough because
            // computeForceAndEnergy flushes the worker before it reads the result.
            longRangeUpToDate = true;
        }
        else
            longRangeUpToDate = false;
    }
    // Must run before the group kernel below, which reads the computed values of both atoms of a
    // pair.
    if (computedValues != nullptr)
        computedValuesKernel->execute(cc.getNumAtoms());
    if (interactionGroupData.isInitialized()) {
        NonbondedUtilities& nb = cc.getNonbondedUtilities();
        // Arguments are bound once, at the first evaluation, because the choice of list and the
        // stride of the derivative buffer are not known earlier. The order after the box arguments
        // must match the one in which initInteractionGroups declares them: parameters, computed
        // values, tables, globals, derivatives.
        if (!groupKernelArgsSet) {
            compileInteractionGroups();
            groupKernelArgsSet = true;
            interactionGroupKernel->addArrayArg(cc.getLongForceBuffer());
            interactionGroupKernel->addArrayArg(cc.getEnergyBuffer());
            interactionGroupKernel->addArrayArg(cc.getPosq());
            interactionGroupKernel->addArrayArg(useGroupNeighborList ? filteredGroupData : interactionGroupData);
            interactionGroupKernel->addArrayArg(numGroupTiles);
            interactionGroupKernel->addPrimitiveArg((int) useGroupNeighborList);
            // Keeps five places free for the periodic box, which setPeriodicBoxArgs fills at every
            // evaluation. Six arguments, 0 to 5, come before them, hence the start index 6 below;
            // the list-building kernel has five before its own gap, hence 5 there.
            for (int i = 0; i < 5; i++)
                interactionGroupKernel->addEmptyArg();
            for (const ComputeParameterInfo& b : paramBuffers)
                interactionGroupKernel->addArrayArg(b.getArray());
            for (const ComputeParameterInfo& b : computedValueBuffers)
                interactionGroupKernel->addArrayArg(b.getArray());
            for (auto& function : tabulatedFunctions)
                interactionGroupKernel->addArrayArg(*function);
            if (globals.isInitialized())
                interactionGroupKernel->addArrayArg(globals);
            if (hasEnergyParamDerivatives)
                interactionGroupKernel->addArrayArg(cc.getEnergyParamDerivBuffer());
            if (useGroupNeighborList) {
                prepareNeighborListKernel->addArrayArg(nb.getRebuildNeighborList());
                prepareNeighborListKernel->addArrayArg(numGroupTiles);
                buildNeighborListKernel->addArrayArg(nb.getRebuildNeighborList());
                buildNeighborListKernel->addArrayArg(numGroupTiles);
                buildNeighborListKernel->addArrayArg(cc.getPosq());
                buildNeighborListKernel->addArrayArg(interactionGroupData);
                buildNeighborListKernel->addArrayArg(filteredGroupData);
                for (int i = 0; i < 5; i++)
                    buildNeighborListKernel->addEmptyArg();
            }
        }
        // Has to be the same formula as in initInteractionGroups, where the value is compiled in
        // as LOCAL_MEMORY_SIZE and WARPS_IN_BLOCK.
        const int blockSize = std::max(32, nb.getForceThreadBlockSize());
        // The order matters: the single work item of the prepare kernel goes first, then the list
        // is built, and only then may the interaction kernel read it. The first two receive the
        // rebuild flag of the nonbonded utilities.
        if (useGroupNeighborList) {
            setPeriodicBoxArgs(cc, buildNeighborListKernel, 5);
            prepareNeighborListKernel->execute(1, 1);
            buildNeighborListKernel->execute(numGroupThreadBlocks*blockSize, blockSize);
        }
        setPeriodicBoxArgs(cc, interactionGroupKernel, 6);
        interactionGroupKernel->execute(numGroupThreadBlocks*blockSize, blockSize);
    }
    return 0.0;
}

// Takes over new per-particle parameters and table contents. Expressions, exclusions, interaction
// groups and the sizes of all arrays on the device remain as initialize made them.
void CommonCalcCustomNonbondedForceKernel::copyParametersToContext(ContextImpl& context, const CustomNonbondedForce& force) {
    ContextGuard guard(cc);
    // Every check comes before the first change, so a refused update changes nothing.
    if (force.getNumParticles() != cc.getNumAtoms())
        throw RaduVOException("updateParametersInContext: The number of particles has changed");
    const int numParams = parameters->getNumParameters();
    if (force.getNumPerParticleParameters() != numParams)
        throw RaduVOException("updateParametersInContext: The number of per-particle parameters has changed");
    if (force.getNumTabulatedFunctions() != (int) tabulatedFunctions.size())
        throw RaduVOException("updateParametersInContext: The number of tabulated functions has changed");
    ExpressionUtilities& eu = cc.getExpressionUtilities();
    std::vector<int> changedFunctions;
    std::vector<std::vector<float>> newCoefficients;
    // A table is looked at only if its update count differs from the remembered one. Its new
    // coefficients must fill the existing array exactly, since that array is already bound to
    // kernels and is not resized here.
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        const std::string& name = force.getTabulatedFunctionName(i);
        const TabulatedFunction& function = force.getTabulatedFunction(i);
        auto count = functionUpdateCounts.find(name);
        if (count != functionUpdateCounts.end() && count->second == function.getUpdateCount())
            continue;
        int width;
        std::vector<float> f = eu.computeFunctionCoefficients(function, width);
        if (f.size() != tabulatedFunctions[i]->getSize())
            throw RaduVOException("updateParametersInContext: The number of coefficients of tabulated function "+name+" has changed");
        changedFunctions.push_back(i);
        newCoefficients.push_back(f);
    }
    std::vector<std::vector<float>> paramVector(cc.getPaddedNumAtoms(), std::vector<float>(numParams, 0.0f));
    std::vector<double> values;
    for (int i = 0; i < force.getNumParticles(); i++) {
        force.getParticleParameters(i, values);
        if ((int) values.size() != numParams)
            throw RaduVOException("updateParametersInContext: Wrong number of parameters for particle "+cc.intToString(i));
        for (size_t j = 0; j < values.size(); j++)
            paramVector[i][j] = (float) values[j];
    }

    // A queued long-range task reads longRangeData and the force copy replaced below.
    waitForWorker();
    // The new correction goes into local variables first, so if the calculation throws, neither
    // the parameters nor the members have changed. The copy is then overwritten in place rather
    // than replaced, because the post-computation was given this very object.
    if (forceCopy != nullptr) {
        CustomNonbondedForceImpl::LongRangeCorrectionData data =
                CustomNonbondedForceImpl::prepareLongRangeCorrection(force, cc.getThreadPool().getNumThreads());
        double coefficient;
        std::vector<double> derivs;
        CustomNonbondedForceImpl::calcLongRangeCorrection(force, data, context.getOwner(), coefficient, derivs,
                cc.getThreadPool());
        parameters->setParameterValues(paramVector);
        longRangeData = data;
        longRangeCoefficient = coefficient;
        longRangeCoefficientDerivs = derivs;
        longRangeUpToDate = false;
        *forceCopy = force;
    }
    else
        parameters->setParameterValues(paramVector);
    // The update counts are stored together with the upload; had they been changed in the checking
    // loop, a refused update would make the next call miss the new table.
    for (size_t k = 0; k < changedFunctions.size(); k++) {
        const int i = changedFunctions[k];
        tabulatedFunctions[i]->upload(newCoefficients[k]);
        functionUpdateCounts[force.getTabulatedFunctionName(i)] = force.getTabulatedFunction(i).getUpdateCount();
    }
    // Changed parameters can alter the answers of areParticlesIdentical, so the grouping into
    // identical molecules has to be checked again.
    cc.invalidateMolecules(info);
}

// ---- Interaction groups ----

namespace {

// One tile: a block of set 1 against a block of set 2 of one group.
struct GroupTile {
    // first and second index the block list and group the force's interaction groups. After the
    // swap for size, first may come from set 2.
    int first, second, group;
};

} // namespace

// Turns the groups into a flat list of records for the device. Atoms are cut into blocks, pairs of
// blocks become tiles, each tile gets a bit mask of its wanted pairs, and the tiles are packed
// side by side into sets of 32 records. Finally the source fragments and defines of the group
// program are collected for compileInteractionGroups.
void CommonCalcCustomNonbondedForceKernel::initInteractionGroups(const CustomNonbondedForce& force,
        const std::string& interactionSource, const std::vector<std::string>& tableTypes) {
    // Blocks of at most 32 atoms and the tiles between them, group by group.
    std::vector<std::vector<int>> blocks;
    std::vector<GroupTile> tiles;
    std::vector<std::set<int>> duplicates(force.getNumInteractionGroups());
    for (int g = 0; g < force.getNumInteractionGroups(); g++) {
        std::set<int> set1, set2;
        force.getInteractionGroupParameters(g, set1, set2);
        std::vector<int> atoms1(set1.begin(), set1.end()), atoms2(set2.begin(), set2.end());
        for (int a : atoms1)
            if (set2.count(a) != 0)
                duplicates[g].insert(a);
        // Blocks are no wider than the smaller set, so a small set is not paired with needlessly
        // wide tiles. Sets of 100 and 10 atoms give width 10 and 10 by 1 tiles; sets of 40 and 50
        // give width 32 and 2 by 2. An empty set gives 0 and is skipped before the divisions by
        // width.
        const int width = std::min(32, (int) std::min(atoms1.size(), atoms2.size()));
        if (width == 0)
            continue;
        const int blocks1 = ((int) atoms1.size()+width-1)/width, blocks2 = ((int) atoms2.size()+width-1)/width;
        const int start = (int) blocks.size();
        // The tiles refer to blocks that are appended just afterwards, first those of set 1 and
        // then those of set 2. With start 0 and two blocks each, the tiles are (0,2), (0,3), (1,2)
        // and (1,3).
        for (int i = 0; i < blocks1; i++)
            for (int j = 0; j < blocks2; j++)
                tiles.push_back(GroupTile{start+i, start+blocks1+j, g});
        for (const std::vector<int>* atoms : {&atoms1, &atoms2})
            for (size_t i = 0; i < atoms->size(); i += width)
                blocks.emplace_back(atoms->begin()+i, atoms->begin()+std::min(atoms->size(), i+width));
    }

    // Exclusion masks; the first block of a tile is never the smaller one.
    std::vector<std::set<int>> exclusions(force.getNumParticles());
    for (int i = 0; i < force.getNumExclusions(); i++) {
        int p1, p2;
        force.getExclusionParticles(i, p1, p2);
        exclusions[p1].insert(p2);
        exclusions[p2].insert(p1);
    }
    std::vector<std::vector<unsigned int>> masks(tiles.size());
    std::vector<std::pair<std::pair<int, int>, int>> kept;    // ((-m2, tile), tile)
    for (size_t t = 0; t < tiles.size(); t++) {
        GroupTile& tile = tiles[t];
        bool swapped = false;
        // The larger block goes first because a record carries one atom of each block, and the
        // records are counted by the first. The swap is remembered since the test for duplicate
        // pairs needs to know which set a1 came from.
        if (blocks[tile.first].size() < blocks[tile.second].size()) {
            std::swap(tile.first, tile.second);
            swapped = true;
        }
        const std::vector<int>& b1 = blocks[tile.first];
        const std::vector<int>& b2 = blocks[tile.second];
        const std::set<int>& dup = duplicates[tile.group];
        // One bit per atom of the second block: three atoms give binary 111. The shift is done in
        // 64 bits because a full block needs a shift by 32, which is undefined for a 32-bit value.
        masks[t].assign(b1.size(), (unsigned int) ((1ULL<<b2.size())-1));
        int cleared = 0;
        for (size_t i = 0; i < b1.size(); i++)
            for (size_t j = 0; j < b2.size(); j++) {
                const int a1 = b1[i], a2 = b2[j];
                // An atom does not interact with itself, and excluded pairs are dropped here, so
                // the exclusions reach the group program only through these masks.
                bool skip = (a1 == a2 || exclusions[a1].count(a2) != 0);
                // A pair of two atoms in both sets is computed once: in the orientation
                // in which the atom taken from set 1 has the larger index.
                if (!skip && dup.count(a1) != 0 && dup.count(a2) != 0 && ((a1 > a2) == swapped))
                    skip = true;
                if (skip) {
                    masks[t][i] &= ~(1u<<j);
                    cleared++;
                }
            }
        // A tile with no pair left is dropped altogether.
        if ((int) (b1.size()*b2.size())-cleared > 0)
            kept.push_back(std::make_pair(std::make_pair(-(int) b2.size(), (int) t), (int) t));
    }
    // Sorts by falling size of the second block, by way of the negated size, and by tile number
    // among equals, so tiles with similar loop lengths end up in the same set.
    std::sort(kept.begin(), kept.end());

    // Packing into tile sets of at most 32 first-block atoms, then the lane records.
    std::vector<int> setStarts = {0};
    // Tiles are taken in order, and a new set starts when the next one would exceed 32 records.
    // First blocks of 20, 10 and 5 atoms give one set with 20+10 and a second with 5. No first
    // block exceeds 32, so a tile fits into an empty set. If no tile was kept, one set of padding
    // remains and the arrays still have a length.
    int width = 0;
    for (size_t k = 0; k < kept.size(); k++) {
        const int m1 = (int) blocks[tiles[kept[k].second].first].size();
        if (width+m1 > 32) {
            setStarts.push_back((int) k);
            width = 0;
        }
        width += m1;
    }
    setStarts.push_back((int) kept.size());
    numTileSets = (int) setStarts.size()-1;
    std::vector<mm_int4> records;
    for (int s = 0; s < numTileSets; s++) {
        int offset = 0;
        for (int k = setStarts[s]; k < setStarts[s+1]; k++) {
            const int t = kept[k].second;
            const std::vector<int>& b1 = blocks[tiles[t].first];
            const std::vector<int>& b2 = blocks[tiles[t].second];
            const int m1 = (int) b1.size();
            // A record holds an atom of each block (0 once the second block has run out), the
            // tile's range within the set, and the mask. For a tile of 10 records starting at 20,
            // the range is 20 in the low half and 30 in the high half, and the mask moves up by 20
            // bits. No bit is lost, because the second block is not larger than the first and
            // offset+m1 is at most 32.
            for (int i = 0; i < m1; i++)
                records.push_back(mm_int4(b1[i], i < (int) b2.size() ? b2[i] : 0, offset | ((offset+m1)<<16),
                        (int) (masks[t][i]<<offset)));
            offset += m1;
        }
        // Fills the set up to 32 records, so set s starts at record 32*s. The zero mask keeps the
        // padding from producing pairs.
        while (offset++ < 32)
            records.push_back(mm_int4(0, 0, 0, 0));
    }

    NonbondedUtilities& nb = cc.getNonbondedUtilities();
    interactionGroupData.initialize<mm_int4>(cc, records.size(), "interactionGroupData");
    interactionGroupData.upload(records);
    numGroupTiles.initialize<int>(cc, 1, "numGroupTiles");
    // The filtered list is created only when there are more records than thread blocks. It starts
    // as a complete copy with the full number of sets, a valid list before anything has been
    // filtered. Its existence is what execute tests to decide on filtering.
    if (force.getNonbondedMethod() != CustomNonbondedForce::NoCutoff && (int) records.size() > cc.getNumThreadBlocks()) {
        filteredGroupData.initialize<mm_int4>(cc, records.size(), "filteredGroupData");
        interactionGroupData.copyTo(filteredGroupData);
        std::vector<int> count = {numTileSets};
        numGroupTiles.upload(count);
    }
    hasEnergyParamDerivatives = (force.getNumEnergyParameterDerivatives() > 0);

    // The program.
    std::map<std::string, std::string> replacements;
    replacements["COMPUTE_INTERACTION"] = interactionSource;
    std::string localData, args, load1, loadLocal, load2;
    // Writes the source fragments for one family of arrays. Atom 1 is read straight from the
    // global array, atom 2 by way of local memory, and the variables end in 1 and 2 just as the
    // pair expression expects them.
    auto describe = [&](const std::vector<ComputeParameterInfo>& buffers, const std::string& stem) {
        for (size_t i = 0; i < buffers.size(); i++) {
            const std::string n = stem+cc.intToString((int) i+1);
            const std::string& type = buffers[i].getType();
            localData += buffers[i].getComponentType()+" "+n+";\n";
            args += ", GLOBAL const "+type+"* RESTRICT global_"+n;
            load1 += type+" "+n+"1 = global_"+n+"[atom1];\n";
            loadLocal += "localData[LOCAL_ID]."+n+" = global_"+n+"[atom2];\n";
            load2 += type+" "+n+"2 = localData[localIndex]."+n+";\n";
        }
    };
    // From here on args grows in the order parameters, computed values, tables, globals,
    // derivatives, the order in which execute binds them.
    describe(paramBuffers, "params");
    describe(computedValueBuffers, "values");
    for (size_t i = 0; i < tableTypes.size(); i++)
        args += ", GLOBAL const "+tableTypes[i]+"* RESTRICT table"+cc.intToString((int) i);
    if (globals.isInitialized())
        args += ", GLOBAL const float* RESTRICT globals";
    if (hasEnergyParamDerivatives)
        args += ", GLOBAL mixed* RESTRICT energyParamDerivs";
    replacements["ATOM_PARAMETER_DATA"] = localData;
    replacements["PARAMETER_ARGUMENTS"] = args;
    replacements["LOAD_ATOM1_PARAMETERS"] = load1;
    replacements["LOAD_LOCAL_PARAMETERS"] = loadLocal;
    replacements["LOAD_ATOM2_PARAMETERS"] = load2;
    std::string initDerivs;
    // Each derivative gets an accumulator starting at zero. The pair of parameter and variable
    // name is kept so that compileInteractionGroups can write the code that stores it.
    for (int i = 0; i < force.getNumEnergyParameterDerivatives(); i++) {
        const std::string& param = force.getEnergyParameterDerivativeName(i);
        const std::string variable = nb.addEnergyParameterDerivative(param);
        initDerivs += "mixed "+variable+" = 0;\n";
        groupDerivatives.emplace_back(param, variable);
    }
    replacements["INIT_DERIVATIVES"] = initDerivs;

    const int blockSize = std::max(32, nb.getForceThreadBlockSize());
    std::map<std::string, std::string> defines;
    if (force.getNonbondedMethod() != CustomNonbondedForce::NoCutoff)
        defines["USE_CUTOFF"] = "1";
    if (force.getNonbondedMethod() == CustomNonbondedForce::CutoffPeriodic)
        defines["USE_PERIODIC"] = "1";
    defines["LOCAL_MEMORY_SIZE"] = cc.intToString(blockSize);
    defines["WARPS_IN_BLOCK"] = cc.intToString(blockSize/32);
    const double cutoff = force.getCutoffDistance(), paddedCutoff = nb.padCutoff(cutoff);
    defines["CUTOFF_SQUARED"] = cc.doubleToString(cutoff*cutoff);
    defines["PADDED_CUTOFF_SQUARED"] = cc.doubleToString(paddedCutoff*paddedCutoff);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    defines["TILE_SIZE"] = "32";
    defines["NUM_TILES"] = cc.intToString(numTileSets);
    // Divides the tile sets among the contexts without gaps or overlap, as the end of one share is
    // the start of the next. Ten sets on three contexts give 0 to 3, 3 to 6 and 6 to 10. The
    // product is formed in 64 bits so that it cannot overflow an int.
    const int numContexts = cc.getNumContexts(), contextIndex = cc.getContextIndex();
    defines["FIRST_TILE"] = cc.intToString((int) ((long long) contextIndex*numTileSets/numContexts));
    defines["LAST_TILE"] = cc.intToString((int) ((long long) (contextIndex+1)*numTileSets/numContexts));
    // Adds up the bytes of all parameters and computed values of one atom and counts them in
    // 4-byte words. A float and a float2 make 12 bytes, or 3 words, so the define is left out.
    int totalSize = 0;
    for (const std::vector<ComputeParameterInfo>* buffers : {&paramBuffers, &computedValueBuffers})
        for (const ComputeParameterInfo& b : *buffers)
            totalSize += b.getArray().getElementSize();
    if ((totalSize/4)%2 == 0 && !cc.getUseDoublePrecision())
        defines["PARAMETER_SIZE_IS_EVEN"] = "1";
    // SAVE_DERIVATIVES is still open in this source; it is filled in when the program is compiled.
    groupSource = cc.replaceStrings(CommonKernelSources::customNonbondedGroups, replacements);
    groupDefines = defines;
    numGroupThreadBlocks = nb.getNumForceThreadBlocks();
}

// Completes the stored source and creates the three group kernels. execute calls it once, before
// it binds any of their arguments.
void CommonCalcCustomNonbondedForceKernel::compileInteractionGroups() {
    // The derivative buffer holds one entry per name of the context's final
    // list for every work item; forces initialised after this one may have
    // lengthened that list, so the stride is read only now.
    std::string saveDerivs;
    const std::vector<std::string>& allNames = cc.getEnergyParamDerivNames();
    // Finds the column of each derivative in the context's list. If the list is a, b, c, the
    // derivative by b is added to energyParamDerivs[GLOBAL_ID*3+1].
    for (auto& derivative : groupDerivatives)
        for (size_t j = 0; j < allNames.size(); j++)
            if (allNames[j] == derivative.first)
                saveDerivs += "energyParamDerivs[GLOBAL_ID*"+cc.intToString((int) allNames.size())+"+"+
                        cc.intToString((int) j)+"] += "+derivative.second+";\n";
    std::map<std::string, std::string> replacements;
    replacements["SAVE_DERIVATIVES"] = saveDerivs;
    ComputeProgram program = cc.compileProgram(cc.replaceStrings(groupSource, replacements), groupDefines);
    interactionGroupKernel = program->createKernel("computeInteractionGroups");
    prepareNeighborListKernel = program->createKernel("prepareToBuildNeighborList");
    buildNeighborListKernel = program->createKernel("buildNeighborList");
}

} // namespace RaduVO
