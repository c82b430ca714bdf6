/*
 * Runs a user-defined integration algorithm as a list of steps, some evaluated on the host and
 * some as generated device kernels. The first use calls build, which analyses the steps, writes
 * kernel source for the per-DOF and sum steps and merges neighbouring ones. execute then walks the
 * list, obtains the forces or energy a step needs, runs it and follows the if and while blocks.
 * Global values live in hostGlobalValues and are mirrored to the expression set and, when a kernel
 * needs them, to the device. Per-DOF values have a host and a device copy, with flags telling
 * which is current.
 */
#include "CommonIntegrateCustomStepKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "ExpressionUtilities.h"
#include "IntegrationUtilities.h"
#include "dirado/Operation.h"
#include "dirado/Parser.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/RaduVOUtilities.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"
#include <cmath>
#include <sstream>

namespace RaduVO {

namespace {

// A NaN counts as different from everything, itself included, so a NaN value is always passed on
// and never taken for unchanged.
bool differs(double a, double b) {
    return a != b || std::isnan(a) || std::isnan(b);
}

} // namespace

/** Keeps per-DOF values with their atoms when the context reorders them. */
class CommonIntegrateCustomStepKernel::ReorderListener : public ComputeContext::ReorderListener {
public:
    // The listener holds references to the kernel's own vectors, so its changes to the copies and
    // flags are seen there directly. The atom order is copied, because permute needs the order
    // that was in force before the context changed it.
    ReorderListener(ComputeContext& cc, std::vector<std::unique_ptr<ComputeArray>>& perDofValues,
                    std::vector<std::vector<mm_float4>>& hostPerDofFloat, std::vector<std::vector<mm_double4>>& hostPerDofDouble,
                    std::vector<bool>& deviceValuesCurrent, bool wide) :
            cc(cc), perDofValues(perDofValues), hostPerDofFloat(hostPerDofFloat), hostPerDofDouble(hostPerDofDouble),
            deviceValuesCurrent(deviceValuesCurrent), wide(wide), lastAtomOrder(cc.getAtomIndex()) {
    }
    void execute() override {
        if (perDofValues.empty())
            return;
        const int n = cc.getNumAtoms();
        const std::vector<int>& order = cc.getAtomIndex();
        for (size_t c = 0; c < perDofValues.size(); c++) {
            if (wide)
                permute(c, hostPerDofDouble[c], n, order);
            else
                permute(c, hostPerDofFloat[c], n, order);
        }
        lastAtomOrder = order;
    }
private:
    template <class T>
    void permute(size_t c, std::vector<T>& copy, int n, const std::vector<int>& order) {
        // If the device copy is out of date, the host copy holds newer values that were set but
        // not yet uploaded. Downloading then would overwrite them.
        if (deviceValuesCurrent[c])
            perDofValues[c]->download(copy);
        // A copy never filled holds zeros: there is nothing to permute then.
        copy.resize(perDofValues[c]->getSize());
        // The values go through original atom numbering. With the old order {0,1,2}, values
        // {a,b,c} and the new order {2,0,1}, scratch is {a,b,c} and the copy becomes {c,a,b}: slot
        // 0 now holds atom 2 and its value.
        std::vector<T> scratch(n);
        for (int j = 0; j < n; j++)
            scratch[lastAtomOrder[j]] = copy[j];
        for (int l = 0; l < n; l++)
            copy[l] = scratch[order[l]];
        perDofValues[c]->upload(copy);
        // The upload has also delivered any values still waiting on the host, so
        // prepareForComputation need not send them again.
        deviceValuesCurrent[c] = true;
    }
    ComputeContext& cc;
    std::vector<std::unique_ptr<ComputeArray>>& perDofValues;
    std::vector<std::vector<mm_float4>>& hostPerDofFloat;
    std::vector<std::vector<mm_double4>>& hostPerDofDouble;
    std::vector<bool>& deviceValuesCurrent;
    bool wide;
    std::vector<int> lastAtomOrder;
};

/** deriv(energy, p) in a host expression: the derivative the last force evaluation reported. */
class CommonIntegrateCustomStepKernel::DerivFunction : public Dirado::CustomFunction {
public:
    // Keeps a reference to the derivative map, not a copy, so an expression compiled once reads
    // the values of the latest evaluation each time it runs.
    DerivFunction(std::map<std::string, double>& energyParamDerivs, const std::string& param) :
            energyParamDerivs(energyParamDerivs), param(param) {
    }
    int getNumArguments() const override {
        return 0;
    }
    double evaluate(const double*) const override {
        // A parameter with no entry in the map reads as 0, because operator[] inserts a zero for
        // it.
        return energyParamDerivs[param];
    }
    double evaluateDerivative(const double*, const int*) const override {
        return 0;
    }
    CustomFunction* clone() const override {
        return new DerivFunction(energyParamDerivs, param);
    }
private:
    std::map<std::string, double>& energyParamDerivs;
    std::string param;
};

CommonIntegrateCustomStepKernel::CommonIntegrateCustomStepKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        IntegrateCustomStepKernel(name, platform), computeContext(cc), energy(0), numGlobalVariables(0), sumWorkGroupSize(0),
        built(false), deviceGlobalsCurrent(false), modifiesParameters(false), hasConstraints(false),
        needsEnergyParamDerivs(false), gaussianVarIndex(0), uniformVarIndex(0), dtVarIndex(0) {
}

CommonIntegrateCustomStepKernel::~CommonIntegrateCustomStepKernel() = default;

// Allocates what depends only on the particle and variable counts. The steps are not looked at
// until the first prepareForComputation, so starting values for the variables can be set in
// between.
void CommonIntegrateCustomStepKernel::initialize(const System& system, const CustomIntegrator& integrator) {
    ComputeContext& cc = computeContext;
    cc.initializeContexts();
    ContextGuard guard(cc);
    cc.getIntegrationUtilities().initRandomNumberGenerator((unsigned int) integrator.getRandomNumberSeed());
    numGlobalVariables = integrator.getNumGlobalVariables();
    const bool wide = cc.getUseDoublePrecision() || cc.getUseMixedPrecision();
    // Bytes per real number on the device: 8 in double and mixed precision, 4 in single. A per-DOF
    // entry is four of them, 32 or 16 bytes, with the fourth component unused.
    const int e = (wide ? 8 : 4);
    sumBuffer.initialize(cc, system.getNumParticles(), e, "sumBuffer");
    summedValue.initialize(cc, 1, e, "summedValue");
    const int numPerDof = integrator.getNumPerDofVariables();
    hostPerDofFloat.resize(numPerDof);
    hostPerDofDouble.resize(numPerDof);
    for (int i = 0; i < numPerDof; i++) {
        perDofValues.emplace_back(new ComputeArray());
        perDofValues.back()->initialize(cc, system.getNumParticles(), 4*e, "perDofVariables");
    }
    // Neither copy is current at the start. The first use therefore uploads a zero-filled host
    // copy, unless setPerDofVariable has supplied values by then.
    hostValuesCurrent.assign(numPerDof, false);
    deviceValuesCurrent.assign(numPerDof, false);
    cc.addReorderListener(new ReorderListener(cc, perDofValues, hostPerDofFloat, hostPerDofDouble, deviceValuesCurrent, wide));
    // Host expressions draw from this separate generator, while the device's Gaussian numbers come
    // from the stream seeded above.
    RaduVOUtilities::setRandomNumberSeed((unsigned int) integrator.getRandomNumberSeed());
}

void CommonIntegrateCustomStepKernel::prepareForComputation(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) {
    (void) forcesAreValid;
    ComputeContext& cc = computeContext;
    ContextGuard guard(cc);
    // A failed build is remembered and its exception thrown again on each later call. build
    // appends to members such as tabulatedArrays, so running it a second time on half-filled state
    // would add duplicates.
    if (buildFailure)
        std::rethrow_exception(buildFailure);
    if (!built) {
        try {
            build(context, integrator);
        }
        catch (...) {
            buildFailure = std::current_exception();
            throw;
        }
        built = true;
    }
    const bool wide = cc.getUseDoublePrecision() || cc.getUseMixedPrecision();
    for (size_t i = 0; i < perDofValues.size(); i++) {
        // This is where values stored by setPerDofVariable reach the device; setting them several
        // times between steps costs one upload.
        if (!deviceValuesCurrent[i]) {
            // A variable never given values holds zeros.
            if (wide) {
                hostPerDofDouble[i].resize(perDofValues[i]->getSize());
                perDofValues[i]->upload(hostPerDofDouble[i]);
            }
            else {
                hostPerDofFloat[i].resize(perDofValues[i]->getSize());
                perDofValues[i]->upload(hostPerDofFloat[i]);
            }
            deviceValuesCurrent[i] = true;
        }
        // The kernels about to run may change the variable on the device, so the next
        // getPerDofVariable must download it again.
        hostValuesCurrent[i] = false;
    }
    // The step size may have been changed on the integrator since the last step, so it is recorded
    // anew, just as if a step of the algorithm had assigned dt.
    recordGlobalValue(integrator.getStepSize(), GlobalTarget{0, dtVarIndex}, integrator);
    for (size_t j = 0; j < contextParameterNames.size(); j++) {
        const double value = context.getParameter(contextParameterNames[j]);
        const int index = parameterVarIndices[j];
        if (differs(value, hostGlobalValues[index])) {
            hostGlobalValues[index] = value;
            // Host expressions see the new value too, not only the device copy.
            hostExpressionSet.setVariable(index, value);
            deviceGlobalsCurrent = false;
        }
    }
}

// Works in numbered stages whose order matters: variable indices need the registered host
// expressions, the generated source needs the indices and the merging, and the merging needs the
// analysis and force groups. Runs with the context already selected by the caller.
void CommonIntegrateCustomStepKernel::build(ContextImpl& context, CustomIntegrator& integrator) {
    ComputeContext& cc = computeContext;
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numSteps = integrator.getNumComputations();
    const int numAtoms = cc.getNumAtoms();
    const bool wide = cc.getUseDoublePrecision() || cc.getUseMixedPrecision();
    const bool mixed = cc.getUseMixedPrecision();
    const bool deviceDoubles = cc.getSupportsDoublePrecision();
    const int e = (wide ? 8 : 4);
    const std::string tempType = (deviceDoubles ? "double3" : "float3");
    const std::string perDofType = (wide ? "double4" : "float4");

    // 1-3: names, tables, defines.
    const std::map<std::string, double> parameters = context.getParameters();
    contextParameterNames.clear();
    for (const auto& p : parameters)
        contextParameterNames.push_back(p.first);
    stepKernels.assign(numSteps, {});
    stepGaussianCount.assign(numSteps, 0);
    stepUniformCount.assign(numSteps, 0);
    stepNeedsGlobals.assign(numSteps, false);
    stepMerged.assign(numSteps, false);
    hostExpressions.assign(numSteps, {});
    stepTypes.assign(numSteps, CustomIntegrator::ComputeGlobal);
    stepTargets.assign(numSteps, GlobalTarget{0, 0});
    modifiesParameters = false;
    // The sum kernels are run as a single work group of this size, so it must not exceed what the
    // device allows. A limit of 256 gives 256, and a limit of 1024 gives 512.
    sumWorkGroupSize = std::min(cc.getMaxThreadBlockSize(), 512);
    std::map<std::string, std::string> defines;
    defines["NUM_ATOMS"] = cc.intToString(numAtoms);
    defines["PADDED_NUM_ATOMS"] = cc.intToString(cc.getPaddedNumAtoms());
    defines["WORK_GROUP_SIZE"] = cc.intToString(sumWorkGroupSize);

    // 4: tabulated functions.
    ExpressionUtilities& expressionUtilities = cc.getExpressionUtilities();
    std::vector<const TabulatedFunction*> functions;
    std::vector<std::pair<std::string, std::string>> functionNames;
    std::map<std::string, std::unique_ptr<Dirado::CustomFunction>> ownedReferences;
    std::map<std::string, Dirado::CustomFunction*> referenceFunctions;
    std::vector<std::string> tableTypes;
    for (int i = 0; i < integrator.getNumTabulatedFunctions(); i++) {
        const TabulatedFunction& function = integrator.getTabulatedFunction(i);
        const std::string& name = integrator.getTabulatedFunctionName(i);
        functions.push_back(&function);
        functionNames.push_back({name, "table"+cc.intToString(i)});
        // The host needs its own form of each table for the analysis of the expressions, while the
        // device reads the coefficient array. ownedReferences keeps the host functions alive;
        // referenceFunctions holds plain pointers to them.
        ownedReferences[name].reset(createReferenceTabulatedFunction(function));
        referenceFunctions[name] = ownedReferences[name].get();
        int width;
        std::vector<float> coefficients = expressionUtilities.computeFunctionCoefficients(function, width);
        tabulatedArrays.emplace_back(new ComputeArray());
        tabulatedArrays.back()->initialize(cc, coefficients.size(), 4, "TabulatedFunction");
        tabulatedArrays.back()->upload(coefficients);
        // The width is the number of floats per coefficient entry and decides the kernel's pointer
        // type: 1 gives float, 4 gives float4.
        tableTypes.push_back(width == 1 ? "float" : "float"+cc.intToString(width));
    }

    // 5: the analysis.
    std::vector<std::vector<Dirado::ParsedExpression>> expressions;
    std::vector<int> forceGroup;
    CustomIntegratorUtilities::analyzeComputations(context, integrator, expressions, stepComparisons, stepBlockEnd,
            stepInvalidatesForces, stepNeedsForces, stepNeedsEnergy, stepNeedsBoth, forceGroup, referenceFunctions);

    // 6-7: host expressions, registered once all of them exist (the set keeps references).
    std::vector<std::string> stepVariables(numSteps);
    for (int step = 0; step < numSteps; step++) {
        std::string expression;
        integrator.getComputationStep(step, stepTypes[step], stepVariables[step], expression);
        // Links the end of a while block back to its start. With a while at step 2 that ends at
        // step 5, entry 2 already holds 5 and entry 5 now gets 2, so execute can jump back to test
        // the condition again.
        if (stepTypes[step] == CustomIntegrator::WhileBlockStart)
            stepBlockEnd[stepBlockEnd[step]] = step;
        if (stepTypes[step] == CustomIntegrator::ComputeGlobal || stepTypes[step] == CustomIntegrator::IfBlockStart ||
                stepTypes[step] == CustomIntegrator::WhileBlockStart)
            for (const Dirado::ParsedExpression& e : expressions[step])
                hostExpressions[step].push_back(Dirado::ParsedExpression(replaceDerivFunctions(e.getRootNode(), context)).createCompiledExpression());
    }
    for (auto& list : hostExpressions)
        for (Dirado::CompiledExpression& e : list)
            hostExpressionSet.registerExpression(e);

    // 8: variable indices.
    gaussianVarIndex = hostExpressionSet.getVariableIndex("gaussian");
    uniformVarIndex = hostExpressionSet.getVariableIndex("uniform");
    dtVarIndex = hostExpressionSet.getVariableIndex("dt");
    globalVarIndices.clear();
    for (int i = 0; i < integrator.getNumGlobalVariables(); i++)
        globalVarIndices.push_back(hostExpressionSet.getVariableIndex(integrator.getGlobalVariableName(i)));
    parameterVarIndices.clear();
    for (const std::string& name : contextParameterNames)
        parameterVarIndices.push_back(hostExpressionSet.getVariableIndex(name));

    // 9: force groups and their saved-force buffers.
    stepGroupMask.assign(numSteps, integrator.getIntegrationForceGroups());
    std::vector<std::string> forceNames(numSteps, "f"), energyNames(numSteps, "energy");
    // Steps without a force group of their own use the plain name "energy"; the loop below
    // switches the others to a numbered name, such as energy2 for group 2.
    stepEnergyIndex.assign(numSteps, hostExpressionSet.getVariableIndex("energy"));
    ArrayInterface& forceBuffer = cc.getLongForceBuffer();
    for (int step = 0; step < numSteps; step++) {
        const int g = forceGroup[step];
        if (stepNeedsForces[step] && g >= 0)
            forceNames[step] = "f"+cc.intToString(g);
        if (stepNeedsEnergy[step] && g >= 0) {
            energyNames[step] = "energy"+cc.intToString(g);
            stepEnergyIndex[step] = hostExpressionSet.getVariableIndex(energyNames[step]);
        }
        // A step tied to group g evaluates that group alone: g = 3 gives the mask 8. Other steps
        // keep the integrator's full set of groups.
        if (g >= 0)
            stepGroupMask[step] = 1<<g;
        // One buffer per distinct mask is enough, however many steps share it. Its size and
        // element size follow the force buffer, since execute copies whole buffers in both
        // directions.
        if (savedForces.find(stepGroupMask[step]) == savedForces.end()) {
            savedForces[stepGroupMask[step]].reset(new ComputeArray());
            savedForces[stepGroupMask[step]]->initialize(cc, forceBuffer.getSize(), forceBuffer.getElementSize(), "savedForces");
        }
    }

    // 10-11: global values, parameter derivatives.
    hostGlobalValues.assign(hostExpressionSet.getNumVariables(), 0.0);
    // Sized only now, after the names used by the host expressions, globals, parameters and group
    // energies have their indices. The position of a value here equals its variable index, which
    // the generated source also uses.
    globalValues.initialize(cc, hostGlobalValues.size(), e, "globalValues");
    for (int i = 0; i < integrator.getNumGlobalVariables(); i++) {
        // A starting value not given is 0.
        const double value = (i < (int) initialGlobalValues.size() ? initialGlobalValues[i] : 0.0);
        hostGlobalValues[globalVarIndices[i]] = value;
        hostExpressionSet.setVariable(globalVarIndices[i], value);
    }
    for (size_t j = 0; j < contextParameterNames.size(); j++) {
        const double value = context.getParameter(contextParameterNames[j]);
        hostGlobalValues[parameterVarIndices[j]] = value;
        hostExpressionSet.setVariable(parameterVarIndices[j], value);
    }
    hostParamDerivs.assign(contextParameterNames.size(), 0.0);
    // At least one element is allocated, so a context without parameters still has a valid array
    // to pass to the kernels.
    perDofEnergyParamDerivs.initialize(cc, std::max<size_t>(1, contextParameterNames.size()), e, "perDofEnergyParamDerivs");

    // 12: targets of global and sum steps.
    for (int step = 0; step < numSteps; step++) {
        // Kind 0 is dt, 1 a global variable and 2 a context parameter. The tests run in that order
        // and a later match replaces an earlier one, so a name that is both a global and a
        // parameter is treated as a parameter.
        if (stepTypes[step] != CustomIntegrator::ComputeGlobal && stepTypes[step] != CustomIntegrator::ComputeSum)
            continue;
        const std::string& variable = stepVariables[step];
        if (variable == "dt")
            stepTargets[step].targetKind = 0;
        for (int i = 0; i < integrator.getNumGlobalVariables(); i++)
            if (variable == integrator.getGlobalVariableName(i))
                stepTargets[step].targetKind = 1;
        for (const std::string& name : contextParameterNames)
            if (variable == name) {
                stepTargets[step].targetKind = 2;
                modifiesParameters = true;
            }
        stepTargets[step].targetIndex = hostExpressionSet.getVariableIndex(variable);
    }

    // 13: device steps reading global values.
    for (int step = 0; step < numSteps; step++) {
        if (stepTypes[step] != CustomIntegrator::ComputePerDof && stepTypes[step] != CustomIntegrator::ComputeSum)
            continue;
        const Dirado::ExpressionTreeNode& root = expressions[step][0].getRootNode();
        // dt is not tested here because the generated code reads it from the separate step size
        // array, so a step that uses dt alone does not call for an upload of the globals.
        for (int i = 0; i < integrator.getNumGlobalVariables(); i++)
            if (ExpressionUtilities::usesVariable(root, integrator.getGlobalVariableName(i)))
                stepNeedsGlobals[step] = true;
        for (const std::string& name : contextParameterNames)
            if (ExpressionUtilities::usesVariable(root, name))
                stepNeedsGlobals[step] = true;
    }

    // 14: position changes held in "posDelta" until the next position constraint.
    hasConstraints = (context.getSystem().getNumConstraints() > 0);
    std::vector<bool> storeDelta(numSteps, false), loadDelta(numSteps, false);
    if (hasConstraints) {
        // The backward pass marks each assignment to x that has a position constraint somewhere
        // after it. Its result must wait in posDelta, where the constraint solver can correct it,
        // instead of going directly into posq.
        bool seen = false;
        for (int step = numSteps-1; step >= 0; step--) {
            if (stepTypes[step] == CustomIntegrator::ConstrainPositions)
                seen = true;
            else if (stepTypes[step] == CustomIntegrator::ComputePerDof && stepVariables[step] == "x")
                storeDelta[step] = seen;
        }
        // The forward pass marks the steps that run while a change is still waiting and so must
        // add it when they load positions. For the steps x, v, constrain, storeDelta is true for x
        // alone and loadDelta is false, true, true.
        bool stored = false;
        for (int step = 0; step < numSteps; step++) {
            loadDelta[step] = stored;
            if (storeDelta[step])
                stored = true;
            if (stepTypes[step] == CustomIntegrator::ConstrainPositions)
                stored = false;
        }
    }

    // 15: merging runs of per-DOF steps.
    for (int s = 1; s < numSteps; s++)
        stepMerged[s] = (!stepInvalidatesForces[s-1] && stepGroupMask[s] == stepGroupMask[s-1] &&
                         stepTypes[s] == CustomIntegrator::ComputePerDof && stepTypes[s-1] == CustomIntegrator::ComputePerDof);
    // Goes backwards so that a need travels down the whole run to its first step, the one that
    // executes the kernel. If steps 4 and 5 are merged into 3 and only 5 reads forces, s = 5 marks
    // step 4 and then s = 4 marks step 3.
    for (int s = numSteps-1; s > 0; s--)
        if (stepMerged[s]) {
            stepNeedsForces[s-1] = stepNeedsForces[s-1] || stepNeedsForces[s];
            stepNeedsEnergy[s-1] = stepNeedsEnergy[s-1] || stepNeedsEnergy[s];
            stepNeedsGlobals[s-1] = stepNeedsGlobals[s-1] || stepNeedsGlobals[s];
            stepNeedsBoth[s-1] = stepNeedsBoth[s-1] || stepNeedsBoth[s];
        }

    // 16: the kernels of the steps.
    const int numPerDof = integrator.getNumPerDofVariables();
    // Each per-DOF variable is loaded once, before the code of the first step, so that merged
    // steps pass their results on through these local variables.
    std::string loads;
    for (int i = 0; i < numPerDof; i++) {
        const std::string k = cc.intToString(i);
        loads += tempType+" perDof"+k+" = convertToTempType3(perDofValues"+k+"[index]);\n";
    }
    std::string parameterArguments;
    for (int i = 0; i < numPerDof; i++)
        parameterArguments += ", GLOBAL "+perDofType+"* RESTRICT perDofValues"+cc.intToString(i);
    for (size_t i = 0; i < tableTypes.size(); i++)
        parameterArguments += ", GLOBAL const "+tableTypes[i]+"* RESTRICT table"+cc.intToString((int) i);
    const std::string sumKernelName = (wide ? "computeDoubleSum" : "computeFloatSum");
    // posq, posqCorrection (a null pointer outside mixed precision), posDelta.
    auto addPositionArguments = [&](ComputeKernel& kernel) {
        kernel->addArrayArg(cc.getPosq());
        if (mixed)
            kernel->addArrayArg(cc.getPosqCorrection());
        else
            kernel->addPrimitiveArg((long long) 0);
        // The null pointer passed above keeps posDelta at index 2 in every precision mode, and
        // with it the numbering of the arguments that follow.
        kernel->addArrayArg(integration.getPosDelta());
    };
    auto addPerDofArguments = [&](ComputeKernel& kernel) {
        addPositionArguments(kernel);
        kernel->addArrayArg(cc.getVelm());
        kernel->addArrayArg(cc.getLongForceBuffer());
        kernel->addArrayArg(integration.getStepSize());
        kernel->addArrayArg(globalValues);
        kernel->addArrayArg(sumBuffer);
        // These are arguments 8 to 11, set before a run: the Gaussian array, the start index in
        // it, the uniform array and the energy. Arguments 0 to 7 are the arrays above, so adding
        // or removing one there shifts the indices used elsewhere.
        for (int i = 0; i < 4; i++)
            kernel->addEmptyArg();
        kernel->addArrayArg(perDofEnergyParamDerivs);
        for (auto& array : perDofValues)
            kernel->addArrayArg(*array);
        for (auto& array : tabulatedArrays)
            kernel->addArrayArg(*array);
    };
    for (int s = 0; s < numSteps; s++) {
        // The kernel is made even if the system has no constraints, but execute runs it only when
        // there are some.
        if (stepTypes[s] == CustomIntegrator::ConstrainPositions) {
            ComputeProgram program = cc.compileProgram(CommonKernelSources::customIntegrator, defines);
            ComputeKernel kernel = program->createKernel("applyPositionDeltas");
            addPositionArguments(kernel);
            stepKernels[s].push_back(kernel);
        }
        else if ((stepTypes[s] == CustomIntegrator::ComputePerDof || stepTypes[s] == CustomIntegrator::ComputeSum) && !stepMerged[s]) {
            std::string compute = loads;
            int numGaussian = 0, numUniform = 0;
            // Collects the code of step s and of the steps merged into it. Each step that uses
            // random numbers reserves numAtoms values of its own: with 1000 atoms and two Gaussian
            // steps in the run, numGaussian is 2000, and the second step reads from offset 1000.
            for (int j = s; j < numSteps && (j == s || stepMerged[j]); j++) {
                const Dirado::ParsedExpression& expression = expressions[j][0];
                const bool usesGaussian = ExpressionUtilities::usesVariable(expression.getRootNode(), "gaussian");
                const bool usesUniform = ExpressionUtilities::usesVariable(expression.getRootNode(), "uniform");
                if (usesGaussian)
                    numGaussian += numAtoms;
                if (usesUniform)
                    numUniform += numAtoms;
                // The braces give each merged step its own scope, so names such as tempResult,
                // gaussian and uniform can be declared again, while position, velocity and the
                // per-DOF variables carry over.
                compute += "{\n";
                if (usesGaussian)
                    compute += "float4 gaussian = gaussianValues[gaussianIndex+index];\n";
                if (usesUniform)
                    compute += "float4 uniform = uniformValues[uniformIndex+index];\n";
                const bool isSum = (stepTypes[j] == CustomIntegrator::ComputeSum);
                compute += createPerDofComputation(isSum ? "" : stepVariables[j], expression, integrator, forceNames[j],
                                                   energyNames[j], functions, functionNames);
                // A held change is stored as the difference from the untouched posq. A later x
                // step in the same run starts from the updated local position and stores the full
                // difference again, so changes add up and none is lost.
                if (!isSum && stepVariables[j] == "x") {
                    if (storeDelta[j])
                        compute += (deviceDoubles ? "posDelta[index] = convertFromDouble4(position-loadPos(posq, posqCorrection, index));\n"
                                                  : "posDelta[index] = position-posq[index];\n");
                    else
                        compute += "storePos(posq, posqCorrection, index, position);\n";
                }
                else if (!isSum && stepVariables[j] == "v")
                    compute += (deviceDoubles ? "velm[index] = convertFromDouble4(velocity);\n" : "velm[index] = velocity;\n");
                else
                    for (int i = 0; i < numPerDof; i++) {
                        const std::string k = cc.intToString(i);
                        compute += "perDofValues"+k+"[index] = make_"+perDofType+"(perDof"+k+".x, perDof"+k+".y, perDof"+k+".z, 0);\n";
                    }
                if (usesGaussian)
                    compute += "gaussianIndex += NUM_ATOMS;\n";
                if (usesUniform)
                    compute += "uniformIndex += NUM_ATOMS;\n";
                compute += "}\n";
            }
            std::map<std::string, std::string> replacements;
            replacements["COMPUTE_STEP"] = compute;
            replacements["PARAMETER_ARGUMENTS"] = parameterArguments;
            if (loadDelta[s])
                defines["LOAD_POS_AS_DELTA"] = "1";
            else
                defines.erase("LOAD_POS_AS_DELTA");
            // LOAD_POS_AS_DELTA is set or erased for each kernel because the same defines map is
            // reused; left over from an earlier step, it would make this one add a displacement
            // that is not waiting. The setting follows the first step of the run, the one that
            // loads the position.
            ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customIntegratorPerDof, replacements), defines);
            ComputeKernel kernel = program->createKernel("computePerDof");
            stepKernels[s].push_back(kernel);
            stepGaussianCount[s] = numGaussian;
            stepUniformCount[s] = numUniform;
            addPerDofArguments(kernel);
            // A sum step takes two kernels: the first writes one value per atom into sumBuffer,
            // the second reduces them to the single element of summedValue.
            if (stepTypes[s] == CustomIntegrator::ComputeSum) {
                ComputeProgram sumProgram = cc.compileProgram(CommonKernelSources::customIntegrator, defines);
                ComputeKernel sumKernel = sumProgram->createKernel(sumKernelName);
                sumKernel->addArrayArg(sumBuffer);
                sumKernel->addArrayArg(summedValue);
                sumKernel->addPrimitiveArg(numAtoms);
                stepKernels[s].push_back(sumKernel);
            }
        }
    }

    // 17: uniform random numbers.
    int numUniform = 1;
    for (int count : stepUniformCount)
        numUniform = std::max(numUniform, count);
    uniformRandoms.initialize(cc, numUniform, sizeof(mm_float4), "uniformRandoms");
    randomSeed.initialize(cc, 64*cc.getNumThreadBlocks(), sizeof(mm_int4), "randomSeed");
    std::vector<mm_int4> seeds(randomSeed.getSize());
    // A seed of 0 asks the operating system for one. The generator steps on through the four
    // components of each entry in turn, and unsigned arithmetic wraps on overflow, so consecutive
    // entries start from different numbers.
    unsigned int r = (unsigned int) (integrator.getRandomNumberSeed() == 0 ? osrngseed() : integrator.getRandomNumberSeed())+1u;
    for (mm_int4& seed : seeds) {
        seed.x = (int) (r = 1664525u*r+1013904223u);
        seed.y = (int) (r = 1664525u*r+1013904223u);
        seed.z = (int) (r = 1664525u*r+1013904223u);
        seed.w = (int) (r = 1664525u*r+1013904223u);
    }
    randomSeed.upload(seeds);
    {
        ComputeProgram program = cc.compileProgram(CommonKernelSources::customIntegrator, defines);
        uniformKernel = program->createKernel("generateRandomNumbers");
        uniformKernel->addPrimitiveArg(numUniform);
        uniformKernel->addArrayArg(uniformRandoms);
        uniformKernel->addArrayArg(randomSeed);
    }

    // 18: kinetic energy.
    {
        Dirado::ParsedExpression keExpression = Dirado::Parser::parse(integrator.getKineticEnergyExpression()).optimize();
        // An empty variable name makes the generated code write to the sum, and an empty energy
        // name leaves "energy" undefined in the kinetic energy expression.
        std::string compute = loads+createPerDofComputation("", keExpression, integrator, "f", "", functions, functionNames);
        std::map<std::string, std::string> replacements;
        replacements["COMPUTE_STEP"] = compute;
        replacements["PARAMETER_ARGUMENTS"] = parameterArguments;
        // The kinetic energy is taken between steps, when the positions are complete in posq and
        // no displacement is waiting.
        defines.erase("LOAD_POS_AS_DELTA");
        ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customIntegratorPerDof, replacements), defines);
        keKernel = program->createKernel("computePerDof");
        addPerDofArguments(keKernel);
        // The uniform array and energy slots of this kernel are filled once, because
        // computeKineticEnergy sets only the Gaussian array and its start index.
        keKernel->setArrayArg(10, uniformRandoms);
        if (wide)
            keKernel->setPrimitiveArg(11, 0.0);
        else
            keKernel->setPrimitiveArg(11, 0.0f);
        ComputeProgram sumProgram = cc.compileProgram(CommonKernelSources::customIntegrator, defines);
        keSumKernel = sumProgram->createKernel(sumKernelName);
        keSumKernel->addArrayArg(sumBuffer);
        keSumKernel->addArrayArg(summedValue);
        keSumKernel->addPrimitiveArg(numAtoms);
    }
}

