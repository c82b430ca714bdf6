#ifndef RADUVO_INTEGRATIONUTILITIES_H_
#define RADUVO_INTEGRATIONUTILITIES_H_

namespace RaduVO {

class ComputeContext;
class System;

/**
 * Constraints, virtual sites, device random numbers, step size and kinetic
 * energy for every integrator. Each device context creates one object of its
 * device-specific subclass after its precision, defines and per-atom arrays
 * exist, and deletes it through the virtual destructor.
 */
class IntegrationUtilities {
public:
    IntegrationUtilities(ComputeContext& context, const System& system);
    virtual ~IntegrationUtilities();
    IntegrationUtilities(const IntegrationUtilities&) = delete;
    IntegrationUtilities& operator=(const IntegrationUtilities&) = delete;
    /**
     * Move the forces on virtual sites onto the particles that define them,
     * in the context's fixed-point force buffer. Called right after the force
     * reduction; does nothing when the System has no virtual sites.
     */
    virtual void distributeForcesFromVirtualSites() = 0;
protected:
    ComputeContext& context;
    const System& system;
    bool hasVirtualSites;        // some particle of the System is a virtual site
};

} // namespace RaduVO

#endif
