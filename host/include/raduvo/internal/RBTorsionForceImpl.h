#ifndef RADUVO_RBTORSIONFORCEIMPL_H_
#define RADUVO_RBTORSIONFORCEIMPL_H_

#include "raduvo/RBTorsionForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a RBTorsionForce: creates the kernel "CalcRBTorsionForce"
 * and runs it when the force's group is evaluated.
 */
class RBTorsionForceImpl : public ForceImpl {
public:
    explicit RBTorsionForceImpl(const RBTorsionForce& owner);
    ~RBTorsionForceImpl() override;
    const RBTorsionForce& getOwner() const override;
    /** Checks the particle indices against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const RBTorsionForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
