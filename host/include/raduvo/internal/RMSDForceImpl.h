#ifndef RADUVO_RMSDFORCEIMPL_H_
#define RADUVO_RMSDFORCEIMPL_H_

#include "raduvo/Kernel.h"
#include "raduvo/RMSDForce.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

class System;

/**
 * The per-context side of an RMSDForce. The device adds each listed
 * particle's force without atomics, so the particle list must name particles
 * of the System, each once: checked at creation and before every update
 * (with the reference count at creation; a count changed later is reported
 * by the kernel).
 */
class RMSDForceImpl : public ForceImpl {
public:
    explicit RMSDForceImpl(const RMSDForce& owner);
    ~RMSDForceImpl() override;
    const RMSDForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    void updateParametersInContext(ContextImpl& context);
    /** Throws unless every entry of particles is a particle of the System and none repeats. */
    static void checkParticles(const std::vector<int>& particles, int numParticles);
private:
    const RMSDForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
