#ifndef COMMON_CALC_AMOEBA_GENERALIZED_KIRKWOOD_FORCE_KERNEL_H_
#define COMMON_CALC_AMOEBA_GENERALIZED_KIRKWOOD_FORCE_KERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/internal/AmoebaKernels.h"

#include <map>
#include <string>

namespace RaduVO {

class System;

/**
 * Generalized Kirkwood implicit solvent for the AMOEBA multipole kernel of
 * the same context, which drives it: after the lab-frame moments it calls
 * computeBornRadii, its permanent field and induced-dipole kernels fill this
 * kernel's reaction fields and solvent dipoles, and after its electrostatics
 * it calls finishComputation (reaction-field forces and torques, cavity
 * term, chain rule through the Born radii, polarization energy difference).
 * The host's execute contributes nothing. Runs on one device context only.
 */
class CommonCalcAmoebaGeneralizedKirkwoodForceKernel : public CalcAmoebaGeneralizedKirkwoodForceKernel {
public:
    CommonCalcAmoebaGeneralizedKirkwoodForceKernel(std::string name, const Platform& platform, ComputeContext& cc,
                                                   const System& system);
    ~CommonCalcAmoebaGeneralizedKirkwoodForceKernel() override;
    void initialize(const System& system, const AmoebaGeneralizedKirkwoodForce& force) override;
    /** Returns 0: the multipole kernel drives the evaluation. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const AmoebaGeneralizedKirkwoodForce& force) override;
    /**
     * Builds the program on the first call and computes the Born radii, with
     * the multipole kernel's arrays (laid out as that kernel keeps them). The
     * caller has made the context current.
     */
    void computeBornRadii(ComputeArray& torque, ComputeArray& labDipoles, ComputeArray& labQuadrupoles,
                          ComputeArray& inducedDipole, ComputeArray& inducedDipolePolar, ComputeArray& dampingAndThole,
                          ComputeArray& covalentFlags, ComputeArray& polarizationGroupFlags);
    /** The reaction-field forces, cavity term, chain rule and energy difference. */
    void finishComputation();
    ComputeArray& getBornRadii() {
        return bornRadii;
    }
    ComputeArray& getField() {
        return field;
    }
    ComputeArray& getInducedField() {
        return inducedField;
    }
    ComputeArray& getInducedFieldPolar() {
        return inducedFieldPolar;
    }
    ComputeArray& getInducedDipoles() {
        return inducedDipoleS;
    }
    ComputeArray& getInducedDipolesPolar() {
        return inducedDipolePolarS;
    }

    class ForceInfo;
private:
    ComputeContext& cc;
    const System& system;
    bool includeSurfaceArea = false, hasInitializedKernels = false;
    int computeBornSumThreads = 0, gkForceThreads = 0, chainRuleThreads = 0, ediffThreads = 0;
    int polarizationType = 0;
    std::map<std::string, std::string> defines;
    ComputeArray params, bornSum, bornRadii, bornForce, field, inducedField, inducedFieldPolar, inducedDipoleS, inducedDipolePolarS;
    ComputeKernel computeBornSumKernel, reduceBornSumKernel, surfaceAreaKernel, gkForceKernel, chainRuleKernel, ediffKernel;
};

/** Particle identity: charge, radius and scale factor exactly equal. */
class CommonCalcAmoebaGeneralizedKirkwoodForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const AmoebaGeneralizedKirkwoodForce& force) : force(force) {
    }
    bool areParticlesIdentical(int particle1, int particle2) override;
private:
    const AmoebaGeneralizedKirkwoodForce& force;
};

} // namespace RaduVO

#endif