// Turns one expression into kernel source that computes tempResult and assigns it to x, v, a
// per-DOF variable or, for an empty name, to the atom's entry in the sum. The names in the
// expression are mapped to device variables, with scalars such as globals widened to three equal
// components so that the arithmetic works per component.
std::string CommonIntegrateCustomStepKernel::createPerDofComputation(const std::string& variable, const Dirado::ParsedExpression& expression,
        CustomIntegrator& integrator, const std::string& forceName, const std::string& energyName,
        std::vector<const TabulatedFunction*>& functions, std::vector<std::pair<std::string, std::string>>& functionNames) {
    ComputeContext& cc = computeContext;
    const std::string tempType = (cc.getSupportsDoublePrecision() ? "double3" : "float3");
    std::map<std::string, Dirado::ParsedExpression> expressions;
    expressions[tempType+" tempResult = "] = expression;
    std::map<std::string, std::string> variables;
    variables["x"] = "make_"+tempType+"(position.x, position.y, position.z)";
    variables["v"] = "make_"+tempType+"(velocity.x, velocity.y, velocity.z)";
    // Whatever the force name, such as f or f2, it reads the same local f. This relies on execute
    // having put the step's own force group into the force buffer before the kernel runs.
    variables[forceName] = "make_"+tempType+"(f.x, f.y, f.z)";
    variables["gaussian"] = "make_"+tempType+"(gaussian.x, gaussian.y, gaussian.z)";
    variables["uniform"] = "make_"+tempType+"(uniform.x, uniform.y, uniform.z)";
    variables["m"] = "mass";
    variables["dt"] = "stepSize";
    if (!energyName.empty())
        variables[energyName] = "make_"+tempType+"(energy)";
    for (int i = 0; i < integrator.getNumGlobalVariables(); i++)
        variables[integrator.getGlobalVariableName(i)] = "make_"+tempType+"(globals["+cc.intToString(globalVarIndices[i])+"])";
    for (int i = 0; i < integrator.getNumPerDofVariables(); i++)
        variables[integrator.getPerDofVariableName(i)] = "convertToTempType3(perDof"+cc.intToString(i)+")";
    for (size_t j = 0; j < contextParameterNames.size(); j++)
        variables[contextParameterNames[j]] = "make_"+tempType+"(globals["+cc.intToString(parameterVarIndices[j])+"])";
    ExpressionUtilities::VariableList nodes;
    // Collects the deriv() calls as whole nodes with ready replacement text, so the two names
    // inside the call need no device variable of their own.
    findExpressionsForDerivs(expression.getRootNode(), nodes);
    for (const auto& v : variables)
        nodes.push_back(ExpressionUtilities::makeVariable(v.first, v.second));
    std::string text = cc.getExpressionUtilities().createExpressions(expressions, nodes, functions, functionNames, "temp", tempType, false);
    // Only x, y and z are assigned, so the fourth components of position and velocity go back to
    // the device as they were loaded.
    if (variable == "x")
        text += "position.x = tempResult.x; position.y = tempResult.y; position.z = tempResult.z;\n";
    else if (variable == "v")
        text += "velocity.x = tempResult.x; velocity.y = tempResult.y; velocity.z = tempResult.z;\n";
    else if (variable == "")
        text += "sum[index] = tempResult.x+tempResult.y+tempResult.z;\n";
    else
        for (int j = 0; j < integrator.getNumPerDofVariables(); j++)
            if (integrator.getPerDofVariableName(j) == variable) {
                const std::string k = cc.intToString(j);
                text += "perDof"+k+".x = tempResult.x; perDof"+k+".y = tempResult.y; perDof"+k+".z = tempResult.z;\n";
            }
    return text;
}

