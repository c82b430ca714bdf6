#ifndef RADUVO_AMOEBAGENERALIZEDKIRKWOODFORCEIMPL_H_
#define RADUVO_AMOEBAGENERALIZEDKIRKWOODFORCEIMPL_H_

#include "raduvo/AmoebaGeneralizedKirkwoodForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of an AmoebaGeneralizedKirkwoodForce: creates the
 * kernel "CalcAmoebaGeneralizedKirkwoodForce". Its evaluation contributes
 * nothing by itself: the multipole force's kernel finds this impl among the
 * context's force impls and drives the kernel from its own evaluation.
 */
class AmoebaGeneralizedKirkwoodForceImpl : public ForceImpl {
public:
    explicit AmoebaGeneralizedKirkwoodForceImpl(const AmoebaGeneralizedKirkwoodForce& owner);
    ~AmoebaGeneralizedKirkwoodForceImpl() override;
    const AmoebaGeneralizedKirkwoodForce& getOwner() const override;
    /** Checks the particle count against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's per-particle parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
private:
    const AmoebaGeneralizedKirkwoodForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
