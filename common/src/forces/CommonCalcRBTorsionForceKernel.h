#ifndef RADUVO_COMMONCALCRBTORSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCRBTORSIONFORCEKERNEL_H_

#include "ComputeArray.h"
#include "CommonBondedForceKernel.h"
#include "ComputeContext.h"
#include "raduvo/RBTorsionForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The Ryckaert-Bellemans torsion force on a device context: this context's
 * share of the torsions is registered as one four-atom set with the bonded
 * utilities; execute() does nothing.
 */
class CommonCalcRBTorsionForceKernel : public CommonBondedForceKernel<CalcRBTorsionForceKernel> {
public:
    class ForceInfo;
    CommonCalcRBTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcRBTorsionForceKernel() override;
    void initialize(const System& system, const RBTorsionForce& force) override;
    /** Re-reads the share's coefficients; a changed number of torsions is refused before anything is uploaded. */
    void copyParametersToContext(ContextImpl& context, const RBTorsionForce& force) override;
private:
    // Per torsion of the share: float4 (c0, c1, c2, c3) and float2 (c4, c5).
    ComputeArray params1;
    ComputeArray params2;
};

/** One particle group per torsion of the whole force; identical when all six coefficients are equal. */
class CommonCalcRBTorsionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const RBTorsionForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const RBTorsionForce& force;
};

} // namespace RaduVO

#endif
