#ifndef RADUVO_COMMONCALCPERIODICTORSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCPERIODICTORSIONFORCEKERNEL_H_

#include "ComputeArray.h"
#include "CommonBondedForceKernel.h"
#include "ComputeContext.h"
#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The periodic torsion force on a device context: this context's share of the
 * torsions is registered as one four-atom set with the bonded utilities;
 * execute() does nothing.
 */
class CommonCalcPeriodicTorsionForceKernel : public CommonBondedForceKernel<CalcPeriodicTorsionForceKernel> {
public:
    class ForceInfo;
    CommonCalcPeriodicTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcPeriodicTorsionForceKernel() override;
    void initialize(const System& system, const PeriodicTorsionForce& force) override;
    /** Re-reads the share's parameters; a changed number of torsions is refused before anything is uploaded. */
    void copyParametersToContext(ContextImpl& context, const PeriodicTorsionForce& force) override;
private:
    // float4 per torsion of the share: (k, phase, periodicity, 0).
    ComputeArray params;
};

/** One particle group per torsion of the whole force; identical when periodicity, phase and k are equal. */
class CommonCalcPeriodicTorsionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const PeriodicTorsionForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const PeriodicTorsionForce& force;
};

} // namespace RaduVO

#endif
