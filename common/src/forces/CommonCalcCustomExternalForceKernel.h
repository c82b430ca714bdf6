#ifndef RADUVO_COMMONCALCCUSTOMEXTERNALFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMEXTERNALFORCEKERNEL_H_

#include "CommonCustomBondedForceKernel.h"
#include "raduvo/CustomExternalForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The CustomExternalForce on a device context: this context's share of the particles
 * is registered as one one-atom set with the bonded utilities, the energy
 * expression and its derivatives translated into the statements of the
 * geometry template "customExternalForce"; execute() refreshes the global parameters.
 */
class CommonCalcCustomExternalForceKernel : public CommonCustomBondedForceKernel<CalcCustomExternalForceKernel> {
public:
    class ForceInfo;
    CommonCalcCustomExternalForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomExternalForceKernel() override;
    void initialize(const System& system, const CustomExternalForce& force) override;
    /**
     * Re-reads the share's per-particle parameters. A changed number of particles is
     * refused with "updateParametersInContext: The number of particles has changed"
     * before anything is uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomExternalForce& force) override;
};

/**
 * Keeps, per particle of the System, the index of the term that applies to it
 * (-1 for none; a particle named by several terms keeps the last). Two
 * particles are identical when neither has a term, or both have terms with
 * equal parameter lists. No particle groups.
 */
class CommonCalcCustomExternalForceKernel::ForceInfo : public ComputeForceInfo {
public:
    ForceInfo(const CustomExternalForce& force, int numParticles);
    bool areParticlesIdentical(int particle1, int particle2) override;
private:
    const CustomExternalForce& force;
    std::vector<int> particleTerm;
};

} // namespace RaduVO

#endif
