#ifndef RADUVO_COMMONCALCHARMONICANGLEFORCEKERNEL_H_
#define RADUVO_COMMONCALCHARMONICANGLEFORCEKERNEL_H_

#include "ComputeArray.h"
#include "CommonBondedForceKernel.h"
#include "ComputeContext.h"
#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The harmonic angle force on a device context: this context's share of the
 * angles is registered as one three-atom set with the bonded utilities;
 * execute() does nothing.
 */
class CommonCalcHarmonicAngleForceKernel : public CommonBondedForceKernel<CalcHarmonicAngleForceKernel> {
public:
    class ForceInfo;
    CommonCalcHarmonicAngleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcHarmonicAngleForceKernel() override;
    void initialize(const System& system, const HarmonicAngleForce& force) override;
    /** Re-reads the share's parameters; a changed number of angles is refused before anything is uploaded. */
    void copyParametersToContext(ContextImpl& context, const HarmonicAngleForce& force) override;
private:
    // float2 per angle of the share: (equilibrium angle in radians, k).
    ComputeArray params;
};

/** One particle group per angle of the whole force; angles are identical when angle and k are equal. */
class CommonCalcHarmonicAngleForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const HarmonicAngleForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const HarmonicAngleForce& force;
};

} // namespace RaduVO

#endif
