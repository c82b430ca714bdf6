/*
 * Evaluates an energy that is a function of collective variables, each computed by an inner
 * context. Initialization compiles the energy expression and its derivatives, ties them to
 * host-side value arrays, and builds three device kernels: one copies state inward, one saves a
 * variable's forces, and one adds the weighted forces to the outer buffer. An evaluation runs them
 * in that order, with the host expressions evaluated between the last two. The two contexts may
 * order atoms differently, so reorder listeners maintain an inverse order for each. Tabulated
 * functions are reached through wrappers, which lets an update swap them without compiling the
 * expressions again.
 */
#include "CommonCalcCustomCVForceKernel.h"
#include "CommonKernelSources.h"
#include "ContextGuard.h"
#include "dirado/Parser.h"
#include "raduvo/CustomCVForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/ReferenceTabulatedFunction.h"

#include <map>
#include <sstream>

namespace RaduVO {

CommonCalcCustomCVForceKernel::CommonCalcCustomCVForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
        CalcCustomCVForceKernel(name, platform), cc(cc), hasInitializedListeners(false) {
}

CommonCalcCustomCVForceKernel::~CommonCalcCustomCVForceKernel() {
    for (Dirado::CustomFunction* function : tabulatedFunctions)
        delete function;
}

void CommonCalcCustomCVForceKernel::initialize(const System& system, const CustomCVForce& force, ContextImpl& innerContext) {
    (void) system;
    ContextGuard guard(cc);
    const int numVariables = force.getNumCollectiveVariables();
    for (int i = 0; i < force.getNumGlobalParameters(); i++)
        globalParameterNames.push_back(force.getGlobalParameterName(i));
    for (int i = 0; i < numVariables; i++)
        variableNames.push_back(force.getCollectiveVariableName(i));
    for (int i = 0; i < force.getNumEnergyParameterDerivatives(); i++) {
        paramDerivNames.push_back(force.getEnergyParameterDerivativeName(i));
        cc.addEnergyParameterDerivative(paramDerivNames.back());
    }

    // The expressions call the kernel's current copy of each table through a wrapper.
    std::map<std::string, Dirado::CustomFunction*> functions;
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        tabulatedFunctions.push_back(createReferenceTabulatedFunction(force.getTabulatedFunction(i)));
        // The wrapper stores the slot number i and a reference to the member vector, not the table
        // itself, so later growth of the vector or replacement of a table does not leave it with a
        // stale pointer.
        functions[force.getTabulatedFunctionName(i)] = new TabulatedFunctionWrapper(tabulatedFunctions, i);
    }
    try {
        // One parsed expression serves as the source of all derivatives: one per collective
        // variable, and one per requested parameter.
        Dirado::ParsedExpression expression = Dirado::Parser::parse(force.getEnergyFunction(), functions).optimize();
        energyExpression = expression.createCompiledExpression();
        for (const std::string& name : variableNames)
            variableDerivExpressions.push_back(expression.differentiate(name).optimize().createCompiledExpression());
        for (const std::string& name : paramDerivNames)
            paramDerivExpressions.push_back(expression.differentiate(name).optimize().createCompiledExpression());
    }
    catch (...) {
        // If parsing or differentiation throws, the wrappers are freed here, while the tables stay
        // in the member vector, which the destructor clears.
        for (auto& entry : functions)
            delete entry.second;
        throw;
    }
    // The originals are done once the expressions are compiled. A copy made by clone() has its own
    // reference to the vector and its own slot number, so it does not depend on them.
    for (auto& entry : functions)
        delete entry.second;

    // Both vectors get their final size before the addresses of their elements are taken. Resizing
    // either one later would leave the compiled expressions pointing at released memory; new
    // values must be written in place.
    globalValues.assign(globalParameterNames.size(), 0.0);
    cvValues.assign(numVariables, 0.0);
    std::map<std::string, double*> locations;
    for (size_t i = 0; i < globalParameterNames.size(); i++)
        locations[globalParameterNames[i]] = &globalValues[i];
    for (int i = 0; i < numVariables; i++)
        locations[variableNames[i]] = &cvValues[i];
    energyExpression.setVariableLocations(locations);
    for (Dirado::CompiledExpression& e : variableDerivExpressions)
        e.setVariableLocations(locations);
    for (Dirado::CompiledExpression& e : paramDerivExpressions)
        e.setVariableLocations(locations);

