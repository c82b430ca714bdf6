#ifndef RADUVO_CUSTOMINTEGRATOR_H_
#define RADUVO_CUSTOMINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"
#include "raduvo/Vec3.h"
#include <string>
#include <vector>

namespace RaduVO {

class TabulatedFunction;

/**
 * An integrator defined by a list of computation steps over named variables,
 * driven by the kernel "IntegrateCustomStep". Global variables hold one
 * value, per-DOF variables one Vec3 per particle. Besides them the steps may
 * read x, v, f (fN for force group N), m, dt, energy (energyN), gaussian,
 * uniform and the context parameters. While bound to a Context, variable
 * values live in the kernel; the step list, the variables and the tabulated
 * functions can no longer be changed.
 */
class CustomIntegrator : public Integrator {
public:
    enum ComputationType {
        ComputeGlobal = 0, ComputePerDof = 1, ComputeSum = 2, ConstrainPositions = 3,
        ConstrainVelocities = 4, UpdateContextState = 5, IfBlockStart = 6, WhileBlockStart = 7, BlockEnd = 8
    };
    explicit CustomIntegrator(double stepSize);
    ~CustomIntegrator() override;
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;

    int addGlobalVariable(const std::string& name, double initialValue);
    int addPerDofVariable(const std::string& name, double initialValue);
    int getNumGlobalVariables() const;
    int getNumPerDofVariables() const;
    const std::string& getGlobalVariableName(int index) const;
    const std::string& getPerDofVariableName(int index) const;
    double getGlobalVariable(int index) const;
    void setGlobalVariable(int index, double value);
    double getGlobalVariableByName(const std::string& name) const;
    void setGlobalVariableByName(const std::string& name, double value);
    /** One Vec3 per particle, in System order. */
    void getPerDofVariable(int index, std::vector<Vec3>& values) const;
    void setPerDofVariable(int index, const std::vector<Vec3>& values);

    int addComputeGlobal(const std::string& variable, const std::string& expression);
    int addComputePerDof(const std::string& variable, const std::string& expression);
    int addComputeSum(const std::string& variable, const std::string& expression);
    int addConstrainPositions();
    int addConstrainVelocities();
    int addUpdateContextState();
    int beginIfBlock(const std::string& condition);
    int beginWhileBlock(const std::string& condition);
    int endBlock();
    int getNumComputations() const;
    /** For if and while steps expression is the condition; steps without one give "". */
    void getComputationStep(int index, ComputationType& type, std::string& variable, std::string& expression) const;

    /** The integrator takes ownership of function. */
    int addTabulatedFunction(const std::string& name, TabulatedFunction* function);
    int getNumTabulatedFunctions() const;
    const TabulatedFunction& getTabulatedFunction(int index) const;
    TabulatedFunction& getTabulatedFunction(int index);
    const std::string& getTabulatedFunctionName(int index) const;

    /** The per-DOF expression summed over all degrees of freedom (default "m*v*v/2"). */
    const std::string& getKineticEnergyExpression() const;
    void setKineticEnergyExpression(const std::string& expression);
    /** Seed of the random numbers (0: a new seed for every context). */
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
    /** The global values (int32 count, doubles), then each per-DOF variable as N Vec3 of doubles. */
    void createCheckpoint(std::ostream& stream) const override;
    void loadCheckpoint(std::istream& stream) override;
private:
    struct Computation {
        ComputationType type;
        std::string variable, expression;
    };
    void checkUnbound() const;
    void checkBound() const;
    int addComputation(ComputationType type, const std::string& variable, const std::string& expression);
    std::vector<std::string> globalNames, perDofNames;
    std::vector<double> globalValues;
    /** Per-DOF values given before binding (empty: every particle gets the initial value). */
    std::vector<std::vector<Vec3>> perDofValues;
    std::vector<double> perDofInitial;
    std::vector<Computation> computations;
    std::vector<std::string> functionNames;
    std::vector<TabulatedFunction*> functions;
    std::string kineticEnergy;
    int randomNumberSeed;
    Kernel kernel;
};

} // namespace RaduVO

#endif