void CommonIntegrateCustomStepKernel::findExpressionsForDerivs(const Dirado::ExpressionTreeNode& node,
        std::vector<std::pair<Dirado::ExpressionTreeNode, std::string>>& variableNodes) {
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::CUSTOM && op.getName() == "deriv") {
        const std::string param = node.getChildren()[1].getOperation().getName();
        // Finds the parameter's slot or adds one at the end. Slots never move, so source generated
        // earlier keeps its indices, and execute fills hostParamDerivs in this same order.
        size_t k = 0;
        while (k < derivParameterNames.size() && derivParameterNames[k] != param)
            k++;
        if (k == derivParameterNames.size())
            derivParameterNames.push_back(param);
        const std::string tempType = (computeContext.getSupportsDoublePrecision() ? "double3" : "float3");
        variableNodes.push_back({node, "make_"+tempType+"(energyParamDerivs["+computeContext.intToString((int) k)+"])"});
        needsEnergyParamDerivs = true;
        return;
    }
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        findExpressionsForDerivs(child, variableNodes);
}

// Returns a copy of the tree in which each deriv(energy, p) is replaced by a function without
// arguments that looks up the value for p. The original expression stays unchanged, and a p that
// is not a context parameter throws.
Dirado::ExpressionTreeNode CommonIntegrateCustomStepKernel::replaceDerivFunctions(const Dirado::ExpressionTreeNode& node, ContextImpl& context) {
    const Dirado::Operation& op = node.getOperation();
    if (op.getId() == Dirado::Operation::CUSTOM && op.getName() == "deriv") {
        const std::string param = node.getChildren()[1].getOperation().getName();
        const std::map<std::string, double> parameters = context.getParameters();
        if (parameters.find(param) == parameters.end())
            throw RaduVOException("The second argument to deriv() must be a context parameter");
        needsEnergyParamDerivs = true;
        return Dirado::ExpressionTreeNode(new Dirado::Operation::Custom("deriv", new DerivFunction(energyParamDerivs, param)));
    }
    std::vector<Dirado::ExpressionTreeNode> children;
    for (const Dirado::ExpressionTreeNode& child : node.getChildren())
        children.push_back(replaceDerivFunctions(child, context));
    return Dirado::ExpressionTreeNode(op.clone(), children);
}