    // Parameter derivatives known to the inner context are registered with the outer one as well,
    // because execute adds their chain-rule share to the outer workspace under the same names.
    ComputeContext& innerCC = getInnerComputeContext(innerContext);
    for (const std::string& name : innerCC.getEnergyParamDerivNames())
        cc.addEnergyParameterDerivative(name);

    const int paddedNumAtoms = cc.getPaddedNumAtoms();
    for (int i = 0; i < numVariables; i++) {
        cvForces.emplace_back(new ComputeArray());
        // Each variable gets its own buffer of three 8-byte values per padded atom. The forces
        // must be kept apart until all variables are known, since the factors dE/dv depend on the
        // full set of values.
        cvForces.back()->initialize(cc, 3*paddedNumAtoms, 8, "cvForce");
    }
    invAtomOrder.initialize<int>(cc, paddedNumAtoms, "invAtomOrder");
    innerInvAtomOrder.initialize<int>(cc, paddedNumAtoms, "innerInvAtomOrder");

    // The kernel source is generated to fit the number of variables. Two variables give the
    // parameters force0, dEdV0, force1, dEdV1 and two add statements. The product is cast back to
    // a 64-bit integer: a stored force of 1001 with dEdV = 0.5 contributes 500.
    std::stringstream arguments, add;
    for (int i = 0; i < numVariables; i++) {
        arguments << ", GLOBAL mm_long * RESTRICT force" << i << ", real dEdV" << i;
        add << "forces[i] += (mm_long) (force" << i << "[i]*dEdV" << i << ");\n";
    }
    std::map<std::string, std::string> replacements;
    replacements["PARAMETER_ARGUMENTS"] = arguments.str();
    replacements["ADD_FORCES"] = add.str();
    ComputeProgram program = cc.compileProgram(cc.replaceStrings(CommonKernelSources::customCVForce, replacements));
    copyStateKernel = program->createKernel("copyState");
    copyForcesKernel = program->createKernel("copyForces");
    addForcesKernel = program->createKernel("addForces");

    const int numAtoms = cc.getNumAtoms();
    copyStateKernel->addArrayArg(cc.getPosq());
    copyStateKernel->addArrayArg(innerCC.getPosq());
    // Arguments are positional, so the two correction arrays move the velocities from places 2 and
    // 3 to places 4 and 5.
    if (cc.getUseMixedPrecision()) {
        copyStateKernel->addArrayArg(cc.getPosqCorrection());
        copyStateKernel->addArrayArg(innerCC.getPosqCorrection());
    }
    copyStateKernel->addArrayArg(cc.getVelm());
    copyStateKernel->addArrayArg(innerCC.getVelm());
    // The outer atom index leads from an outer position to the System index, and the inner inverse
    // order leads from there to the inner position.
    copyStateKernel->addArrayArg(cc.getAtomIndexArray());
    copyStateKernel->addArrayArg(innerInvAtomOrder);
    copyStateKernel->addPrimitiveArg(numAtoms);
    // Place 0 is kept free for the destination, which execute sets to the buffer of the current
    // variable before each run.
    copyForcesKernel->addEmptyArg();
    copyForcesKernel->addArrayArg(invAtomOrder);
    // Here the mapping goes the other way: the inner atom index gives the System index, and the
    // outer inverse order gives the outer position.
    copyForcesKernel->addArrayArg(innerCC.getLongForceBuffer());
    copyForcesKernel->addArrayArg(innerCC.getAtomIndexArray());
    copyForcesKernel->addPrimitiveArg(numAtoms);
    copyForcesKernel->addPrimitiveArg(paddedNumAtoms);
    addForcesKernel->addArrayArg(cc.getLongForceBuffer());
    addForcesKernel->addPrimitiveArg((int) cc.getLongForceBuffer().getSize());
    // Each variable reserves two places, its force buffer and its factor, in the order in which
    // the generated parameter list declares them.
    for (int i = 0; i < numVariables; i++) {
        addForcesKernel->addEmptyArg();
        addForcesKernel->addEmptyArg();
    }

