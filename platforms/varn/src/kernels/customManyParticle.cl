// The custom many-particle force. With USE_CUTOFF, findBlockBounds,
// findNeighbors, computeNeighborStartIndices and copyPairsToNeighborList
// build a per-atom neighbour list every evaluation; computeInteraction then
// visits every candidate set of particles once: each work group takes one
// central particle p1 at a time and spreads the combination indices of its
// candidate partners over its work items. The host inserts the generated
// enumeration, checks, parameter loads and the energy and force code.
// Needs the point functions' text (computeAngle, computeCross) before it.

/** Adds a force to the fixed-point force buffer (value x 2^32 per component). */
DEVICE void storeForce(int atom, real3 force, GLOBAL mm_ulong* RESTRICT forceBuffers) {
    ATOMIC_ADD(&forceBuffers[atom], (mm_ulong) realToFixedPoint(force.x));
    ATOMIC_ADD(&forceBuffers[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
    ATOMIC_ADD(&forceBuffers[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
}

/** vec1 - vec2 (nearest image with USE_PERIODIC), w = its squared length. */
DEVICE real4 delta(real3 vec1, real3 vec2, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ) {
    real4 result = (real4) (vec1.x-vec2.x, vec1.y-vec2.y, vec1.z-vec2.z, 0);
#ifdef USE_PERIODIC
    APPLY_PERIODIC_TO_DELTA(result)
#endif
    result.w = result.x*result.x + result.y*result.y + result.z*result.z;
    return result;
}

#ifdef USE_EXCLUSIONS
/** Whether the two atoms are excluded: the list of the lower one is ascending, scanned from its end. */
DEVICE bool isInteractionExcluded(int atom1, int atom2, GLOBAL const int* RESTRICT exclusions,
        GLOBAL const int* RESTRICT exclusionStartIndex) {
    if (atom1 > atom2) {
        int temp = atom1;
        atom1 = atom2;
        atom2 = temp;
    }
    const int first = exclusionStartIndex[atom1];
    for (int i = exclusionStartIndex[atom1+1]-1; i >= first; i--) {
        const int excluded = exclusions[i];
        if (excluded == atom2)
            return true;
        if (excluded <= atom1)
            return false;
    }
    return false;
}
#endif

/**
 * The energy and forces of every set. The combination index and the
 * number of candidate combinations are 64-bit: numNeighbors^(N-1) exceeds
 * 32 bits for large sets without a cutoff.
 */
KERNEL void computeInteraction(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT posq, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ
#ifdef USE_CUTOFF
        , GLOBAL const int* RESTRICT neighbors, GLOBAL const int* RESTRICT neighborStartIndex
#endif
#ifdef USE_FILTERS
        , GLOBAL const int* RESTRICT particleTypes, GLOBAL const int* RESTRICT orderIndex,
        GLOBAL const int* RESTRICT particleOrder
#endif
#ifdef USE_EXCLUSIONS
        , GLOBAL const int* RESTRICT exclusions, GLOBAL const int* RESTRICT exclusionStartIndex
#endif
        PARAMETER_ARGUMENTS) {
    DECLARE_ENERGY
    const long localSize = LOCAL_SIZE;
    for (int p1 = GROUP_ID; p1 < NUM_ATOMS; p1 += NUM_GROUPS) {
#ifdef USE_CUTOFF
        const int firstNeighbor = neighborStartIndex[p1];
        const int numNeighbors = neighborStartIndex[p1+1]-firstNeighbor;
#elif defined(USE_CENTRAL_PARTICLE)
        const int numNeighbors = NUM_ATOMS;
#else
        const int numNeighbors = NUM_ATOMS-p1-1;
#endif
        const long numCombinations = NUM_CANDIDATE_COMBINATIONS;
        for (long index = LOCAL_ID; index < numCombinations; index += localSize) {
            FIND_ATOMS_FOR_COMBINATION_INDEX
            bool includeInteraction = IS_VALID_COMBINATION;
#ifdef USE_CUTOFF
            if (includeInteraction) {
                VERIFY_CUTOFF
            }
#endif
#ifdef USE_FILTERS
            int order = 0;
            if (includeInteraction) {
                order = orderIndex[COMPUTE_TYPE_INDEX];
                if (order == -1)
                    includeInteraction = false;
            }
#endif
#ifdef USE_EXCLUSIONS
            if (includeInteraction) {
                VERIFY_EXCLUSIONS
            }
#endif
            if (includeInteraction) {
                PERMUTE_ATOMS
                LOAD_PARTICLE_DATA
                COMPUTE_INTERACTION
            }
        }
    }
    STORE_ENERGY
}

/** The centre and half extent of every block of TILE_SIZE atoms; also clears the pair count. */
KERNEL void findBlockBounds(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY,
        real4 periodicBoxVecZ, GLOBAL const real4* RESTRICT posq, GLOBAL real4* RESTRICT blockCenter,
        GLOBAL real4* RESTRICT blockBoundingBox, GLOBAL int* RESTRICT numNeighborPairs) {
    for (int block = GLOBAL_ID; block*TILE_SIZE < NUM_ATOMS; block += GLOBAL_SIZE) {
        const int base = block*TILE_SIZE;
        real4 pos = posq[base];
#ifdef USE_PERIODIC
        APPLY_PERIODIC_TO_POS(pos)
#endif
        real4 minPos = pos, maxPos = pos;
        const int last = min(base+TILE_SIZE, NUM_ATOMS);
        for (int i = base+1; i < last; i++) {
            pos = posq[i];
#ifdef USE_PERIODIC
            real4 center = 0.5f*(maxPos+minPos);
            APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)
#endif
            minPos = min(minPos, pos);
            maxPos = max(maxPos, pos);
        }
        blockBoundingBox[block] = 0.5f*(maxPos-minPos);
        blockCenter[block] = 0.5f*(maxPos+minPos);
    }
    if (GLOBAL_ID == 0)
        *numNeighborPairs = 0;
}

/**
 * The neighbour pairs (atom1, atom2) within the cutoff: atom2 > atom1, or
 * any atom2 != atom1 with USE_CENTRAL_PARTICLE; excluded pairs are left out.
 * Every 32 consecutive work items form a unit handling the atoms of one
 * block: they test 32 candidate blocks at a time, one each, then share the
 * positions of each accepted block through local memory. Each atom appends
 * the neighbours it found in one block with one atomic add; the pairs are
 * written only when they fit, the count is kept regardless.
 */
KERNEL void findNeighbors(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY,
        real4 periodicBoxVecZ, GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT blockCenter,
        GLOBAL const real4* RESTRICT blockBoundingBox, GLOBAL int2* RESTRICT neighborPairs,
        GLOBAL int* RESTRICT numNeighborPairs, GLOBAL int* RESTRICT numNeighborsForAtom, int maxNeighborPairs
#ifdef USE_EXCLUSIONS
        , GLOBAL const int* RESTRICT exclusions, GLOBAL const int* RESTRICT exclusionStartIndex
#endif
        ) {
    LOCAL real3 positionCache[FIND_NEIGHBORS_WORKGROUP_SIZE];
    LOCAL int includeBlockFlags[FIND_NEIGHBORS_WORKGROUP_SIZE];
    const int indexInUnit = LOCAL_ID%32;
    const int unitStart = LOCAL_ID-indexInUnit;
    const int globalSize = GLOBAL_SIZE;
    for (int atom1 = GLOBAL_ID; atom1 < PADDED_NUM_ATOMS; atom1 += globalSize) {
        const int block1 = atom1/TILE_SIZE;
        const real4 center1 = blockCenter[block1];
        const real4 box1 = blockBoundingBox[block1];
        const real3 pos1 = trimTo3(posq[atom1]);
        int totalNeighbors = 0;
#ifdef USE_CENTRAL_PARTICLE
        const int startBlock = 0;
#else
        const int startBlock = block1;
#endif
        for (int candidateStart = startBlock; candidateStart < NUM_BLOCKS; candidateStart += 32) {
            const int candidate = candidateStart+indexInUnit;
            int include = 0;
            if (candidate < NUM_BLOCKS) {
                real3 center2 = trimTo3(blockCenter[candidate]);
                real4 blockDelta = delta(trimTo3(center1), center2, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX,
                                         periodicBoxVecY, periodicBoxVecZ);
                real4 box2 = blockBoundingBox[candidate];
                blockDelta.x = max((real) 0, fabs(blockDelta.x)-box1.x-box2.x);
                blockDelta.y = max((real) 0, fabs(blockDelta.y)-box1.y-box2.y);
                blockDelta.z = max((real) 0, fabs(blockDelta.z)-box1.z-box2.z);
                include = (blockDelta.x*blockDelta.x+blockDelta.y*blockDelta.y+blockDelta.z*blockDelta.z < CUTOFF_SQUARED);
            }
            includeBlockFlags[LOCAL_ID] = include;
            SYNC_WARPS;
            for (int i = 0; i < 32 && candidateStart+i < NUM_BLOCKS; i++) {
                // The same flag for the whole unit: every item takes the branch or none does.
                if (includeBlockFlags[unitStart+i]) {
                    const int block2 = candidateStart+i;
                    positionCache[LOCAL_ID] = trimTo3(posq[block2*TILE_SIZE+indexInUnit]);
                    SYNC_WARPS;
                    int found[32];
                    int count = 0;
                    if (atom1 < NUM_ATOMS) {
                        for (int j = 0; j < 32; j++) {
                            const int atom2 = block2*TILE_SIZE+j;
#ifdef USE_CENTRAL_PARTICLE
                            bool isNeighbor = (atom2 != atom1 && atom2 < NUM_ATOMS);
#else
                            bool isNeighbor = (atom2 > atom1 && atom2 < NUM_ATOMS);
#endif
                            if (isNeighbor) {
                                real4 d = delta(pos1, positionCache[unitStart+j], periodicBoxSize, invPeriodicBoxSize,
                                                periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);
                                isNeighbor = (d.w < CUTOFF_SQUARED);
                            }
#ifdef USE_EXCLUSIONS
                            if (isNeighbor)
                                isNeighbor = !isInteractionExcluded(atom1, atom2, exclusions, exclusionStartIndex);
#endif
                            if (isNeighbor)
                                found[count++] = atom2;
                        }
                        if (count > 0) {
                            const int start = atomic_add(numNeighborPairs, count);
                            if (start+count <= maxNeighborPairs)
                                for (int j = 0; j < count; j++)
                                    neighborPairs[start+j] = (int2) (atom1, found[j]);
                            totalNeighbors += count;
                        }
                    }
                    SYNC_WARPS;
                }
            }
            // Every item has read this round's flags before the next round writes them.
            SYNC_WARPS;
        }
        if (atom1 < NUM_ATOMS)
            numNeighborsForAtom[atom1] = totalNeighbors;
    }
}

/**
 * One work group: neighborStartIndex[i+1] = the neighbours of atoms 0 ... i
 * (an inclusive scan of the counts), and the counts zeroed for reuse as
 * counters. After an overflow every start index is 0, so no set is visited.
 */
KERNEL void computeNeighborStartIndices(GLOBAL int* RESTRICT numNeighborsForAtom, GLOBAL int* RESTRICT neighborStartIndex,
        GLOBAL const int* RESTRICT numNeighborPairs, int maxNeighborPairs) {
    LOCAL unsigned int scanBuffer[256];
    const unsigned int localId = LOCAL_ID;
    const unsigned int localSize = LOCAL_SIZE;
    if (*numNeighborPairs > maxNeighborPairs) {
        for (int i = localId; i <= NUM_ATOMS; i += localSize)
            neighborStartIndex[i] = 0;
        return;
    }
    unsigned int offset = 0;
    for (int startAtom = 0; startAtom < NUM_ATOMS; startAtom += localSize) {
        const int atom = startAtom+localId;
        scanBuffer[localId] = (atom < NUM_ATOMS ? numNeighborsForAtom[atom] : 0);
        SYNC_THREADS;
        for (unsigned int step = 1; step < localSize; step *= 2) {
            const unsigned int add = (localId >= step ? scanBuffer[localId-step] : 0);
            SYNC_THREADS;
            scanBuffer[localId] += add;
            SYNC_THREADS;
        }
        if (atom < NUM_ATOMS) {
            neighborStartIndex[atom+1] = scanBuffer[localId]+offset;
            numNeighborsForAtom[atom] = 0;
        }
        offset += scanBuffer[localSize-1];
        SYNC_THREADS;
    }
    if (localId == 0)
        neighborStartIndex[0] = 0;
}

/** Scatters the pairs into each first atom's range of `neighbors`, in arbitrary order. */
KERNEL void copyPairsToNeighborList(GLOBAL const int2* RESTRICT neighborPairs, GLOBAL int* RESTRICT neighbors,
        GLOBAL const int* RESTRICT numNeighborPairs, int maxNeighborPairs, GLOBAL int* RESTRICT numNeighborsForAtom,
        GLOBAL const int* RESTRICT neighborStartIndex) {
    const int numPairs = *numNeighborPairs;
    if (numPairs > maxNeighborPairs)
        return;
    for (int index = GLOBAL_ID; index < numPairs; index += GLOBAL_SIZE) {
        const int2 pair = neighborPairs[index];
        const int slot = atomic_add(&numNeighborsForAtom[pair.x], 1);
        neighbors[neighborStartIndex[pair.x]+slot] = pair.y;
    }
}
