#ifndef RADUVO_DRUDEFORCEIMPL_H_
#define RADUVO_DRUDEFORCEIMPL_H_

#include "raduvo/DrudeForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/DrudeKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a DrudeForce: creates the kernel "CalcDrudeForce"
 * and runs it when the force's group is evaluated. Terms 0..n-1 are the n
 * Drude particles (the Drude particle is bonded to its parent, the parent to
 * each anisotropy particle present); the screened pairs follow and bond
 * nothing. A Drude particle needs a positive polarizability; a pair refers
 * to two different entries of the Drude-particle list.
 */
class DrudeForceImpl : public BondedForceImpl<DrudeForce, CalcDrudeForceKernel> {
public:
    explicit DrudeForceImpl(const DrudeForce& owner);
    ~DrudeForceImpl() override;
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
