/*
 * Neighbour list for GPU devices: bounding boxes of the atom blocks (with a
 * bounding radius), the copy of the boxes into sorted order with the rebuild
 * test, and the search for interacting atoms.
 *
 * Two variants of the search: with SIMD_WIDTH <= 32 one warp of 32 work items
 * handles one atom block at a time; with wider SIMD one work group does. On
 * Apple devices (VENDOR_APPLE, SIMD groups of 32 lanes) the warp variant
 * gathers its candidate and atom flags with sub-group ballots; elsewhere they
 * go through local memory, compacted with a doubling prefix sum.
 *
 * Synchronisation: work-group barriers (barrier, and SYNC_WARPS where it is
 * one, on devices whose SIMD width is below 32 and whose work group is then a
 * single warp) sit only where every work item of the group reaches them:
 * loops that contain one run a number of times that is the same for the
 * whole group (or, for SYNC_WARPS, for the whole warp), and no such barrier
 * is inside a branch that items of one group may take differently.
 */

/*
 * Bounding box of every atom block (half extents, centre) and its radius,
 * the largest distance of one of its atoms from the centre, in the centre's w.
 */
__kernel void findBlockBounds(int numAtoms, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global const real4* restrict posq, __global real4* restrict blockCenter,
        __global real4* restrict blockBoundingBox, __global int* restrict rebuildNeighborList, __global real2* restrict sortedBlocks) {
    int index = get_global_id(0);
    int base = index*TILE_SIZE;
    while (base < numAtoms) {
        real4 pos = posq[base];
#ifdef USE_PERIODIC
        APPLY_PERIODIC_TO_POS(pos)
#endif
        real4 minPos = pos;
        real4 maxPos = pos;
        const int last = min(base+TILE_SIZE, numAtoms);
        for (int i = base+1; i < last; i++) {
            pos = posq[i];
#ifdef USE_PERIODIC
            real4 center = 0.5f*(maxPos+minPos);
            APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)
#endif
            minPos = min(minPos, pos);
            maxPos = max(maxPos, pos);
        }
        real4 blockSize = 0.5f*(maxPos-minPos);
        real4 center = 0.5f*(maxPos+minPos);
        center.w = 0;
        for (int i = base; i < last; i++) {
            real4 delta = posq[i]-center;
#ifdef USE_PERIODIC
            APPLY_PERIODIC_TO_DELTA(delta)
#endif
            center.w = max(center.w, delta.x*delta.x+delta.y*delta.y+delta.z*delta.z);
        }
        center.w = sqrt(center.w);
        blockBoundingBox[index] = blockSize;
        blockCenter[index] = center;
        sortedBlocks[index] = (real2) (blockSize.x+blockSize.y+blockSize.z, index);
        index += get_global_size(0);
        base = index*TILE_SIZE;
    }
    if (get_global_id(0) == 0)
        rebuildNeighborList[0] = 0;
}

/*
 * Copy the boxes into sorted order, and decide whether the list must be
 * rebuilt: some atom moved more than half the padding since the last build,
 * or a rebuild was forced.
 */
__kernel void sortBoxData(__global const real2* restrict sortedBlock, __global const real4* restrict blockCenter,
        __global const real4* restrict blockBoundingBox, __global real4* restrict sortedBlockCenter,
        __global real4* restrict sortedBlockBoundingBox, __global const real4* restrict posq, __global const real4* restrict oldPositions,
        __global unsigned int* restrict interactionCount, __global int* restrict rebuildNeighborList, int forceRebuild) {
    for (int i = get_global_id(0); i < NUM_BLOCKS; i += get_global_size(0)) {
        int index = (int) sortedBlock[i].y;
        sortedBlockCenter[i] = blockCenter[index];
        sortedBlockBoundingBox[i] = blockBoundingBox[index];
    }
    // Every atom is also checked for a non-finite coordinate, which sets
    // interactionCount[1] for the host to report; a NaN distance (from such a
    // position now or when the list was built) rebuilds the list.
    bool rebuild = (forceRebuild != 0);
    bool nonFinite = false;
    for (int i = get_global_id(0); i < NUM_ATOMS; i += get_global_size(0)) {
        const real4 pos = posq[i];
        real4 delta = oldPositions[i]-pos;
        if (!(delta.x*delta.x+delta.y*delta.y+delta.z*delta.z <= 0.25f*PADDING*PADDING))
            rebuild = true;
        if (!isfinite(pos.x) || !isfinite(pos.y) || !isfinite(pos.z))
            nonFinite = true;
    }
    if (nonFinite)
        interactionCount[1] = 1;
    if (rebuild) {
        rebuildNeighborList[0] = 1;
        interactionCount[0] = 0;
    }
}

