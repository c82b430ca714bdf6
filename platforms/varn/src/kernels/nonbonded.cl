/*
 * Interaction kernel template for GPU devices. A warp is 32 consecutive work
 * items; lane tgx of a warp owns atom 32x + tgx of the tile's first block x,
 * and each warp keeps the 32 atoms of the tile's other side in its own 32
 * entries of local memory. Warps take contiguous ranges of the exclusion
 * tiles, then of the neighbour-list tiles (with a cutoff) or of all remaining
 * tiles (without).
 *
 * Synchronisation: lanes of a warp meet only at SYNC_WARPS. It is a full
 * work-group barrier on devices whose SIMD width is below 32, where the work
 * group is exactly one warp (FORCE_WORK_GROUP_SIZE 32); every loop and branch
 * that contains SYNC_WARPS depends only on values shared by the whole warp,
 * so every lane of a group reaches every barrier.
 *
 * Conventions of the pair code: delta = position 2 - position 1; atom 1
 * receives -dEdR x delta and atom 2 +dEdR x delta; diagonal tiles meet every
 * pair twice, so their energy is halved and interactionScale is 0.5. Forces
 * are added in 64-bit fixed point (value x 2^32).
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define NB_PERIODIC 1
#endif

typedef struct {
    real x, y, z;
    real q;
    real fx, fy, fz;
    ATOM_PARAMETER_DATA
#ifndef PARAMETER_SIZE_IS_EVEN
    real padding;
#endif
} AtomData;

__kernel __attribute__((reqd_work_group_size(FORCE_WORK_GROUP_SIZE, 1, 1)))
void computeNonbonded(
        __global mm_ulong* restrict forceBuffers, __global mixed* restrict energyBuffer, __global const real4* restrict posq,
        __global const unsigned int* restrict exclusions, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, mm_ulong numTileIndices
#ifdef USE_CUTOFF
        , __global const int* restrict tiles, __global const unsigned int* restrict interactionCount,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, __global const real4* restrict blockCenter, __global const real4* restrict blockSize,
        __global const int* restrict interactingAtoms
#endif
        PARAMETER_ARGUMENTS) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    const unsigned int localAtomIndex = get_local_id(0);
    mixed energy = 0;
    INIT_DERIVATIVES
    __local AtomData localData[FORCE_WORK_GROUP_SIZE];
    __local unsigned int localAtomIndices[FORCE_WORK_GROUP_SIZE];

    /* Tiles that contain exclusions. */
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x;
        const unsigned int y = tileIndices.y;
        real4 force = (real4) 0;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        real4 posq1 = posq[atom1];
        LOAD_ATOM1_PARAMETERS
        unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
        const bool hasExclusions = true;
        if (x == y) {
            /* Diagonal tile: every lane holds its own atom. */
            localData[localAtomIndex].x = posq1.x;
            localData[localAtomIndex].y = posq1.y;
            localData[localAtomIndex].z = posq1.z;
            localData[localAtomIndex].q = posq1.w;
            LOAD_LOCAL_PARAMETERS_FROM_1
            SYNC_WARPS;
            const real interactionScale = 0.5f;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                int atom2 = tbx+j;
                real4 posq2 = (real4) (localData[atom2].x, localData[atom2].y, localData[atom2].z, localData[atom2].q);
                real4 delta = (real4) (posq2.xyz-posq1.xyz, 0);
#ifdef NB_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                real invR = RSQRT(r2);
                real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                atom2 = y*TILE_SIZE+j;
#ifdef USE_SYMMETRIC
                real dEdR = 0;
#else
                real4 dEdR1 = (real4) 0;
                real4 dEdR2 = (real4) 0;
#endif
#ifdef USE_EXCLUSIONS
                bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS || !(excl & 0x1));
#endif
                real tempEnergy = 0;
                COMPUTE_INTERACTION
                energy += 0.5f*tempEnergy;
#ifdef USE_SYMMETRIC
                force.xyz -= delta.xyz*dEdR;
#else
                force.xyz -= dEdR1.xyz;
