#ifndef RADUVO_HARMONICANGLEFORCEIMPL_H_
#define RADUVO_HARMONICANGLEFORCEIMPL_H_

#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a HarmonicAngleForce: creates the kernel "CalcHarmonicAngleForce"
 * and runs it when the force's group is evaluated.
 */
class HarmonicAngleForceImpl : public ForceImpl {
public:
    explicit HarmonicAngleForceImpl(const HarmonicAngleForce& owner);
    ~HarmonicAngleForceImpl() override;
    const HarmonicAngleForce& getOwner() const override;
    /** Checks the particle indices against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const HarmonicAngleForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