/* The box test of two blocks: squared length of the per-axis gaps below the padded cutoff. */
inline bool boxesInteract(real4 blockCenterX, real4 blockSizeX, real4 blockCenterY, real4 blockSizeY, real4 periodicBoxSize,
        real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ) {
    real4 blockDelta = blockCenterX-blockCenterY;
#ifdef USE_PERIODIC
    APPLY_PERIODIC_TO_DELTA(blockDelta)
#endif
    blockDelta.x = max((real) 0, fabs(blockDelta.x)-blockSizeX.x-blockSizeY.x);
    blockDelta.y = max((real) 0, fabs(blockDelta.y)-blockSizeX.y-blockSizeY.y);
    blockDelta.z = max((real) 0, fabs(blockDelta.z)-blockSizeX.z-blockSizeY.z);
    return (blockDelta.x*blockDelta.x+blockDelta.y*blockDelta.y+blockDelta.z*blockDelta.z < PADDED_CUTOFF_SQUARED);
}

#if SIMD_WIDTH <= 32

#define BUFFER_SIZE 256
#define WARPS_PER_GROUP (GROUP_SIZE/TILE_SIZE)

/*
 * Store `count` tiles of the warp's buffer for block x: lane 0 claims the
 * slots, and they are written only when they fit the capacity. Every lane of
 * the warp calls it.
 */
inline void storeWarpTiles(int x, int count, __local int* buffer, __local unsigned int* tileStart, int indexInWarp,
        __global unsigned int* interactionCount, __global int* interactingTiles, __global int* interactingAtoms, unsigned int maxTiles) {
    if (indexInWarp == 0)
        *tileStart = atomic_add(interactionCount, (unsigned int) count);
    SYNC_WARPS;
    const unsigned int first = *tileStart;
    if (first+count <= maxTiles) {
        for (int t = indexInWarp; t < count; t += TILE_SIZE)
            interactingTiles[first+t] = x;
        for (int k = indexInWarp; k < count*TILE_SIZE; k += TILE_SIZE)
            interactingAtoms[(mm_ulong) first*TILE_SIZE+k] = buffer[k];
    }
    SYNC_WARPS;
}

