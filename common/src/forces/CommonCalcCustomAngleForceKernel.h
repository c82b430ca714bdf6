#ifndef RADUVO_COMMONCALCCUSTOMANGLEFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMANGLEFORCEKERNEL_H_

#include "CommonCustomBondedForceKernel.h"
#include "raduvo/CustomAngleForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The CustomAngleForce on a device context: this context's share of the angles
 * is registered as one three-atom set with the bonded utilities, the energy
 * expression and its derivatives translated into the statements of the
 * geometry template "angleForce"; execute() refreshes the global parameters.
 */
class CommonCalcCustomAngleForceKernel : public CommonCustomBondedForceKernel<CalcCustomAngleForceKernel> {
public:
    class ForceInfo;
    CommonCalcCustomAngleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomAngleForceKernel() override;
    void initialize(const System& system, const CustomAngleForce& force) override;
    /**
     * Re-reads the share's per-angle parameters. A changed number of angles is
     * refused with "updateParametersInContext: The number of angles has changed"
     * before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomAngleForce& force) override;
};

/** One particle group per angle of the whole force; groups are identical when their parameter lists are equal. */
class CommonCalcCustomAngleForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomAngleForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomAngleForce& force;
};

} // namespace RaduVO

#endif
