#ifndef RADUVO_RBTORSIONFORCEIMPL_H_
#define RADUVO_RBTORSIONFORCEIMPL_H_

#include "raduvo/RBTorsionForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a RBTorsionForce: creates the kernel "CalcRBTorsionForce"
 * and runs it when the force's group is evaluated.
 */
class RBTorsionForceImpl : public BondedForceImpl<RBTorsionForce, CalcRBTorsionForceKernel> {
public:
    explicit RBTorsionForceImpl(const RBTorsionForce& owner);
    ~RBTorsionForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
};

} // namespace RaduVO

#endif