__kernel __attribute__((reqd_work_group_size(GROUP_SIZE, 1, 1)))
void findBlocksWithInteractions(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, unsigned int startBlockIndex, unsigned int numBlocks, __global const real2* restrict sortedBlocks,
        __global const real4* restrict sortedBlockCenter, __global const real4* restrict sortedBlockBoundingBox,
        __global const unsigned int* restrict exclusionIndices, __global const unsigned int* restrict exclusionRowIndices,
        __global real4* restrict oldPositions, __global const int* restrict rebuildNeighborList) {
    if (rebuildNeighborList[0] == 0)
        return;
    __local int workgroupBuffer[BUFFER_SIZE*WARPS_PER_GROUP];
    __local real4 positionsX[GROUP_SIZE];
    __local int exclusionsForX[(MAX_EXCLUSIONS+1)*WARPS_PER_GROUP];
    __local int candidateBlock[GROUP_SIZE];
    __local int prefixSum[GROUP_SIZE];
    __local unsigned int tileStartIndex[WARPS_PER_GROUP];
    const int indexInWarp = get_local_id(0)%TILE_SIZE;
    const int warpInGroup = get_local_id(0)/TILE_SIZE;
    const int warpStart = get_local_id(0)-indexInWarp;
    const int totalWarps = get_global_size(0)/TILE_SIZE;
    __local int* buffer = workgroupBuffer+BUFFER_SIZE*warpInGroup;
    __local int* exclusionsX = exclusionsForX+(MAX_EXCLUSIONS+1)*warpInGroup;

    /* Rounds are counted for the whole group, so that the group barrier below is reached by every item. */
    const int groupFirstWarp = get_group_id(0)*WARPS_PER_GROUP;
    for (int round = startBlockIndex+groupFirstWarp; round < (int) (startBlockIndex+numBlocks); round += totalWarps) {
        const int i = round+warpInGroup;
        const bool active = (i < (int) (startBlockIndex+numBlocks));
        int x = 0;
        real4 blockCenterX = (real4) 0, blockSizeX = (real4) 0;
        int numExclusions = 0;
        if (active) {
            x = (int) sortedBlocks[i].y;
            blockCenterX = sortedBlockCenter[i];
            blockSizeX = sortedBlockBoundingBox[i];
            const int start = exclusionRowIndices[x];
            numExclusions = exclusionRowIndices[x+1]-start;
            for (int k = indexInWarp; k < numExclusions; k += TILE_SIZE)
                exclusionsX[k] = exclusionIndices[start+k];
        }
#if MAX_EXCLUSIONS > 32
        barrier(CLK_LOCAL_MEM_FENCE);
#else
        SYNC_WARPS;
#endif
        if (active) {
#ifdef USE_PERIODIC
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= PADDED_CUTOFF &&
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= PADDED_CUTOFF &&
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= PADDED_CUTOFF);
#endif
            const int atomX = x*TILE_SIZE+indexInWarp;
            real4 p = posq[atomX < NUM_ATOMS ? atomX : x*TILE_SIZE];
#ifdef USE_PERIODIC
            if (singlePeriodicCopy) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(p, blockCenterX)
            }
#endif
            positionsX[get_local_id(0)] = p;
            const int numAtomsX = min(TILE_SIZE, NUM_ATOMS-x*TILE_SIZE);
            int bufferSize = 0;
            SYNC_WARPS;
            for (int base = i+1; base < NUM_BLOCKS; base += TILE_SIZE) {
                /* One later block per lane: box and sphere tests, partners dropped. */
                const int j = base+indexInWarp;
                int y = -1;
                bool forced = false;
                if (j < NUM_BLOCKS) {
                    y = (int) sortedBlocks[j].y;
                    const real4 blockCenterY = sortedBlockCenter[j];
                    const real4 blockSizeY = sortedBlockBoundingBox[j];
                    bool include = boxesInteract(blockCenterX, blockSizeX, blockCenterY, blockSizeY, periodicBoxSize,
                            invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);
                    real4 centerDelta = blockCenterX-blockCenterY;
#ifdef USE_PERIODIC
                    APPLY_PERIODIC_TO_DELTA(centerDelta)
#endif
                    const real sphereCutoff = PADDED_CUTOFF+blockCenterX.w+blockCenterY.w;
                    include = include && (centerDelta.x*centerDelta.x+centerDelta.y*centerDelta.y+centerDelta.z*centerDelta.z < sphereCutoff*sphereCutoff);
#if defined(USE_PERIODIC) && defined(TRICLINIC)
                    forced = (0.5f*periodicBoxSize.z-blockSizeX.z-blockSizeY.z < PADDED_CUTOFF ||
                              0.5f*periodicBoxSize.y-blockSizeX.y-blockSizeY.y < PADDED_CUTOFF);
                    include = include || forced;
#endif
                    for (int k = 0; k < numExclusions; k++)
                        if (exclusionsX[k] == y)
                            include = false;
                    if (!include)
                        y = -1;
                }
                candidateBlock[get_local_id(0)] = y;
                SYNC_WARPS;
#ifdef VENDOR_APPLE
                /*
                 * The candidates as a ballot over the warp's lanes, taken in lane
                 * order. The ballot values are the same in every lane, so the loop
                 * runs the same number of times for the whole warp.
                 */
                unsigned int candidates = sub_group_ballot(y >= 0).x;
                const unsigned int forcedCandidates = sub_group_ballot(forced && y >= 0).x;
                while (candidates != 0) {
                    const int c = ctz(candidates);
                    candidates &= candidates-1;
                    const int candidate = candidateBlock[warpStart+c];
                    /*
                     * Mark the atoms of block x within PADDED_CUTOFF plus the
                     * candidate's radius of its centre (all of them for a candidate
                     * included by force): no other atom of x can reach one of the
                     * candidate's atoms, and with none marked no atom joins.
                     */
                    const real4 centerY = sortedBlockCenter[base+c];
                    real4 toCenter = positionsX[get_local_id(0)]-centerY;
#ifdef USE_PERIODIC
                    APPLY_PERIODIC_TO_DELTA(toCenter)
#endif
                    const real markCutoff = PADDED_CUTOFF+centerY.w;
                    const bool mark = ((forcedCandidates >> c) & 1) != 0 ||
                            toCenter.x*toCenter.x+toCenter.y*toCenter.y+toCenter.z*toCenter.z < markCutoff*markCutoff;
                    const unsigned int marked = sub_group_ballot(mark).x;
                    if (marked == 0)
                        continue;
                    /* Each lane tests one atom of the candidate against the atoms of block x. */
                    const int atom = candidate*TILE_SIZE+indexInWarp;
                    bool interacts = false;
                    if (atom < NUM_ATOMS) {
                        real4 pos = posq[atom];
#define TEST_ATOM_OF_X(k) { \
                            real4 delta = pos-positionsX[warpStart+(k)]; \
                            interacts = interacts || (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z < PADDED_CUTOFF_SQUARED); \
                        }
#ifdef USE_PERIODIC
                        if (singlePeriodicCopy) {
                            APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, blockCenterX)
                            FORCE_UNROLL_32(TEST_ATOM_OF_X)
                        }
                        else {
                            /* Per-pair periodic correction: only the lanes from the first to the last marked one. */
                            const int last = 31-clz(marked);
                            for (int k = ctz(marked); k <= last; k++) {
                                real4 delta = pos-positionsX[warpStart+k];
                                APPLY_PERIODIC_TO_DELTA(delta)
                                interacts = interacts || (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z < PADDED_CUTOFF_SQUARED);
                            }
                        }
#else
                        FORCE_UNROLL_32(TEST_ATOM_OF_X)
#endif
#undef TEST_ATOM_OF_X
                    }
                    /* Compact the interacting atoms, in lane order: each lane's slot is the count of lower lanes that join. */
                    const unsigned int joined = sub_group_ballot(interacts).x;
                    if (interacts)
                        buffer[bufferSize+popcount(joined & ((1u << indexInWarp)-1u))] = atom;
                    bufferSize += popcount(joined);
#else
                for (int c = 0; c < TILE_SIZE; c++) {
                    const int candidate = candidateBlock[warpStart+c];
                    if (candidate < 0)
                        continue;
                    /* Each lane tests one atom of the candidate against the atoms of block x. */
                    const int atom = candidate*TILE_SIZE+indexInWarp;
                    bool interacts = false;
                    if (atom < NUM_ATOMS) {
                        real4 pos = posq[atom];
#ifdef USE_PERIODIC
                        if (singlePeriodicCopy) {
                            APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, blockCenterX)
                        }
#endif
                        for (int k = 0; k < numAtomsX; k++) {
                            real4 delta = pos-positionsX[warpStart+k];
#ifdef USE_PERIODIC
                            if (!singlePeriodicCopy) {
                                APPLY_PERIODIC_TO_DELTA(delta)
                            }
#endif
                            interacts = interacts || (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z < PADDED_CUTOFF_SQUARED);
                        }
                    }
                    /* Compact the interacting atoms, in lane order, with a doubling prefix sum. */
                    prefixSum[get_local_id(0)] = (interacts ? 1 : 0);
                    SYNC_WARPS;
                    for (int offset = 1; offset < TILE_SIZE; offset *= 2) {
                        const int add = (indexInWarp >= offset ? prefixSum[get_local_id(0)-offset] : 0);
                        SYNC_WARPS;
                        prefixSum[get_local_id(0)] += add;
                        SYNC_WARPS;
                    }
                    if (interacts)
                        buffer[bufferSize+prefixSum[get_local_id(0)]-1] = atom;
                    bufferSize += prefixSum[warpStart+TILE_SIZE-1];
#endif
                    SYNC_WARPS;
                    if (bufferSize > BUFFER_SIZE-TILE_SIZE) {
                        const int tilesToStore = bufferSize/TILE_SIZE;
                        storeWarpTiles(x, tilesToStore, buffer, &tileStartIndex[warpInGroup], indexInWarp, interactionCount,
                                interactingTiles, interactingAtoms, maxTiles);
                        const int remainder = bufferSize-tilesToStore*TILE_SIZE;
                        const int moved = (indexInWarp < remainder ? buffer[tilesToStore*TILE_SIZE+indexInWarp] : 0);
                        SYNC_WARPS;
                        if (indexInWarp < remainder)
                            buffer[indexInWarp] = moved;
                        bufferSize = remainder;
                        SYNC_WARPS;
                    }
                }
                SYNC_WARPS;
            }
            if (bufferSize > 0) {
                const int count = (bufferSize+TILE_SIZE-1)/TILE_SIZE;
                for (int k = bufferSize+indexInWarp; k < count*TILE_SIZE; k += TILE_SIZE)
                    buffer[k] = NUM_ATOMS;
                SYNC_WARPS;
                storeWarpTiles(x, count, buffer, &tileStartIndex[warpInGroup], indexInWarp, interactionCount,
                        interactingTiles, interactingAtoms, maxTiles);
            }
        }
