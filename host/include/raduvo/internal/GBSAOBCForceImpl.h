#ifndef RADUVO_GBSAOBCFORCEIMPL_H_
#define RADUVO_GBSAOBCFORCEIMPL_H_

#include "raduvo/GBSAOBCForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a GBSAOBCForce. initialize checks that the force
 * has one entry per System particle with finite parameters and a cutoff
 * that is positive when one is used, and creates the kernel
 * "CalcGBSAOBCForce".
 */
class GBSAOBCForceImpl : public ForceImpl {
public:
    explicit GBSAOBCForceImpl(const GBSAOBCForce& owner);
    ~GBSAOBCForceImpl() override;
    const GBSAOBCForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's per-particle parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
private:
    const GBSAOBCForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
