#ifndef RADUVO_COMMONINTEGRATEDRUDESCFSTEPKERNEL_H_
#define RADUVO_COMMONINTEGRATEDRUDESCFSTEPKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/DrudeSCFIntegrator.h"
#include "raduvo/internal/DrudeKernels.h"

#include <lbfgs.h>
#include <vector>

namespace RaduVO {

/**
 * "IntegrateDrudeSCFStep": a velocity-Verlet step of every particle, then
 * the Drude particles are relaxed by L-BFGS to the minimum of the potential
 * energy at fixed positions of everything else. Positions and forces travel
 * between the device and the minimiser through the context's pinned buffer;
 * only the Drude coordinates live in the minimiser's own array.
 *
 * The minimiser stops when |g| <= epsilon max(1, |x|) (g the gradient and x
 * the 3n Drude coordinates), with epsilon = tolerance / scale and
 * scale = sqrt(|x|^2 / n) when that ratio is at least 1, else 1: for Drude
 * particles away from the origin the root-mean-square force per Drude
 * particle then meets the tolerance.
 */
class CommonIntegrateDrudeSCFStepKernel : public IntegrateDrudeSCFStepKernel {
public:
    CommonIntegrateDrudeSCFStepKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonIntegrateDrudeSCFStepKernel() override;
    /**
     * Initialise the device contexts, collect the Drude particles, set up the
     * minimiser (backtracking line search with the strong Wolfe condition)
     * and compile the Verlet program.
     */
    void initialize(const System& system, const DrudeSCFIntegrator& integrator, const DrudeForce& force) override;
    void execute(ContextImpl& context, const DrudeSCFIntegrator& integrator) override;
    /** The kinetic energy at the time of the positions: the stored half-step velocities shifted by dt/2 F/m. */
    double computeKineticEnergy(ContextImpl& context, const DrudeSCFIntegrator& integrator) override;
    /**
     * Relax the Drude positions to the tolerance. The device ends at the
     * point the minimiser returns, with the forces of that point evaluated.
     * A minimiser that fails (a negative result code) without meeting the
     * tolerance throws "DrudeSCFIntegrator: the minimization of the Drude
     * positions failed (L-BFGS result code <code>)". Without Drude
     * particles nothing is done.
     */
    void minimize(ContextImpl& context, double tolerance);
private:
    ComputeContext& cc;
    double prevStepSize;
    bool hasInitializedKernels;
    std::vector<int> drudeParticles;   // the System index of each Drude particle, in the force's order
    lbfgsfloatval_t* minimizerPos;     // 3 per Drude particle (x, y, z), from lbfgs_malloc; null without Drude particles
    lbfgs_parameter_t minimizerParams;
    ComputeKernel kernel1, kernel2;    // integrateVerletPart1, integrateVerletPart2
};

} // namespace RaduVO

#endif