// Stores a new value on the host side and in the expression set, and marks the device copy as out
// of date. The upload itself waits until a step reads globals, so several assignments in a row
// cost one transfer.
void CommonIntegrateCustomStepKernel::recordGlobalValue(double value, GlobalTarget target, CustomIntegrator& integrator) {
    switch (target.targetKind) {
    case 0:
        if (differs(value, hostGlobalValues[dtVarIndex]))
            deviceGlobalsCurrent = false;
        hostExpressionSet.setVariable(dtVarIndex, value);
        hostGlobalValues[dtVarIndex] = value;
        // The device kernels take dt from the integration utilities and callers ask the integrator
        // for it, so both must learn of the change.
        computeContext.getIntegrationUtilities().setNextStepSize(value);
        integrator.setStepSize(value);
        break;
    case 1:
    case 2:
        hostExpressionSet.setVariable(target.targetIndex, value);
        hostGlobalValues[target.targetIndex] = value;
        deviceGlobalsCurrent = false;
        break;
    default:
        break;
    }
}

// Passes parameter values assigned by the algorithm on to the context. It has to run before
// anything that reads them there, above all a force evaluation, and skips unchanged values so that
// the context is not notified for nothing.
void CommonIntegrateCustomStepKernel::recordChangedParameters(ContextImpl& context) {
    if (!modifiesParameters)
        return;
    for (size_t j = 0; j < contextParameterNames.size(); j++) {
        const double value = hostGlobalValues[parameterVarIndices[j]];
        if (differs(context.getParameter(contextParameterNames[j]), value))
            context.setParameter(contextParameterNames[j], value);
    }
}

