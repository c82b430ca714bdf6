/*
 * Stores an integration algorithm as a list of computation steps with global and per-DOF
 * variables, and has a kernel run it. Until a context is bound, variable values live in this
 * object; initialize copies them into the kernel, and from then on the getters and setters work on
 * the kernel's values. Calls that change the algorithm's structure are refused while bound,
 * whereas stepping, kinetic energy and checkpoints need a bound context. The checkpoint methods
 * must read and write the same fields in the same order.
 */
#include "raduvo/CustomIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/TabulatedFunction.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <cstdint>
#include <istream>
#include <ostream>

namespace RaduVO {

CustomIntegrator::CustomIntegrator(double stepSize) : kineticEnergy("m*v*v/2"), randomNumberSeed(0) {
    setStepSize(stepSize);
}

// Tables given to addTabulatedFunction belong to the integrator and are freed with it.
CustomIntegrator::~CustomIntegrator() {
    for (TabulatedFunction* function : functions)
        delete function;
}

// Variable values are pushed to the kernel once, in initialize, so a variable added later would
// have no starting value there.
void CustomIntegrator::checkUnbound() const {
    if (context != nullptr)
        throw RaduVOException("CustomIntegrator: cannot be modified while bound to a Context");
}

void CustomIntegrator::checkBound() const {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
}

void CustomIntegrator::step(int steps) {
    checkBound();
    if (steps < 0)
        throw RaduVOException("CustomIntegrator: the number of steps must not be negative");
    // The validity flag goes into the kernel call and then back to the context, so each step
    // starts from the state the one before left. Zero steps does nothing.
    for (int i = 0; i < steps; i++) {
        bool valid = context->getForcesValid();
        kernel.getAs<IntegrateCustomStepKernel>().execute(*context, *this, valid);
        context->setForcesValid(valid);
    }
}

int CustomIntegrator::addGlobalVariable(const std::string& name, double initialValue) {
    checkUnbound();
    globalNames.push_back(name);
    globalValues.push_back(initialValue);
    return (int) globalNames.size()-1;
}

int CustomIntegrator::addPerDofVariable(const std::string& name, double initialValue) {
    checkUnbound();
    perDofNames.push_back(name);
    perDofInitial.push_back(initialValue);
    // An empty entry means that no values were set one by one; initialize then fills the variable
    // from perDofInitial. The three per-DOF vectors share one index and must grow together.
    perDofValues.emplace_back();
    return (int) perDofNames.size()-1;
}

int CustomIntegrator::getNumGlobalVariables() const {
    return (int) globalNames.size();
}

int CustomIntegrator::getNumPerDofVariables() const {
    return (int) perDofNames.size();
}

// The negative test comes first, because a negative index cast to size_t would turn into a huge
// number.
static void checkIndex(int index, size_t size, const char* what) {
    if (index < 0 || (size_t) index >= size)
        throw RaduVOException(std::string("CustomIntegrator: ")+what+" index out of range");
}

const std::string& CustomIntegrator::getGlobalVariableName(int index) const {
    checkIndex(index, globalNames.size(), "global variable");
    return globalNames[index];
}

const std::string& CustomIntegrator::getPerDofVariableName(int index) const {
    checkIndex(index, perDofNames.size(), "per-DOF variable");
    return perDofNames[index];
}

double CustomIntegrator::getGlobalVariable(int index) const {
    checkIndex(index, globalNames.size(), "global variable");
    // Before binding, the stored value is the current one. Afterwards the kernel holds it, and
    // globalValues keeps what was set before.
    if (context == nullptr)
        return globalValues[index];
    std::vector<double> values;
    kernel.getAs<const IntegrateCustomStepKernel>().getGlobalVariables(*context, values);
    return values[index];
}

void CustomIntegrator::setGlobalVariable(int index, double value) {
    checkIndex(index, globalNames.size(), "global variable");
    if (context == nullptr) {
        globalValues[index] = value;
        return;
    }
    // The kernel takes the globals as one full vector, so all are read, one is replaced and all
    // are written back. Leaving out the read would overwrite the other variables.
    std::vector<double> values;
    kernel.getAs<IntegrateCustomStepKernel>().getGlobalVariables(*context, values);
    values[index] = value;
    kernel.getAs<IntegrateCustomStepKernel>().setGlobalVariables(*context, values);
}

// Returns the first match, so if two variables share a name only the earlier one can be reached by
// name. An unknown name throws instead of giving -1, so callers can use the result as an index
// directly.
static int findName(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == name)
            return (int) i;
    throw RaduVOException("CustomIntegrator: Illegal global variable name: "+name);
}

