/*
 * Pairwise sum of the first computed value of a custom GB force, for CPU
 * devices. Work group g of NUM_GROUPS (one work item each) takes its share of
 * the exclusion tiles, then of the neighbour-list tiles (with a cutoff) or of
 * the other tiles of the all-pairs walk (without), and walks each 32 x 32
 * tile itself: it stages the 32 atoms of block y (slot localAtomIndex from
 * atom j), then runs the rows of block x; inside the pair loop atom2 and j
 * are the partner's slot. No barriers.
 *
 * A pair adds tempValue1 to atom 1 and tempValue2 to atom 2; on a diagonal
 * tile every ordered pair is met from both atoms, so only atom 1 takes its
 * share. With USE_EXCLUSIONS excluded pairs (cleared mask bits) add nothing.
 * The sums are 64-bit fixed point (value x 2^32).
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define GB_PERIODIC 1
#endif

/* Linear position of the tile (x, y), x >= y, in the order of the all-pairs walk. */
inline long gbValueTilePosition(int2 tile) {
    return tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
}

KERNEL void computeN2Value(GLOBAL const real4* RESTRICT posq, GLOBAL const unsigned int* RESTRICT exclusions,
        GLOBAL const int2* RESTRICT exclusionTiles, GLOBAL mm_ulong* RESTRICT global_value,
#ifdef USE_CUTOFF
        GLOBAL const int* RESTRICT tiles, GLOBAL const unsigned int* RESTRICT interactionCount, real4 periodicBoxSize,
        real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, GLOBAL const real4* RESTRICT blockCenter, GLOBAL const real4* RESTRICT blockSize,
        GLOBAL const int* RESTRICT interactingAtoms
#else
        unsigned int numTiles
#endif
        PARAMETER_ARGUMENTS) {
    const unsigned int totalGroups = NUM_GROUPS;
    const unsigned int group = GROUP_ID;
    LOCAL real4 localPos[TILE_SIZE];
    LOCAL real local_value[TILE_SIZE];
    ATOM_PARAMETER_DATA
    unsigned int indices[TILE_SIZE];

    // Tiles that hold exclusions (the diagonal tiles among them).
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+group*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(group+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tile = exclusionTiles[pos];
        const unsigned int x = tile.x, y = tile.y;
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            const unsigned int j = y*TILE_SIZE+localAtomIndex;
            localPos[localAtomIndex] = posq[j];
            local_value[localAtomIndex] = 0;
            LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
        }
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            const real4 pos1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
            real value = 0;
#ifdef USE_EXCLUSIONS
            unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
#endif
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = j;
                const unsigned int atom2Index = y*TILE_SIZE+j;
                real4 delta = (real4) (localPos[j].x-pos1.x, localPos[j].y-pos1.y, localPos[j].z-pos1.z, 0);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_EXCLUSIONS
                const bool include = ((excl & 1) != 0);
                excl >>= 1;
#else
                const bool include = true;
#endif
#ifdef USE_CUTOFF
                if (r2 < CUTOFF_SQUARED) {
#endif
                const real invR = RSQRT(r2);
                const real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                real tempValue1 = 0;
                real tempValue2 = 0;
                if (atom1 < NUM_ATOMS && atom2Index < NUM_ATOMS && atom1 != atom2Index && include) {
                    COMPUTE_VALUE
                }
                value += tempValue1;
                ADD_TEMP_DERIVS1
                if (x != y) {
                    local_value[atom2] += tempValue2;
                    ADD_TEMP_DERIVS2
                }
#ifdef USE_CUTOFF
                }
#endif
            }
            const unsigned int offset1 = atom1;
            ATOMIC_ADD(&global_value[offset1], (mm_ulong) realToFixedPoint(value));
            STORE_PARAM_DERIVS1
        }
        if (x != y)
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int offset2 = y*TILE_SIZE+tgx;
                ATOMIC_ADD(&global_value[offset2], (mm_ulong) realToFixedPoint(local_value[tgx]));
                STORE_PARAM_DERIVS2
            }
    }

    // The other tiles: no exclusions, no self pairs.