#endif
                excl >>= 1;
                SYNC_WARPS;
            }
        }
        else {
            /* Off-diagonal tile: the lanes hold the atoms of block y. */
            const unsigned int j0 = y*TILE_SIZE+tgx;
            {
                const unsigned int j = j0;
                real4 tempPosq = posq[j];
                localData[localAtomIndex].x = tempPosq.x;
                localData[localAtomIndex].y = tempPosq.y;
                localData[localAtomIndex].z = tempPosq.z;
                localData[localAtomIndex].q = tempPosq.w;
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
            SYNC_WARPS;
            excl = (excl >> tgx) | (excl << ((TILE_SIZE-tgx) & (TILE_SIZE-1)));
            unsigned int tj = tgx;
            const real interactionScale = 1;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                int atom2 = tbx+tj;
                real4 posq2 = (real4) (localData[atom2].x, localData[atom2].y, localData[atom2].z, localData[atom2].q);
                real4 delta = (real4) (posq2.xyz-posq1.xyz, 0);
#ifdef NB_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef PRUNE_BY_CUTOFF
                if (r2 < MAX_CUTOFF*MAX_CUTOFF) {
#endif
                real invR = RSQRT(r2);
                real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                atom2 = y*TILE_SIZE+tj;
#ifdef USE_SYMMETRIC
                real dEdR = 0;
#else
                real4 dEdR1 = (real4) 0;
                real4 dEdR2 = (real4) 0;
#endif
#ifdef USE_EXCLUSIONS
                bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS || !(excl & 0x1));
#endif
                real tempEnergy = 0;
                COMPUTE_INTERACTION
                energy += tempEnergy;
#ifdef USE_SYMMETRIC
                delta.xyz *= dEdR;
                force.xyz -= delta.xyz;
                localData[tbx+tj].fx += delta.x;
                localData[tbx+tj].fy += delta.y;
                localData[tbx+tj].fz += delta.z;
#else
                force.xyz -= dEdR1.xyz;
                localData[tbx+tj].fx += dEdR2.x;
                localData[tbx+tj].fy += dEdR2.y;
                localData[tbx+tj].fz += dEdR2.z;
#endif
#ifdef PRUNE_BY_CUTOFF
                }
#endif
                excl >>= 1;
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
#ifdef INCLUDE_FORCES
        ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
        ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
        ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
        if (x != y) {
            const unsigned int offset = y*TILE_SIZE+tgx;
            ATOMIC_ADD(&forceBuffers[offset], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fx));
            ATOMIC_ADD(&forceBuffers[offset+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fy));
            ATOMIC_ADD(&forceBuffers[offset+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fz));
        }
#endif
        /* The next tile overwrites this warp's local entries. */
        SYNC_WARPS;
    }

    /* The remaining tiles: the neighbour list, or every tile without exclusions. */
#ifdef USE_CUTOFF
    const unsigned int numTiles = interactionCount[0];
    if (numTiles > maxTiles)
        return;
    long pos = (long) (warp*(mm_ulong) numTiles/totalWarps);
    const long end = (long) ((warp+1)*(mm_ulong) numTiles/totalWarps);
#else
    long pos = (long) (startTileIndex+warp*numTileIndices/totalWarps);
    const long end = (long) (startTileIndex+(warp+1)*numTileIndices/totalWarps);
    /* A window of the linear positions of the next 32 exclusion tiles. */
    __local long skipTiles[FORCE_WORK_GROUP_SIZE];
    int skipBase = 0;
    int currentSkipIndex = tbx;
    skipTiles[localAtomIndex] = -1;
    SYNC_WARPS;
