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
 * geometry template "customExternalForce". x, y and z are the stored
 * (unwrapped) coordinates: the cell offsets that atom reordering records are
 * undone in the snippet. execute() refreshes the offsets and the global
 * parameters.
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
    /** Brings the cell offsets of the terms' atoms up to date, then refreshes the global parameters. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
private:
    /** Uploads the cell offsets of the terms' atoms when they changed (or always). */
    void uploadCellOffsets(bool always);
    // Per term of the share: the slot of its atom, and that slot's cell offset as last uploaded.
    std::vector<int> termAtoms;
    std::vector<mm_int4> uploadedOffsets;
    ComputeArray cellOffsets;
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
