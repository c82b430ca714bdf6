#ifndef RADUVO_CUSTOMGBFORCEIMPL_H_
#define RADUVO_CUSTOMGBFORCEIMPL_H_

#include "raduvo/CustomGBForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CustomGBForce. initialize checks the force
 * against the System (one entry per particle, each with one value per
 * per-particle parameter; exclusions of two different particles in range,
 * no pair twice; a positive cutoff when one is used) and creates the kernel
 * "CalcCustomGBForce". The global parameters are the context parameters it
 * defines.
 */
class CustomGBForceImpl : public ForceImpl {
public:
    explicit CustomGBForceImpl(const CustomGBForce& owner);
    ~CustomGBForceImpl() override;
    const CustomGBForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    /** Checks the per-particle parameter counts, copies to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    /** Throws unless every particle of `force` has one value per per-particle parameter. */
    static void checkParameterCounts(const CustomGBForce& force);
private:
    const CustomGBForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