#endif
    for (; pos < end; pos++) {
        bool includeTile = true;
        int x, y;
#ifdef USE_CUTOFF
        x = tiles[pos];
        y = 0;
#else
        y = (int) floor(NUM_BLOCKS+0.5f-SQRT((NUM_BLOCKS+0.5f)*(NUM_BLOCKS+0.5f)-2*(real) pos));
        x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        if (x < y || x >= NUM_BLOCKS) {
            y += (x < y ? -1 : 1);
            x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        while (skipTiles[tbx+TILE_SIZE-1] < pos) {
            SYNC_WARPS;
            if (skipBase+tgx < NUM_TILES_WITH_EXCLUSIONS) {
                int2 tile = exclusionTiles[skipBase+tgx];
                skipTiles[localAtomIndex] = tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
            }
            else
                skipTiles[localAtomIndex] = end;
            skipBase += TILE_SIZE;
            currentSkipIndex = tbx;
            SYNC_WARPS;
        }
        while (skipTiles[currentSkipIndex] < pos)
            currentSkipIndex++;
        includeTile = (skipTiles[currentSkipIndex] != pos);
#endif
        if (includeTile) {
            real4 force = (real4) 0;
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 posq1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
#ifdef USE_CUTOFF
            const unsigned int j = interactingAtoms[pos*TILE_SIZE+tgx];
#else
            const unsigned int j = y*TILE_SIZE+tgx;
#endif
            localAtomIndices[localAtomIndex] = j;
            if (j < PADDED_NUM_ATOMS) {
                real4 tempPosq = posq[j];
                localData[localAtomIndex].x = tempPosq.x;
                localData[localAtomIndex].y = tempPosq.y;
                localData[localAtomIndex].z = tempPosq.z;
                localData[localAtomIndex].q = tempPosq.w;
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            else {
                localData[localAtomIndex].x = 0;
                localData[localAtomIndex].y = 0;
                localData[localAtomIndex].z = 0;
                localData[localAtomIndex].q = 0;
                CLEAR_LOCAL_PARAMETERS
            }
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
#ifdef NB_PERIODIC
            const real4 blockSizeX = blockSize[x];
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= MAX_CUTOFF &&
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= MAX_CUTOFF &&
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= MAX_CUTOFF);
            if (singlePeriodicCopy) {
                const real4 blockCenterX = blockCenter[x];
                APPLY_PERIODIC_TO_POS_WITH_CENTER(posq1, blockCenterX)
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[localAtomIndex], blockCenterX)
            }
#endif
            SYNC_WARPS;
            const bool hasExclusions = false;
            const real interactionScale = 1;
            unsigned int tj = tgx;
            for (unsigned int k = 0; k < TILE_SIZE; k++) {
                int atom2 = tbx+tj;
                real4 posq2 = (real4) (localData[atom2].x, localData[atom2].y, localData[atom2].z, localData[atom2].q);
                real4 delta = (real4) (posq2.xyz-posq1.xyz, 0);
#ifdef NB_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#endif
                real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef PRUNE_BY_CUTOFF
                if (r2 < MAX_CUTOFF*MAX_CUTOFF) {
#endif
                real invR = RSQRT(r2);
                real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                atom2 = localAtomIndices[tbx+tj];
#ifdef USE_SYMMETRIC
                real dEdR = 0;
#else
                real4 dEdR1 = (real4) 0;
                real4 dEdR2 = (real4) 0;
#endif
#ifdef USE_EXCLUSIONS
                bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS);
#endif
                real tempEnergy = 0;
                COMPUTE_INTERACTION
                energy += tempEnergy;
#ifdef USE_SYMMETRIC
                delta.xyz *= dEdR;
                force.xyz -= delta.xyz;
                localData[tbx+tj].fx += delta.x;
                localData[tbx+tj].fy += delta.y;
                localData[tbx+tj].fz += delta.z;
#else
                force.xyz -= dEdR1.xyz;
                localData[tbx+tj].fx += dEdR2.x;
                localData[tbx+tj].fy += dEdR2.y;
                localData[tbx+tj].fz += dEdR2.z;
#endif
#ifdef PRUNE_BY_CUTOFF
                }
#endif
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
#ifdef INCLUDE_FORCES
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
            const unsigned int atom2 = localAtomIndices[localAtomIndex];
            if (atom2 < PADDED_NUM_ATOMS) {
                ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fx));
                ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fy));
                ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[localAtomIndex].fz));
            }
#endif
            /* The next tile overwrites this warp's local entries. */
            SYNC_WARPS;
        }
    }
#ifdef INCLUDE_ENERGY
    energyBuffer[get_global_id(0)] += energy;
#endif
    SAVE_DERIVATIVES
}
