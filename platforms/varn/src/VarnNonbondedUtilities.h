#ifndef VARN_NONBONDED_UTILITIES_H_
#define VARN_NONBONDED_UTILITIES_H_

#include "NonbondedUtilities.h"
#include "VarnArray.h"
#include "VarnSort.h"
#include <CL/opencl.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

class VarnContext;

/**
 * The device context's nonbonded engine: registry of every pair interaction,
 * builder of the exclusion tiles, the neighbour list and the generated
 * interaction kernels.
 *
 * Registration (addInteraction, addParameter, addArgument,
 * addEnergyParameterDerivative, setUsePadding, setKernelSource) happens while
 * forces initialise; initialize() runs once afterwards and fixes the
 * exclusion data. Kernel sets are made at the first evaluation of each
 * force-group mask, each interaction kernel at the first evaluation that
 * needs its variant; registrations made later do not reach kernels that
 * already exist.
 *
 * Every operation runs on the thread that drives the owning context.
 */
class VarnNonbondedUtilities : public NonbondedUtilities {
public:
    class ParameterInfo;
    class BlockSortTrait;

    explicit VarnNonbondedUtilities(VarnContext& context);
    ~VarnNonbondedUtilities() override;
    VarnNonbondedUtilities(const VarnNonbondedUtilities&) = delete;
    VarnNonbondedUtilities& operator=(const VarnNonbondedUtilities&) = delete;

    void addInteraction(bool usesCutoff, bool usesPeriodic, bool usesExclusions, double cutoffDistance,
            const std::vector<std::vector<int> >& exclusionList, const std::string& kernel, int forceGroup) override;
    void addParameter(ComputeParameterInfo parameter) override;
    /** Append a copy of a descriptor the caller built for its own buffer. */
    void addParameter(const ParameterInfo& parameter);
    void addArgument(ComputeParameterInfo parameter) override;
    void addArgument(const ParameterInfo& parameter);
    std::string addEnergyParameterDerivative(const std::string& param) override;
    int getNumForceBuffers() override {
        return 1;
    }
    bool getUseCutoff() override {
        return useCutoff;
    }
    bool getUsePeriodic() override {
        return usePeriodic;
    }
    int getNumForceThreadBlocks() override {
        return numForceThreadBlocks;
    }
    /**
     * Work-group size of the interaction launch: the engine's own for its own
     * templates; 32 (one warp of TILE_SIZE lanes) on every device for a
     * template given with setKernelSource, which may share local memory
     * within a warp.
     */
    int getForceThreadBlockSize() override;
    double getMaxCutoffDistance() override;
    double padCutoff(double cutoff) override;
    ArrayInterface& getBlockCenters() override {
        return blockCenter;
    }
    ArrayInterface& getBlockBoundingBoxes() override {
        return blockBoundingBox;
    }
    ArrayInterface& getInteractionCount() override {
        return interactionCount;
    }
    ArrayInterface& getInteractingTiles() override {
        return interactingTiles;
    }
    ArrayInterface& getInteractingAtoms() override {
        return interactingAtoms;
    }
    ArrayInterface& getExclusions() override {
        return exclusions;
    }
    ArrayInterface& getExclusionTiles() override {
        return exclusionTiles;
    }
    ArrayInterface& getExclusionIndices() override {
        return exclusionIndices;
    }
    ArrayInterface& getExclusionRowIndices() override {
        return exclusionRowIndices;
    }
    ArrayInterface& getRebuildNeighborList() override {
        return rebuildNeighborList;
    }
    int getStartTileIndex() override {
        return startTileIndex;
    }
    int getNumTiles() override {
        return (int) numTiles;
    }
    void setUsePadding(bool padding) override {
        usePadding = padding;
    }
    void initialize(const System& system) override;
    void prepareInteractions(int forceGroups) override;
    void computeInteractions(int forceGroups, bool includeForces, bool includeEnergy) override;
    /**
     * Replace the interaction kernel template. A text other than the
     * engine's own template for this device is launched in groups of 32 (see
     * getForceThreadBlockSize); kernels already made keep their template.
     */
    void setKernelSource(const std::string& source) override;
    /**
     * Give the interaction last added to forceGroup a vector form: a pair
     * fragment for the vector interaction kernel of CPU devices (contract in
     * nonbondedVector_cpu.cl). On CPU devices, in single and mixed precision,
     * a kernel whose only interaction it is and that uses the default
     * template evaluates it; every other kernel evaluates the scalar code.
     */
    void setVectorInteraction(int forceGroup, const std::string& vectorKernel) override;

