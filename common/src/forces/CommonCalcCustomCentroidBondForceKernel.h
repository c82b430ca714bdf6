#ifndef RADUVO_COMMONCALCCUSTOMCENTROIDBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMCENTROIDBONDFORCEKERNEL_H_

#include "CommonTabulatedFunctionTables.h"
#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeParameterSet.h"
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/internal/CoreKernels.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The custom centroid-bond force on a device context (always all its bonds,
 * also with several device contexts). A program of its own with three
 * kernels runs at every evaluation: the centres of all groups
 * (computeGroupCenters), the bonds' energies and the forces on the centres
 * (computeGroupForces, generated from the energy expression), and the
 * centres' forces spread over the groups' particles by weight
 * (applyForcesToAtoms).
 *
 * initialize() builds the arrays and registers the energy-parameter
 * derivatives with the context; the program is generated and compiled at
 * the first execute(), once every force has registered its derivative
 * names, so that the derivative rows it writes have the stride of the
 * context's derivative buffer.
 */
class CommonCalcCustomCentroidBondForceKernel : public CalcCustomCentroidBondForceKernel {
public:
    class ForceInfo;
    CommonCalcCustomCentroidBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomCentroidBondForceKernel() override;
    void initialize(const System& system, const CustomCentroidBondForce& force) override;
    /** Refreshes the global parameters and runs the three kernels; returns 0 (the energy goes through the energy buffer). */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /**
     * Re-reads the per-bond parameters and the tabulated functions whose
     * update count changed, all checked before anything is uploaded: a
     * changed number of bonds ("updateParametersInContext: The number of
     * bonds has changed"), coefficient count, or range or grid of a function
     * is refused and changes nothing. Groups, weights and the bonds' groups
     * are not re-read.
     */
    void copyParametersToContext(ContextImpl& context, const CustomCentroidBondForce& force) override;
private:
    /** Generates, compiles and binds the program (first execute). */
    void createKernels();
    int numGroups;
    int numBonds;
    bool needEnergyParamDerivs;
    ComputeContext& cc;
    ForceInfo* info;
    std::unique_ptr<ComputeParameterSet> params;
    ComputeArray globals;
    ComputeArray groupParticles, groupWeights, groupOffsets, groupForces, bondGroups, centerPositions;
    std::vector<std::string> globalParamNames;
    std::vector<float> globalParamValues;
    CommonTabulatedFunctionTables tables;
    // What createKernels needs of initialize.
    std::string computeForce, extraArgs;
    std::vector<std::string> derivativeNames;
    ComputeKernel computeCentersKernel, groupForcesKernel, applyForcesKernel;
};

/**
 * One particle group per bond: the particles of its groups, group after
 * group (appended; a particle in two groups is listed twice). Bonds are
 * identical when their parameters are equal and, position by position,
 * their groups' stored weights have the same count and equal values.
 */
class CommonCalcCustomCentroidBondForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomCentroidBondForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomCentroidBondForce& force;
};

} // namespace RaduVO

#endif
