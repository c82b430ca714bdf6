#ifndef RADUVO_COMMONCALCDRUDEFORCEKERNEL_H_
#define RADUVO_COMMONCALCDRUDEFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

class CommonDrudeForceInfo;

/**
 * The Drude force ("CalcDrudeForce") on a device context: the springs (a
 * five-atom set: Drude particle, parent, anisotropy atoms) and the screened
 * dipole pairs (a four-atom set) are registered with the bonded utilities,
 * whose merged kernel evaluates them; execute() itself does nothing.
 *
 * Spring constants are derived in double precision and stored as float:
 * K = ONE_4PI_EPS0 q^2/alpha, k3 = K/(3 - A12 - A34), k1 = K/A12 - k3 and
 * k2 = K/A34 - k3 for the axes present (A = 1 and k = 0 for an absent axis).
 * A pair stores (Thole screening a = t/(alpha1 alpha2)^(1/6),
 * y = ONE_4PI_EPS0 q1 q2).
 */
class CommonCalcDrudeForceKernel : public CalcDrudeForceKernel {
public:
    CommonCalcDrudeForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcDrudeForceKernel() override;
    void initialize(const System& system, const DrudeForce& force) override;
    /** Returns 0: the energy goes through the merged bonded kernel. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /**
     * Re-reads the spring and pair parameters. Both counts are checked before
     * anything is uploaded: a changed number of Drude particles (also to or
     * from none) throws "updateParametersInContext: The number of Drude
     * particles has changed", a changed number of pairs "updateParametersInContext:
     * The number of screened pairs has changed". After the upload the
     * context re-checks which molecules are identical.
     */
    void copyParametersToContext(ContextImpl& context, const DrudeForce& force) override;
private:
    ComputeContext& cc;
    ComputeArray particleParams;   // "drudeParticleParams": float4 (k1, k2, k3, 0) per Drude particle
    ComputeArray pairParams;       // "drudePairParams": float2 (a, y) per screened pair
    CommonDrudeForceInfo* info;    // owned by the context
};

} // namespace RaduVO

#endif