void CommonIntegrateCustomStepKernel::getGlobalVariables(ContextImpl& context, std::vector<double>& values) const {
    (void) context;
    // Before the build there are no variable indices yet, so the starting values are returned,
    // padded with zeros to the number of variables.
    if (!globalValues.isInitialized()) {
        values = initialGlobalValues;
        // A starting value not given is 0.
        values.resize(numGlobalVariables, 0.0);
        return;
    }
    values.resize(numGlobalVariables);
    for (int i = 0; i < numGlobalVariables; i++)
        values[i] = hostGlobalValues[globalVarIndices[i]];
}

void CommonIntegrateCustomStepKernel::setGlobalVariables(ContextImpl& context, const std::vector<double>& values) {
    (void) context;
    if (numGlobalVariables == 0)
        return;
    // Kept until build copies them into their slots; setting them again before then replaces the
    // whole list.
    if (!globalValues.isInitialized()) {
        initialGlobalValues = values;
        return;
    }
    // A list shorter than the number of variables leaves the remaining ones unchanged, and surplus
    // values are ignored.
    for (int i = 0; i < numGlobalVariables && i < (int) values.size(); i++) {
        hostGlobalValues[globalVarIndices[i]] = values[i];
        hostExpressionSet.setVariable(globalVarIndices[i], values[i]);
    }
    deviceGlobalsCurrent = false;
}

