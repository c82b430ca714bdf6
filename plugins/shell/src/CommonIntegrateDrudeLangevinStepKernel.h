#ifndef RADUVO_COMMONINTEGRATEDRUDELANGEVINSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEDRUDELANGEVINSTEPKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

/**
 * "IntegrateDrudeLangevinStep": a leapfrog Langevin step with one bath (T,
 * gamma) for the particles outside Drude pairs and the pairs' centres of
 * mass, and one (T_D, gamma_D) for the relative motion inside the pairs,
 * then constraints, the optional hard wall on the Drude distance and
 * virtual sites. The partition into normal particles and pairs is fixed at
 * initialize; atom reordering only swaps identical molecules, so it holds
 * for every atom order.
 */
class CommonIntegrateDrudeLangevinStepKernel : public IntegrateDrudeLangevinStepKernel {
public:
    CommonIntegrateDrudeLangevinStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateDrudeLangevinStepKernel() override;
    /** Initialise the device contexts, seed the device generator, build the partition and compile the program. */
    void initialize(const System& system, const DrudeLangevinIntegrator& integrator, const DrudeForce& force) override;
    void execute(ContextImpl& context, const DrudeLangevinIntegrator& integrator) override;
    /** The kinetic energy at the time of the positions: the stored half-step velocities shifted by dt/2 F/m. */
    double computeKineticEnergy(ContextImpl& context, const DrudeLangevinIntegrator& integrator) override;
private:
    ComputeContext& cc;
    double prevStepSize;
    bool hasInitializedKernels;
    ComputeArray normalParticles;   // "drudeNormalParticles": int, the particles in no pair, ascending; max(1, count) entries
    ComputeArray pairParticles;     // "drudePairParticles": int2 (Drude particle, parent) per Drude particle; max(1, count) entries
    ComputeKernel kernel1, kernel2, hardwallKernel;
};

} // namespace RaduVO

#endif
