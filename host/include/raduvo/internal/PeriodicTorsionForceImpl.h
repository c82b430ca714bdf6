#ifndef RADUVO_PERIODICTORSIONFORCEIMPL_H_
#define RADUVO_PERIODICTORSIONFORCEIMPL_H_

#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a PeriodicTorsionForce: creates the kernel "CalcPeriodicTorsionForce"
 * and runs it when the force's group is evaluated.
 */
class PeriodicTorsionForceImpl : public ForceImpl {
public:
    explicit PeriodicTorsionForceImpl(const PeriodicTorsionForce& owner);
    ~PeriodicTorsionForceImpl() override;
    const PeriodicTorsionForce& getOwner() const override;
    /** Checks the particle indices against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const PeriodicTorsionForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
