#ifndef RADUVO_HARMONICBONDFORCEIMPL_H_
#define RADUVO_HARMONICBONDFORCEIMPL_H_

#include "raduvo/HarmonicBondForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a HarmonicBondForce: creates the kernel "CalcHarmonicBondForce"
 * and runs it when the force's group is evaluated.
 */
class HarmonicBondForceImpl : public ForceImpl {
public:
    explicit HarmonicBondForceImpl(const HarmonicBondForce& owner);
    ~HarmonicBondForceImpl() override;
    const HarmonicBondForce& getOwner() const override;
    /** Checks the particle indices against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const HarmonicBondForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
