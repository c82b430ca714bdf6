#ifndef RADUVO_AMOEBAMULTIPOLEFORCEIMPL_H_
#define RADUVO_AMOEBAMULTIPOLEFORCEIMPL_H_

#include "raduvo/AmoebaMultipoleForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of an AmoebaMultipoleForce: creates the kernel
 * "CalcAmoebaMultipoleForce", runs it when the force's group is evaluated and
 * forwards the queries and the parameter update to it.
 */
class AmoebaMultipoleForceImpl : public ForceImpl {
public:
    explicit AmoebaMultipoleForceImpl(const AmoebaMultipoleForce& owner);
    ~AmoebaMultipoleForceImpl() override;
    const AmoebaMultipoleForce& getOwner() const override;
    /** Checks the force against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::vector<std::string> getKernelNames() override;
    /** Every atom is joined to its 1-2 neighbours. */
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    void getLabFramePermanentDipoles(ContextImpl& context, std::vector<Vec3>& dipoles);
    void getInducedDipoles(ContextImpl& context, std::vector<Vec3>& dipoles);
    void getTotalDipoles(ContextImpl& context, std::vector<Vec3>& dipoles);
    void getElectrostaticPotential(ContextImpl& context, const std::vector<Vec3>& points, std::vector<double>& potential);
    void getSystemMultipoleMoments(ContextImpl& context, std::vector<double>& moments);
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    Kernel& getKernel();

    /**
     * Fills the covalent maps of every multipole from a bond list: types 0-3
     * are the atoms at shortest bond-path distance 1-4; types 5-7 the atoms
     * of the polarization groups at group distance 1-3, two groups being
     * adjacent when a bond joins them. Type 4 (each atom's own polarization
     * group, the atom included) must have been set by the caller. Bad indices
     * throw.
     */
    static void buildCovalentMaps(AmoebaMultipoleForce& force, const std::vector<std::pair<int, int>>& bonds);
private:
    const AmoebaMultipoleForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