    /**
     * Give this context the atom blocks [startFraction n, endFraction n) and
     * the tiles [startFraction T, endFraction T), T = n(n+1)/2 (truncating).
     */
    void setAtomBlockRange(double startFraction, double endFraction);
    /**
     * Check the last build's tile count against the capacity. When it
     * overflowed, grow the list to 1.2 x the count (at most every tile), force
     * a rebuild, mark the context's forces invalid and return true.
     */
    bool updateNeighborListSize();
    /**
     * After the count download: when the last evaluation found a position
     * that is not finite, clears the flag and throws the context's NaN
     * coordinate message.
     */
    void checkCoordinates();
    /**
     * Generate, compile and bind one variant of the interaction kernel; the
     * caller owns the returned handle. The vector form of CPU devices adds its
     * forces to the context's private force copies, whose epoch is its last
     * argument: computeInteractions() launches it.
     */
    cl::Kernel createInteractionKernel(const std::string& source, const std::vector<ParameterInfo>& params,
            const std::vector<ParameterInfo>& arguments, bool useExclusions, bool isSymmetric, int groups,
            bool includeForces, bool includeEnergy, const std::string& vectorSource = "");
    /** Capacity of the neighbour list in tiles (0 without a cutoff). */
    unsigned int getMaxTiles() const {
        return (unsigned int) interactingTiles.getSize();
    }
    /** Sorted positions [startBlockIndex, startBlockIndex + numBlocks) are this context's blocks. */
    int getStartBlockIndex() const {
        return startBlockIndex;
    }
    int getNumBlocks() const {
        return numBlocks;
    }
    /** The per-atom parameters and extra arguments registered so far. */
    const std::vector<ParameterInfo>& getParameters() const {
        return parameters;
    }
    const std::vector<ParameterInfo>& getArguments() const {
        return arguments;
    }
private:
    struct KernelSet;
    void requestExclusions(const std::vector<std::vector<int> >& exclusionList);
    void createKernelsForGroups(int groups);
    KernelSet& getKernelSet(int groups);
    /** Whether a kernel of the default template with this vector source and these parameters takes the vector form. */
    bool useVectorForm(const std::string& vectorSource, const std::vector<ParameterInfo>& params) const;
    static bool compareInt2(const mm_int2& a, const mm_int2& b);
    static bool compareInt2LargeSIMD(const mm_int2& a, const mm_int2& b);

