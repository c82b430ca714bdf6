#ifndef RADUVO_COMMONCALCCUSTOMBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMBONDFORCEKERNEL_H_

#include "CommonCustomBondedForceKernel.h"
#include "raduvo/CustomBondForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The CustomBondForce on a device context: this context's share of the bonds
 * is registered as one two-atom set with the bonded utilities, the energy
 * expression and its derivatives translated into the statements of the
 * geometry template "bondForce"; execute() refreshes the global parameters.
 */
class CommonCalcCustomBondForceKernel : public CommonCustomBondedForceKernel<CalcCustomBondForceKernel> {
public:
    class ForceInfo;
    CommonCalcCustomBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomBondForceKernel() override;
    void initialize(const System& system, const CustomBondForce& force) override;
    /**
     * Re-reads the share's per-bond parameters. A changed number of bonds is
     * refused with "updateParametersInContext: The number of bonds has changed"
     * before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomBondForce& force) override;
};

/** One particle group per bond of the whole force; groups are identical when their parameter lists are equal. */
class CommonCalcCustomBondForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomBondForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomBondForce& force;
};

} // namespace RaduVO

#endif