    // Molecules of the outer context must respect the inner forces' identities.
    for (ComputeForceInfo* info : innerCC.getForceInfos())
        cc.addForce(new ForceInfo(*info));
}

void CommonCalcCustomCVForceKernel::copyState(ContextImpl& context, ContextImpl& innerContext) {
    ContextGuard guard(cc);
    ComputeContext& innerCC = getInnerComputeContext(innerContext);
    // Listeners are attached on the first copy and run once by hand, because the inverse orders
    // have no content until then and the kernel below needs them. Later reorderings reach them
    // through their contexts. The flag prevents a second pair from being added.
    if (!hasInitializedListeners) {
        hasInitializedListeners = true;
        ReorderListener* outer = new ReorderListener(cc, invAtomOrder);
        ReorderListener* inner = new ReorderListener(innerCC, innerInvAtomOrder);
        cc.addReorderListener(outer);
        innerCC.addReorderListener(inner);
        outer->execute();
        inner->execute();
    }
    // Besides the arrays copied on the device, the box, time and parameters are host-side state
    // and are transferred separately. Each parameter of the inner context is looked up by name in
    // the outer one.
    copyStateKernel->execute(cc.getNumAtoms());
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    innerContext.setPeriodicBoxVectors(a, b, c);
    innerContext.setTime(context.getTime());
    for (const auto& parameter : innerContext.getParameters())
        innerContext.setParameter(parameter.first, context.getParameter(parameter.first));
}

double CommonCalcCustomCVForceKernel::execute(ContextImpl& context, ContextImpl& innerContext, bool includeForces,
                                              bool includeEnergy) {
    (void) includeForces;
    (void) includeEnergy;
    // The inner context must hold the current state before any variable is evaluated.
    copyState(context, innerContext);
    const int numVariables = (int) variableNames.size();
    std::vector<std::map<std::string, double>> innerDerivatives(numVariables);
    for (int i = 0; i < numVariables; i++) {
        // The last argument is a bit mask of force groups, so variable 3 is evaluated with 1 << 3
        // = 8. The returned energy is the value of the variable.
        cvValues[i] = innerContext.calcForcesAndEnergy(true, true, 1 << i);
        ContextGuard guard(cc);
        // Forces and parameter derivatives must be fetched before the next pass, whose evaluation
        // replaces the inner results.
        copyForcesKernel->setArrayArg(0, *cvForces[i]);
        copyForcesKernel->execute(cc.getNumAtoms());
        innerContext.getEnergyParameterDerivatives(innerDerivatives[i]);
    }
    ContextGuard guard(cc);
    // The compiled expressions read globalValues and cvValues through stored addresses, so both
    // must be filled before the first evaluate call.
    for (size_t i = 0; i < globalParameterNames.size(); i++)
        globalValues[i] = context.getParameter(globalParameterNames[i]);
    const double energy = energyExpression.evaluate();
    std::vector<double> dEdV(numVariables);
    for (int i = 0; i < numVariables; i++) {
        dEdV[i] = variableDerivExpressions[i].evaluate();
        // Places 0 and 1 hold the outer force buffer and its size, so variable 0 uses 2 and 3, and
        // variable 1 uses 4 and 5.
        addForcesKernel->setArrayArg(2*i+2, *cvForces[i]);
        // The kernel declares the factor as real, so the host value must be passed with the
        // matching width.
        if (cc.getUseDoublePrecision())
            addForcesKernel->setPrimitiveArg(2*i+3, dEdV[i]);
        else
            addForcesKernel->setPrimitiveArg(2*i+3, (float) dEdV[i]);
    }
    addForcesKernel->execute(cc.getNumAtoms());
    if (!paramDerivNames.empty()) {
        // Contributions are added to the workspace, not assigned, as one parameter can appear both
        // in the energy expression and inside several variables.
        std::map<std::string, double>& workspace = cc.getEnergyParamDerivWorkspace();
        for (size_t i = 0; i < paramDerivNames.size(); i++)
            workspace[paramDerivNames[i]] += paramDerivExpressions[i].evaluate();
        // For E = k*v with k = 2 and an inner derivative dv/dp = 3, this adds 2*3 = 6 to the entry
        // of p.
        for (int i = 0; i < numVariables; i++)
            for (const auto& derivative : innerDerivatives[i])
                workspace[derivative.first] += dEdV[i]*derivative.second;
    }
    return energy;
}