#if MAX_EXCLUSIONS > 32
        /* The next round overwrites the exclusion lists. */
        barrier(CLK_LOCAL_MEM_FENCE);
#else
        SYNC_WARPS;
#endif
    }
    for (int i = get_global_id(0); i < NUM_ATOMS; i += get_global_size(0))
        oldPositions[i] = posq[i];
}

#else

#define BUFFER_SIZE (BUFFER_GROUPS*GROUP_SIZE)
#define ATOM_LIST_SIZE (GROUP_SIZE+TILE_SIZE)

/* Inclusive prefix sum over the work group, in place; every item of the group calls it. */
inline void groupPrefixSum(__local int* values, __local int* temp) {
    const int index = get_local_id(0);
    for (int offset = 1; offset < GROUP_SIZE; offset *= 2) {
        temp[index] = (index >= offset ? values[index-offset] : 0);
        barrier(CLK_LOCAL_MEM_FENCE);
        values[index] += temp[index];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

/*
 * Test the buffered candidate blocks against block x and store the full
 * tiles of interacting atoms (and, when finishing, the partial last one).
 * Every item of the group calls it with the same arguments.
 */
inline void processCandidates(int x, bool finishing, __local int* candidateBuffer, __local int* candidateCount,
        __local int* candidateList, __local int* sums, __local int* temp, __local int* atomList, __local int* atomCount,
        __local real4* positionsX, __local unsigned int* tileStart, int numAtomsX, bool singlePeriodicCopy, real4 blockCenterX,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        __global const real4* posq, __global unsigned int* interactionCount, __global int* interactingTiles,
        __global int* interactingAtoms, unsigned int maxTiles) {
    const int index = get_local_id(0);
    /* Compact the candidate columns into one list. */
    sums[index] = candidateCount[index];
    barrier(CLK_LOCAL_MEM_FENCE);
    groupPrefixSum(sums, temp);
    const int numCandidates = sums[GROUP_SIZE-1];
    const int first = sums[index]-candidateCount[index];
    for (int k = 0; k < candidateCount[index]; k++)
        candidateList[first+k] = candidateBuffer[k*GROUP_SIZE+index];
    barrier(CLK_LOCAL_MEM_FENCE);
    candidateCount[index] = 0;
    /*
     * One warp of 32 items per candidate block, one atom per item. The
     * finishing call makes at least one pass, which stores the carried-over
     * atoms as the padded last tile.
     */
    const int lane = index%TILE_SIZE;
    const int candidatesPerPass = GROUP_SIZE/TILE_SIZE;
    int passes = (numCandidates+candidatesPerPass-1)/candidatesPerPass;
    if (finishing && passes == 0)
        passes = 1;
    for (int pass = 0; pass < passes; pass++) {
        const int c = pass*candidatesPerPass+index/TILE_SIZE;
        bool interacts = false;
        int atom = 0;
        if (c < numCandidates) {
            atom = candidateList[c]*TILE_SIZE+lane;
            if (atom < NUM_ATOMS) {
                real4 pos = posq[atom];
#ifdef USE_PERIODIC
                if (singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, blockCenterX)
                }
#endif
                for (int k = 0; k < numAtomsX; k++) {
                    real4 delta = pos-positionsX[k];
#ifdef USE_PERIODIC
                    if (!singlePeriodicCopy) {
                        APPLY_PERIODIC_TO_DELTA(delta)
                    }
#endif
                    interacts = interacts || (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z < PADDED_CUTOFF_SQUARED);
                }
            }
        }
        sums[index] = (interacts ? 1 : 0);
        barrier(CLK_LOCAL_MEM_FENCE);
        groupPrefixSum(sums, temp);
        const int previous = atomCount[0];
        if (interacts)
            atomList[previous+sums[index]-1] = atom;
        const int total = previous+sums[GROUP_SIZE-1];
        const bool last = (finishing && pass == passes-1);
        const int tilesToStore = (last ? (total+TILE_SIZE-1)/TILE_SIZE : total/TILE_SIZE);
        for (int k = total+index; k < tilesToStore*TILE_SIZE; k += GROUP_SIZE)
            atomList[k] = NUM_ATOMS;
        if (index == 0 && tilesToStore > 0)
            tileStart[0] = atomic_add(interactionCount, (unsigned int) tilesToStore);
        barrier(CLK_LOCAL_MEM_FENCE);
        const unsigned int firstTile = tileStart[0];
        if (tilesToStore > 0 && firstTile+tilesToStore <= maxTiles) {
            for (int t = index; t < tilesToStore; t += GROUP_SIZE)
                interactingTiles[firstTile+t] = x;
            for (int k = index; k < tilesToStore*TILE_SIZE; k += GROUP_SIZE)
                interactingAtoms[(mm_ulong) firstTile*TILE_SIZE+k] = atomList[k];
        }
        /* Carry the atoms of the partial tile over to the front. */
        const int remainder = total-tilesToStore*TILE_SIZE;
        const int moved = (index < remainder ? atomList[tilesToStore*TILE_SIZE+index] : 0);
        barrier(CLK_LOCAL_MEM_FENCE);
        if (index < remainder)
            atomList[index] = moved;
        if (index == 0)
            atomCount[0] = remainder;
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

__kernel __attribute__((reqd_work_group_size(GROUP_SIZE, 1, 1)))
void findBlocksWithInteractions(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, unsigned int startBlockIndex, unsigned int numBlocks, __global const real2* restrict sortedBlocks,
        __global const real4* restrict sortedBlockCenter, __global const real4* restrict sortedBlockBoundingBox,
        __global const unsigned int* restrict exclusionIndices, __global const unsigned int* restrict exclusionRowIndices,
        __global real4* restrict oldPositions, __global const int* restrict rebuildNeighborList) {
    if (rebuildNeighborList[0] == 0)
        return;
#ifdef AMD_ATOMIC_WORK_AROUND
    /* Never executes; its presence makes the compiler treat the counter as written. */
    if (get_global_id(0) == 0xFFFFFFFF)
        ((__global char*) interactionCount)[sizeof(unsigned int)-1] = 0;
#endif
    __local int candidateBuffer[BUFFER_SIZE];
    __local int candidateCount[GROUP_SIZE];
    __local int candidateList[BUFFER_SIZE];
    __local int sums[GROUP_SIZE];
    __local int temp[GROUP_SIZE];
    __local int atomList[ATOM_LIST_SIZE];
    __local int atomCount[1];
    __local int anyFull[1];
    __local real4 positionsX[TILE_SIZE];
    __local int exclusionsX[MAX_EXCLUSIONS+1];
    __local unsigned int tileStart[1];
    const int index = get_local_id(0);
    for (int i = startBlockIndex+get_group_id(0); i < (int) (startBlockIndex+numBlocks); i += get_num_groups(0)) {
        const int x = (int) sortedBlocks[i].y;
        const real4 blockCenterX = sortedBlockCenter[i];
        const real4 blockSizeX = sortedBlockBoundingBox[i];
        const int exclusionStart = exclusionRowIndices[x];
        const int numExclusions = exclusionRowIndices[x+1]-exclusionStart;
#ifdef USE_PERIODIC
        const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= PADDED_CUTOFF &&
                                         0.5f*periodicBoxSize.y-blockSizeX.y >= PADDED_CUTOFF &&
                                         0.5f*periodicBoxSize.z-blockSizeX.z >= PADDED_CUTOFF);
#else
        const bool singlePeriodicCopy = false;
#endif
        const int numAtomsX = min(TILE_SIZE, NUM_ATOMS-x*TILE_SIZE);
        for (int k = index; k < numExclusions; k += GROUP_SIZE)
            exclusionsX[k] = exclusionIndices[exclusionStart+k];
        if (index < numAtomsX) {
            real4 p = posq[x*TILE_SIZE+index];
#ifdef USE_PERIODIC
            if (singlePeriodicCopy) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(p, blockCenterX)
            }
#endif
            positionsX[index] = p;
        }
        candidateCount[index] = 0;
        if (index == 0) {
            atomCount[0] = 0;
            anyFull[0] = 0;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        for (int base = i+1; base < NUM_BLOCKS; base += GROUP_SIZE) {
            const int j = base+index;
            if (j < NUM_BLOCKS) {
                const int y = (int) sortedBlocks[j].y;
                bool include = boxesInteract(blockCenterX, blockSizeX, sortedBlockCenter[j], sortedBlockBoundingBox[j], periodicBoxSize,
                        invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);
#if defined(USE_PERIODIC) && defined(TRICLINIC)
                const real4 blockSizeY = sortedBlockBoundingBox[j];
                include = include || (0.5f*periodicBoxSize.z-blockSizeX.z-blockSizeY.z < PADDED_CUTOFF ||
                                      0.5f*periodicBoxSize.y-blockSizeX.y-blockSizeY.y < PADDED_CUTOFF);
#endif
                for (int k = 0; k < numExclusions; k++)
                    if (exclusionsX[k] == y)
                        include = false;
                if (include) {
                    candidateBuffer[candidateCount[index]*GROUP_SIZE+index] = y;
                    candidateCount[index]++;
                    if (candidateCount[index] == BUFFER_GROUPS)
                        anyFull[0] = 1;
                }
            }
            barrier(CLK_LOCAL_MEM_FENCE);
            const bool full = (anyFull[0] != 0);
            barrier(CLK_LOCAL_MEM_FENCE);
            if (full) {
                if (index == 0)
                    anyFull[0] = 0;
                processCandidates(x, false, candidateBuffer, candidateCount, candidateList, sums, temp, atomList, atomCount,
                        positionsX, tileStart, numAtomsX, singlePeriodicCopy, blockCenterX, periodicBoxSize, invPeriodicBoxSize,
                        periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ, posq, interactionCount, interactingTiles,
                        interactingAtoms, maxTiles);
            }
        }
        processCandidates(x, true, candidateBuffer, candidateCount, candidateList, sums, temp, atomList, atomCount,
                positionsX, tileStart, numAtomsX, singlePeriodicCopy, blockCenterX, periodicBoxSize, invPeriodicBoxSize,
                periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ, posq, interactionCount, interactingTiles,
                interactingAtoms, maxTiles);
    }
    for (int i = get_global_id(0); i < NUM_ATOMS; i += get_global_size(0))
        oldPositions[i] = posq[i];
}

#endif