    VarnContext& context;
    std::map<int, std::unique_ptr<KernelSet> > groupKernels;   // by force-group mask
    VarnArray exclusionTiles;          // int2 (x, y) per exclusion tile
    VarnArray exclusions;              // 32 masks per exclusion tile
    VarnArray exclusionIndices;        // partner lists of the blocks, concatenated
    VarnArray exclusionRowIndices;     // n + 1 starts into exclusionIndices
    VarnArray interactingTiles;        // neighbour list: first block of each tile
    VarnArray interactingAtoms;        // neighbour list: 32 atoms per tile
    VarnArray interactionCount;        // tiles produced by the last build
    VarnArray blockCenter;             // real4 per block
    VarnArray blockBoundingBox;        // real4 per block: half extents
    VarnArray sortedBlocks;            // real2 (size, block) per block, sorted by size
    VarnArray sortedBlockCenter;       // real4, n + 1
    VarnArray sortedBlockBoundingBox;  // real4, n + 1
    VarnArray oldPositions;            // real4 per atom at the last build
    VarnArray rebuildNeighborList;     // one int
    VarnArray listSync;                // CPU device: the one-launch list build's 6 counters (zero between launches) and n done marks
    VarnArray listBoxes;               // CPU device: the block boxes as 6 real arrays of n rounded up to 16 (centre x, y, z, half extents)
    VarnArray listAtoms;               // CPU device: per block the atoms' x, y, z as 3 runs of 32 reals
    std::unique_ptr<VarnSort> blockSorter;
    cl::Event downloadCountEvent;      // last non-blocking read of the count; null before the first
    cl::Buffer* pinnedCountBuffer;     // 8 bytes, host allocated, receives interactionCount (count, non-finite flag)
    int* pinnedCountMemory;            // its mapped address, mapped for the object's life
    unsigned int listEpoch;            // CPU device: the number of the last list launch (its done marks), never 0 once launched
    std::vector<std::vector<int> > atomExclusions;
    std::vector<ParameterInfo> parameters;
    std::vector<ParameterInfo> arguments;
    std::vector<std::string> energyParameterDerivatives;
    std::map<int, double> groupCutoff;            // by single force group
    std::map<int, std::string> groupKernelSource; // by single force group
    std::map<int, int> groupInteractionCount;     // interactions with code, by single force group
    std::map<int, std::string> groupVectorSource; // vector form of a group's only interaction
    double lastCutoff;
    bool useCutoff, usePeriodic, deviceIsCpu, anyExclusions, usePadding, forceRebuildNeighborList;
    bool customTemplate;               // kernelSource is not the engine's own template for this device
    int startTileIndex, startBlockIndex, numBlocks, maxExclusions;
    int numForceThreadBlocks, forceThreadBlockSize, interactingBlocksThreadBlockSize;
    int groupFlags;
    unsigned int tilesAfterReorder;
    long long numTiles;
    std::string kernelSource;          // interaction kernel template
};

/**
 * One device buffer read by the interaction code: `name` as the code uses
 * it, scalar `componentType`, element `type` (componentType, followed by the
 * component count when above 1), bytes per element, component count, the
 * OpenCL buffer (not owned) and whether it may live in constant memory.
 */
class VarnNonbondedUtilities::ParameterInfo {
public:
    ParameterInfo(const std::string& name, const std::string& componentType, int numComponents, int size, const cl::Memory& memory,
            bool constant = true) : name(name), componentType(componentType), size(size), numComponents(numComponents),
            memory(memory), constant(constant) {
        type = (numComponents == 1 ? componentType : componentType+std::to_string(numComponents));
    }
    const std::string& getName() const {
        return name;
    }
    const std::string& getComponentType() const {
        return componentType;
    }
    const std::string& getType() const {
        return type;
    }
    int getSize() const {
        return size;
    }
    int getNumComponents() const {
        return numComponents;
    }
    const cl::Memory& getMemory() const {
        return memory;
    }
    bool isConstant() const {
        return constant;
    }
private:
    std::string name;
    std::string componentType;
    std::string type;
    int size;
    int numComponents;
    cl::Memory memory;     // holds its own reference, so the buffer outlives a resize of its array
    bool constant;
};

/** Describes "sortedBlocks" (real2: size key, block index) to the block sorter. */
class VarnNonbondedUtilities::BlockSortTrait : public VarnSort::SortTrait {
public:
    explicit BlockSortTrait(bool useDouble) : useDouble(useDouble) {
    }
    ~BlockSortTrait() override {
    }
    int getDataSize() override {
        return useDouble ? 16 : 8;
    }
    int getKeySize() override {
        return useDouble ? 8 : 4;
    }
    const char* getDataType() override {
        return "real2";
    }
    const char* getKeyType() override {
        return "real";
    }
    const char* getMinKey() override {
        return "-MAXFLOAT";
    }
    const char* getMaxKey() override {
        return "MAXFLOAT";
    }
    const char* getMaxValue() override {
        return "(real2) (MAXFLOAT, MAXFLOAT)";
    }
    const char* getSortKey() override {
        return "value.x";
    }
private:
    bool useDouble;
};

} // namespace RaduVO

#endif
