#ifndef RADUVO_COMMONCALCCUSTOMHBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMHBONDFORCEKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "ComputeKernel.h"
#include "ComputeParameterSet.h"
#include "raduvo/internal/CoreKernels.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The custom hydrogen-bond force on a device context; with several device
 * contexts each takes a contiguous share of the donors (all acceptors).
 *
 * initialize generates the geometry, expression and force code of the energy
 * (distances, angles and dihedrals of the six points, derivatives by
 * Dirado) into the device text and compiles it once. execute runs the donor
 * side (energy, forces on donor atoms) and the acceptor side (forces on
 * acceptor atoms) over all donor-acceptor pairs; there is no neighbour list.
 * A kernel whose donor share or acceptor list is empty does nothing.
 */
class CommonCalcCustomHbondForceKernel : public CalcCustomHbondForceKernel {
public:
    CommonCalcCustomHbondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomHbondForceKernel() override;
    void initialize(const System& system, const CustomHbondForce& force) override;
    /** Returns 0 (the energy goes to the energy buffer); forces and energy are always computed. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    /**
     * New per-donor and per-acceptor parameters and changed tables. The
     * counts must not change; everything is checked before anything is
     * uploaded.
     */
    void copyParametersToContext(ContextImpl& context, const CustomHbondForce& force) override;

    class ForceInfo;
private:
    int donorCount;
    int acceptorCount;
    bool argumentsBound;
    ComputeContext& cc;
    ForceInfo* forceInfo;
    std::unique_ptr<ComputeParameterSet> donorParameterSet, acceptorParameterSet;
    ComputeArray globalsArray;              // float per global parameter
    ComputeArray donorAtomsArray;           // int4 per donor of the share: d1, d2, d3 (-1 = absent)
    ComputeArray acceptorAtomsArray;        // int4 per acceptor: a1, a2, a3
    ComputeArray donorExclusionsArray;      // int4 per donor: up to four excluded acceptors (-1 = empty)
    ComputeArray acceptorExclusionsArray;   // int4 per acceptor: up to four excluded donors of the share
    std::vector<std::string> globalNames;
    std::vector<float> globalValues;
    std::vector<std::unique_ptr<ComputeArray>> functionArrays;   // coefficient table of each tabulated function
    std::map<std::string, int> functionUpdateCounts;
    const System& system;
    ComputeKernel donorSideKernel, acceptorSideKernel;
};

/**
 * Every particle is interchangeable; groups are the donors, the acceptors
 * and the exclusions (a donor's atoms then its acceptor's). Donor groups are
 * identical when their parameters are, acceptor groups likewise, exclusion
 * groups always; groups of different kinds never.
 */
class CommonCalcCustomHbondForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomHbondForce& force);
    bool areParticlesIdentical(int particle1, int particle2) override;
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomHbondForce& force;
};

} // namespace RaduVO

#endif
