#ifndef RADUVO_HARMONICBONDFORCEIMPL_H_
#define RADUVO_HARMONICBONDFORCEIMPL_H_

#include "raduvo/HarmonicBondForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a HarmonicBondForce: creates the kernel "CalcHarmonicBondForce"
 * and runs it when the force's group is evaluated.
 */
class HarmonicBondForceImpl : public BondedForceImpl<HarmonicBondForce, CalcHarmonicBondForceKernel> {
public:
    explicit HarmonicBondForceImpl(const HarmonicBondForce& owner);
    ~HarmonicBondForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    /** Distinct particles; length (or angle) and force constant finite and not negative. */
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
