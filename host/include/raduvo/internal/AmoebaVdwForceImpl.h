#ifndef RADUVO_AMOEBAVDWFORCEIMPL_H_
#define RADUVO_AMOEBAVDWFORCEIMPL_H_

#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class System;

/**
 * The per-context side of an AmoebaVdwForce. initialize checks the force
 * against the System (one entry per particle; parents, types and exclusions
 * in range; a positive cutoff when one is used; either every particle uses a
 * type or none does) and creates the kernel "CalcAmoebaVdwForce". The
 * context parameter AmoebaVdwForce::Lambda() (default 1) exists when the
 * force has an alchemical method.
 */
class AmoebaVdwForceImpl : public ForceImpl {
public:
    explicit AmoebaVdwForceImpl(const AmoebaVdwForce& owner);
    ~AmoebaVdwForceImpl() override;
    const AmoebaVdwForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    /** The force's energy; the kernel returns the dispersion correction, which counts whatever includeEnergy says. */
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's per-particle parameters and type tables to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);

    /**
     * Each particle's type and the T x T pair tables (symmetric) of sigma and
     * epsilon. With particle types the types are the force's own, and a type
     * pair overrides the combining rules; with explicit parameters each
     * distinct (sigma, epsilon) becomes a type, numbered by first appearance.
     * A mixture of the two throws.
     */
    static void createParameterMatrix(const AmoebaVdwForce& force, std::vector<int>& types,
                                      std::vector<std::vector<double>>& sigmaMatrix,
                                      std::vector<std::vector<double>>& epsilonMatrix);
    /**
     * The long-range correction coefficient (kJ/mol nm^3; the energy is this
     * over the box volume): 4 pi times the sum over pairs of types, each
     * weighted by its number of particle pairs, of the integral of E r^2
     * beyond the cutoff plus the part the taper removes below it. 0 unless
     * the method is CutoffPeriodic.
     */
    static double calcDispersionCorrection(const System& system, const AmoebaVdwForce& force);
private:
    const AmoebaVdwForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
