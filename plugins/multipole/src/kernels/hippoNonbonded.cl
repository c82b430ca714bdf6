/*
 * Interaction kernel template of the HIPPO force, given to the nonbonded
 * engine in place of its own. It is the engine's tile kernel with two
 * differences: every pair also yields torques on the multipoles of both
 * atoms (accumulated beside the forces in torqueBuffers, an extra argument
 * of the pair code), and the force of a pair is a full vector, which need
 * not point along the line between the atoms.
 *
 * A warp is TILE_SIZE (32) consecutive work items; lane tgx owns atom
 * 32 x + tgx of a tile's first block x, and the warp keeps the 32 atoms of
 * the tile's other side in its own entries of local memory. The engine
 * launches this template in groups of 32 on every device. Lanes meet only at
 * SYNC_WARPS; every loop and branch that contains SYNC_WARPS depends only on
 * values shared by the whole warp, so every lane reaches every barrier.
 *
 * The pair code reads atom1, atom2, delta (position 2
 * minus position 1, periodic image applied), r2, rInv, r, isExcluded and the
 * parameters with suffixes 1 and 2; it writes tempEnergy, tempForce (the
 * force on atom 1; atom 2 gets its negative), tempTorque1 and tempTorque2,
 * which are zeroed before each pair. Forces and torques are added in 64-bit
 * fixed point (value x 2^32) at atom, atom + PADDED_NUM_ATOMS and
 * atom + 2 PADDED_NUM_ATOMS.
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define HIPPO_PERIODIC 1
#endif

typedef struct {
    real x, y, z;
    real q;
    real fx, fy, fz;
    real tx, ty, tz;
    ATOM_PARAMETER_DATA
#ifndef PARAMETER_SIZE_IS_EVEN
    real padding;
#endif
} AtomData;

/* Adds a vector to a fixed-point per-atom buffer. */
inline void addToAtomBuffer(__global mm_ulong* restrict buffer, unsigned int atom, real3 value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
}

__kernel __attribute__((reqd_work_group_size(THREAD_BLOCK_SIZE, 1, 1)))
void computeNonbonded(
        __global mm_ulong* restrict forceBuffers, __global mixed* restrict energyBuffer, __global const real4* restrict posq,
        __global const unsigned int* restrict exclusions, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, mm_ulong numTileIndices
#ifdef USE_CUTOFF
        , __global const int* restrict tiles, __global const unsigned int* restrict interactionCount,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, __global const real4* restrict blockCenter, __global const real4* restrict blockSize,
        __global const unsigned int* restrict interactingAtoms
#endif
        PARAMETER_ARGUMENTS) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    const unsigned int localAtomIndex = get_local_id(0);
    mixed energy = 0;
    __local AtomData localData[THREAD_BLOCK_SIZE];
    __local int atomIndices[THREAD_BLOCK_SIZE];
    __local volatile int skipTiles[THREAD_BLOCK_SIZE];
    DECLARE_LOCAL_PARAMETERS

    /* Tiles with exclusions. */
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x;
        const unsigned int y = tileIndices.y;
        real3 force = (real3) 0;
        real3 torque = (real3) 0;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        const real4 posq1 = posq[atom1];
        LOAD_ATOM1_PARAMETERS
        unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
        if (x == y) {
            /* Diagonal tile: every lane holds its own atom; each pair is met from both sides. */
            localData[localAtomIndex].x = posq1.x;
            localData[localAtomIndex].y = posq1.y;
            localData[localAtomIndex].z = posq1.z;
            localData[localAtomIndex].q = posq1.w;
            LOAD_LOCAL_PARAMETERS_FROM_1
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                int atom2 = tbx+j;
                real3 delta = (real3) (localData[atom2].x-posq1.x, localData[atom2].y-posq1.y, localData[atom2].z-posq1.z);
#ifdef HIPPO_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                const real rInv = RSQRT(r2);
                const real r = r2*rInv;
                LOAD_ATOM2_PARAMETERS
                atom2 = y*TILE_SIZE+j;
                const bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS || !(excl & 0x1));
                real tempEnergy = 0;
                real3 tempForce = (real3) 0;
                real3 tempTorque1 = (real3) 0;
                real3 tempTorque2 = (real3) 0;
                COMPUTE_INTERACTION
                energy += 0.5f*tempEnergy;
                force += tempForce;
                torque += tempTorque1;
                excl >>= 1;
                SYNC_WARPS;
            }
        }
        else {
            /* Off-diagonal tile: the lanes hold the atoms of block y. */
            {
                const unsigned int j = y*TILE_SIZE+tgx;
                const real4 tempPosq = posq[j];
                localData[localAtomIndex].x = tempPosq.x;
                localData[localAtomIndex].y = tempPosq.y;
                localData[localAtomIndex].z = tempPosq.z;
                localData[localAtomIndex].q = tempPosq.w;
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
            localData[localAtomIndex].tx = 0;
            localData[localAtomIndex].ty = 0;
            localData[localAtomIndex].tz = 0;
            SYNC_WARPS;
            excl = (excl >> tgx) | (excl << ((TILE_SIZE-tgx) & (TILE_SIZE-1)));
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                int atom2 = tbx+tj;
                real3 delta = (real3) (localData[atom2].x-posq1.x, localData[atom2].y-posq1.y, localData[atom2].z-posq1.z);
#ifdef HIPPO_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                const real rInv = RSQRT(r2);
                const real r = r2*rInv;
                LOAD_ATOM2_PARAMETERS
                atom2 = y*TILE_SIZE+tj;
                const bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS || !(excl & 0x1));
                real tempEnergy = 0;
                real3 tempForce = (real3) 0;
                real3 tempTorque1 = (real3) 0;
                real3 tempTorque2 = (real3) 0;
                COMPUTE_INTERACTION
                energy += tempEnergy;
                force += tempForce;
                torque += tempTorque1;
                localData[tbx+tj].fx -= tempForce.x;
                localData[tbx+tj].fy -= tempForce.y;
                localData[tbx+tj].fz -= tempForce.z;
                localData[tbx+tj].tx += tempTorque2.x;
                localData[tbx+tj].ty += tempTorque2.y;
                localData[tbx+tj].tz += tempTorque2.z;
                excl >>= 1;
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
            const unsigned int offset = y*TILE_SIZE+tgx;
            addToAtomBuffer(forceBuffers, offset, (real3) (localData[localAtomIndex].fx, localData[localAtomIndex].fy, localData[localAtomIndex].fz));
            addToAtomBuffer(torqueBuffers, offset, (real3) (localData[localAtomIndex].tx, localData[localAtomIndex].ty, localData[localAtomIndex].tz));
        }
        addToAtomBuffer(forceBuffers, atom1, force);
        addToAtomBuffer(torqueBuffers, atom1, torque);
        /* The next tile overwrites this warp's local entries. */
        SYNC_WARPS;
    }

    /* The remaining tiles: the neighbour list, or every tile without exclusions. */
