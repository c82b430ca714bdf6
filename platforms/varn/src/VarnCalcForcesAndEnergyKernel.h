#ifndef VARN_CALC_FORCES_AND_ENERGY_KERNEL_H_
#define VARN_CALC_FORCES_AND_ENERGY_KERNEL_H_

#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

class VarnContext;

/**
 * "CalcForcesAndEnergyKernel" for one device context: brackets every force
 * evaluation. beginComputation clears the accumulators, runs the
 * pre-computations, counts the evaluation, prepares the neighbour list and
 * zeroes the derivative workspace; finishComputation runs the merged bonded
 * program and the nonbonded interactions, adds the post-computations'
 * energies, folds all forces into the fixed-point buffer, moves forces off
 * virtual sites, sums the energy buffer when asked and clears `valid` when
 * the neighbour list overflowed.
 *
 * Runs on the thread that calls it (the host's, or a device context's
 * worker when it serves one share of a multi-device evaluation).
 */
class VarnCalcForcesAndEnergyKernel : public CalcForcesAndEnergyKernel {
public:
    VarnCalcForcesAndEnergyKernel(std::string name, const Platform& platform, VarnContext& cc);
    ~VarnCalcForcesAndEnergyKernel() override;
    /** Nothing to set up. */
    void initialize(const System& system) override;
    void beginComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    /**
     * The post-computations' energies (whatever includeEnergy says) plus, when
     * includeEnergy, the reduced energy buffer. Energies that force kernels
     * return from execute are not part of it.
     */
    double finishComputation(ContextImpl& context, bool includeForces, bool includeEnergy, int groups, bool& valid) override;
private:
    VarnContext& cc;
    /** Whether the device is a CPU: its evaluations hold the wake-up latency request. */
    bool isCpu;
};

} // namespace RaduVO

#endif
