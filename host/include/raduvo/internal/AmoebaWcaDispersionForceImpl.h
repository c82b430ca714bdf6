#ifndef RADUVO_AMOEBAWCADISPERSIONFORCEIMPL_H_
#define RADUVO_AMOEBAWCADISPERSIONFORCEIMPL_H_

#include "raduvo/AmoebaWcaDispersionForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of an AmoebaWcaDispersionForce. initialize checks
 * that the force has one entry per System particle with finite radii and
 * well depths that are not negative (and solvent parameters of the same
 * kind), and creates the kernel "CalcAmoebaWcaDispersionForce".
 */
class AmoebaWcaDispersionForceImpl : public ForceImpl {
public:
    explicit AmoebaWcaDispersionForceImpl(const AmoebaWcaDispersionForce& owner);
    ~AmoebaWcaDispersionForceImpl() override;
    const AmoebaWcaDispersionForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    /** The kernel returns the constant part; the pair part goes to the energy buffer. */
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's radii and well depths to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    /**
     * The dispersion energy (kJ/mol, negative) of every atom with a solvent
     * that fills all space outside the atom's radius: water oxygen at
     * density awater and hydrogen at 2 awater, each through the WCA-split
     * potential u(r) = -emix for r < rmix and emix (rmix^14/r^14 -
     * 2 rmix^7/r^7) beyond, with emix = 4 eps_s eps/(sqrt(eps_s) +
     * sqrt(eps))^2 and rmix = 2 (rmin_s^3 + R^3)/(rmin_s^2 + R^2).
     */
    static double getTotalMaximumDispersionEnergy(const AmoebaWcaDispersionForce& force);
private:
    const AmoebaWcaDispersionForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