double CustomIntegrator::getGlobalVariableByName(const std::string& name) const {
    return getGlobalVariable(findName(globalNames, name));
}

void CustomIntegrator::setGlobalVariableByName(const std::string& name, double value) {
    setGlobalVariable(findName(globalNames, name), value);
}

void CustomIntegrator::getPerDofVariable(int index, std::vector<Vec3>& values) const {
    checkIndex(index, perDofNames.size(), "per-DOF variable");
    if (context == nullptr)
        values = perDofValues[index];
    else
        kernel.getAs<const IntegrateCustomStepKernel>().getPerDofVariable(*context, index, values);
}

// Before binding, a vector of any length is stored, as the particle count is not known yet;
// initialize checks it later. Passing an empty vector brings back the initial value given to
// addPerDofVariable.
void CustomIntegrator::setPerDofVariable(int index, const std::vector<Vec3>& values) {
    checkIndex(index, perDofNames.size(), "per-DOF variable");
    if (context == nullptr) {
        perDofValues[index] = values;
        return;
    }
    // Once bound, the count is known, so a wrong length is refused before the kernel sees it.
    if ((int) values.size() != context->getSystem().getNumParticles())
        throw RaduVOException("CustomIntegrator: the number of values does not match the number of particles");
    kernel.getAs<IntegrateCustomStepKernel>().setPerDofVariable(*context, index, values);
}

// All the add and block methods end up here, so steps are kept in call order and the check for a
// bound context sits in one place.
int CustomIntegrator::addComputation(ComputationType type, const std::string& variable, const std::string& expression) {
    checkUnbound();
    computations.push_back({type, variable, expression});
    return (int) computations.size()-1;
}

int CustomIntegrator::addComputeGlobal(const std::string& variable, const std::string& expression) {
    return addComputation(ComputeGlobal, variable, expression);
}

int CustomIntegrator::addComputePerDof(const std::string& variable, const std::string& expression) {
    return addComputation(ComputePerDof, variable, expression);
}

int CustomIntegrator::addComputeSum(const std::string& variable, const std::string& expression) {
    return addComputation(ComputeSum, variable, expression);
}

// Step kinds without a target or formula store empty strings, which getComputationStep hands back
// as they are.
int CustomIntegrator::addConstrainPositions() {
    return addComputation(ConstrainPositions, "", "");
}

int CustomIntegrator::addConstrainVelocities() {
    return addComputation(ConstrainVelocities, "", "");
}

int CustomIntegrator::addUpdateContextState() {
    return addComputation(UpdateContextState, "", "");
}

// The condition goes in the expression field and the variable stays empty. The steps added between
// this call and endBlock form the body, so the order of calls sets the nesting.
int CustomIntegrator::beginIfBlock(const std::string& condition) {
    return addComputation(IfBlockStart, "", condition);
}

int CustomIntegrator::beginWhileBlock(const std::string& condition) {
    return addComputation(WhileBlockStart, "", condition);
}

int CustomIntegrator::endBlock() {
    return addComputation(BlockEnd, "", "");
}

int CustomIntegrator::getNumComputations() const {
    return (int) computations.size();
}

void CustomIntegrator::getComputationStep(int index, ComputationType& type, std::string& variable, std::string& expression) const {
    checkIndex(index, computations.size(), "computation");
    type = computations[index].type;
    variable = computations[index].variable;
    expression = computations[index].expression;
}

// Ownership passes to the integrator. Function and name are appended together so that one index
// serves both vectors.
int CustomIntegrator::addTabulatedFunction(const std::string& name, TabulatedFunction* function) {
    checkUnbound();
    functions.push_back(function);
    functionNames.push_back(name);
    return (int) functions.size()-1;
}

int CustomIntegrator::getNumTabulatedFunctions() const {
    return (int) functions.size();
}

const TabulatedFunction& CustomIntegrator::getTabulatedFunction(int index) const {
    checkIndex(index, functions.size(), "tabulated function");
    return *functions[index];
}

TabulatedFunction& CustomIntegrator::getTabulatedFunction(int index) {
    checkIndex(index, functions.size(), "tabulated function");
    return *functions[index];
}

const std::string& CustomIntegrator::getTabulatedFunctionName(int index) const {
    checkIndex(index, functions.size(), "tabulated function");
    return functionNames[index];
}

const std::string& CustomIntegrator::getKineticEnergyExpression() const {
    return kineticEnergy;
}

void CustomIntegrator::setKineticEnergyExpression(const std::string& expression) {
    checkUnbound();
    kineticEnergy = expression;
}

int CustomIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void CustomIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

