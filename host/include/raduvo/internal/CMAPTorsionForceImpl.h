#ifndef RADUVO_CMAPTORSIONFORCEIMPL_H_
#define RADUVO_CMAPTORSIONFORCEIMPL_H_

#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CMAPTorsionForce: creates the kernel "CalcCMAPTorsionForce"
 * and runs it when the force's group is evaluated.
 */
class CMAPTorsionForceImpl : public ForceImpl {
public:
    explicit CMAPTorsionForceImpl(const CMAPTorsionForce& owner);
    ~CMAPTorsionForceImpl() override;
    const CMAPTorsionForce& getOwner() const override;
    /** Checks the particle indices against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();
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
private:
    const CMAPTorsionForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
