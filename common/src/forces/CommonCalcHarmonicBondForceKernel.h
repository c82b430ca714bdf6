#ifndef RADUVO_COMMONCALCHARMONICBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCHARMONICBONDFORCEKERNEL_H_

#include "ComputeArray.h"
#include "CommonBondedForceKernel.h"
#include "ComputeContext.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The harmonic bond force on a device context: this context's share of the
 * bonds (terms c*N/C up to (c+1)*N/C of N, for context c of C) is registered
 * as one two-atom set with the bonded utilities, whose merged kernel
 * evaluates it; execute() does nothing.
 */
class CommonCalcHarmonicBondForceKernel : public CommonBondedForceKernel<CalcHarmonicBondForceKernel> {
public:
    class ForceInfo;
    CommonCalcHarmonicBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcHarmonicBondForceKernel() override;
    void initialize(const System& system, const HarmonicBondForce& force) override;
    /**
     * Re-reads the share's lengths and force constants. A changed number of
     * bonds in the share is refused before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const HarmonicBondForce& force) override;
private:
    // float2 per bond of the share: (length, k).
    ComputeArray params;
};

/** One particle group per bond of the whole force; bonds are identical when length and k are equal. */
class CommonCalcHarmonicBondForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const HarmonicBondForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const HarmonicBondForce& force;
};

} // namespace RaduVO

#endif
