#ifndef RADUVO_COMMONCALCCUSTOMCOMPOUNDBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMCOMPOUNDBONDFORCEKERNEL_H_

#include "CommonCustomBondedForceKernel.h"
#include "CommonTabulatedFunctionTables.h"
#include "raduvo/CustomCompoundBondForce.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The custom compound-bond force on a device context: this context's share
 * of the bonds is registered as one N-atom set with the bonded utilities
 * (N the particles per bond, at most 16). The statements compute the energy
 * over pos1 ... posN, the point functions and the tabulated functions, and
 * the force on each particle from the energy's derivatives by its
 * coordinates; the point functions' helpers go in as prefix code once.
 * execute() refreshes the global parameters.
 */
class CommonCalcCustomCompoundBondForceKernel : public CommonCustomBondedForceKernel<CalcCustomCompoundBondForceKernel> {
public:
    class ForceInfo;
    CommonCalcCustomCompoundBondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomCompoundBondForceKernel() override;
    void initialize(const System& system, const CustomCompoundBondForce& force) override;
    /**
     * Re-reads the share's per-bond parameters and the tabulated functions
     * whose update count changed. Everything is checked before anything is
     * uploaded: a changed number of bonds ("updateParametersInContext: The
     * number of bonds has changed"), a changed coefficient count or a changed
     * range or grid of a function is refused and changes nothing.
     */
    void copyParametersToContext(ContextImpl& context, const CustomCompoundBondForce& force) override;
private:
    CommonTabulatedFunctionTables tables;
};

/** One particle group per bond of the whole force, its particles as stored; groups are identical when their parameter lists are equal. */
class CommonCalcCustomCompoundBondForceKernel::ForceInfo : public ComputeForceInfo {
public:
    explicit ForceInfo(const CustomCompoundBondForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const CustomCompoundBondForce& force;
};

/** The force's tabulated functions and their names, in the force's order. */
template <class F>
void listTabulatedFunctions(const F& force, std::vector<const TabulatedFunction*>& functions, std::vector<std::string>& names) {
    for (int i = 0; i < force.getNumTabulatedFunctions(); i++) {
        functions.push_back(&force.getTabulatedFunction(i));
        names.push_back(force.getTabulatedFunctionName(i));
    }
}

} // namespace RaduVO

#endif
