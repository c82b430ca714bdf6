#ifndef RADUVO_AMOEBATORSIONTORSIONFORCEIMPL_H_
#define RADUVO_AMOEBATORSIONTORSIONFORCEIMPL_H_

#include "raduvo/AmoebaTorsionTorsionForce.h"
#include "raduvo/internal/AmoebaKernels.h"
#include "raduvo/internal/BondedForceImpl.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of an AmoebaTorsionTorsionForce: creates the kernel
 * "CalcAmoebaTorsionTorsionForce" and runs it when the force's group is
 * evaluated. Each term's atoms, chirality atom and grid are checked at
 * creation (grids square with at least two rows of six-number points), since
 * the device looks them up by index. The force has no parameter update.
 */
class AmoebaTorsionTorsionForceImpl : public BondedForceImpl<AmoebaTorsionTorsionForce, CalcAmoebaTorsionTorsionForceKernel> {
public:
    explicit AmoebaTorsionTorsionForceImpl(const AmoebaTorsionTorsionForce& owner);
    ~AmoebaTorsionTorsionForceImpl() override;
    void initialize(ContextImpl& context) override;
    /**
     * The grid with rows and columns exchanged: out[j][i] = in[i][j], each
     * point's six numbers unchanged. Used for a grid in which angle 1 varies
     * along a row, so that angle 1 becomes the row index. A grid that is not
     * square throws.
     */
    static AmoebaTorsionTorsionForce::Grid reorderGrid(const AmoebaTorsionTorsionForce::Grid& grid);
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
