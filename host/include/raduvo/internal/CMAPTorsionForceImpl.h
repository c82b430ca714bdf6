#ifndef RADUVO_CMAPTORSIONFORCEIMPL_H_
#define RADUVO_CMAPTORSIONFORCEIMPL_H_

#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/internal/BondedForceImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CMAPTorsionForce: creates the kernel "CalcCMAPTorsionForce"
 * and runs it when the force's group is evaluated. Every term's map index is
 * checked at creation and again before each parameter update, since the
 * device looks maps up by index.
 */
class CMAPTorsionForceImpl : public BondedForceImpl<CMAPTorsionForce, CalcCMAPTorsionForceKernel> {
public:
    explicit CMAPTorsionForceImpl(const CMAPTorsionForce& owner);
    ~CMAPTorsionForceImpl() override;
    /**
     * Bicubic patches of a periodic map of size S (energy[i + S*j] at
     * (2 pi i/S, 2 pi j/S)): coefficients gets S*S cells, cell s + S*t for the
     * patch [s delta, (s+1) delta) x [t delta, (t+1) delta), delta = 2 pi/S,
     * 16 values each; value 4k + m multiplies da^k db^m, da and db being the
     * fractional positions in the patch. Knot derivatives come from periodic
     * cubic splines; they are scaled by delta (first) and delta^2 (cross), so
     * a derivative of the patch polynomial divided by delta is the derivative
     * with respect to the angle in radians.
     */
    static void calcMapDerivatives(int size, const std::vector<double>& energy,
                                   std::vector<std::vector<double>>& coefficients);
protected:
    int getNumTerms() const override;
    std::vector<std::vector<int>> getTermChains(int index) const override;
    void checkTerm(int index) const override;
};

} // namespace RaduVO

#endif
