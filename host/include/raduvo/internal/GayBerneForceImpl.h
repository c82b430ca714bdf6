#ifndef RADUVO_GAYBERNEFORCEIMPL_H_
#define RADUVO_GAYBERNEFORCEIMPL_H_

#include "raduvo/GayBerneForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a GayBerneForce. initialize checks the force
 * against the System (one entry per particle; axis particles, exception
 * particles in range; no particle its own axis particle, no exception of a
 * particle with itself, no pair with two exceptions; sizes, depths and scales
 * finite, sizes and scales positive; a cutoff below half the box for a
 * periodic cutoff is left to the nonbonded checks of the box) and creates the
 * kernel "CalcGayBerneForce".
 */
class GayBerneForceImpl : public ForceImpl {
public:
    explicit GayBerneForceImpl(const GayBerneForce& owner);
    ~GayBerneForceImpl() override;
    const GayBerneForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
private:
    const GayBerneForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
