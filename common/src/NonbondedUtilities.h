#ifndef RADUVO_NONBONDEDUTILITIES_H_
#define RADUVO_NONBONDEDUTILITIES_H_

#include <string>
#include <vector>

namespace RaduVO {

class System;
class ArrayInterface;
class ComputeParameterInfo;

/**
 * The device-independent interface of the nonbonded engine, the tiled pair
 * engine that every pair force runs through. Forces register, while they
 * initialise, a device-code fragment for one pair, whether it uses a cutoff
 * and periodic boundaries, its cutoff, force group and exclusion lists, the
 * per-atom parameter buffers and extra buffers the fragment reads, and the
 * context parameters whose energy derivatives it accumulates. The device
 * context then calls initialize() once; every force evaluation calls
 * prepareInteractions() (neighbour list) and computeInteractions() (one
 * generated kernel per force-group mask).
 *
 * Atoms are grouped in blocks of 32; a tile is a pair of blocks (x, y) with
 * x >= y. Force groups travel as 32-bit masks (bit g selects group g).
 * The slot order of the operations below is part of the interface.
 */
class NonbondedUtilities {
public:
    virtual ~NonbondedUtilities() {}
    /**
     * Register one pair interaction. `kernel` is the fragment (may be empty);
     * its whole tokens CUTOFF and CUTOFF_SQUARED are renamed to the group's
     * CUTOFF_g and CUTOFF_g_SQUARED. Forces must agree on the use of a cutoff
     * and of periodic boundaries, on the cutoff within one group, and on the
     * exclusion lists (when they use exclusions).
     */
    virtual void addInteraction(bool usesCutoff, bool usesPeriodic, bool usesExclusions, double cutoffDistance,
            const std::vector<std::vector<int> >& exclusionList, const std::string& kernel, int forceGroup) = 0;
    /**
     * Give the interaction last added to forceGroup a vector form for the
     * vector interaction kernel of CPU devices. An engine without such a
     * kernel ignores it, and so does one that cannot use it for a kernel
     * (it then runs the scalar fragment).
     */
    virtual void setVectorInteraction(int forceGroup, const std::string& vectorKernel) {
        (void) forceGroup;
        (void) vectorKernel;
    }
    /** A per-atom parameter buffer; the fragment sees it as <name>1 and <name>2. */
    virtual void addParameter(ComputeParameterInfo parameter) = 0;
    /** An extra buffer passed whole to the interaction kernel under its name. */
    virtual void addArgument(ComputeParameterInfo parameter) = 0;
    /** Register a derivative; returns the name of the variable the fragment adds to. */
    virtual std::string addEnergyParameterDerivative(const std::string& param) = 0;
    /** Number of real4 force buffers the engine writes (forces go to the fixed-point buffer). */
    virtual int getNumForceBuffers() = 0;
    virtual bool getUseCutoff() = 0;
    virtual bool getUsePeriodic() = 0;
    /** Work groups of the interaction kernel launch. */
    virtual int getNumForceThreadBlocks() = 0;
    /** Work-group size of the interaction kernel launch. */
    virtual int getForceThreadBlockSize() = 0;
    /** Largest cutoff of any registered group, 0 when nothing is registered. */
    virtual double getMaxCutoffDistance() = 0;
    /** The neighbour-list cutoff for an interaction cutoff (10 per cent more with padding). */
    virtual double padCutoff(double cutoff) = 0;
    /** real4 per atom block: bounding-box centre. */
    virtual ArrayInterface& getBlockCenters() = 0;
    /** real4 per atom block: bounding-box half extents. */
    virtual ArrayInterface& getBlockBoundingBoxes() = 0;
    /** One unsigned int: tiles produced by the last neighbour-list build. */
    virtual ArrayInterface& getInteractionCount() = 0;
    /** int per neighbour-list tile: the first block of the tile. */
    virtual ArrayInterface& getInteractingTiles() = 0;
    /** 32 ints per neighbour-list tile: the atoms of its second side. */
    virtual ArrayInterface& getInteractingAtoms() = 0;
    /** 32 unsigned int masks per exclusion tile. */
    virtual ArrayInterface& getExclusions() = 0;
    /** int2 per exclusion tile: (x, y) block pair, x >= y. */
    virtual ArrayInterface& getExclusionTiles() = 0;
    /** Concatenated exclusion-partner lists of the atom blocks. */
    virtual ArrayInterface& getExclusionIndices() = 0;
    /** Start of each block's partner list in getExclusionIndices (number of blocks + 1 entries). */
    virtual ArrayInterface& getExclusionRowIndices() = 0;
    /** One int: 1 while the current evaluation rebuilds the neighbour list. */
    virtual ArrayInterface& getRebuildNeighborList() = 0;
    /** First tile of this context's share. */
    virtual int getStartTileIndex() = 0;
    /** Number of tiles in this context's share. */
    virtual int getNumTiles() = 0;
    /** Whether padCutoff adds 10 per cent; affects kernels made afterwards. */
    virtual void setUsePadding(bool padding) = 0;
    /** Called once by the device context's initialize, after every force registered. */
    virtual void initialize(const System& system) = 0;
    /** Start of an evaluation: bounds, block sort and (when needed) the neighbour-list rebuild. */
    virtual void prepareInteractions(int forceGroups) = 0;
    /** Launch the interaction kernel of the mask and check the neighbour list's capacity. */
    virtual void computeInteractions(int forceGroups, bool includeForces, bool includeEnergy) = 0;
    /** Replace the interaction kernel template; affects kernels made afterwards. */
    virtual void setKernelSource(const std::string& source) = 0;
};

} // namespace RaduVO

#endif
