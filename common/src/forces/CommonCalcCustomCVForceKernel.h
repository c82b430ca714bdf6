#ifndef RADUVO_COMMONCALCCUSTOMCVFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMCVFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "dirado/CompiledExpression.h"
#include "dirado/CustomFunction.h"
#include "raduvo/internal/CoreKernels.h"
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The collective-variable force. Each evaluation copies the outer positions
 * and velocities into the inner context, evaluates collective variable i
 * there (force group i), copies its forces out in outer atom order,
 * evaluates E and its derivatives on the host with Dirado, and adds
 * sum_i dE/dv_i F_i to the outer forces on the device. Requested parameter
 * derivatives: dE/dp of E's own globals plus, by the chain rule, dE/dv_i
 * times the inner derivatives of variable i.
 *
 * Abstract: getInnerComputeContext names the device context of the inner
 * context on which the variables are evaluated.
 */
class CommonCalcCustomCVForceKernel : public CalcCustomCVForceKernel {
public:
    CommonCalcCustomCVForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcCustomCVForceKernel() override;
    void initialize(const System& system, const CustomCVForce& force, ContextImpl& innerContext) override;
    /** Returns E (both flags are ignored: forces are always added). */
    double execute(ContextImpl& context, ContextImpl& innerContext, bool includeForces, bool includeEnergy) override;
    /** Outer positions, velocities, box, time and the parameters the inner context defines, into the inner context. */
    void copyState(ContextImpl& context, ContextImpl& innerContext) override;
    /**
     * Replaces the tabulated functions with the force's current ones; the
     * number of functions must not have changed.
     */
    void copyParametersToContext(ContextImpl& context, const CustomCVForce& force) override;
    virtual ComputeContext& getInnerComputeContext(ContextImpl& innerContext) = 0;

    class TabulatedFunctionWrapper;
    class ForceInfo;
    class ReorderListener;
private:
    ComputeContext& cc;
    bool hasInitializedListeners;
    Dirado::CompiledExpression energyExpression;
    std::vector<std::string> variableNames, paramDerivNames, globalParameterNames;
    std::vector<Dirado::CompiledExpression> variableDerivExpressions, paramDerivExpressions;
    std::vector<std::unique_ptr<ComputeArray>> cvForces;   // per variable: its forces, fixed point, outer order
    std::vector<double> globalValues, cvValues;            // the expressions' variable storage
    std::vector<Dirado::CustomFunction*> tabulatedFunctions;   // evaluable copies, owned
    ComputeArray invAtomOrder, innerInvAtomOrder;          // System index -> position, outer and inner
    ComputeKernel copyStateKernel, copyForcesKernel, addForcesKernel;
};

/** A tabulated function of the expressions that always calls the kernel's current copy. */
class CommonCalcCustomCVForceKernel::TabulatedFunctionWrapper : public Dirado::CustomFunction {
public:
    TabulatedFunctionWrapper(std::vector<Dirado::CustomFunction*>& functions, int index);
    int getNumArguments() const override;
    double evaluate(const double* arguments) const override;
    double evaluateDerivative(const double* arguments, const int* derivOrder) const override;
    Dirado::CustomFunction* clone() const override;
private:
    std::vector<Dirado::CustomFunction*>& functions;
    int index;
};

/** Forwards to a force-information object of the inner context. */
class CommonCalcCustomCVForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(ComputeForceInfo& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    ComputeForceInfo& force;
};

/** Rebuilds an inverse atom order (System index -> position) after its context reordered atoms. */
class CommonCalcCustomCVForceKernel::ReorderListener : public ComputeContext::ReorderListener {
public:
    ReorderListener(ComputeContext& context, ArrayInterface& invAtomOrder);
    void execute() override;
private:
    ComputeContext& context;
    ArrayInterface& invAtomOrder;
};

} // namespace RaduVO

#endif