#ifdef USE_CUTOFF
    const unsigned int numTiles = interactionCount[0];
    if (numTiles > maxTiles)
        return;   /* the list overflowed: the engine enlarges it and the evaluation is repeated */
    int pos = (int) (warp*(mm_ulong) numTiles/totalWarps);
    const int end = (int) ((warp+1)*(mm_ulong) numTiles/totalWarps);
#else
    int pos = (int) (startTileIndex+warp*numTileIndices/totalWarps);
    const int end = (int) (startTileIndex+(warp+1)*numTileIndices/totalWarps);
    /* A window of the linear positions of the next 32 exclusion tiles, ascending. */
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
        x = (pos-y*NUM_BLOCKS+y*(y+1)/2);
        if (x < y || x >= NUM_BLOCKS) {
            y += (x < y ? -1 : 1);
            x = (pos-y*NUM_BLOCKS+y*(y+1)/2);
        }
        while (skipTiles[tbx+TILE_SIZE-1] < pos) {
            SYNC_WARPS;
            if (skipBase+tgx < NUM_TILES_WITH_EXCLUSIONS) {
                const int2 tile = exclusionTiles[skipBase+tgx];
                skipTiles[localAtomIndex] = tile.x+tile.y*NUM_BLOCKS-tile.y*(tile.y+1)/2;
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
            real3 force = (real3) 0;
            real3 torque = (real3) 0;
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 posq1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
#ifdef USE_CUTOFF
            const unsigned int j = interactingAtoms[pos*TILE_SIZE+tgx];
#else
            const unsigned int j = y*TILE_SIZE+tgx;
#endif
            atomIndices[localAtomIndex] = j;
            if (j < PADDED_NUM_ATOMS) {
                const real4 tempPosq = posq[j];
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
            localData[localAtomIndex].tx = 0;
            localData[localAtomIndex].ty = 0;
            localData[localAtomIndex].tz = 0;
#ifdef HIPPO_PERIODIC
            const real4 blockSizeX = blockSize[x];
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= MAX_CUTOFF &&
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= MAX_CUTOFF &&
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= MAX_CUTOFF);
            if (singlePeriodicCopy) {
                /* Both sides within one image of the block centre: plain differences below. */
                const real4 blockCenterX = blockCenter[x];
                APPLY_PERIODIC_TO_POS_WITH_CENTER(posq1, blockCenterX)
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[localAtomIndex], blockCenterX)
            }
#endif
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int k = 0; k < TILE_SIZE; k++) {
                int atom2 = tbx+tj;
                real3 delta = (real3) (localData[atom2].x-posq1.x, localData[atom2].y-posq1.y, localData[atom2].z-posq1.z);
#ifdef HIPPO_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                const real rInv = RSQRT(r2);
                const real r = r2*rInv;
                LOAD_ATOM2_PARAMETERS
                atom2 = atomIndices[tbx+tj];
                const bool isExcluded = (atom1 >= NUM_ATOMS || atom2 >= NUM_ATOMS);
                real tempEnergy = 0;
                real3 tempForce = (real3) 0;
                real3 tempTorque1 = (real3) 0;
                real3 tempTorque2 = (real3) 0;
                COMPUTE_INTERACTION
                energy += tempEnergy;
                force += tempForce;
                torque += tempTorque1;
                localData[tbx+tj].fx -= tempForce.x;
                localData[tbx+tj].fy -= tempForce.y;
                localData[tbx+tj].fz -= tempForce.z;
                localData[tbx+tj].tx += tempTorque2.x;
                localData[tbx+tj].ty += tempTorque2.y;
                localData[tbx+tj].tz += tempTorque2.z;
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
            addToAtomBuffer(forceBuffers, atom1, force);
            addToAtomBuffer(torqueBuffers, atom1, torque);
            if (j < PADDED_NUM_ATOMS) {
                addToAtomBuffer(forceBuffers, j, (real3) (localData[localAtomIndex].fx, localData[localAtomIndex].fy, localData[localAtomIndex].fz));
                addToAtomBuffer(torqueBuffers, j, (real3) (localData[localAtomIndex].tx, localData[localAtomIndex].ty, localData[localAtomIndex].tz));
            }
            /* The next tile overwrites this warp's local entries. */
            SYNC_WARPS;
        }
    }
#ifdef INCLUDE_ENERGY
    energyBuffer[get_global_id(0)] += energy;
#endif
}
