#ifndef RADUVO_COMMONBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONBONDEDFORCEKERNEL_H_

#include "BondedUtilities.h"
#include "ComputeContext.h"
#include "ComputeForceInfo.h"
#include "raduvo/Force.h"
#include "raduvo/RaduVOException.h"

#include <map>
#include <string>
#include <vector>

namespace RaduVO {

class ContextImpl;
class Platform;

/**
 * The frame shared by the force kernels whose terms the merged bonded kernel
 * evaluates (harmonic bonds and angles, periodic, Ryckaert-Bellemans and CMAP
 * torsions, and the custom bond, angle and torsion forces). `HostKernel` is the
 * host's abstract kernel (CalcHarmonicBondForceKernel, ...), whose constructor
 * takes (name, platform).
 *
 * Each device context handles a contiguous share of the force's N terms:
 * terms c*N/C up to (c+1)*N/C (exclusive) for context c of C, in 32-bit
 * integer arithmetic with truncating division. Row i of the kernel's
 * parameter arrays, and `index` in its device snippet, is term start+i.
 *
 * What the frame holds, in this order: the number of terms of the share, the
 * compute context, and the force information registered with the context
 * (null until registerTerms; owned by the context). execute() returns 0 and
 * does nothing: the work happens in the merged bonded kernel. A kernel that
 * has work per evaluation (for example refreshing global parameters)
 * overrides it.
 *
 * Use, for a kernel of host force F with terms read by F::getBondParameters:
 *
 *     void initialize(const System&, const F& force) override {
 *         ContextGuard guard(cc);
 *         const int start = startShare(force.getNumBonds());
 *         if (numTerms == 0)
 *             return;                 // nothing registered, no force information
 *         ... atoms[i] and the parameter arrays from term start+i ...
 *         registerTerms(force, atoms, CommonKernelSources::bondForce,
 *                 {{"COMPUTE_FORCE", energySnippet}, {"PARAMS", bonded().addArgument(params, "float2")}},
 *                 new ForceInfo(force));
 *     }
 *     void copyParametersToContext(ContextImpl&, const F& force) override {
 *         ContextGuard guard(cc);
 *         const int start = checkShare(force.getNumBonds(), "updateParametersInContext: The number of bonds has changed");
 *         if (numTerms == 0)
 *             return;
 *         ... upload the parameters of terms start ... start+numTerms-1 ...
 *         cc.invalidateMolecules(info);
 *     }
 */
template <class HostKernel>
class CommonBondedForceKernel : public HostKernel {
public:
    /** Returns 0: the energy goes through the merged bonded kernel. */
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        (void) context;
        (void) includeForces;
        (void) includeEnergy;
        return 0.0;
    }
protected:
    CommonBondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc) :
            HostKernel(name, platform), numTerms(0), cc(cc), info(nullptr) {
    }
    /** The first term of this context's share of numForceTerms terms, and its size. */
    void getShare(int numForceTerms, int& start, int& count) const {
        const int numContexts = cc.getNumContexts();
        start = cc.getContextIndex()*numForceTerms/numContexts;
        count = (cc.getContextIndex()+1)*numForceTerms/numContexts-start;
    }
    /** Records the share of numForceTerms terms in numTerms; returns its first term. */
    int startShare(int numForceTerms) {
        int start;
        getShare(numForceTerms, start, numTerms);
        return start;
    }
    /**
     * For a parameter update: returns the first term of the share, or throws
     * RaduVOException(message) when the share's size differs from numTerms.
     */
    int checkShare(int numForceTerms, const std::string& message) const {
        int start, count;
        getShare(numForceTerms, start, count);
        if (count != numTerms)
            throw RaduVOException(message);
        return start;
    }
    BondedUtilities& bonded() {
        return cc.getBondedUtilities();
    }
    /**
     * Registers the share with the bonded utilities: `geometry` with the
     * placeholders of `replacements` substituted, plus APPLY_PERIODIC ("1" when
     * the force uses periodic boundary conditions, else "0"), in the force's
     * group; then hands forceInfo to the context, which owns it from then on.
     */
    void registerTerms(const Force& force, const std::vector<std::vector<int> >& atoms, const std::string& geometry,
            std::map<std::string, std::string> replacements, ComputeForceInfo* forceInfo) {
        replacements["APPLY_PERIODIC"] = (force.usesPeriodicBoundaryConditions() ? "1" : "0");
        bonded().addInteraction(atoms, cc.replaceStrings(geometry, replacements), force.getForceGroup());
        info = forceInfo;
        cc.addForce(info);
    }

    int numTerms;
    ComputeContext& cc;
    ComputeForceInfo* info;
};

} // namespace RaduVO

#endif
