#ifndef RADUVO_COMMONINTEGRATECUSTOMSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATECUSTOMSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeKernel.h"
#include "ComputeVectorTypes.h"
#include "dirado/CompiledExpression.h"
#include "dirado/CustomFunction.h"
#include "dirado/ExpressionTreeNode.h"
#include "dirado/ParsedExpression.h"
#include "raduvo/CustomIntegrator.h"
#include "raduvo/internal/CompiledExpressionSet.h"
#include "raduvo/internal/CoreKernels.h"
#include "raduvo/internal/CustomIntegratorUtilities.h"
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace RaduVO {

class TabulatedFunction;

/**
 * "IntegrateCustomStep": runs the step list of a CustomIntegrator. The list
 * is compiled once, at the first execute or computeKineticEnergy: global
 * steps and if/while conditions become host expressions sharing one variable
 * set, per-DOF steps and sums become generated device kernels (consecutive
 * per-DOF steps of one force-group mask fused into one kernel). Forces are
 * cached per force-group mask in device copies of the fixed-point force
 * buffer and energies per mask on the host, so multiple time stepping does
 * not recompute what it already has.
 *
 * Global values (global variables, context parameters, dt and the other
 * host-expression variables) live on the host as doubles, mirrored into
 * "globalValues" before a device step that reads them. Per-DOF variables
 * live on the device (x, y, z of a 4-vector per atom, in the context's atom
 * order), with a host copy refreshed on demand; a reorder listener keeps
 * them with their atoms.
 */
class CommonIntegrateCustomStepKernel : public IntegrateCustomStepKernel {
public:
    CommonIntegrateCustomStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateCustomStepKernel() override;
    void initialize(const System& system, const CustomIntegrator& integrator) override;
    void execute(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) override;
    double computeKineticEnergy(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid) override;
    void getGlobalVariables(ContextImpl& context, std::vector<double>& values) const override;
    void setGlobalVariables(ContextImpl& context, const std::vector<double>& values) override;
    void getPerDofVariable(ContextImpl& context, int variable, std::vector<Vec3>& values) const override;
    void setPerDofVariable(ContextImpl& context, int variable, const std::vector<Vec3>& values) override;
private:
    /** Where the value of a global or sum step goes. */
    struct GlobalTarget {
        int targetKind;    // 0: the step size "dt"; 1: a global variable; 2: a context parameter
        int targetIndex;   // index in hostExpressionSet and hostGlobalValues (unused for kind 0)
    };
    class ReorderListener;
    class DerivFunction;
    void prepareForComputation(ContextImpl& context, CustomIntegrator& integrator, bool& forcesAreValid);
    void build(ContextImpl& context, CustomIntegrator& integrator);
    std::string createPerDofComputation(const std::string& variable, const Dirado::ParsedExpression& expression,
            CustomIntegrator& integrator, const std::string& forceName, const std::string& energyName,
            std::vector<const TabulatedFunction*>& functions, std::vector<std::pair<std::string, std::string>>& functionNames);
    void findExpressionsForDerivs(const Dirado::ExpressionTreeNode& node,
            std::vector<std::pair<Dirado::ExpressionTreeNode, std::string>>& variableNodes);
    Dirado::ExpressionTreeNode replaceDerivFunctions(const Dirado::ExpressionTreeNode& node, ContextImpl& context);
    void recordGlobalValue(double value, GlobalTarget target, CustomIntegrator& integrator);
    void recordChangedParameters(ContextImpl& context);
    bool evaluateCondition(int step);
    void uploadGlobalsIfNeeded();
    double downloadSum();

    ComputeContext& computeContext;
    double energy;
    int numGlobalVariables;
    int sumWorkGroupSize;
    bool built;
    bool deviceGlobalsCurrent;
    bool modifiesParameters;
    bool hasConstraints;
    bool needsEnergyParamDerivs;
    /** A build that failed: every later call fails the same way instead of running half built. */
    std::exception_ptr buildFailure;
    std::vector<bool> deviceValuesCurrent;
    mutable std::vector<bool> hostValuesCurrent;
    ComputeArray globalValues, sumBuffer, summedValue, uniformRandoms, randomSeed, perDofEnergyParamDerivs;
    std::vector<std::unique_ptr<ComputeArray>> tabulatedArrays;
    std::vector<std::unique_ptr<ComputeArray>> perDofValues;
    std::map<int, double> savedEnergy;
    std::map<int, std::unique_ptr<ComputeArray>> savedForces;
    std::set<int> validSavedForces;
    mutable std::vector<std::vector<mm_float4>> hostPerDofFloat;
    mutable std::vector<std::vector<mm_double4>> hostPerDofDouble;
    std::map<std::string, double> energyParamDerivs;
    std::vector<std::string> derivParameterNames;
    std::vector<double> hostParamDerivs;
    std::vector<double> hostGlobalValues;
    std::vector<double> initialGlobalValues;
    std::vector<std::vector<ComputeKernel>> stepKernels;
    ComputeKernel uniformKernel, keKernel, keSumKernel;
    std::vector<CustomIntegrator::ComputationType> stepTypes;
    std::vector<CustomIntegratorUtilities::Comparison> stepComparisons;
    std::vector<std::vector<Dirado::CompiledExpression>> hostExpressions;
    CompiledExpressionSet hostExpressionSet;
    std::vector<bool> stepNeedsGlobals, stepNeedsForces, stepNeedsEnergy, stepNeedsBoth, stepInvalidatesForces, stepMerged;
    std::vector<int> stepGroupMask, stepBlockEnd, stepGaussianCount, stepUniformCount, stepEnergyIndex;
    std::vector<int> globalVarIndices;
    std::vector<int> parameterVarIndices;
    int gaussianVarIndex, uniformVarIndex, dtVarIndex;
    std::vector<std::string> contextParameterNames;
    std::vector<GlobalTarget> stepTargets;
};

} // namespace RaduVO

#endif
