#ifndef RADUVO_COMMONCALCRMSDFORCEKERNEL_H_
#define RADUVO_COMMONCALCRMSDFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "raduvo/internal/CoreKernels.h"
#include <set>

namespace RaduVO {

/**
 * The RMSD force: the device sums the centre and the 3x3 correlation matrix
 * of the used particles (one work group), the host takes the optimal rotation
 * from the largest eigenpair of the 4x4 quaternion matrix (in double, with
 * JAMA) and the device adds the forces. The energy is the RMSD itself.
 */
class CommonCalcRMSDForceKernel : public CalcRMSDForceKernel {
public:
    CommonCalcRMSDForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcRMSDForceKernel() override;
    void initialize(const System& system, const RMSDForce& force) override;
    /** Applies the forces and returns the RMSD (both flags are ignored). */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const RMSDForce& force) override;

    class ForceInfo;
private:
    /** Uploads the used particles and the reference positions centred on their mean. */
    void recordParameters(const RMSDForce& force);
    template <class T>
    double executeImpl(ContextImpl& context);
    /** Uploads the used particles' cell offsets when they changed, and sets the box arguments. */
    void updateCellOffsets();

    ComputeContext& cc;
    ForceInfo* info;
    int blockSize;
    double sumNormRef;             // sum over the used particles of |centred reference|^2
    ComputeArray referencePos;     // real4 per System particle: reference minus the reference centre
    ComputeArray particles;        // int per used particle
    ComputeArray buffer;           // 13 real: correlation (then rotation) matrix, sum (then RMSD), centre
    ComputeArray cellOffsets;      // int4 per used particle: the box vectors its stored position is shifted by
    std::vector<mm_int4> uploadedOffsets;   // the contents of cellOffsets
    std::vector<int> usedParticles;
    ComputeKernel part1Kernel, forceKernel;
};

/**
 * Each used particle has its own reference position, so it is identical only
 * to itself; particles outside the set stay interchangeable.
 */
class CommonCalcRMSDForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const RMSDForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
    /** Re-reads the particle set from the force. */
    void updateParticles();
private:
    const RMSDForce& force;
    std::set<int> updatedParticles;
};

} // namespace RaduVO

#endif