#ifdef USE_CUTOFF
    const unsigned int numNeighborTiles = interactionCount[0];
    if (numNeighborTiles > maxTiles)
        return;     // the neighbour list overflowed; the evaluation is repeated
    const long tileStart = (long) (group*(mm_ulong) numNeighborTiles/totalGroups);
    const long tileEnd = (long) ((group+1)*(mm_ulong) numNeighborTiles/totalGroups);
#else
    const long tileStart = (long) (group*(mm_ulong) numTiles/totalGroups);
    const long tileEnd = (long) ((group+1)*(mm_ulong) numTiles/totalGroups);
    int skipIndex = 0;
#endif
    for (long pos = tileStart; pos < tileEnd; pos++) {
#ifdef USE_CUTOFF
        const unsigned int x = tiles[pos];
        for (unsigned int k = 0; k < TILE_SIZE; k++)
            indices[k] = interactingAtoms[pos*TILE_SIZE+k];
#else
        int y = (int) floor(NUM_BLOCKS+0.5-sqrt((NUM_BLOCKS+0.5)*(NUM_BLOCKS+0.5)-2.0*(double) pos));
        int xi = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        if (xi < y || xi >= NUM_BLOCKS) {
            y += (xi < y ? -1 : 1);
            xi = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        const unsigned int x = xi;
        // Tiles with exclusions were done above; their list is in ascending position order.
        while (skipIndex < NUM_TILES_WITH_EXCLUSIONS && gbValueTilePosition(exclusionTiles[skipIndex]) < pos)
            skipIndex++;
        if (skipIndex < NUM_TILES_WITH_EXCLUSIONS && gbValueTilePosition(exclusionTiles[skipIndex]) == pos)
            continue;
        for (unsigned int k = 0; k < TILE_SIZE; k++)
            indices[k] = y*TILE_SIZE+k;
#endif
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            const unsigned int j = indices[localAtomIndex];
            local_value[localAtomIndex] = 0;
            if (j < PADDED_NUM_ATOMS) {
                localPos[localAtomIndex] = posq[j];
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            else
                localPos[localAtomIndex] = (real4) 0;
        }
#ifdef GB_PERIODIC
        const real4 blockSizeX = blockSize[x];
        const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= CUTOFF &&
                                         0.5f*periodicBoxSize.y-blockSizeX.y >= CUTOFF &&
                                         0.5f*periodicBoxSize.z-blockSizeX.z >= CUTOFF);
        const real4 blockCenterX = blockCenter[x];
        if (singlePeriodicCopy)
            for (unsigned int k = 0; k < TILE_SIZE; k++) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localPos[k], blockCenterX)
            }
#endif
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 pos1 = posq[atom1];
#ifdef GB_PERIODIC
            if (singlePeriodicCopy) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(pos1, blockCenterX)
            }
#endif
            LOAD_ATOM1_PARAMETERS
            real value = 0;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = j;
                const unsigned int atom2Index = indices[j];
                real4 delta = (real4) (localPos[j].x-pos1.x, localPos[j].y-pos1.y, localPos[j].z-pos1.z, 0);
#ifdef GB_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#elif defined(USE_PERIODIC)
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_CUTOFF
                if (r2 < CUTOFF_SQUARED) {
#endif
                const real invR = RSQRT(r2);
                const real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                real tempValue1 = 0;
                real tempValue2 = 0;
                if (atom1 < NUM_ATOMS && atom2Index < NUM_ATOMS) {
                    COMPUTE_VALUE
                }
                value += tempValue1;
                local_value[atom2] += tempValue2;
                ADD_TEMP_DERIVS1
                ADD_TEMP_DERIVS2
#ifdef USE_CUTOFF
                }
#endif
            }
            const unsigned int offset1 = atom1;
            ATOMIC_ADD(&global_value[offset1], (mm_ulong) realToFixedPoint(value));
            STORE_PARAM_DERIVS1
        }
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int offset2 = indices[tgx];
            if (offset2 < PADDED_NUM_ATOMS) {
                ATOMIC_ADD(&global_value[offset2], (mm_ulong) realToFixedPoint(local_value[tgx]));
                STORE_PARAM_DERIVS2
            }
        }
    }
}
