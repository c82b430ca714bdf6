#ifndef RADUVO_NONBONDEDFORCEIMPL_H_
#define RADUVO_NONBONDEDFORCEIMPL_H_

#include "raduvo/NonbondedForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class System;

/**
 * The per-context side of a NonbondedForce: creates the kernel
 * "CalcNonbondedForce" and runs it when the force's direct-space group or its
 * reciprocal-space group is evaluated. The constructor checks that every
 * parameter offset names a global parameter of the force and indexes an
 * existing particle or exception.
 */
class NonbondedForceImpl : public ForceImpl {
public:
    explicit NonbondedForceImpl(const NonbondedForce& owner);
    ~NonbondedForceImpl() override;
    const NonbondedForce& getOwner() const override;
    /** Checks the force against the System, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    /** The global parameters with their default values. */
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    /** Copies the owner's parameters to the kernel and marks the forces invalid. */
    void updateParametersInContext(ContextImpl& context);
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const;
    Kernel& getKernel();

    /**
     * PME parameters from the force's error tolerance delta, cutoff r_c and the
     * System's default box (L_x, L_y, L_z) = (a.x, b.y, c.z). Explicit
     * parameters of the force (alpha != 0 and nx != 0) are returned unchanged.
     * Electrostatic (lj = false): alpha = sqrt(-ln(2 delta))/r_c,
     * n_i = max(6, ceil(2 alpha L_i/(3 delta^(1/5)))). Dispersion (lj = true,
     * explicit values from getLJPMEParameters): alpha r_c = x solves
     * (1 + x^2 + x^4/2) exp(-x^2) = delta, n_i = max(6, ceil(alpha L_i/(3 delta^(1/5)))).
     * The platform rounds the sizes to legal FFT sizes. Throws unless r_c > 0
     * and 0 < delta < 0.5 (electrostatic) or 0 < delta < 1 (dispersion), the
     * ranges in which the estimates have a solution.
     */
    static void calcPMEParameters(const System& system, const NonbondedForce& force, double& alpha,
                                  int& nx, int& ny, int& nz, bool lj);
    /**
     * Ewald parameters: alpha as for PME; kmax_i is the smallest k >= 1 from
     * which on k sqrt(L_i alpha)/20 exp(-(pi k/(L_i alpha))^2) < delta.
     */
    static void calcEwaldParameters(const System& system, const NonbondedForce& force, double& alpha,
                                    int& kmaxx, int& kmaxy, int& kmaxz);
    /**
     * The coefficient C of the long-range dispersion correction E = C/V for
     * CutoffPeriodic, Ewald and PME (0 for every other method):
     * C = 4 pi sum over unordered particle pairs of the integral of r^2 u(r)
     * over the region the cutoff removes (beyond the cutoff, plus u (1 - S)
     * between switching distance and cutoff when switching is on), with
     * particles grouped into classes of equal (sigma, epsilon) and
     * Lorentz-Berthelot combination. Exceptions are not subtracted.
     */
    static double calcDispersionCorrection(const System& system, const NonbondedForce& force);
private:
    /** Refuses non-finite charges and negative or non-finite sigma and epsilon, naming the particle or exception. */
    void checkParameters() const;
    const NonbondedForce& owner;
    Kernel kernel;
};

} // namespace RaduVO

#endif
