#ifndef RADUVO_COMMONCALCGBSAOBCFORCEKERNEL_H_
#define RADUVO_COMMONCALCGBSAOBCFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The GBSA-OBC implicit-solvent force on a device context (device context 0;
 * there is no multi-device form).
 *
 * Per evaluation, on the context's queue: computeBornSum accumulates each
 * atom's descreening integral, reduceBornSum turns it into the Born radius
 * and the OBC chain factor, computeGBSAForce1 adds the generalized-Born pair
 * energy and direct forces and each atom's dE/dB, reduceBornForce adds the
 * surface-area term and turns dE/dB into the chain-rule factor; the pair code
 * registered with the nonbonded engine then adds the forces that arise
 * through the Born radii. The dielectric constants, the surface-area energy,
 * the cutoff and the method are fixed at initialize.
 *
 * The per-atom arrays are indexed like posq and filled by particle index:
 * reordering only exchanges particles the force information calls identical.
 */
class CommonCalcGBSAOBCForceKernel : public CalcGBSAOBCForceKernel {
public:
    CommonCalcGBSAOBCForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcGBSAOBCForceKernel() override;
    void initialize(const System& system, const GBSAOBCForce& force) override;
    /** Launches the four per-evaluation kernels; returns 0 (the energy goes to the energy buffer). */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /** Uploads new charges, radii and scale factors (the particle count must not change). */
    void copyParametersToContext(ContextImpl& context, const GBSAOBCForce& force) override;
    class ForceInfo;
private:
    double prefactor;           // -138.935... x (1/solute - 1/solvent dielectric)
    double surfaceAreaFactor;   // -24 pi x surface-area energy
    double cutoff;
    bool hasCreatedKernels;
    int maxTiles;               // tile capacity last passed to the kernels (0 without cutoff)
    ComputeContext& cc;
    ForceInfo* info;
    ComputeArray params;        // float2 per padded atom: (offset radius, scaled offset radius)
    ComputeArray charges;       // real per padded atom
    ComputeArray bornSum;       // 64-bit fixed point per padded atom (auto-cleared)
    ComputeArray bornRadii;     // real per padded atom
    ComputeArray bornForce;     // 64-bit fixed point per padded atom (auto-cleared): dE/dB, then the chain factor
    ComputeArray obcChain;      // real per padded atom
    ComputeKernel computeBornSumKernel, reduceBornSumKernel, force1Kernel, reduceBornForceKernel;
};

/** Particles are identical when their charges, radii and scale factors are equal. */
class CommonCalcGBSAOBCForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const GBSAOBCForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
private:
    const GBSAOBCForce& force;
};

} // namespace RaduVO

#endif
