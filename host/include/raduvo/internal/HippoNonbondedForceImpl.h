#ifndef RADUVO_HIPPONONBONDEDFORCEIMPL_H_
#define RADUVO_HIPPONONBONDEDFORCEIMPL_H_

#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a HippoNonbondedForce: creates the kernel
 * "CalcHippoNonbondedForce", runs it when the force's group is evaluated and
 * forwards the queries and the parameter update to it.
 */
class HippoNonbondedForceImpl : public ForceImpl {
public:
    explicit HippoNonbondedForceImpl(const HippoNonbondedForce& owner);
    ~HippoNonbondedForceImpl() override;
    const HippoNonbondedForce& getOwner() const override;
    /** Checks the force against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles);
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles);
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void getDPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const HippoNonbondedForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
