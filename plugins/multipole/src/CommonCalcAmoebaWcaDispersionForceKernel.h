#ifndef RADUVO_COMMONCALCAMOEBAWCADISPERSIONFORCEKERNEL_H_
#define RADUVO_COMMONCALCAMOEBAWCADISPERSIONFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"

namespace RaduVO {

/**
 * The WCA dispersion force: the host's maximum dispersion energy (returned by
 * execute) plus a pair sum over all atom pairs without cutoff, computed by
 * computeWCAForce over the tiles of the context's shared nonbonded engine, in
 * which the force registers a cutoff-free, exclusion-free interaction of its
 * own force group. "radiusEpsilon" holds float2 (radius, epsilon) per padded
 * atom, (0, 0) beyond the particles, indexed like posq.
 *
 * The kernel exists on device context 0 only; it refuses to run with more
 * than one device context, since it would evaluate only that context's share.
 */
class CommonCalcAmoebaWcaDispersionForceKernel : public CalcAmoebaWcaDispersionForceKernel {
public:
    class ForceInfo;
    CommonCalcAmoebaWcaDispersionForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcAmoebaWcaDispersionForceKernel() override;
    void initialize(const System& system, const AmoebaWcaDispersionForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /** New radii and well depths; the particle count must not change. */
    void copyParametersToContext(ContextImpl& context, const AmoebaWcaDispersionForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
    double totalMaximumDispersionEnergy;
    int forceThreadBlockSize;
    ComputeArray radiusEpsilon;
    ComputeKernel forceKernel;
    ForceInfo* info;
};

/** Particles are identical when their radii and their epsilons are equal. */
class CommonCalcAmoebaWcaDispersionForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const AmoebaWcaDispersionForce& force) : force(force) {
    }
    bool areParticlesIdentical(int particle1, int particle2) override;
private:
    const AmoebaWcaDispersionForce& force;
};

} // namespace RaduVO

#endif
