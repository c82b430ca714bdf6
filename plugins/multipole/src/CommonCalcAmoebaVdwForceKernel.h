#ifndef RADUVO_COMMONCALCAMOEBAVDWFORCEKERNEL_H_
#define RADUVO_COMMONCALCAMOEBAVDWFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "NonbondedUtilities.h"
#include "raduvo/AmoebaVdwForce.h"
#include "raduvo/System.h"
#include "raduvo/internal/AmoebaKernels.h"

namespace RaduVO {

/**
 * The AMOEBA van der Waals force. Its pair code runs in a nonbonded engine of
 * its own (force group 0 of that engine), on bond-reduced positions: execute
 * parks the true positions in "tempPosq" and the forces found so far in
 * "tempForces", moves every atom to its interaction site, runs the engine,
 * shares the sites' forces out between atom and parent onto the parked
 * forces, and puts both back. execute returns the dispersion correction
 * coefficient over the current box volume.
 *
 * Per-atom arrays (P = padded atom count, indexed like posq and filled by
 * particle index): "atomType" (int), "bondReductionAtoms" (int, the parent),
 * "bondReductionFactors" (float), with an alchemical method "isAlchemical"
 * (float, 1 or 0); "sigmaEpsilon" holds float2 (sigma, epsilon) per ordered
 * type pair, entry i T + j; "vdwLambda" one float.
 *
 * The kernel exists on device context 0 only; it refuses to run with more
 * than one device context, since it would evaluate only that context's share.
 */
class CommonCalcAmoebaVdwForceKernel : public CalcAmoebaVdwForceKernel {
public:
    class ForceInfo;
    CommonCalcAmoebaVdwForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcAmoebaVdwForceKernel() override;
    void initialize(const System& system, const AmoebaVdwForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /** New per-particle parameters and type tables; the particle and type counts must not change. */
    void copyParametersToContext(ContextImpl& context, const AmoebaVdwForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
    bool hasInitializedNonbonded;
    bool hasAlchemical;
    ComputeArray vdwLambda;
    float currentLambda;
    ComputeArray isAlchemical;
    double dispersionCoefficient;
    ComputeArray sigmaEpsilon;
    ComputeArray atomType;
    ComputeArray bondReductionAtoms;
    ComputeArray bondReductionFactors;
    ComputeArray tempPosq;
    ComputeArray tempForces;
    NonbondedUtilities* nonbonded;
    ComputeKernel prepareKernel, spreadKernel;
    ForceInfo* info;
};

/**
 * Particles are identical when sigma, epsilon, reduction factor, alchemical
 * flag and type are. Each particle forms a group with its parent, so that a
 * reordering moves a particle only together with its parent (the device
 * looks the parent up by position in posq).
 */
class CommonCalcAmoebaVdwForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const AmoebaVdwForce& force) : force(force) {
    }
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
private:
    const AmoebaVdwForce& force;
};

} // namespace RaduVO

#endif