void CommonIntegrateCustomStepKernel::getPerDofVariable(ContextImpl& context, int variable, std::vector<Vec3>& values) const {
    (void) context;
    ContextGuard guard(computeContext);
    const bool wide = computeContext.getUseDoublePrecision() || computeContext.getUseMixedPrecision();
    const std::vector<int>& order = computeContext.getAtomIndex();
    const size_t n = perDofValues[variable]->getSize();
    values.resize(n);
    if (!hostValuesCurrent[variable]) {
        // If neither copy is current, nothing has been stored yet, and the resize below supplies
        // the zeros without a download.
        if (deviceValuesCurrent[variable]) {
            if (wide)
                perDofValues[variable]->download(hostPerDofDouble[variable]);
            else
                perDofValues[variable]->download(hostPerDofFloat[variable]);
        }
        hostValuesCurrent[variable] = true;
    }
    // A variable never given values holds zeros.
    if (wide)
        hostPerDofDouble[variable].resize(n);
    else
        hostPerDofFloat[variable].resize(n);
    // Slot i on the device belongs to atom order[i], so with the order {2,0,1} the first stored
    // value goes to values[2]. setPerDofVariable applies the same mapping in the other direction.
    for (size_t i = 0; i < n; i++) {
        if (wide) {
            const mm_double4& v = hostPerDofDouble[variable][i];
            values[order[i]] = Vec3(v.x, v.y, v.z);
        }
        else {
            const mm_float4& v = hostPerDofFloat[variable][i];
            values[order[i]] = Vec3(v.x, v.y, v.z);
        }
    }
}

