#ifndef RADUVO_COMMONCALCAMOEBATORSIONTORSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCAMOEBATORSIONTORSIONFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "forces/CommonBondedForceKernel.h"
#include "raduvo/AmoebaTorsionTorsionForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"

namespace RaduVO {

/**
 * The AMOEBA torsion-torsion force: its grids and terms are uploaded once and
 * the terms registered as one five-atom set with the bonded utilities, which
 * evaluate them in the merged bonded kernel; execute() does nothing.
 *
 * Device arrays: "torsionTorsionGridValues" (float4 per grid point: E,
 * dE/dangle1, dE/dangle2, d2E/dangle1 dangle2; all grids one after another,
 * row-major with angle 1 the row), "torsionTorsionGridParams" (float4 per
 * grid: first point, first angle, spacing, rows; degrees) and
 * "torsionTorsionParams" (int2 per term: chirality atom or -1, grid).
 *
 * The kernel exists on device context 0 only; it refuses to run with more
 * than one device context, since it would evaluate only that context's share.
 */
class CommonCalcAmoebaTorsionTorsionForceKernel : public CommonBondedForceKernel<CalcAmoebaTorsionTorsionForceKernel> {
public:
    class ForceInfo;
    CommonCalcAmoebaTorsionTorsionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcAmoebaTorsionTorsionForceKernel() override;
    void initialize(const System& system, const AmoebaTorsionTorsionForce& force) override;
private:
    const System& system;
    ComputeArray gridValues;
    ComputeArray gridParams;
    ComputeArray torsionParams;
};

/** One particle group of five atoms per term of the whole force; terms are identical when they use the same grid. */
class CommonCalcAmoebaTorsionTorsionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const AmoebaTorsionTorsionForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const AmoebaTorsionTorsionForce& force;
};

} // namespace RaduVO

#endif
