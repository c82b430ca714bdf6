#ifndef RADUVO_RPMDKERNELS_H_
#define RADUVO_RPMDKERNELS_H_

// The kernel interface of libraduvo_rpmd, created by a platform's
// KernelFactory under the name its Name() returns; virtual functions in the
// order written here.

#include "raduvo/KernelImpl.h"
#include "raduvo/Vec3.h"
#include <string>
#include <vector>

namespace RaduVO {

class ContextImpl;
class RPMDIntegrator;
class System;

/** "IntegrateRPMDStep": one step of all beads of a ring polymer, and the bead transfer. */
class IntegrateRPMDStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateRPMDStep";
    }
    IntegrateRPMDStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateRPMDStepKernel() override;
    virtual void initialize(const System& system, const RPMDIntegrator& integrator) = 0;
    /** forcesAreValid: the bead forces held by the kernel belong to the current bead positions. */
    virtual void execute(ContextImpl& context, const RPMDIntegrator& integrator, bool forcesAreValid) = 0;
    virtual void setPositions(int copy, const std::vector<Vec3>& positions) = 0;
    virtual void setVelocities(int copy, const std::vector<Vec3>& velocities) = 0;
    virtual void copyToContext(int copy, ContextImpl& context) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const RPMDIntegrator& integrator) = 0;
};

} // namespace RaduVO

#endif