void CommonIntegrateCustomStepKernel::setPerDofVariable(ContextImpl& context, int variable, const std::vector<Vec3>& values) {
    (void) context;
    const bool wide = computeContext.getUseDoublePrecision() || computeContext.getUseMixedPrecision();
    const std::vector<int>& order = computeContext.getAtomIndex();
    // Only the host copy is written here. Clearing the device flag makes the next
    // prepareForComputation upload it, and makes the reorder listener permute the host copy if the
    // atoms are reordered first.
    hostValuesCurrent[variable] = true;
    deviceValuesCurrent[variable] = false;
    if (wide) {
        hostPerDofDouble[variable].resize(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            const Vec3& v = values[order[i]];
            hostPerDofDouble[variable][i] = mm_double4(v[0], v[1], v[2], 0);
        }
    }
    else {
        hostPerDofFloat[variable].resize(values.size());
        for (size_t i = 0; i < values.size(); i++) {
            const Vec3& v = values[order[i]];
            hostPerDofFloat[variable][i] = mm_float4((float) v[0], (float) v[1], (float) v[2], 0);
        }
    }
}

void CommonIntegrateCustomStepKernel::uploadGlobalsIfNeeded() {
    if (!deviceGlobalsCurrent) {
        globalValues.upload(hostGlobalValues, true);
        deviceGlobalsCurrent = true;
    }
}

double CommonIntegrateCustomStepKernel::downloadSum() {
    // The host variable must have the width of the device element, 8 or 4 bytes, since the
    // download copies raw bytes.
    const bool wide = computeContext.getUseDoublePrecision() || computeContext.getUseMixedPrecision();
    if (wide) {
        double value;
        summedValue.download(&value, true);
        return value;
    }
    float value;
    summedValue.download(&value, true);
    return value;
}

bool CommonIntegrateCustomStepKernel::evaluateCondition(int step) {
    // New random numbers are drawn at each test, whether or not the condition uses them, so a
    // while loop on a random condition sees fresh values every time round.
    hostExpressionSet.setVariable(uniformVarIndex, RaduVOUtilities::getUniformlyDistributedRandomNumber());
    hostExpressionSet.setVariable(gaussianVarIndex, RaduVOUtilities::getNormallyDistributedRandomNumber());
    hostExpressionSet.setVariable(stepEnergyIndex[step], energy);
    const double lhs = hostExpressions[step][0].evaluate();
    const double rhs = hostExpressions[step][1].evaluate();
    switch (stepComparisons[step]) {
    case CustomIntegratorUtilities::EQUAL:
        return lhs == rhs;
    case CustomIntegratorUtilities::LESS_THAN:
        return lhs < rhs;
    case CustomIntegratorUtilities::GREATER_THAN:
        return lhs > rhs;
    case CustomIntegratorUtilities::NOT_EQUAL:
        return lhs != rhs;
    case CustomIntegratorUtilities::LESS_THAN_OR_EQUAL:
        return lhs <= rhs;
    case CustomIntegratorUtilities::GREATER_THAN_OR_EQUAL:
        return lhs >= rhs;
    }
    throw RaduVOException("Invalid comparison operator");
}