void CommonCalcCustomCVForceKernel::copyParametersToContext(ContextImpl& context, const CustomCVForce& force) {
    (void) context;
    if (force.getNumTabulatedFunctions() != (int) tabulatedFunctions.size())
        throw RaduVOException("updateParametersInContext: The number of tabulated functions has changed");
    // Build every new table before replacing any.
    std::vector<Dirado::CustomFunction*> fresh;
    // If creating a table throws, the new ones made so far are freed and the kernel keeps its old
    // set untouched.
    try {
        for (int i = 0; i < force.getNumTabulatedFunctions(); i++)
            fresh.push_back(createReferenceTabulatedFunction(force.getTabulatedFunction(i)));
    }
    catch (...) {
        for (Dirado::CustomFunction* function : fresh)
            delete function;
        throw;
    }
    // Each new table takes the slot of the old one, so the wrappers inside the compiled
    // expressions find it at their next call.
    for (size_t i = 0; i < fresh.size(); i++) {
        delete tabulatedFunctions[i];
        tabulatedFunctions[i] = fresh[i];
    }
}

CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper::TabulatedFunctionWrapper(
        std::vector<Dirado::CustomFunction*>& functions, int index) : functions(functions), index(index) {
}

int CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper::getNumArguments() const {
    return functions[index]->getNumArguments();
}

double CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper::evaluate(const double* arguments) const {
    return functions[index]->evaluate(arguments);
}

double CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper::evaluateDerivative(const double* arguments,
                                                                                    const int* derivOrder) const {
    return functions[index]->evaluateDerivative(arguments, derivOrder);
}

// The copy refers to the same vector and slot, so it also follows later table replacements. The
// vector belongs to the kernel and must outlive each copy.
Dirado::CustomFunction* CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper::clone() const {
    return new TabulatedFunctionWrapper(functions, index);
}

// The reference is stored without taking ownership, so the inner object must live as long as this
// one.
CommonCalcCustomCVForceKernel::ForceInfo::ForceInfo(ComputeForceInfo& force) : force(force) {
}

bool CommonCalcCustomCVForceKernel::ForceInfo::areParticlesIdentical(int particle1, int particle2) {
    return force.areParticlesIdentical(particle1, particle2);
}

int CommonCalcCustomCVForceKernel::ForceInfo::getNumParticleGroups() {
    return force.getNumParticleGroups();
}

void CommonCalcCustomCVForceKernel::ForceInfo::getParticlesInGroup(int index, std::vector<int>& particles) {
    force.getParticlesInGroup(index, particles);
}

bool CommonCalcCustomCVForceKernel::ForceInfo::areGroupsIdentical(int group1, int group2) {
    return force.areGroupsIdentical(group1, group2);
}

CommonCalcCustomCVForceKernel::ReorderListener::ReorderListener(ComputeContext& context, ArrayInterface& invAtomOrder) :
        context(context), invAtomOrder(invAtomOrder) {
}

// For the order {2, 0, 1} the inverse is {1, 2, 0}: System atom 2 sits at position 0, atom 0 at
// position 1 and atom 1 at position 2. Entries of the padded length that no atom claims stay 0.
void CommonCalcCustomCVForceKernel::ReorderListener::execute() {
    std::vector<int> inverse(context.getPaddedNumAtoms(), 0);
    const std::vector<int>& order = context.getAtomIndex();
    for (size_t i = 0; i < order.size(); i++)
        inverse[order[i]] = (int) i;
    invAtomOrder.upload(inverse);
}

} // namespace RaduVO
