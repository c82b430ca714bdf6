#ifndef RADUVO_MONTECARLOBAROSTATIMPL_H_
#define RADUVO_MONTECARLOBAROSTATIMPL_H_

#include "raduvo/Kernel.h"
#include "raduvo/MonteCarloBarostat.h"
#include "raduvo/internal/ForceImpl.h"
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a MonteCarloBarostat: the accept/reject driver
 * around the kernel "ApplyMonteCarloBarostat" (initialised for rigid
 * molecules). Every frequency-th call of updateContextState makes one
 * trial:
 *   1. E0 = energy; V = a.x b.y c.z; dV = volumeStep (2u - 1); V' = V + dV;
 *      s = (V'/V)^(1/3). A trial with V' <= 0 is rejected at once.
 *   2. The box becomes (a s, b s, c s) first, then the kernel scales the
 *      stored positions (in this order, so that atoms wrapped by a cell
 *      offset keep their place relative to their molecule).
 *   3. E1 = energy; w = E1 - E0 + P dV - N kT ln(V'/V), N the number of
 *      molecules, P the pressure in kJ/(mol nm^3).
 *   4. With w > 0 and a uniform deviate >= exp(-w/kT) the move is rejected:
 *      the kernel restores positions and forces, then the old box is set.
 *   5. Every 10 trials volumeStep shrinks by 1.1 when fewer than 25 % were
 *      accepted and grows by 1.1 when more than 75 % were (at most 0.3 V).
 * The forces are marked invalid after every trial. The uniform deviates come
 * from the impl's own 64-bit Mersenne twister, seeded from the barostat's
 * seed (0: a fresh one).
 */
class MonteCarloBarostatImpl : public ForceImpl {
public:
    explicit MonteCarloBarostatImpl(const MonteCarloBarostat& owner);
    ~MonteCarloBarostatImpl() override;
    const MonteCarloBarostat& getOwner() const override;
    /** Creates the kernel, seeds the generator and sets volumeStep = 0.01 V of the current box. */
    void initialize(ContextImpl& context) override;
    /** Contributes nothing: returns 0. */
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    void updateContextState(ContextImpl& context, bool& forcesInvalid) override;
    /** "MonteCarloPressure" and "MonteCarloTemperature" with the owner's defaults. */
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    Kernel& getKernel();
    /** The current volume step (nm^3). */
    double getVolumeStep() const {
        return volumeStep;
    }
    /** Trials and accepted trials since the last adjustment of the volume step. */
    int getNumAttempted() const {
        return numAttempted;
    }
    int getNumAccepted() const {
        return numAccepted;
    }
private:
    double uniform();
    const MonteCarloBarostat& owner;
    Kernel kernel;
    std::mt19937_64 random;
    double volumeStep = 0;
    int numAttempted = 0, numAccepted = 0;
    int callsSinceTrial = 0;
};

} // namespace RaduVO

#endif