// Moves the stored variable values into a new kernel. Per-DOF lengths are checked first, so a
// mismatch throws before the kernel is created.
void CustomIntegrator::initialize(ContextImpl& contextImpl) {
    const int numParticles = contextImpl.getSystem().getNumParticles();
    for (size_t i = 0; i < perDofValues.size(); i++)
        if (!perDofValues[i].empty() && (int) perDofValues[i].size() != numParticles)
            throw RaduVOException("CustomIntegrator: the number of values of per-DOF variable "+perDofNames[i]+
                                  " does not match the number of particles");
    kernel = contextImpl.getPlatform().createKernel(IntegrateCustomStepKernel::Name(), contextImpl);
    IntegrateCustomStepKernel& k = kernel.getAs<IntegrateCustomStepKernel>();
    // The kernel has to be initialized before any variable is written to it.
    k.initialize(contextImpl.getSystem(), *this);
    k.setGlobalVariables(contextImpl, globalValues);
    for (size_t i = 0; i < perDofValues.size(); i++) {
        // Spreads the single initial value over every component: with 5 particles and 1.5, the
        // kernel gets five vectors of 1.5, 1.5, 1.5.
        if (perDofValues[i].empty()) {
            const double v = perDofInitial[i];
            k.setPerDofVariable(contextImpl, (int) i, std::vector<Vec3>(numParticles, Vec3(v, v, v)));
        }
        else
            k.setPerDofVariable(contextImpl, (int) i, perDofValues[i]);
    }
}

// Replaces the kernel handle with an empty one. Values changed while bound are not copied back, so
// globalValues and perDofValues still hold what was set before binding.
void CustomIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> CustomIntegrator::getKernelNames() {
    return {IntegrateCustomStepKernel::Name()};
}

// Passes the validity flag through the kernel call and back to the context, just as step does.
double CustomIntegrator::computeKineticEnergy() {
    checkBound();
    bool valid = context->getForcesValid();
    double ke = kernel.getAs<IntegrateCustomStepKernel>().computeKineticEnergy(*context, *this, valid);
    context->setForcesValid(valid);
    return ke;
}

// Writes the global count, the globals, then three doubles per particle for each per-DOF variable,
// all in the machine's own byte order. With 2 globals, 1 per-DOF variable and 10 particles that is
// 4 + 16 + 240 = 260 bytes.
void CustomIntegrator::createCheckpoint(std::ostream& stream) const {
    checkBound();
    const IntegrateCustomStepKernel& k = kernel.getAs<const IntegrateCustomStepKernel>();
    std::vector<double> values;
    k.getGlobalVariables(*context, values);
    int32_t count = (int32_t) values.size();
    stream.write((const char*) &count, sizeof(count));
    stream.write((const char*) values.data(), sizeof(double)*values.size());
    for (int i = 0; i < getNumPerDofVariables(); i++) {
        std::vector<Vec3> v;
        k.getPerDofVariable(*context, i, v);
        for (const Vec3& p : v) {
            // Copying the components out fixes the record at three doubles, whatever the layout of
            // Vec3.
            const double xyz[3] = {p[0], p[1], p[2]};
            stream.write((const char*) xyz, sizeof(xyz));
        }
    }
}

// Reads everything into local vectors before it touches the kernel, so a stream that ends early
// throws and leaves the current variables unchanged.
void CustomIntegrator::loadCheckpoint(std::istream& stream) {
    checkBound();
    IntegrateCustomStepKernel& k = kernel.getAs<IntegrateCustomStepKernel>();
    int32_t count = 0;
    stream.read((char*) &count, sizeof(count));
    // The count must be checked before it is used as a vector size below. A failed read is caught
    // here as well.
    if (!stream || count != getNumGlobalVariables())
        throw RaduVOException("CustomIntegrator: the checkpoint does not match the integrator");
    std::vector<double> values(count);
    stream.read((char*) values.data(), sizeof(double)*count);
    const int n = context->getSystem().getNumParticles();
    // The per-DOF sizes are not in the stream; they come from this integrator and its System,
    // which must therefore match those that wrote the checkpoint.
    std::vector<std::vector<Vec3>> perDof(getNumPerDofVariables(), std::vector<Vec3>(n));
    for (auto& v : perDof)
        for (Vec3& p : v) {
            double xyz[3] = {0, 0, 0};
            stream.read((char*) xyz, sizeof(xyz));
            p = Vec3(xyz[0], xyz[1], xyz[2]);
        }
    // One test covers all the reads above, because a stream that has failed stays failed.
    if (!stream)
        throw RaduVOException("CustomIntegrator: the checkpoint does not match the integrator");
    k.setGlobalVariables(*context, values);
    for (size_t i = 0; i < perDof.size(); i++)
        k.setPerDofVariable(*context, (int) i, perDof[i]);
}

} // namespace RaduVO
