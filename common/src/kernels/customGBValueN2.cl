/*
 * Pairwise sum of the first computed value of a custom GB force, for GPU
 * devices. A warp (32 consecutive work items) processes one tile at a time:
 * lane tgx owns atom x*32+tgx and stages one atom of block y in the work
 * group's local arrays (slot localAtomIndex = LOCAL_ID). Off-diagonal, lane
 * tgx visits the slots in the rotated order tgx, tgx+1, ... (mod 32), so at
 * every step the 32 lanes touch 32 different slots and update them without
 * atomics; the warp synchronises after every step. Inside the pair loop
 * atom2 is the partner's slot.
 *
 * A pair adds tempValue1 to atom 1 and tempValue2 to atom 2; on a diagonal
 * tile every ordered pair is met from both atoms, so only atom 1 takes its
 * share. With USE_EXCLUSIONS excluded pairs add nothing. The sums are 64-bit
 * fixed point (value x 2^32).
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define GB_PERIODIC 1
#endif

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
    const unsigned int totalWarps = GLOBAL_SIZE/TILE_SIZE;
    const unsigned int warp = GLOBAL_ID/TILE_SIZE;
    const unsigned int tgx = LOCAL_ID & (TILE_SIZE-1);
    const unsigned int tbx = LOCAL_ID - tgx;
    const unsigned int localAtomIndex = LOCAL_ID;
    LOCAL real4 localPos[LOCAL_BUFFER_SIZE];
    LOCAL real local_value[LOCAL_BUFFER_SIZE];
    ATOM_PARAMETER_DATA

    // Tiles that hold exclusions (the diagonal tiles among them).
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tile = exclusionTiles[pos];
        const unsigned int x = tile.x, y = tile.y;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        const real4 pos1 = posq[atom1];
        LOAD_ATOM1_PARAMETERS
        real value = 0;
#ifdef USE_EXCLUSIONS
        unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
#endif
        if (x == y) {
            localPos[localAtomIndex] = pos1;
            LOAD_LOCAL_PARAMETERS_FROM_1
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = tbx+j;
                const unsigned int atom2Index = y*TILE_SIZE+j;
                real4 delta = (real4) (localPos[atom2].x-pos1.x, localPos[atom2].y-pos1.y, localPos[atom2].z-pos1.z, 0);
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
#ifdef USE_CUTOFF
                }
#endif
            }
        }
        else {
            const unsigned int j = y*TILE_SIZE+tgx;
            localPos[localAtomIndex] = posq[j];
            local_value[localAtomIndex] = 0;
            LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
#ifdef USE_EXCLUSIONS
            excl = (excl >> tgx) | (excl << (TILE_SIZE - tgx));
#endif
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int step = 0; step < TILE_SIZE; step++) {
                const unsigned int atom2 = tbx+tj;
                const unsigned int atom2Index = y*TILE_SIZE+tj;
                real4 delta = (real4) (localPos[atom2].x-pos1.x, localPos[atom2].y-pos1.y, localPos[atom2].z-pos1.z, 0);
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
                if (atom1 < NUM_ATOMS && atom2Index < NUM_ATOMS && include) {
                    COMPUTE_VALUE
                }
                value += tempValue1;
                local_value[atom2] += tempValue2;
                ADD_TEMP_DERIVS1
                ADD_TEMP_DERIVS2
#ifdef USE_CUTOFF
                }
#endif
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        const unsigned int offset1 = atom1;
        ATOMIC_ADD(&global_value[offset1], (mm_ulong) realToFixedPoint(value));
        STORE_PARAM_DERIVS1
        if (x != y) {
            const unsigned int offset2 = y*TILE_SIZE+tgx;
            ATOMIC_ADD(&global_value[offset2], (mm_ulong) realToFixedPoint(local_value[LOCAL_ID]));
            STORE_PARAM_DERIVS2
        }
        SYNC_WARPS;
    }

    // The other tiles: no exclusions, no self pairs.
#ifdef USE_CUTOFF
    const unsigned int numNeighborTiles = interactionCount[0];
    if (numNeighborTiles > maxTiles)
        return;     // the neighbour list overflowed; the evaluation is repeated
    const long tileStart = (long) (warp*(mm_ulong) numNeighborTiles/totalWarps);
    const long tileEnd = (long) ((warp+1)*(mm_ulong) numNeighborTiles/totalWarps);
    LOCAL unsigned int localIndex[LOCAL_BUFFER_SIZE];
#else
    const long tileStart = (long) (warp*(mm_ulong) numTiles/totalWarps);
    const long tileEnd = (long) ((warp+1)*(mm_ulong) numTiles/totalWarps);
    const int end = 0x7FFFFFFF;
    LOCAL int skipTiles[LOCAL_BUFFER_SIZE];
    unsigned int skipBase = 0;
    int currentSkipIndex = tbx;
    skipTiles[LOCAL_ID] = -1;
    SYNC_WARPS;
#endif
    for (long pos = tileStart; pos < tileEnd; pos++) {
#ifdef USE_CUTOFF
        const unsigned int x = tiles[pos];
        const unsigned int j = interactingAtoms[pos*TILE_SIZE+tgx];
        const bool includeTile = true;
#else
        int y = (int) floor(NUM_BLOCKS+0.5f-SQRT((NUM_BLOCKS+0.5f)*(NUM_BLOCKS+0.5f)-2*pos));
        int xi = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2);
        if (xi < y || xi >= NUM_BLOCKS) {
            y += (xi < y ? -1 : 1);
            xi = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2);
        }
        const unsigned int x = xi;
        // The warp's window of the next 32 exclusion tiles, which were done above.
        while (skipTiles[tbx+TILE_SIZE-1] < pos) {
            SYNC_WARPS;
            if (skipBase+tgx < NUM_TILES_WITH_EXCLUSIONS) {
                const int2 tile = exclusionTiles[skipBase+tgx];
                skipTiles[LOCAL_ID] = tile.x+tile.y*NUM_BLOCKS-tile.y*(tile.y+1)/2;
            }
            else
                skipTiles[LOCAL_ID] = end;
            skipBase += TILE_SIZE;
            currentSkipIndex = tbx;
            SYNC_WARPS;
        }
        while (skipTiles[currentSkipIndex] < pos)
            currentSkipIndex++;
        const bool includeTile = (skipTiles[currentSkipIndex] != pos);
        const unsigned int j = y*TILE_SIZE+tgx;
#endif
        if (includeTile) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 pos1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
            real value = 0;
            local_value[localAtomIndex] = 0;
            if (j < PADDED_NUM_ATOMS) {
                localPos[localAtomIndex] = posq[j];
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            else
                localPos[localAtomIndex] = (real4) 0;
#ifdef USE_CUTOFF
            localIndex[LOCAL_ID] = j;
#endif
#ifdef GB_PERIODIC
            const real4 blockSizeX = blockSize[x];
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= CUTOFF &&
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= CUTOFF &&
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= CUTOFF);
            if (singlePeriodicCopy) {
                const real4 blockCenterX = blockCenter[x];
                APPLY_PERIODIC_TO_POS_WITH_CENTER(pos1, blockCenterX)
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localPos[localAtomIndex], blockCenterX)
            }
#endif
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int step = 0; step < TILE_SIZE; step++) {
                const unsigned int atom2 = tbx+tj;
#ifdef USE_CUTOFF
                const unsigned int atom2Index = localIndex[atom2];
#else
                const unsigned int atom2Index = y*TILE_SIZE+tj;
#endif
                real4 delta = (real4) (localPos[atom2].x-pos1.x, localPos[atom2].y-pos1.y, localPos[atom2].z-pos1.z, 0);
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
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
            const unsigned int offset1 = atom1;
            ATOMIC_ADD(&global_value[offset1], (mm_ulong) realToFixedPoint(value));
            STORE_PARAM_DERIVS1
            if (j < PADDED_NUM_ATOMS) {
                const unsigned int offset2 = j;
                ATOMIC_ADD(&global_value[offset2], (mm_ulong) realToFixedPoint(local_value[LOCAL_ID]));
                STORE_PARAM_DERIVS2
            }
        }
        SYNC_WARPS;
    }
}
