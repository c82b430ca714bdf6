#ifndef RADUVO_HARMONICANGLEFORCEIMPL_H_
#define RADUVO_HARMONICANGLEFORCEIMPL_H_

#include "raduvo/HarmonicAngleForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a HarmonicAngleForce: creates the kernel "CalcHarmonicAngleForce"
 * and runs it when the force's group is evaluated.
 */
class HarmonicAngleForceImpl : public BondedForceImpl<HarmonicAngleForce, CalcHarmonicAngleForceKernel> {
public:
    explicit HarmonicAngleForceImpl(const HarmonicAngleForce& owner);
    ~HarmonicAngleForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    /** Distinct particles; length (or angle) and force constant finite and not negative. */
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
