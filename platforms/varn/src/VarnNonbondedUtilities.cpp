/*
 * Turns the pair interactions registered by the forces into OpenCL kernels, keeps the neighbour
 * list they run on, and launches both. Registration comes first (interactions, parameters,
 * arguments, exclusions); initialize then packs the exclusions into tiles and bit masks and
 * allocates the list. For an evaluation, prepareInteractions launches the list update and queues a
 * read of the tile count, and computeInteractions launches the interaction kernel, waits for that
 * read and grows the list if it was too small. Kernels are compiled per force-group mask and
 * cached, so code that replaces a buffer or a range must also rebind it in the cached kernels.
 */
#include "VarnNonbondedUtilities.h"
#include "ArrayInterface.h"
#include "ComputeParameterInfo.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/Vec3.h"
#include <algorithm>
#include <set>
#include <utility>

using namespace std;

namespace RaduVO {

/**
 * The kernels of one force-group mask. The interaction variants are made on
 * first use; the neighbour-list kernels only with a cutoff. cl::Kernel
 * handles release their kernels when the set is destroyed.
 */
struct VarnNonbondedUtilities::KernelSet {
    bool hasForces = false;       // the merged source is not empty
    double cutoffDistance = 0;    // largest cutoff of the groups in the mask
    string source;                // merged interaction code
    string vectorSource;          // vector form when the mask holds one interaction that has one
    bool usesForceCopies = false; // its kernels add to the context's private force copies
    // A null handle means that the variant is not compiled yet. Code that compiles or rebinds a
    // variant tests for that first.
    cl::Kernel forceKernel, energyKernel, forceEnergyKernel;
    // On a CPU device the first two stay null, because one combined kernel does the whole update
    // and is kept in findInteractingBlocksKernel.
    cl::Kernel findBlockBoundsKernel, sortBoxDataKernel, findInteractingBlocksKernel;
};

// compare clips the range to the end of the text, so a text shorter than the prefix gives false
// rather than an error.
static bool beginsWith(const string& text, const string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Chooses the number and size of the interaction work groups from the device, maps the host memory
// that receives the tile count, and installs the default kernel template. The rebuild flag starts
// as true, so the first list is built whatever the displacement test on the device finds.
VarnNonbondedUtilities::VarnNonbondedUtilities(VarnContext& context) : context(context), pinnedCountBuffer(nullptr),
        pinnedCountMemory(nullptr), listEpoch(0), lastCutoff(0.0), useCutoff(false), usePeriodic(false), deviceIsCpu(false), anyExclusions(false),
        usePadding(true), forceRebuildNeighborList(true), customTemplate(false), startTileIndex(0), startBlockIndex(0), numBlocks(0), maxExclusions(0),
        numForceThreadBlocks(0), forceThreadBlockSize(0), interactingBlocksThreadBlockSize(0), groupFlags(0), tilesAfterReorder(0),
        numTiles(0) {
    deviceIsCpu = (context.getDevice().getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
    if (deviceIsCpu) {
        // A CPU runs one work item per group, so the number of groups is also the global size.
        numForceThreadBlocks = context.getNumThreadBlocks();
        forceThreadBlockSize = 1;
    }
    else if (context.getSIMDWidth() == 32) {
        string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
        // Work groups per compute unit. With 10 units this gives 40 groups by default, 60 for the
        // second vendor test's factor of 6 and 160 for the factor of 16; initialize may lower the
        // number for small systems.
        int factor = 4;
        if (beginsWith(vendor, "Apple"))
            factor = 6;
        else if (beginsWith(vendor, "AMD") || beginsWith(vendor, "Advanced Micro Devices, Inc."))
            factor = 16;
        numForceThreadBlocks = factor*context.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
        forceThreadBlockSize = 256;
    }
    else {
        numForceThreadBlocks = context.getNumThreadBlocks();
        // Reached for widths other than 32: narrower devices use 32 work items per group, wider
        // ones ThreadBlockSize.
        forceThreadBlockSize = (context.getSIMDWidth() < 32 ? 32 : VarnContext::ThreadBlockSize);
    }
    // Two ints: [0] receives the tile count and [1] the flag for coordinates that are not finite.
    // The buffer stays mapped until the destructor, so the pointer can be the target of the queued
    // reads in prepareInteractions.
    pinnedCountBuffer = new cl::Buffer(context.getContext(), CL_MEM_ALLOC_HOST_PTR, 2*sizeof(int));
    try {
        pinnedCountMemory = (int*) context.getQueue().enqueueMapBuffer(*pinnedCountBuffer, CL_TRUE, CL_MAP_READ, 0, 2*sizeof(int));
    }
    catch (...) {
        // A destructor does not run for an object whose constructor throws, so the buffer has to
        // be deleted here.
        delete pinnedCountBuffer;
        throw;
    }
    pinnedCountMemory[0] = pinnedCountMemory[1] = 0;
    // This needs deviceIsCpu, since setKernelSource compares the text with the default template of
    // the device type.
    setKernelSource(deviceIsCpu ? VarnKernelSources::nonbonded_cpu : VarnKernelSources::nonbonded);
}

// A custom template runs with TileSize work items per group instead of the tuned size. The same
// value goes into the program as THREAD_BLOCK_SIZE and into the launch as the local size, so both
// have to come from here.
int VarnNonbondedUtilities::getForceThreadBlockSize() {
    return (customTemplate ? VarnContext::TileSize : forceThreadBlockSize);
}

// Takes effect for kernels compiled afterwards; sets already in groupKernels keep the program they
// were built from. Passing the default text again switches customTemplate back off.
void VarnNonbondedUtilities::setKernelSource(const string& source) {
    kernelSource = source;
    customTemplate = (source != (deviceIsCpu ? VarnKernelSources::nonbonded_cpu : VarnKernelSources::nonbonded));
}

VarnNonbondedUtilities::~VarnNonbondedUtilities() {
    groupKernels.clear();
    blockSorter.reset();
    if (pinnedCountBuffer != nullptr) {
        try {
            // A queued read may still be writing into the mapped memory, so it must end before the
            // unmapping. The event is null when no list update was ever launched.
            if (downloadCountEvent() != nullptr)
                downloadCountEvent.wait();
            context.getQueue().enqueueUnmapMemObject(*pinnedCountBuffer, pinnedCountMemory);
            // Unmapping is itself a queued command; it has to be done before the buffer is
            // deleted.
            context.getQueue().finish();
        }
        catch (...) {
            // Releasing the buffer below frees it in any case.
        }
        delete pinnedCountBuffer;
    }
}

// Registers one interaction with its group. The first call fixes whether a cutoff and periodic
// boundaries are used, and later calls must agree. Different groups may have different cutoffs,
// but two interactions in one group may not: 1.0 and 1.2 in group 0 throw, while 1.0 in group 0
// and 1.2 in group 1 are accepted.
void VarnNonbondedUtilities::addInteraction(bool usesCutoff, bool usesPeriodic, bool usesExclusions, double cutoffDistance,
        const vector<vector<int> >& exclusionList, const string& kernel, int forceGroup) {
    if (!groupCutoff.empty()) {
        if (usesCutoff != useCutoff)
            throw RaduVOException("All Forces must agree on whether to use a cutoff");
        if (usesPeriodic != usePeriodic)
            throw RaduVOException("All Forces must agree on whether to use periodic boundary conditions");
        auto existing = groupCutoff.find(forceGroup);
        if (usesCutoff && existing != groupCutoff.end() && existing->second != cutoffDistance)
            throw RaduVOException("All Forces in a single force group must use the same cutoff distance");
    }
    if (usesExclusions)
        requestExclusions(exclusionList);
    // The checks, including the one in requestExclusions, all come before this point, so a
    // rejected interaction leaves the flags and the groups as they were.
    useCutoff = usesCutoff;
    usePeriodic = usesPeriodic;
    groupCutoff[forceGroup] = cutoffDistance;
    // One bit per group, so group 3 adds 8 to the mask. The shift is unsigned because bit 31 does
    // not fit a signed int.
    groupFlags |= (int) (1u<<(((unsigned) forceGroup)%32));
    if (!kernel.empty()) {
        string g = context.intToString(forceGroup);
        map<string, string> replacements;
        // Sources of several groups can end up in one program, so the cutoff names carry the group
        // number: CUTOFF in group 2 becomes CUTOFF_2. createInteractionKernel defines these names
        // for the groups of its mask.
        replacements["CUTOFF"] = "CUTOFF_"+g;
        replacements["CUTOFF_SQUARED"] = "CUTOFF_"+g+"_SQUARED";
        groupKernelSource[forceGroup] += context.replaceStrings(kernel, replacements)+"\n";
        // Interactions without source text are not counted. A vector form is used when the count
        // over the whole mask is exactly one.
        groupInteractionCount[forceGroup]++;
        // A vector form stands for a single interaction. Once the group gets another one, it would
        // leave that one out, so it is dropped.
        groupVectorSource.erase(forceGroup);
    }
}

// Adds a vector form of the group's interaction, to be called after addInteraction. It is ignored
// without an error unless the group holds exactly one interaction with source text. The scalar
// source is kept, because useVectorForm may still decide against the vector form.
void VarnNonbondedUtilities::setVectorInteraction(int forceGroup, const string& vectorKernel) {
    if (groupInteractionCount[forceGroup] != 1 || vectorKernel.empty())
        return;
    string g = context.intToString(forceGroup);
    map<string, string> replacements;
    replacements["CUTOFF"] = "CUTOFF_"+g;
    replacements["CUTOFF_SQUARED"] = "CUTOFF_"+g+"_SQUARED";
    groupVectorSource[forceGroup] = context.replaceStrings(vectorKernel, replacements)+"\n";
}

// The first caller sets the exclusions and later callers must bring the same ones, since one set
// of masks serves all interactions. The order within an atom's list does not matter: {1, 2} agrees
// with {2, 1}.
void VarnNonbondedUtilities::requestExclusions(const vector<vector<int> >& exclusionList) {
    if (anyExclusions) {
        // Comparing the outer sizes first keeps the index i below valid for both lists.
        bool same = (exclusionList.size() == atomExclusions.size());
        for (size_t i = 0; i < exclusionList.size() && same; i++) {
            if (exclusionList[i].size() != atomExclusions[i].size()) {
                same = false;
                break;
            }
            for (int atom : exclusionList[i])
                if (find(atomExclusions[i].begin(), atomExclusions[i].end(), atom) == atomExclusions[i].end()) {
                    same = false;
                    // This leaves the inner loop only; the outer one ends through the test of same
                    // in its condition.
                    break;
                }
        }
        if (!same)
            throw RaduVOException("All Forces must have identical exceptions");
    }
    else {
        atomExclusions = exclusionList;
        anyExclusions = true;
    }
}

// Registers a per-atom value that the kernel loads for both atoms of a pair, under the parameter's
// name with 1 or 2 appended. The device buffer is taken from the array now and bound when a kernel
// is created.
void VarnNonbondedUtilities::addParameter(ComputeParameterInfo parameter) {
    VarnArray& array = context.unwrap(parameter.getArray());
    parameters.push_back(ParameterInfo(parameter.getName(), parameter.getComponentType(), parameter.getNumComponents(),
            array.getElementSize(), array.getDeviceBuffer(), parameter.isConstant()));
}

void VarnNonbondedUtilities::addParameter(const ParameterInfo& parameter) {
    parameters.push_back(parameter);
}

// Registers a buffer that is handed to the kernel whole, under its own name. Unlike a parameter it
// is not loaded atom by atom.
void VarnNonbondedUtilities::addArgument(ComputeParameterInfo parameter) {
    VarnArray& array = context.unwrap(parameter.getArray());
    arguments.push_back(ParameterInfo(parameter.getName(), parameter.getComponentType(), parameter.getNumComponents(),
            array.getElementSize(), array.getDeviceBuffer(), parameter.isConstant()));
}

void VarnNonbondedUtilities::addArgument(const ParameterInfo& parameter) {
    arguments.push_back(parameter);
}

// Returns the name of the kernel variable in which an interaction sums the derivative. A repeated
// parameter gets the same name again; the second distinct one gets energyParamDeriv1. This index
// is local to the class and may differ from the position in the context's list, so
// createInteractionKernel matches the two by name.
string VarnNonbondedUtilities::addEnergyParameterDerivative(const string& param) {
    int index;
    auto position = find(energyParameterDerivatives.begin(), energyParameterDerivatives.end(), param);
    if (position == energyParameterDerivatives.end()) {
        index = (int) energyParameterDerivatives.size();
        energyParameterDerivatives.push_back(param);
    }
    else
        index = (int) (position-energyParameterDerivatives.begin());
    context.addEnergyParameterDerivative(param);
    return "energyParamDeriv"+context.intToString(index);
}

// Gives 0 when no interaction is registered.
double VarnNonbondedUtilities::getMaxCutoffDistance() {
    double cutoff = 0.0;
    for (auto& entry : groupCutoff)
        cutoff = max(cutoff, entry.second);
    return cutoff;
}

// The list is built with a cutoff 10% larger, 1.1 for a cutoff of 1.0, so it already holds pairs
// just outside the cutoff and can be kept while the atoms move a little.
double VarnNonbondedUtilities::padCutoff(double cutoff) {
    return (usePadding ? 1.1*cutoff : cutoff);
}

// Orders tiles by y and then by x, so (5, 1) comes before (2, 2).
bool VarnNonbondedUtilities::compareInt2(const mm_int2& a, const mm_int2& b) {
    return (a.y < b.y || (a.y == b.y && a.x < b.x));
}

// The order for devices wider than 32 when a cutoff is used. Here (7, 7) comes before (3, 1),
// which compareInt2 would put the other way round.
bool VarnNonbondedUtilities::compareInt2LargeSIMD(const mm_int2& a, const mm_int2& b) {
    // Diagonal tiles first, in ascending block order, then the others by y, x.
    bool diagonalA = (a.x == a.y), diagonalB = (b.x == b.y);
    if (diagonalA != diagonalB)
        return diagonalA;
    if (diagonalA)
        return a.x < b.x;
    return compareInt2(a, b);
}

// To be called once the forces have registered their interactions and exclusions, and before the
// first evaluation. It works from the host lists to the device tables: tiles, partner rows, masks
// and last the neighbour-list arrays, whose size depends on the tile range set on the way.
void VarnNonbondedUtilities::initialize(const System& system) {
    (void) system;
    // Small systems do not fill the device: fewer interaction work groups.
    string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
    // As an example for the vendor factor of 16, 8 compute units give 128 groups at width 32;
    // below 10000 atoms 32 of them remain, and up to 19999 atoms 64.
    const int numAtoms = context.getNumAtoms();
    const int simdWidth = context.getSIMDWidth();
    if ((simdWidth == 32 && beginsWith(vendor, "AMD")) || beginsWith(vendor, "Advanced Micro Devices, Inc.")) {
        if (numAtoms < 10000)
            numForceThreadBlocks /= 4;
        else if (numAtoms <= 19999)
            numForceThreadBlocks /= 2;
    }
    if (simdWidth == 32 && beginsWith(vendor, "Apple") && numAtoms <= 9999)
        numForceThreadBlocks /= 2;
    // The integer divisions above can reach 0, for instance 3/4, and that would make the global
    // work size 0.
    numForceThreadBlocks = max(numForceThreadBlocks, 1);

    // Default exclusions: every atom excludes itself.
    if (atomExclusions.empty()) {
        atomExclusions.resize(numAtoms);
        for (int i = 0; i < numAtoms; i++)
            atomExclusions[i].push_back(i);
    }
    if ((int) atomExclusions.size() != numAtoms)
        throw RaduVOException("Internal error: the exclusion lists do not match the number of atoms");
    // The atom numbers are used below to index blocks, tiles and mask words, so a bad one must be
    // caught before that.
    for (int a = 0; a < numAtoms; a++)
        for (int b : atomExclusions[a])
            if (b < 0 || b >= numAtoms)
                throw RaduVOException("Internal error: an exclusion list refers to a nonexistent atom");

    int numContexts = context.getNumContexts();
    int contextIndex = context.getContextIndex();
    // Gives this context its share of the blocks and tiles; context 1 of 4 gets the fractions 0.25
    // to 0.5. It must run before the list arrays are allocated, because their size is taken from
    // numTiles.
    setAtomBlockRange(contextIndex/(double) numContexts, (contextIndex+1)/(double) numContexts);

    // Exclusion tiles. An atom never interacts with itself, so the diagonal
    // tile of every block that holds atoms is an exclusion tile with its self
    // bits cleared, whatever the lists hold.
    const int numAtomBlocks = context.getNumAtomBlocks();
    // Tiles are stored with the larger block first, so both directions of a pair lead to the same
    // entry and the set removes repeats. With 32 atoms per block, atoms 70 and 5 lie in blocks 2
    // and 0 and give tile (2, 0).
    set<pair<int, int> > tilesWithExclusions;
    for (int a = 0; a < numAtoms; a++) {
        int x = a/VarnContext::TileSize;
        tilesWithExclusions.insert(make_pair(x, x));
        for (int b : atomExclusions[a]) {
            int y = b/VarnContext::TileSize;
            tilesWithExclusions.insert(make_pair(max(x, y), min(x, y)));
        }
    }
    vector<mm_int2> exclusionTilesVec;
    for (auto& tile : tilesWithExclusions)
        exclusionTilesVec.push_back(mm_int2(tile.first, tile.second));
    if (simdWidth > 32 && useCutoff)
        sort(exclusionTilesVec.begin(), exclusionTilesVec.end(), compareInt2LargeSIMD);
    else
        sort(exclusionTilesVec.begin(), exclusionTilesVec.end(), compareInt2);
    const int numExclusionTiles = (int) exclusionTilesVec.size();
    // Maps a tile to its place after sorting. The masks are written through this map so that they
    // follow the order of exclusionTiles.
    map<pair<int, int>, int> exclusionTileMap;
    for (int i = 0; i < numExclusionTiles; i++)
        exclusionTileMap[make_pair(exclusionTilesVec[i].x, exclusionTilesVec[i].y)] = i;
    // OpenCL refuses buffers of size zero, so at least one element is allocated even when there is
    // no tile. The same holds for the other max(..., 1) sizes.
    exclusionTiles.initialize<mm_int2>(context, max(numExclusionTiles, 1), "exclusionTiles");
    if (numExclusionTiles > 0)
        exclusionTiles.upload(exclusionTilesVec);

    // Partner lists of the blocks, as a compressed row list.
    vector<vector<int> > exclusionBlocksForBlock(numAtomBlocks);
    for (auto& tile : tilesWithExclusions) {
        // An off-diagonal tile is entered for both of its blocks, a diagonal one once.
        exclusionBlocksForBlock[tile.first].push_back(tile.second);
        if (tile.first != tile.second)
            exclusionBlocksForBlock[tile.second].push_back(tile.first);
    }
    // The partners of block i are at positions row[i] up to but not including row[i+1]. For three
    // blocks with the diagonal tiles and (2, 0), the partner lists are {0, 2}, {1} and {0, 2},
    // which gives the rows 0, 2, 3, 5 and the indices 0, 2, 1, 0, 2.
    vector<unsigned int> exclusionRowIndicesVec(numAtomBlocks+1, 0);
    vector<unsigned int> exclusionIndicesVec;
    maxExclusions = 0;
    for (int i = 0; i < numAtomBlocks; i++) {
        exclusionIndicesVec.insert(exclusionIndicesVec.end(), exclusionBlocksForBlock[i].begin(), exclusionBlocksForBlock[i].end());
        exclusionRowIndicesVec[i+1] = (unsigned int) exclusionIndicesVec.size();
        // The longest partner list goes into the search program as MAX_EXCLUSIONS.
        maxExclusions = max(maxExclusions, (int) exclusionBlocksForBlock[i].size());
    }
    exclusionIndices.initialize<unsigned int>(context, max((int) exclusionIndicesVec.size(), 1), "exclusionIndices");
    if (!exclusionIndicesVec.empty())
        exclusionIndices.upload(exclusionIndicesVec);
    exclusionRowIndices.initialize<unsigned int>(context, exclusionRowIndicesVec.size(), "exclusionRowIndices");
    exclusionRowIndices.upload(exclusionRowIndicesVec);

    // Masks: bit j of word 32 x tile + i is cleared when atom i of block x and
    // atom j of block y are excluded from each other.
    vector<unsigned int> exclusionVec((size_t) VarnContext::TileSize*numExclusionTiles, 0xFFFFFFFFu);
    for (int a = 0; a < numAtoms; a++) {
        // With 32 atoms per block, atom 70 has block 2 and offset 6, and atom 5 has block 0 and
        // offset 5. Seen from either atom, the code clears bit 5 of word 6 in tile (2, 0).
        int x = a/VarnContext::TileSize, offset1 = a-x*VarnContext::TileSize;
        vector<int> partners = atomExclusions[a];
        // The atom itself is added so that its self bit is cleared even when its list leaves it
        // out. If the list has it already, clearing the bit twice changes nothing.
        partners.push_back(a);
        for (int b : partners) {
            int y = b/VarnContext::TileSize, offset2 = b-y*VarnContext::TileSize;
            // Pairs within one block take the else branch, which clears one of the two mirrored
            // bits of the diagonal tile. The other is cleared when the loop reaches the partner,
            // so both atoms have to list each other.
            if (y < x)
                exclusionVec[(size_t) VarnContext::TileSize*exclusionTileMap[make_pair(x, y)]+offset1] &= ~(1u<<offset2);
            else
                exclusionVec[(size_t) VarnContext::TileSize*exclusionTileMap[make_pair(y, x)]+offset2] &= ~(1u<<offset1);
        }
    }
    exclusions.initialize<unsigned int>(context, max((int) exclusionVec.size(), 1), "exclusions");
    if (!exclusionVec.empty())
        exclusions.upload(exclusionVec);
    // The device tables now hold the exclusions, and the lists on the host are released.
    atomExclusions.clear();

    // Neighbour-list arrays.
    if (useCutoff && numAtomBlocks > 0) {
        const bool useDouble = context.getUseDoublePrecision();
        const int realSize = (useDouble ? sizeof(double) : sizeof(float));
        // The first capacity is 20 tiles per block, but no more than the tiles this context
        // handles. One context with 100 blocks has 5050 tiles and starts with 2000; with 10 blocks
        // it has 55 and starts with 55. updateNeighborListSize enlarges the arrays when a count
        // exceeds this.
        long long maxTiles = min(numTiles, 20LL*numAtomBlocks);
        maxTiles = max(maxTiles, 1LL);
        interactingTiles.initialize<int>(context, (size_t) maxTiles, "interactingTiles");
        // An entry of the list has one atom index per position in a tile, so this array must
        // always grow together with interactingTiles.
        interactingAtoms.initialize<int>(context, (size_t) VarnContext::TileSize*maxTiles, "interactingAtoms");
        // [0] the tile count, [1] set by sortBoxData when a coordinate is not finite.
        interactionCount.initialize<unsigned int>(context, 2, "interactionCount");
        blockCenter.initialize(context, numAtomBlocks, 4*realSize, "blockCenter", CL_MEM_READ_WRITE);
        blockBoundingBox.initialize(context, numAtomBlocks, 4*realSize, "blockBoundingBox", CL_MEM_READ_WRITE);
        sortedBlocks.initialize(context, numAtomBlocks, 2*realSize, "sortedBlocks", CL_MEM_READ_WRITE);
        sortedBlockCenter.initialize(context, numAtomBlocks+1, 4*realSize, "sortedBlockCenter", CL_MEM_READ_WRITE);
        sortedBlockBoundingBox.initialize(context, numAtomBlocks+1, 4*realSize, "sortedBlockBoundingBox", CL_MEM_READ_WRITE);
        // A CPU device reads the positions of whole blocks as vectors, the padding included.
        oldPositions.initialize(context, deviceIsCpu ? context.getPaddedNumAtoms() : max(numAtoms, 1), 4*realSize, "oldPositions",
                CL_MEM_READ_WRITE);
        rebuildNeighborList.initialize<int>(context, 1, "rebuildNeighborList");
        // A CPU device builds the list from the blocks in their own order, in
        // one launch (no block sort; see findInteractingBlocks_cpu).
        if (deviceIsCpu) {
            listSync.initialize<unsigned int>(context, 6+numAtomBlocks, "listSync");
            listSync.upload(vector<unsigned int>(6+numAtomBlocks, 0));
            // Rounds the block count up to a multiple of 16: 20 blocks become 32, which makes 192
            // values. The upload of zeros gives the padding entries a defined value.
            const int paddedBlocks = (numAtomBlocks+15)/16*16;
            listBoxes.initialize(context, 6*paddedBlocks, realSize, "listBoxes", CL_MEM_READ_WRITE);
            listBoxes.upload(vector<char>((size_t) 6*paddedBlocks*realSize, 0).data());
            listAtoms.initialize(context, 3*VarnContext::TileSize*numAtomBlocks, realSize, "listAtoms", CL_MEM_READ_WRITE);
        }
        else
            blockSorter.reset(new VarnSort(context, new BlockSortTrait(useDouble), numAtomBlocks, false));
        // Count, coordinate flag and rebuild flag start at zero so that none is read undefined.
        // The first build is requested through forceRebuildNeighborList instead.
        vector<unsigned int> zeroCount(2, 0);
        interactionCount.upload(zeroCount);
        vector<int> zeroRebuild(1, 0);
        rebuildNeighborList.upload(zeroRebuild);
    }
}

// Converts two fractions into a range of blocks and a range of tiles. Both ends are truncated in
// the same way, so a context ends where the next begins. With 10 blocks and two contexts, the 55
// tiles split into 27 and 28, and the blocks into 5 and 5.
void VarnNonbondedUtilities::setAtomBlockRange(double startFraction, double endFraction) {
    const int n = context.getNumAtomBlocks();
    // Counts the block pairs including the diagonal. It needs 64 bits: 70000 blocks give about
    // 2.45 billion tiles, more than an int holds.
    const long long totalTiles = (long long) n*(n+1)/2;
    startBlockIndex = (int) (startFraction*n);
    numBlocks = (int) (endFraction*n)-startBlockIndex;
    startTileIndex = (int) (startFraction*totalTiles);
    numTiles = (long long) (endFraction*totalTiles)-startTileIndex;
    if (useCutoff) {
        // Cached kernels still hold the old range in their arguments. The positions 5 and 6, and
        // 10 and 11 for the search, must match the order used when the kernels are bound. During
        // initialize the map is normally still empty.
        for (auto& entry : groupKernels) {
            KernelSet& kernels = *entry.second;
            cl::Kernel* variants[] = {&kernels.forceKernel, &kernels.energyKernel, &kernels.forceEnergyKernel};
            for (cl::Kernel* kernel : variants)
                if ((*kernel)() != nullptr) {
                    kernel->setArg<cl_uint>(5, (cl_uint) startTileIndex);
                    kernel->setArg<cl_ulong>(6, (cl_ulong) numTiles);
                }
            if (kernels.findInteractingBlocksKernel() != nullptr) {
                kernels.findInteractingBlocksKernel.setArg<cl_uint>(10, (cl_uint) startBlockIndex);
                kernels.findInteractingBlocksKernel.setArg<cl_uint>(11, (cl_uint) numBlocks);
            }
        }
        // The current list covers the old block range and cannot be used for the new one.
        forceRebuildNeighborList = true;
    }
}

// Compiles the set when a mask is first asked for. The map holds pointers, so a returned reference
// stays valid when further masks are added.
VarnNonbondedUtilities::KernelSet& VarnNonbondedUtilities::getKernelSet(int groups) {
    if (groupKernels.find(groups) == groupKernels.end())
        createKernelsForGroups(groups);
    return *groupKernels[groups];
}

// Merges what the groups of the mask have registered and, with a cutoff, compiles and binds the
// neighbour-list kernels. The interaction kernels are left to computeInteractions, which knows
// whether forces or energy are wanted.
void VarnNonbondedUtilities::createKernelsForGroups(int groups) {
    unique_ptr<KernelSet> kernels(new KernelSet());
    double cutoff = 0.0;
    string source, vectorSource;
    int numInteractions = 0;
    for (int i = 0; i < 32; i++) {
        if ((groups & (1<<i)) == 0)
            continue;
        // find is used rather than operator[], so groups in the mask with nothing registered add
        // no empty entries to the maps.
        auto groupCut = groupCutoff.find(i);
        if (groupCut != groupCutoff.end())
            cutoff = max(cutoff, groupCut->second);
        auto groupSource = groupKernelSource.find(i);
        if (groupSource != groupKernelSource.end())
            source += groupSource->second;
        auto count = groupInteractionCount.find(i);
        if (count != groupInteractionCount.end())
            numInteractions += count->second;
        // With several vector forms the last one found stays here. That does not matter, since the
        // result is used only when the mask holds a single interaction.
        auto vector = groupVectorSource.find(i);
        if (vector != groupVectorSource.end())
            vectorSource = vector->second;
    }
    kernels->hasForces = !source.empty();
    kernels->cutoffDistance = cutoff;
    kernels->source = source;
    if (numInteractions == 1)
        kernels->vectorSource = vectorSource;
    // The list arrays exist only after initialize has run with a cutoff and at least one block. In
    // other cases the list kernels stay null, which prepareInteractions checks.
    if (useCutoff && interactingTiles.isInitialized()) {
        double paddedCutoff = padCutoff(cutoff);
        map<string, string> defines;
        defines["TILE_SIZE"] = context.intToString(VarnContext::TileSize);
        defines["NUM_ATOMS"] = context.intToString(context.getNumAtoms());
        // For a padded cutoff of 1.1 from a cutoff of 1.0, the three values are 0.1, 1.1 and 1.21.
        defines["PADDING"] = context.doubleToString(paddedCutoff-cutoff);
        defines["PADDED_CUTOFF"] = context.doubleToString(paddedCutoff);
        defines["PADDED_CUTOFF_SQUARED"] = context.doubleToString(paddedCutoff*paddedCutoff);
        defines["NUM_TILES_WITH_EXCLUSIONS"] = context.intToString((int) exclusionTiles.getSize());
        defines["NUM_BLOCKS"] = context.intToString(context.getNumAtomBlocks());
        defines["SIMD_WIDTH"] = context.intToString(context.getSIMDWidth());
        if (usePeriodic)
            defines["USE_PERIODIC"] = "1";
        if (context.getBoxIsTriclinic())
            defines["TRICLINIC"] = "1";
        defines["MAX_EXCLUSIONS"] = context.intToString(maxExclusions);
        defines["BUFFER_GROUPS"] = (deviceIsCpu ? "4" : "2");
        int groupSize = (deviceIsCpu || context.getSIMDWidth() < 32 ? 32 : 256);
        const string file = (deviceIsCpu ? VarnKernelSources::periodicVectors_cpu+VarnKernelSources::findInteractingBlocks_cpu :
                VarnKernelSources::findInteractingBlocks);
        // The group size is compiled into the program, but the device's limit for the search
        // kernel is known only after compiling. So the size drops by 32 until it fits: with a
        // limit of 200 the loop tries 256 and 224 and keeps 192. If 32 does not fit either, it
        // throws. A start at 32 allows a single try.
        while (true) {
            defines["GROUP_SIZE"] = context.intToString(groupSize);
            cl::Program program = context.createProgram(file, defines);
            if (deviceIsCpu) {
                // The one-launch form: bounds, rebuild test and search in block
                // order (its arguments 0-11 are those of findBlocksWithInteractions,
                // so the rebinding below holds for both).
                kernels->findInteractingBlocksKernel = cl::Kernel(program, "findBlocksAndInteractions");
            }
            else {
                kernels->findBlockBoundsKernel = cl::Kernel(program, "findBlockBounds");
                kernels->sortBoxDataKernel = cl::Kernel(program, "sortBoxData");
                kernels->findInteractingBlocksKernel = cl::Kernel(program, "findBlocksWithInteractions");
            }
            size_t limit = kernels->findInteractingBlocksKernel.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(context.getDevice());
            if (limit >= (size_t) groupSize)
                break;
            if (groupSize < 64)
                throw RaduVOException("Failed to create findInteractingBlocks kernel");
            groupSize -= 32;
        }
        // The CPU form is launched with one work item per group, although its program was compiled
        // with the GROUP_SIZE above.
        interactingBlocksThreadBlockSize = (deviceIsCpu ? 1 : groupSize);

        // The arguments both forms share: 5-11 of the search.
        cl::Kernel& find = kernels->findInteractingBlocksKernel;
        // Arguments 0 to 4 are the periodic box, which prepareInteractions sets at each launch.
        // The numbers used here are repeated in setAtomBlockRange and updateNeighborListSize and
        // must stay in step with them.
        find.setArg<cl::Buffer>(5, interactionCount.getDeviceBuffer());
        find.setArg<cl::Buffer>(6, interactingTiles.getDeviceBuffer());
        find.setArg<cl::Buffer>(7, interactingAtoms.getDeviceBuffer());
        find.setArg<cl::Buffer>(8, context.getPosq().getDeviceBuffer());
        find.setArg<cl_uint>(9, getMaxTiles());
        find.setArg<cl_uint>(10, (cl_uint) startBlockIndex);
        find.setArg<cl_uint>(11, (cl_uint) numBlocks);
        if (deviceIsCpu) {
            find.setArg<cl::Buffer>(12, blockCenter.getDeviceBuffer());
            find.setArg<cl::Buffer>(13, blockBoundingBox.getDeviceBuffer());
            find.setArg<cl::Buffer>(14, exclusionIndices.getDeviceBuffer());
            find.setArg<cl::Buffer>(15, exclusionRowIndices.getDeviceBuffer());
            find.setArg<cl::Buffer>(16, oldPositions.getDeviceBuffer());
            find.setArg<cl::Buffer>(17, rebuildNeighborList.getDeviceBuffer());
            find.setArg<cl::Buffer>(18, listSync.getDeviceBuffer());
            // Argument 19, the forced rebuild, and argument 22, the launch number, get a first
            // value here and are replaced before each launch.
            find.setArg<cl_int>(19, 1);
            find.setArg<cl::Buffer>(20, listBoxes.getDeviceBuffer());
            find.setArg<cl::Buffer>(21, listAtoms.getDeviceBuffer());
            find.setArg<cl_uint>(22, 1);
        }
        else {
            cl::Kernel& bounds = kernels->findBlockBoundsKernel;
            // Arguments 1 to 5 are left out because they take the periodic box at launch.
            bounds.setArg<cl_int>(0, context.getNumAtoms());
            bounds.setArg<cl::Buffer>(6, context.getPosq().getDeviceBuffer());
            bounds.setArg<cl::Buffer>(7, blockCenter.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(8, blockBoundingBox.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(9, rebuildNeighborList.getDeviceBuffer());
            bounds.setArg<cl::Buffer>(10, sortedBlocks.getDeviceBuffer());

            cl::Kernel& sortBox = kernels->sortBoxDataKernel;
            sortBox.setArg<cl::Buffer>(0, sortedBlocks.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(1, blockCenter.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(2, blockBoundingBox.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(3, sortedBlockCenter.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(4, sortedBlockBoundingBox.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(5, context.getPosq().getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(6, oldPositions.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(7, interactionCount.getDeviceBuffer());
            sortBox.setArg<cl::Buffer>(8, rebuildNeighborList.getDeviceBuffer());
            // Replaced before each launch by the current state of forceRebuildNeighborList.
            sortBox.setArg<cl_int>(9, 1);

            find.setArg<cl::Buffer>(12, sortedBlocks.getDeviceBuffer());
            find.setArg<cl::Buffer>(13, sortedBlockCenter.getDeviceBuffer());
            find.setArg<cl::Buffer>(14, sortedBlockBoundingBox.getDeviceBuffer());
            find.setArg<cl::Buffer>(15, exclusionIndices.getDeviceBuffer());
            find.setArg<cl::Buffer>(16, exclusionRowIndices.getDeviceBuffer());
            find.setArg<cl::Buffer>(17, oldPositions.getDeviceBuffer());
            find.setArg<cl::Buffer>(18, rebuildNeighborList.getDeviceBuffer());
        }
    }
    // The set enters the map only when it is complete, so an exception during compiling leaves no
    // half-made set behind.
    groupKernels[groups] = std::move(kernels);
}

// Launches the neighbour-list update for the groups; to be called before computeInteractions with
// the same mask. The kernels run at every evaluation, and the host passes on whether a rebuild is
// forced. Without a cutoff, or with no tiles for this context, there is nothing to do.
void VarnNonbondedUtilities::prepareInteractions(int forceGroups) {
    if ((forceGroups & groupFlags) == 0)
        return;
    KernelSet& kernels = getKernelSet(forceGroups);
    if (!useCutoff || numTiles == 0 || kernels.findInteractingBlocksKernel() == nullptr)
        return;
    const double cutoff = kernels.cutoffDistance;
    if (usePeriodic) {
        Vec3 a, b, c;
        context.getPeriodicBoxVectors(a, b, c);
        const double size[3] = {(float) a.x, (float) b.y, (float) c.z};
        // A box shorter than twice the cutoff could hold two images of one atom within range,
        // while only the nearest is considered. The factor just under 2 leaves room for rounding,
        // so a cutoff of 1.0 still works with an edge of 2.0.
        if (1.999999*cutoff > size[0] || 1.999999*cutoff > size[1] || 1.999999*cutoff > size[2])
            throw RaduVOException("The periodic box size has decreased to less than twice the nonbonded cutoff.");
    }
    // There is one list for all masks. If the last one was built for another cutoff, it has the
    // wrong range, so alternating between masks with different cutoffs rebuilds it each time.
    if (cutoff != lastCutoff)
        forceRebuildNeighborList = true;
    const int numAtoms = context.getNumAtoms();
    if (deviceIsCpu) {
        kernels.findInteractingBlocksKernel.setArg<cl_int>(19, forceRebuildNeighborList ? 1 : 0);
        // A new number for each launch, never 0 (the initial value of the done marks).
        if (++listEpoch == 0)
            listEpoch = 1;
        kernels.findInteractingBlocksKernel.setArg<cl_uint>(22, listEpoch);
    }
    else {
        // The order matters: the block bounds are computed, the blocks are sorted, the bounds and
        // positions are handled in sorted order, and only then does the search read the sorted
        // arrays.
        setPeriodicBoxArgs(context, kernels.findBlockBoundsKernel, 1);
        context.executeKernel(kernels.findBlockBoundsKernel, numAtoms);
        blockSorter->sort(sortedBlocks);
        kernels.sortBoxDataKernel.setArg<cl_int>(9, forceRebuildNeighborList ? 1 : 0);
        context.executeKernel(kernels.sortBoxDataKernel, numAtoms);
    }
    setPeriodicBoxArgs(context, kernels.findInteractingBlocksKernel, 0);
    context.executeKernel(kernels.findInteractingBlocksKernel, numAtoms, interactingBlocksThreadBlockSize);
    // Cleared only after the launches, so an exception before this point keeps the request for the
    // next call.
    forceRebuildNeighborList = false;
    lastCutoff = cutoff;
    // The read does not block, so pinnedCountMemory must not be used until downloadCountEvent has
    // completed. computeInteractions waits for it.
    context.getQueue().enqueueReadBuffer(interactionCount.getDeviceBuffer(), CL_FALSE, 0, 2*sizeof(int), pinnedCountMemory,
            nullptr, &downloadCountEvent);
    // The flush hands the queued commands to the device, which can start on them while the host
    // prepares the interaction kernel.
    if (kernels.hasForces)
        context.getQueue().flush();
}

// Launches the interaction kernel for the groups and then examines the result of the list update.
// If the list was too small, the forces just computed are incomplete; updateNeighborListSize marks
// them as not valid and has the list rebuilt.
void VarnNonbondedUtilities::computeInteractions(int forceGroups, bool includeForces, bool includeEnergy) {
    if ((forceGroups & groupFlags) == 0)
        return;
    KernelSet& kernels = getKernelSet(forceGroups);
    if (kernels.hasForces) {
        // This is a reference to the slot in the set, so the kernel created below is kept for
        // later calls.
        cl::Kernel& kernel = (includeForces ? (includeEnergy ? kernels.forceEnergyKernel : kernels.forceKernel) : kernels.energyKernel);
        if (kernel() == nullptr) {
            kernel = createInteractionKernel(kernels.source, parameters, arguments, true, true, forceGroups, includeForces, includeEnergy,
                    kernels.vectorSource);
            // This must repeat the choice made in createInteractionKernel, because it tells
            // whether the kernel has the extra arguments for the force copies at its end.
            kernels.usesForceCopies = (useVectorForm(kernels.vectorSource, parameters) && context.getNumPairForceCopies() > 0);
        }
        // The box can change between evaluations, so its five arguments, 9 to 13, are set again
        // before each launch.
        if (useCutoff)
            setPeriodicBoxArgs(context, kernel, 9);
        // The copies' epoch of this evaluation: the kernel's last argument.
        if (kernels.usesForceCopies)
            kernel.setArg<cl_uint>(kernel.getInfo<CL_KERNEL_NUM_ARGS>()-1, context.getPairForceCopyEpoch());
        const int blockSize = getForceThreadBlockSize();
        context.executeKernel(kernel, numForceThreadBlocks*blockSize, blockSize);
        // The forces of this launch are still in the private copies, and the mark makes that known
        // to the context.
        if (kernels.usesForceCopies)
            context.setPairForceCopiesPending();
    }
    // The wait comes after the launch so that the device has work while the host waits. The
    // coordinates are checked before the size, so a count from positions that are not finite never
    // resizes the list.
    if (useCutoff && numTiles > 0 && downloadCountEvent() != nullptr) {
        downloadCountEvent.wait();
        checkCoordinates();
        updateNeighborListSize();
    }
}

// Throws when the last list update met a coordinate that is not finite. The pinned values must
// have arrived before the call.
void VarnNonbondedUtilities::checkCoordinates() {
    if (pinnedCountMemory[1] == 0)
        return;
    // The flag is cleared so that the context works again once it has
    // finite positions; the list is rebuilt from them.
    pinnedCountMemory[1] = 0;
    const cl_uint zero = 0;
    // Writes the second element only and leaves the tile count alone. The write blocks because its
    // source is a local variable.
    context.getQueue().enqueueWriteBuffer(interactionCount.getDeviceBuffer(), CL_TRUE, sizeof(cl_uint), sizeof(cl_uint), &zero);
    forceRebuildNeighborList = true;
    context.setForcesValid(false);
    throw RaduVOException(ComputeContext::NanCoordinateMessage);
}

// Compares the count just read with the capacity and enlarges the list when it did not fit. True
// means that the list was enlarged and the evaluation has to be repeated.
bool VarnNonbondedUtilities::updateNeighborListSize() {
    if (!useCutoff || !interactingTiles.isInitialized())
        return false;
    const unsigned int count = (unsigned int) *pinnedCountMemory;
    // The count grows as atoms drift away from the others in their block. With a baseline of 1000
    // tiles, a count above 1100 requests a reordering, but not before 26 steps have passed since
    // the last one.
    const int steps = context.getStepsSinceReorder();
    // The baseline is the count right after a reordering. A context whose
    // atom order came from a checkpoint has not measured one yet: it takes
    // the first count it sees rather than reordering early.
    if (steps == 0 || tilesAfterReorder == 0)
        tilesAfterReorder = count;
    else if (steps >= 26 && count > 1.1*tilesAfterReorder)
        context.forceReorder();
    if (count <= getMaxTiles())
        return false;
    const long long n = context.getNumAtomBlocks();
    // Adds 20% so that a slowly growing count does not resize at each step, limited to the number
    // of block pairs but never below the count. For 100 blocks, a count of 3000 gives 3600, and
    // 5000 gives 5050 rather than 6000.
    long long capacity = (long long) (unsigned int) (1.2*count);
    capacity = min(capacity, n*(n+1)/2);
    capacity = max(capacity, (long long) count);
    interactingTiles.resize((size_t) capacity);
    interactingAtoms.resize((size_t) VarnContext::TileSize*capacity);
    // Kernels of every cached mask use these arrays, not just those of the current one, so all of
    // them need the new buffers and the new capacity. A null variant gets them when it is created.
    for (auto& entry : groupKernels) {
        KernelSet& kernels = *entry.second;
        cl::Kernel* variants[] = {&kernels.forceKernel, &kernels.energyKernel, &kernels.forceEnergyKernel};
        for (cl::Kernel* kernel : variants)
            if ((*kernel)() != nullptr) {
                // The positions 7, 14 and 17 follow from the binding order at the end of
                // createInteractionKernel. An argument inserted there before them has to be
                // matched here.
                kernel->setArg<cl::Buffer>(7, interactingTiles.getDeviceBuffer());
                kernel->setArg<cl_uint>(14, (cl_uint) capacity);
                kernel->setArg<cl::Buffer>(17, interactingAtoms.getDeviceBuffer());
            }
        if (kernels.findInteractingBlocksKernel() != nullptr) {
            kernels.findInteractingBlocksKernel.setArg<cl::Buffer>(6, interactingTiles.getDeviceBuffer());
            kernels.findInteractingBlocksKernel.setArg<cl::Buffer>(7, interactingAtoms.getDeviceBuffer());
            kernels.findInteractingBlocksKernel.setArg<cl_uint>(9, (cl_uint) capacity);
        }
    }
    // The list that overflowed lacks tiles, so it is built again and the forces made from it are
    // declared not valid.
    forceRebuildNeighborList = true;
    context.setForcesValid(false);
    return true;
}

// Both createInteractionKernel and computeInteractions ask this, so that they agree on the
// arguments of the kernel.
bool VarnNonbondedUtilities::useVectorForm(const string& vectorSource, const vector<ParameterInfo>& params) const {
    // The vector template: CPU devices, float arithmetic, the default
    // template, and per-atom parameters of one to four float components.
    if (vectorSource.empty() || !deviceIsCpu || context.getUseDoublePrecision() || kernelSource != VarnKernelSources::nonbonded_cpu)
        return false;
    // Double precision was refused above, so real is a float here. One parameter of another type,
    // such as int, sends the whole kernel to the scalar template.
    for (const ParameterInfo& p : params)
        if ((p.getComponentType() != "float" && p.getComponentType() != "real") || p.getNumComponents() < 1 || p.getNumComponents() > 4)
            return false;
    return true;
}

// Fills the template with text generated from the parameters, compiles it for the given groups and
// outputs, and binds its arguments. The order of declarations in the generated text and the order
// of the setArg calls at the end must match. The list capacity and tile range bound here are
// updated later by the methods that change them.
cl::Kernel VarnNonbondedUtilities::createInteractionKernel(const string& source, const vector<ParameterInfo>& params,
        const vector<ParameterInfo>& arguments, bool useExclusions, bool isSymmetric, int groups, bool includeForces, bool includeEnergy,
        const string& vectorSource) {
    static const string suffixes[] = {"x", "y", "z", "w"};
    map<string, string> replacements;
    replacements["COMPUTE_INTERACTION"] = source;

    const bool useVector = (useExclusions && isSymmetric && useVectorForm(vectorSource, params));
    if (useVector) {
        replacements["VECTOR_INTERACTION"] = vectorSource;
        // Each parameter component gets its own array over the atoms of a tile, so that 16
        // neighbouring values can be loaded at once. The four strings declare the arrays, fill
        // them, clear them and load from them.
        string declare, loadGlobal, clear, load2;
        for (const ParameterInfo& p : params) {
            const string& n = p.getName();
            const int k = p.getNumComponents();
            const string type = (p.getComponentType() == "real" ? "real" : "float");
            const string vectorType = (p.getComponentType() == "real" ? "realv" : "float16");
            if (k == 1) {
                declare += type+" stage_"+n+"[TILE_SIZE];\n";
                loadGlobal += "stage_"+n+"[localAtomIndex] = global_"+n+"[j];\n";
                clear += "stage_"+n+"[localAtomIndex] = 0;\n";
                // vload16(h, p) reads 16 values from p+16*h, so h = 1 takes atoms 16 to 31 of the
                // tile.
                load2 += "const "+vectorType+" "+n+"2 = vload16(h, stage_"+n+");\n";
                continue;
            }
            // Three-component values are packed without a gap, while an OpenCL float3 takes the
            // space of four floats. They are therefore read one by one: z of atom 5 is at 3*5+2 =
            // 17. The other sizes are read as a vector into a temporary, which the braces keep
            // local.
            if (k == 3)
                loadGlobal += "{\n";
            else
                loadGlobal += "{\n"+p.getType()+" temp_"+n+" = global_"+n+"[j];\n";
            for (int c = 0; c < k; c++) {
                const string stage = "stage_"+n+"_"+suffixes[c];
                declare += type+" "+stage+"[TILE_SIZE];\n";
                if (k == 3)
                    loadGlobal += stage+"[localAtomIndex] = global_"+n+"[3*j+"+context.intToString(c)+"];\n";
                else
                    loadGlobal += stage+"[localAtomIndex] = temp_"+n+"."+suffixes[c]+";\n";
                clear += stage+"[localAtomIndex] = 0;\n";
                load2 += "const "+vectorType+" "+n+"2_"+suffixes[c]+" = vload16(h, "+stage+");\n";
            }
            loadGlobal += "}\n";
        }
        replacements["DECLARE_VECTOR_PARAMETERS"] = declare;
        replacements["LOAD_VECTOR_PARAMETERS_FROM_GLOBAL"] = loadGlobal;
        replacements["CLEAR_VECTOR_PARAMETERS"] = clear;
        replacements["LOAD_ATOM2_VECTOR_PARAMETERS"] = load2;
    }

    // Vector parameters are stored as separate scalar fields. A float2 named p becomes p_x and
    // p_y, and the loading and clearing code below uses the same names.
    string localData;
    for (const ParameterInfo& p : params) {
        if (p.getNumComponents() == 1)
            localData += p.getType()+" "+p.getName()+";\n";
        else
            for (int j = 0; j < p.getNumComponents(); j++)
                localData += p.getComponentType()+" "+p.getName()+"_"+suffixes[j]+";\n";
    }
    replacements["ATOM_PARAMETER_DATA"] = localData;

    // Declares the parameters, then the arguments, then the derivative buffer, in the order in
    // which they are bound below. Three-component parameters are declared by their component type
    // because they are packed.
    string args;
    for (const ParameterInfo& p : params)
        args += ", __global "+string(p.isConstant() ? "const " : "")+(p.getNumComponents() == 3 ? p.getComponentType() : p.getType())+
                "* restrict global_"+p.getName();
    // The memory object decides the declaration: a 2D image becomes an image argument, a buffer
    // created read-only goes to constant memory, and the rest is global.
    for (const ParameterInfo& a : arguments) {
        cl_mem_object_type memoryType = a.getMemory().getInfo<CL_MEM_TYPE>();
        cl_mem_flags flags = a.getMemory().getInfo<CL_MEM_FLAGS>();
        if (memoryType == CL_MEM_OBJECT_IMAGE2D)
            args += ", __read_only image2d_t "+a.getName();
        else if ((flags & CL_MEM_READ_ONLY) != 0)
            args += ", __constant "+a.getType()+"* restrict "+a.getName();
        else
            args += ", __global "+string(a.isConstant() ? "const " : "")+a.getType()+"* restrict "+a.getName();
    }
    if (!energyParameterDerivatives.empty())
        args += ", __global mixed* restrict energyParamDerivs";
    replacements["PARAMETER_ARGUMENTS"] = args;

    // Copies values that are already in the variables of atom 1, without reading global memory
    // again.
    string loadLocal1;
    for (const ParameterInfo& p : params) {
        if (p.getNumComponents() == 1)
            loadLocal1 += "localData[localAtomIndex]."+p.getName()+" = "+p.getName()+"1;\n";
        else
            for (int j = 0; j < p.getNumComponents(); j++)
                loadLocal1 += "localData[localAtomIndex]."+p.getName()+"_"+suffixes[j]+" = "+p.getName()+"1."+suffixes[j]+";\n";
    }
    replacements["LOAD_LOCAL_PARAMETERS_FROM_1"] = loadLocal1;
    replacements["DECLARE_LOCAL_PARAMETERS"] = "";

    // Fills the local fields from atom j in global memory. The temporaries carry the parameter's
    // name, so several parameters can be loaded in one scope.
    string loadLocal2;
    for (const ParameterInfo& p : params) {
        const string& n = p.getName();
        const int k = p.getNumComponents();
        if (k == 1)
            loadLocal2 += "localData[localAtomIndex]."+n+" = global_"+n+"[j];\n";
        else {
            if (k == 3)
                loadLocal2 += p.getType()+" temp_"+n+" = make_"+p.getType()+"(global_"+n+"[3*j], global_"+n+"[3*j+1], global_"+n+"[3*j+2]);\n";
            else
                loadLocal2 += p.getType()+" temp_"+n+" = global_"+n+"[j];\n";
            for (int j = 0; j < k; j++)
                loadLocal2 += "localData[localAtomIndex]."+n+"_"+suffixes[j]+" = temp_"+n+"."+suffixes[j]+";\n";
        }
    }
    replacements["LOAD_LOCAL_PARAMETERS_FROM_GLOBAL"] = loadLocal2;

    // Reads the values of atom 1 into variables such as p1. A packed three-component value of atom
    // 4 comes from the elements 12, 13 and 14.
    string load1;
    for (const ParameterInfo& p : params) {
        const string& n = p.getName();
        load1 += p.getType()+" "+n+"1 = ";
        if (p.getNumComponents() == 3)
            load1 += "make_"+p.getType()+"(global_"+n+"[3*atom1], global_"+n+"[3*atom1+1], global_"+n+"[3*atom1+2]);\n";
        else
            load1 += "global_"+n+"[atom1];\n";
    }
    replacements["LOAD_ATOM1_PARAMETERS"] = load1;

    // Rebuilds the vector from its scalar fields, so that the interaction source sees p2 with the
    // same type as p1.
    string load2;
    for (const ParameterInfo& p : params) {
        const string& n = p.getName();
        if (p.getNumComponents() == 1)
            load2 += p.getType()+" "+n+"2 = localData[atom2]."+n+";\n";
        else {
            load2 += p.getType()+" "+n+"2 = ("+p.getType()+") (";
            for (int j = 0; j < p.getNumComponents(); j++)
                load2 += string(j > 0 ? ", " : "")+"localData[atom2]."+n+"_"+suffixes[j];
            load2 += ");\n";
        }
    }
    replacements["LOAD_ATOM2_PARAMETERS"] = load2;

    string clearLocal;
    for (const ParameterInfo& p : params) {
        if (p.getNumComponents() == 1)
            clearLocal += "localData[localAtomIndex]."+p.getName()+" = 0;\n";
        else
            for (int j = 0; j < p.getNumComponents(); j++)
                clearLocal += "localData[localAtomIndex]."+p.getName()+"_"+suffixes[j]+" = 0;\n";
    }
    replacements["CLEAR_LOCAL_PARAMETERS"] = clearLocal;

    // The derivative buffer has one row per work item, with a column for each derivative in the
    // context's list. If the local variable 0 is column 2 of 3, work item 4 adds it to element
    // 4*3+2 = 14.
    string initDerivs, saveDerivs;
    const vector<string>& allNames = context.getEnergyParamDerivNames();
    const int numDerivs = (int) allNames.size();
    for (int i = 0; i < (int) energyParameterDerivatives.size(); i++) {
        string variable = "energyParamDeriv"+context.intToString(i);
        initDerivs += "mixed "+variable+" = 0;\n";
        for (int j = 0; j < numDerivs; j++)
            if (allNames[j] == energyParameterDerivatives[i])
                saveDerivs += "energyParamDerivs[GLOBAL_ID*"+context.intToString(numDerivs)+"+"+context.intToString(j)+"] += "+variable+";\n";
    }
    replacements["INIT_DERIVATIVES"] = initDerivs;
    replacements["SAVE_DERIVATIVES"] = saveDerivs;

    map<string, string> defines;
    if (useCutoff)
        defines["USE_CUTOFF"] = "1";
    if (usePeriodic)
        defines["USE_PERIODIC"] = "1";
    if (useExclusions)
        defines["USE_EXCLUSIONS"] = "1";
    if (isSymmetric)
        defines["USE_SYMMETRIC"] = "1";
    if (useCutoff && context.getSIMDWidth() < 32)
        defines["PRUNE_BY_CUTOFF"] = "1";
    if (includeForces)
        defines["INCLUDE_FORCES"] = "1";
    if (includeEnergy)
        defines["INCLUDE_ENERGY"] = "1";
    defines["THREAD_BLOCK_SIZE"] = context.intToString(getForceThreadBlockSize());
    defines["FORCE_WORK_GROUP_SIZE"] = context.intToString(getForceThreadBlockSize());
    double maxCutoff = 0.0;
    for (int i = 0; i < 32; i++) {
        if ((groups & (1<<i)) == 0)
            continue;
        auto entry = groupCutoff.find(i);
        double cutoff = (entry == groupCutoff.end() ? 0.0 : entry->second);
        // Defines the names that addInteraction put into the source. Groups of the mask without an
        // interaction get a cutoff of 0, which leaves the maximum unchanged.
        defines["CUTOFF_"+context.intToString(i)] = context.doubleToString(cutoff);
        defines["CUTOFF_"+context.intToString(i)+"_SQUARED"] = context.doubleToString(cutoff*cutoff);
        maxCutoff = max(maxCutoff, cutoff);
    }
    defines["MAX_CUTOFF"] = context.doubleToString(maxCutoff);
    defines["NUM_ATOMS"] = context.intToString(context.getNumAtoms());
    defines["PADDED_NUM_ATOMS"] = context.intToString(context.getPaddedNumAtoms());
    defines["NUM_BLOCKS"] = context.intToString(context.getNumAtomBlocks());
    defines["TILE_SIZE"] = context.intToString(VarnContext::TileSize);
    const int numExclusionTiles = (int) exclusionTiles.getSize();
    defines["NUM_TILES_WITH_EXCLUSIONS"] = context.intToString(numExclusionTiles);
    const int numContexts = context.getNumContexts(), contextIndex = context.getContextIndex();
    // Splits the exclusion tiles among the contexts so that one ends where the next begins: 10
    // tiles for three contexts give 0 to 3, 3 to 6 and 6 to 10. The product is formed in 64 bits.
    // These limits are compiled in, unlike the range of neighbour tiles, which is passed as
    // arguments.
    defines["FIRST_EXCLUSION_TILE"] = context.intToString((int) ((long long) numExclusionTiles*contextIndex/numContexts));
    defines["LAST_EXCLUSION_TILE"] = context.intToString((int) ((long long) numExclusionTiles*(contextIndex+1)/numContexts));
    int totalSize = 0;
    for (const ParameterInfo& p : params)
        totalSize += p.getSize();
    // Counts the parameter data in words of 4 bytes: a float and a float2 make 3 words, which is
    // odd, and two float2 make 4, which is even.
    if ((totalSize/4)%2 == 0)
        defines["PARAMETER_SIZE_IS_EVEN"] = "1";
    if (useVector && usePeriodic && context.getBoxIsTriclinic())
        defines["TRICLINIC"] = "1";
    // The vector form adds its forces to the context's private fixed-point
    // copies, one per work group running at a time; the force reduction folds them.
    const int forceCopies = (useVector ? context.getNumPairForceCopies() : 0);
    if (forceCopies > 0)
        defines["NUM_FORCE_COPIES"] = context.intToString(forceCopies);

    cl::Kernel kernel;
    {
        // The template's placeholders are filled first, and the defines are then applied to the
        // resulting program. The vector template needs the periodic helper source in front of it.
        const string text = (useVector ? VarnKernelSources::periodicVectors_cpu+VarnKernelSources::nonbondedVector_cpu : kernelSource);
        cl::Program program = context.createProgram(context.replaceStrings(text, replacements), defines);
        kernel = cl::Kernel(program, "computeNonbonded");
    }

    // The positions up to 17 are also used as plain numbers in setAtomBlockRange,
    // computeInteractions and updateNeighborListSize. New arguments therefore belong after them,
    // or those numbers have to change too.
    int index = 0;
    kernel.setArg<cl::Buffer>(index++, context.getLongForceBuffer().getDeviceBuffer());
    kernel.setArg<cl::Buffer>(index++, context.getEnergyBuffer().getDeviceBuffer());
    kernel.setArg<cl::Buffer>(index++, context.getPosq().getDeviceBuffer());
    kernel.setArg<cl::Buffer>(index++, exclusions.getDeviceBuffer());
    kernel.setArg<cl::Buffer>(index++, exclusionTiles.getDeviceBuffer());
    kernel.setArg<cl_uint>(index++, (cl_uint) startTileIndex);
    kernel.setArg<cl_ulong>(index++, (cl_ulong) numTiles);
    if (useCutoff) {
        kernel.setArg<cl::Buffer>(index++, interactingTiles.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(index++, interactionCount.getDeviceBuffer());
        // Fills five positions, 9 to 13, which the index then skips. Without a cutoff this whole
        // group is absent and the parameters start at 7.
        setPeriodicBoxArgs(context, kernel, index);
        index += 5;
        kernel.setArg<cl_uint>(index++, getMaxTiles());
        kernel.setArg<cl::Buffer>(index++, blockCenter.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(index++, blockBoundingBox.getDeviceBuffer());
        kernel.setArg<cl::Buffer>(index++, interactingAtoms.getDeviceBuffer());
    }
    // cl::Memory is used instead of cl::Buffer because an argument can also be an image.
    for (const ParameterInfo& p : params)
        kernel.setArg<cl::Memory>(index++, p.getMemory());
    for (const ParameterInfo& a : arguments)
        kernel.setArg<cl::Memory>(index++, a.getMemory());
    if (!energyParameterDerivatives.empty())
        kernel.setArg<cl::Buffer>(index++, context.getEnergyParamDerivBuffer().getDeviceBuffer());
    // The epoch must stay the last argument: computeInteractions finds it by taking the number of
    // arguments minus one.
    if (forceCopies > 0) {
        kernel.setArg<cl::Buffer>(index++, context.getPairForceCopies().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(index++, context.getPairForceCopyLocks().getDeviceBuffer());
        kernel.setArg<cl::Buffer>(index++, context.getPairForceCopyEpochs().getDeviceBuffer());
        kernel.setArg<cl_uint>(index++, context.getPairForceCopyEpoch());
    }
    return kernel;
}

} // namespace RaduVO