void CommonIntegrateCustomStepKernel::execute(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) {
    ComputeContext& cc = computeContext;
    ContextGuard guard(cc);
    prepareForComputation(context, integrator, forcesAreValid);
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    const int numAtoms = cc.getNumAtoms();
    const int numSteps = (int) stepTypes.size();
    const bool single = !(cc.getUseDoublePrecision() || cc.getUseMixedPrecision());
    // Invalid forces on entry mean that the state has changed since the last step, so energies
    // kept from then no longer apply.
    if (!forcesAreValid)
        savedEnergy.clear();
    int step = 0;
    while (step < numSteps) {
        const int mask = stepGroupMask[step];
        const int lastGroups = context.getLastForceGroups();
        // The force buffer holds one set of groups at a time, so being valid is not enough: the
        // groups last computed must be exactly those this step wants. Energies are kept per mask
        // and need only an entry.
        const bool forcesFit = !stepNeedsForces[step] || (forcesAreValid && lastGroups == mask);
        const bool energyFits = !stepNeedsEnergy[step] || savedEnergy.find(mask) != savedEnergy.end();
        if (!forcesFit || !energyFits) {
            if (forcesAreValid) {
                // Puts the current forces aside before another group overwrites them, if some step
                // uses that mask and they are not saved already. For steps using groups 1, 0 and 1
                // with no change between them, group 1 is computed, saved when group 0 is needed,
                // and copied back for the third step.
                auto saved = savedForces.find(lastGroups);
                if (saved != savedForces.end() && validSavedForces.find(lastGroups) == validSavedForces.end()) {
                    cc.getLongForceBuffer().copyTo(*saved->second);
                    validSavedForces.insert(lastGroups);
                }
            }
            else
                validSavedForces.clear();
            // stepNeedsBoth asks for forces and energy in one evaluation even if this step reads
            // just one of them.
            const bool computeForces = stepNeedsForces[step] || stepNeedsBoth[step];
            const bool computeEnergy = stepNeedsEnergy[step] || stepNeedsBoth[step];
            if (!computeEnergy && validSavedForces.find(mask) != validSavedForces.end()) {
                savedForces[mask]->copyTo(cc.getLongForceBuffer());
                // The buffer now holds other groups than those last computed, so the context is
                // told; otherwise the comparison for the next step would go by the wrong mask.
                context.setLastForceGroups(mask);
                forcesAreValid = true;
            }
            else {
                recordChangedParameters(context);
                energy = context.calcForcesAndEnergy(computeForces, computeEnergy, mask);
                savedEnergy[mask] = energy;
                // Only an evaluation with forces leaves forces in the buffer;
                // after an energy-only one the next force reader must compute them.
                forcesAreValid = computeForces;
                if (needsEnergyParamDerivs) {
                    context.getEnergyParameterDerivatives(energyParamDerivs);
                    // Host expressions read the map directly. The device array is needed only if
                    // some generated kernel contains a deriv() call.
                    if (!derivParameterNames.empty()) {
                        for (size_t i = 0; i < derivParameterNames.size(); i++)
                            hostParamDerivs[i] = energyParamDerivs[derivParameterNames[i]];
                        perDofEnergyParamDerivs.upload(hostParamDerivs, true);
                    }
                }
            }
        }
        if (stepNeedsEnergy[step])
            energy = savedEnergy[mask];
        if (stepNeedsGlobals[step])
            uploadGlobalsIfNeeded();
        int next = step+1;
        // Starts from the result of the analysis; UpdateContextState replaces it with what
        // actually happened.
        bool invalidates = stepInvalidatesForces[step];
        switch (stepTypes[step]) {
        case CustomIntegrator::ComputeGlobal: {
            hostExpressionSet.setVariable(uniformVarIndex, RaduVOUtilities::getUniformlyDistributedRandomNumber());
            hostExpressionSet.setVariable(gaussianVarIndex, RaduVOUtilities::getNormallyDistributedRandomNumber());
            hostExpressionSet.setVariable(stepEnergyIndex[step], energy);
            // The energy was put into the expression set just above under the name this step uses,
            // which may belong to a single force group.
            recordGlobalValue(hostExpressions[step][0].evaluate(), stepTargets[step], integrator);
            break;
        }
        case CustomIntegrator::ComputePerDof:
        case CustomIntegrator::ComputeSum: {
            // The kernel of the run's first step has already done this work. The step still
            // reaches the check after the switch, so a merged step that moves atoms does
            // invalidate the forces.
            if (stepMerged[step])
                break;
            ComputeKernel& kernel = stepKernels[step][0];
            // Reserves the run's Gaussian numbers and passes the index at which they start. The
            // array is fetched after the reservation, so the kernel gets the one the index refers
            // to.
            kernel->setPrimitiveArg(9, integration.prepareRandomNumbers(stepGaussianCount[step]));
            kernel->setArrayArg(8, integration.getRandom());
            kernel->setArrayArg(10, uniformRandoms);
            // The energy argument must have the kernel's real type, float in single precision and
            // double otherwise.
            if (single)
                kernel->setPrimitiveArg(11, (float) energy);
            else
                kernel->setPrimitiveArg(11, energy);
            if (stepUniformCount[step] > 0)
                uniformKernel->execute(numAtoms, 64);
            if (stepTypes[step] == CustomIntegrator::ComputePerDof)
                kernel->execute(numAtoms, 128);
            else {
                // Starts from zero so that an entry the kernel does not write cannot bring a value
                // from an earlier sum into this one.
                cc.clearBuffer(sumBuffer);
                kernel->execute(numAtoms, 128);
                stepKernels[step][1]->execute(sumWorkGroupSize, sumWorkGroupSize);
                recordGlobalValue(downloadSum(), stepTargets[step], integrator);
            }
            break;
        }
        case CustomIntegrator::ConstrainPositions:
            // Without constraints the x steps have written straight to posq, so nothing waits in
            // posDelta. Virtual sites are still placed, because the atoms they depend on may have
            // moved.
            if (hasConstraints) {
                integration.applyConstraints(integrator.getConstraintTolerance());
                stepKernels[step][0]->execute(numAtoms);
            }
            integration.computeVirtualSites();
            break;
        case CustomIntegrator::ConstrainVelocities:
            integration.applyVelocityConstraints(integrator.getConstraintTolerance());
            break;
        case CustomIntegrator::UpdateContextState:
            // The context must have the current parameter values before it updates its state.
            recordChangedParameters(context);
            invalidates = context.updateContextState();
            break;
        case CustomIntegrator::IfBlockStart:
        case CustomIntegrator::WhileBlockStart:
            // A false condition skips to the step after the block end. It must not land on the end
            // itself, since the end of a while block would jump back here.
            if (!evaluateCondition(step))
                next = stepBlockEnd[step]+1;
            break;
        case CustomIntegrator::BlockEnd:
            // The end of a while block holds the index of its start and jumps back there; -1 means
            // that execution simply goes on.
            if (stepBlockEnd[step] != -1)
                next = stepBlockEnd[step];
            break;
        }
        if (invalidates) {
            // The saved forces need no clearing here: the next step that finds its needs unmet
            // sees forcesAreValid false and empties validSavedForces.
            forcesAreValid = false;
            savedEnergy.clear();
        }
        step = next;
    }
    // Makes parameters assigned since the last evaluation visible to the caller as well.
    recordChangedParameters(context);
    // Uses the step size as it stands now. If it began at 0.002 and a step assigned 0.001 to dt,
    // time advances by 0.001.
    cc.setTime(cc.getTime()+integrator.getStepSize());
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
    if (cc.getAtomsWereReordered()) {
        // The force buffer and the saved copies are stored by device slot, so after a reordering
        // they would belong to the wrong atoms.
        forcesAreValid = false;
        validSavedForces.clear();
    }
}

// Evaluates the integrator's own kinetic energy expression per atom and reduces it with the same
// sum buffers as the sum steps. It overwrites sumBuffer and summedValue, which is harmless because
// execute reads each sum immediately after computing it.
double CommonIntegrateCustomStepKernel::computeKineticEnergy(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) {
    ComputeContext& cc = computeContext;
    ContextGuard guard(cc);
    prepareForComputation(context, integrator, forcesAreValid);
    cc.clearBuffer(sumBuffer);
    keKernel->setArrayArg(8, cc.getIntegrationUtilities().getRandom());
    // No Gaussian numbers are reserved for this kernel, so the start index is simply 0.
    keKernel->setPrimitiveArg(9, 0);
    keKernel->execute(cc.getNumAtoms());
    keSumKernel->execute(sumWorkGroupSize, sumWorkGroupSize);
    return downloadSum();
}

} // namespace RaduVO
