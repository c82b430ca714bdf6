#ifndef RADUVO_COMMONCALCCUSTOMTORSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMTORSIONFORCEKERNEL_H_

#include "CommonCustomBondedForceKernel.h"
#include "raduvo/CustomTorsionForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The CustomTorsionForce on a device context: this context's share of the torsions
 * is registered as one four-atom set with the bonded utilities, the energy
 * expression and its derivatives translated into the statements of the
 * geometry template "torsionForce"; execute() refreshes the global parameters.
 */
class CommonCalcCustomTorsionForceKernel : public CommonCustomBondedForceKernel<CalcCustomTorsionForceKernel> {
public:
    class ForceInfo;
    CommonCalcCustomTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomTorsionForceKernel() override;
    void initialize(const System& system, const CustomTorsionForce& force) override;
    /**
     * Re-reads the share's per-torsion parameters. A changed number of torsions is
     * refused with "updateParametersInContext: The number of torsions has changed"
     * before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomTorsionForce& force) override;
};

/** One particle group per torsion of the whole force; groups are identical when their parameter lists are equal. */
class CommonCalcCustomTorsionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomTorsionForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomTorsionForce& force;
};

} // namespace RaduVO

#endif
