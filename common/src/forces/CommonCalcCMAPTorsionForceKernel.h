#ifndef RADUVO_COMMONCALCCMAPTORSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCCMAPTORSIONFORCEKERNEL_H_

#include "ComputeArray.h"
#include "CommonBondedForceKernel.h"
#include "ComputeContext.h"
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The CMAP torsion force on a device context: the bicubic coefficients of
 * every map, each map's position and size, and the map index of every term of
 * this context's share are uploaded, and the share is registered as one
 * eight-atom set with the bonded utilities; execute() does nothing.
 *
 * Coefficient layout: the maps one after the other; a map of size S has S*S
 * cells (cell s + S*t for the patch of first-angle index s and second-angle
 * index t), each four float4, float4 k holding the coefficients of
 * da^k db^0 ... da^k db^3. A map's first float4 is at 4 x (sum of S*S over the
 * maps before it).
 */
class CommonCalcCMAPTorsionForceKernel : public CommonBondedForceKernel<CalcCMAPTorsionForceKernel> {
public:
    class ForceInfo;
    CommonCalcCMAPTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCMAPTorsionForceKernel() override;
    void initialize(const System& system, const CMAPTorsionForce& force) override;
    /**
     * Re-uploads the coefficients and the map index of every term of the
     * share, then re-checks molecule identity. A changed number of maps,
     * of terms in the share or size of a map is refused before anything is
     * uploaded. With an empty share there is nothing on this device: the
     * update is accepted as long as the share stays empty.
     */
    void copyParametersToContext(ContextImpl& context, const CMAPTorsionForce& force) override;
private:
    // Per map: x = index of its first coefficient float4, y = its size.
    std::vector<mm_int2> mapPositionsVec;
    ComputeArray coefficients;
    ComputeArray mapPositions;
    ComputeArray torsionMaps;
};

/** One particle group of eight particles per term of the whole force; terms are identical when they use the same map. */
class CommonCalcCMAPTorsionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CMAPTorsionForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CMAPTorsionForce& force;
};

} // namespace RaduVO

#endif
