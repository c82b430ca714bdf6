/*
 * Interaction kernel template for CPU devices. Launched with work groups of a
 * single work item: work group g takes its share of the exclusion tiles, then
 * its share of the neighbour-list tiles (with a cutoff) or of all remaining
 * tiles (without), and walks every 32 x 32 pair of a tile itself. There are
 * no barriers in this text.
 *
 * Conventions of the pair code: delta = position 2 - position 1; atom 1
 * receives -dEdR x delta and atom 2 +dEdR x delta; diagonal tiles meet every
 * pair twice, so their energy is halved and interactionScale is 0.5.
 * Forces are added in 64-bit fixed point (value x 2^32) with ATOMIC_ADD,
 * which the prelude provides on devices without 64-bit atomics as well.
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define NB_PERIODIC 1
#endif

typedef struct {
    real x, y, z;
    real q;
    real fx, fy, fz;
    ATOM_PARAMETER_DATA
} AtomData;

/* Linear position of the tile (x, y), x >= y, in the order of the all-pairs walk. */
inline long tilePosition(int2 tile) {
    return tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
}

__kernel void computeNonbonded(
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
    const unsigned int totalGroups = get_num_groups(0);
    const unsigned int group = get_group_id(0);
    mixed energy = 0;
    INIT_DERIVATIVES
    __local AtomData localData[TILE_SIZE];
    __local unsigned int localAtomIndices[TILE_SIZE];

    /* Tiles that contain exclusions. */
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+group*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(group+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x;
        const unsigned int y = tileIndices.y;
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            unsigned int j = y*TILE_SIZE+localAtomIndex;
            real4 tempPosq = posq[j];
            localData[localAtomIndex].x = tempPosq.x;
            localData[localAtomIndex].y = tempPosq.y;
            localData[localAtomIndex].z = tempPosq.z;
            localData[localAtomIndex].q = tempPosq.w;
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
            LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
        }
        const bool isDiagonal = (x == y);
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 force = (real4) 0;
            real4 posq1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
            unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
            const bool hasExclusions = true;
            const real interactionScale = (isDiagonal ? (real) 0.5f : (real) 1);
            for (unsigned int j = 0; j < TILE_SIZE; j++, excl >>= 1) {
                int atom2 = j;
                real4 posq2 = (real4) (localData[atom2].x, localData[atom2].y, localData[atom2].z, localData[atom2].q);
                real4 delta = (real4) (posq2.xyz-posq1.xyz, 0);
#ifdef NB_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_CUTOFF
                if (r2 >= MAX_CUTOFF*MAX_CUTOFF)
                    continue;
#endif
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
                energy += interactionScale*tempEnergy;
#ifdef USE_SYMMETRIC
                delta.xyz *= dEdR;
                force.xyz -= delta.xyz;
                if (!isDiagonal) {
                    localData[j].fx += delta.x;
                    localData[j].fy += delta.y;
                    localData[j].fz += delta.z;
                }
#else
                force.xyz -= dEdR1.xyz;
                if (!isDiagonal) {
                    localData[j].fx += dEdR2.x;
                    localData[j].fy += dEdR2.y;
                    localData[j].fz += dEdR2.z;
                }
#endif
            }
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
        }
        if (!isDiagonal) {
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+j;
                ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[j].fx));
                ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[j].fy));
                ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[j].fz));
            }
        }
    }

    /* The remaining tiles: the neighbour list, or every tile without exclusions. */
#ifdef USE_CUTOFF
    const unsigned int numTiles = interactionCount[0];
    if (numTiles > maxTiles)
        return;
    long pos = (long) (group*(mm_ulong) numTiles/totalGroups);
    const long end = (long) ((group+1)*(mm_ulong) numTiles/totalGroups);
#else
    long pos = (long) (startTileIndex+group*numTileIndices/totalGroups);
    const long end = (long) (startTileIndex+(group+1)*numTileIndices/totalGroups);
    int skipIndex = 0;
#endif
    for (; pos < end; pos++) {
        int x, y;
#ifdef USE_CUTOFF
        x = tiles[pos];
        y = 0;
#else
        y = (int) floor(NUM_BLOCKS+0.5-sqrt((NUM_BLOCKS+0.5)*(NUM_BLOCKS+0.5)-2.0*(double) pos));
        x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        while (x < y) {
            y--;
            x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        while (x >= NUM_BLOCKS) {
            y++;
            x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        /* Exclusion tiles were computed above; the list is in ascending position order. */
        while (skipIndex < NUM_TILES_WITH_EXCLUSIONS && tilePosition(exclusionTiles[skipIndex]) < pos)
            skipIndex++;
        if (skipIndex < NUM_TILES_WITH_EXCLUSIONS && tilePosition(exclusionTiles[skipIndex]) == pos)
            continue;
#endif
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
#ifdef USE_CUTOFF
            unsigned int j = interactingAtoms[pos*TILE_SIZE+localAtomIndex];
#else
            unsigned int j = y*TILE_SIZE+localAtomIndex;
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
        }
#ifdef NB_PERIODIC
        const real4 blockSizeX = blockSize[x];
        const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= MAX_CUTOFF &&
                                         0.5f*periodicBoxSize.y-blockSizeX.y >= MAX_CUTOFF &&
                                         0.5f*periodicBoxSize.z-blockSizeX.z >= MAX_CUTOFF);
        const real4 blockCenterX = blockCenter[x];
        if (singlePeriodicCopy) {
            for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[localAtomIndex], blockCenterX)
            }
        }
#endif
        const bool hasExclusions = false;
        const real interactionScale = 1;
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 force = (real4) 0;
            real4 posq1 = posq[atom1];
#ifdef NB_PERIODIC
            if (singlePeriodicCopy) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(posq1, blockCenterX)
            }
#endif
            LOAD_ATOM1_PARAMETERS
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                int atom2 = j;
                real4 posq2 = (real4) (localData[atom2].x, localData[atom2].y, localData[atom2].z, localData[atom2].q);
                real4 delta = (real4) (posq2.xyz-posq1.xyz, 0);
#ifdef NB_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#endif
                real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_CUTOFF
                if (r2 >= MAX_CUTOFF*MAX_CUTOFF)
                    continue;
#endif
                real invR = RSQRT(r2);
                real r = r2*invR;
                LOAD_ATOM2_PARAMETERS
                atom2 = localAtomIndices[j];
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
                localData[j].fx += delta.x;
                localData[j].fy += delta.y;
                localData[j].fz += delta.z;
#else
                force.xyz -= dEdR1.xyz;
                localData[j].fx += dEdR2.x;
                localData[j].fy += dEdR2.y;
                localData[j].fz += dEdR2.z;
#endif
            }
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
        }
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = localAtomIndices[j];
            if (atom2 < PADDED_NUM_ATOMS) {
                ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[j].fx));
                ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[j].fy));
                ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[j].fz));
            }
        }
    }
    energyBuffer[get_global_id(0)] += energy;
    SAVE_DERIVATIVES
}
