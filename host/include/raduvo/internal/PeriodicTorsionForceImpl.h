#ifndef RADUVO_PERIODICTORSIONFORCEIMPL_H_
#define RADUVO_PERIODICTORSIONFORCEIMPL_H_

#include "raduvo/PeriodicTorsionForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a PeriodicTorsionForce: creates the kernel "CalcPeriodicTorsionForce"
 * and runs it when the force's group is evaluated.
 */
class PeriodicTorsionForceImpl : public BondedForceImpl<PeriodicTorsionForce, CalcPeriodicTorsionForceKernel> {
public:
    explicit PeriodicTorsionForceImpl(const PeriodicTorsionForce& owner);
    ~PeriodicTorsionForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
};

} // namespace RaduVO

#endif
