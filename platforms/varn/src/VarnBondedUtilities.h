#ifndef VARN_BONDED_UTILITIES_H_
#define VARN_BONDED_UTILITIES_H_

#include "BondedUtilities.h"
#include <CL/opencl.hpp>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

class System;
class VarnArray;
class VarnContext;

/**
 * The device context's registry of bonded interactions. Force kernels register
 * sets while they are initialised; initialize() then uploads every set's atom
 * indices and builds ONE kernel, computeBondedForces, with one block per set (and after them the registered blocks: code with its own loop, see addBlock).
 * computeInteractions() launches it once per force evaluation; a set's block
 * runs only when its force group is requested.
 *
 * Kernel arguments: 0 forceBuffers (64-bit fixed point), 1 energyBuffer,
 * 2 posq, 3 groups, 4-8 the periodic box (size, inverse size, three vectors),
 * then one atomIndices array per set, then the extra arguments in
 * registration order, then energyParamDerivs when derivatives are requested.
 *
 * Index array of a set: W unsigned ints per interaction, W the smallest power
 * of two holding the interaction's atoms (1, 2, 4, 8 or 16), the atoms in
 * registration order padded with zeros; the kernel loads them as one uintW.
 *
 * Used by one thread at a time: registration and initialize() on the thread
 * that initialises the host context, computeInteractions() on the thread that
 * evaluates this device context.
 */
class VarnBondedUtilities : public BondedUtilities {
public:
    /** The largest number of atoms one interaction may have. */
    static const int MaxAtomsPerInteraction;

    explicit VarnBondedUtilities(VarnContext& context);
    ~VarnBondedUtilities() override;
    VarnBondedUtilities(const VarnBondedUtilities&) = delete;
    VarnBondedUtilities& operator=(const VarnBondedUtilities&) = delete;
    /**
     * Register a set. Refused with RaduVOException when an interaction has
     * more than 16 atoms, when the interactions of the set differ in their
     * atom count, or when the group is outside 0-31.
     */
    void addInteraction(const std::vector<std::vector<int> >& atoms, const std::string& source, int group) override;
    /** Returns "customArg" + the new number of extra arguments. The buffer is retained. */
    std::string addArgument(cl::Memory& buffer, const std::string& type);
    std::string addArgument(ArrayInterface& data, const std::string& type) override;
    /** Returns "energyParamDeriv" + the name's position among this object's derivative names. */
    std::string addEnergyParameterDerivative(const std::string& param) override;
    /** Registered once: an equal text given again is ignored. */
    void addPrefixCode(const std::string& source) override;
    /**
     * Register a block: code that runs its own loop over `numWorkUnits` work
     * units (from get_global_id(0) in steps of get_global_size(0)) and makes
     * its own force adds, for device-specific forms of whole sets. It sees the
     * kernel's arguments and `energy`; it runs only when `group` is requested,
     * after every set. Refused when the group is outside 0-31; nothing is
     * registered for fewer than one work unit.
     */
    void addBlock(const std::string& source, int group, int numWorkUnits);
    /**
     * CPU devices: the kernel then takes the context's pair force copy epoch
     * as its last argument, `pairForceCopyEpoch`, set before each launch, and
     * each launch marks the copies pending (a block that adds to the copies
     * asks for this and adds their buffers with addArgument).
     */
    void requestPairForceCopyEpoch();
    /**
     * Upload the index arrays and build the kernel; called once by
     * VarnContext::initialize after every force has registered. Does nothing
     * without sets or blocks. The system is not read.
     */
    void initialize(const System& system);
    /** Launch the kernel for the force groups set in `groups`; does nothing when no registered set is selected. */
    void computeInteractions(int groups);

    /**
     * The program text initialize() compiles for the sets registered so far
     * (the PADDED_NUM_ATOMS define is passed separately). Empty without sets or blocks.
     * Valid until initialize() has released the snippets.
     */
    std::string createKernelSource() const;
    /** The index width W of each registered set. */
    const std::vector<int>& getSetIndexWidths() const {
        return setIndexWidths;
    }
    /** Bit g set when a non-empty set of force group g was registered. */
    int getGroupMask() const {
        return groupMask;
    }
    /** The work-unit count of the launch: the largest interaction count of any set. */
    int getMaxInteractions() const {
        return maxInteractions;
    }
    /** Whether initialize() has built the kernel. */
    bool hasKernel() const {
        return kernel() != nullptr;
    }
    /** The index width of an interaction of `numAtoms` atoms. */
    static int indexWidth(int numAtoms);
private:
    std::string createForceSource(int set, int numInteractions, int numAtoms, int group, const std::string& source) const;
    VarnContext& context;
    cl::Kernel kernel;
    std::vector<std::vector<std::vector<int> > > setAtoms;
    std::vector<int> setIndexWidths;
    std::vector<std::string> setSources;
    std::vector<int> setGroups;
    // Per set: the interaction count and the atoms per interaction, kept after
    // setAtoms has been released.
    std::vector<int> setSizes;
    std::vector<int> setAtomCounts;
    std::vector<std::string> blockSources;
    std::vector<int> blockGroups;
    std::vector<int> blockWorkUnits;
    // Extra buffers: each entry holds its own reference to the buffer of
    // registration time, so the kernel never sees a released handle.
    std::vector<cl::Memory> argumentBuffers;
    std::vector<std::string> argumentTypes;
    std::vector<std::unique_ptr<VarnArray> > indexArrays;
    std::vector<std::string> prefixCodes;
    std::vector<std::string> derivativeNames;
    int maxInteractions;
    int groupMask;
    bool argumentsBound;
    bool usesPairForceCopyEpoch;
    int epochArgument;
};

} // namespace RaduVO

#endif
