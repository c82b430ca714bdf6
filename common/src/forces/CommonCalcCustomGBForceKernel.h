#ifndef RADUVO_COMMONCALCCUSTOMGBFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMGBFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ExclusionForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeParameterSet.h"
#include "raduvo/internal/CoreKernels.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The custom generalized-Born force on a device context (device context 0;
 * there is no multi-device form).
 *
 * Per evaluation, on the context's queue: computeN2Value sums the first
 * computed value over atom pairs, computePerParticleValues evaluates the
 * later (single-particle) values, computeN2Energy adds the pair energy
 * terms with their direct forces and each atom's dE/d(value), and
 * computePerParticleEnergy adds the single-particle terms and turns the
 * derivatives into the chain factors; computeGradientChainRuleTerms (only
 * when a later value depends on x, y or z, or parameter derivatives are
 * requested) adds the forces and parameter derivatives that arise through the
 * later values. The pair code registered with the nonbonded engine then adds
 * the forces that arise through the first value's dependence on r.
 *
 * Buffer k (from 1) of every per-atom set holds item k-1 (one buffer per
 * parameter or value); every per-atom array has one entry per padded atom.
 * The two pair programs are compiled by the first execute, once the engine's
 * tile arrays exist; so are the programs that store energy-parameter
 * derivatives, whose row stride is the context's final count of derivative
 * names.
 */
class CommonCalcCustomGBForceKernel : public CalcCustomGBForceKernel {
public:
    class ForceInfo;
    CommonCalcCustomGBForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomGBForceKernel() override;
    void initialize(const System& system, const CustomGBForce& force) override;
    /** Launches the force's kernels; returns 0 (the energy goes to the energy buffer). */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /** Uploads new per-particle parameters and changed tables (the particle count must not change). */
    void copyParametersToContext(ContextImpl& context, const CustomGBForce& force) override;
private:
    /** The first execute: compiles the deferred programs and binds every kernel's arguments. */
    void createKernels();
    /** The lines adding this work item's derivative accumulators to the context's derivative buffer. */
    std::string saveParamDerivs() const;

    double cutoffDistance;
    bool pairProgramsCompiled;          // both pair kernels compiled and bound
    bool valuesDependOnPosition;        // a value after the first depends on x, y or z
    bool hasEnergyParamDerivatives;
    int maxTiles;                       // tile capacity last bound to the pair kernels (0 without cutoff)
    int computedValueCount;
    ComputeContext& cc;
    ForceInfo* forceInfo;                               // owned by the context once handed over
    ComputeParameterSet* parameters;                    // "customGBParameters", float
    ComputeParameterSet* computedValues;                // "customGBComputedValues", real
    ComputeParameterSet* energyDerivatives;             // "customGBEnergyDerivatives", float: dE/d(value)
    ComputeParameterSet* energyDerivativeChain;         // "customGBEnergyDerivativeChain", float: chain factors
    std::vector<ComputeParameterSet*> dValuedParam;     // per derivative k: d(value j)/d(parameter k), real
    std::vector<std::unique_ptr<ComputeArray>> dValue0dParam;   // per derivative k: fixed point, auto-cleared
    ComputeArray longEnergyDerivatives;                 // fixed point, value j of atom a at a+j*padded, auto-cleared
    ComputeArray globals;                               // float per global parameter
    ComputeArray valueBuffers;                          // fixed-point pair sum of value 0, auto-cleared
    std::vector<std::string> globalNames;
    std::vector<float> globalValues;                    // as last uploaded
    std::vector<std::unique_ptr<ComputeArray>> tabulatedFunctions;  // "TabulatedFunction" per function
    std::map<std::string, int> functionUpdateCounts;    // host update count at the last upload
    std::vector<bool> n2ValueUsesParameterBuffer;
    std::vector<bool> n2EnergyUsesParameterBuffer;
    std::vector<bool> n2EnergyUsesValueBuffer;
    const System& system;
    ComputeKernel n2ValueKernel, perParticleValuesKernel, n2EnergyKernel, perParticleEnergyKernel,
            gradientChainRuleTermsKernel;
    std::string n2ValueSource, n2EnergySource;          // emptied once compiled
    std::map<std::string, std::string> n2ValueDefines, n2EnergyDefines;
    // The per-particle energy and gradient chain-rule programs, but for
    // SAVE_PARAM_DERIVS; compiled with the pair programs.
    std::string perParticleEnergySource, gradientChainRuleSource;
    std::map<std::string, std::string> perAtomDefines;
    std::vector<std::string> energyParamDerivNames;     // the force's requested derivatives, in order
};

/**
 * Particles are identical when their per-particle parameters are equal; one
 * particle group per exclusion, all groups alike.
 */
class CommonCalcCustomGBForceKernel::ForceInfo : public ExclusionForceInfo<CustomGBForce> {
public:
    explicit ForceInfo(const CustomGBForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
};

} // namespace RaduVO

#endif
