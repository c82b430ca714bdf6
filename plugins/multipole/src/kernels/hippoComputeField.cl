/*
 * Template of the HIPPO field programs: the field at every atom of a per-atom
 * source (permanent multipoles or induced dipoles), summed over the nonbonded
 * engine's tiles, and the scaled field of the recorded exception pairs. The
 * generator fills in the per-atom parameter arrays (kernel arguments, local
 * record members and loads, each under the array's own name) and the pair
 * body, which reads delta (position 2 minus position 1), r2, r, invR, scale
 * and the parameters with suffixes 1 and 2, and writes tempField1 (the field
 * at atom 1 due to atom 2) and tempField2 (at atom 2 due to atom 1).
 *
 * A warp is TILE_SIZE (32) consecutive work items; lane tgx owns atom
 * 32 x + tgx of a tile's first block, and the warp keeps the other block's 32
 * atoms in its own entries of local memory. Lanes meet only at SYNC_WARPS;
 * every loop and branch that contains SYNC_WARPS depends only on values
 * shared by the whole warp. Fields are added in 64-bit fixed point (value x
 * 2^32) at atom, atom + PADDED_NUM_ATOMS and atom + 2 PADDED_NUM_ATOMS.
 *
 * The program is compiled after the multipole force's tile helpers
 * (multipoleTiles: the fixed-point vector addition and, with Ewald, the
 * real-space screening factors, whose coefficient EWALD_ALPHA is PME_ALPHA).
 */

typedef struct {
    real x, y, z;
    real fx, fy, fz;
    ATOM_PARAMETER_DATA
} AtomData;

__kernel __attribute__((reqd_work_group_size(THREAD_BLOCK_SIZE, 1, 1)))
void computeField(__global const real4* restrict posq, __global const unsigned int* restrict exclusions,
        __global const int2* restrict exclusionTiles, __global mm_ulong* restrict fieldBuffers,
#ifdef USE_CUTOFF
        __global const int* restrict tiles, __global const unsigned int* restrict interactionCount,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, __global const real4* restrict blockCenter, __global const real4* restrict blockSize,
        __global const unsigned int* restrict interactingAtoms
#else
        unsigned int numTiles
#endif
        PARAMETER_ARGUMENTS) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    const unsigned int localAtomIndex = get_local_id(0);
    const real scale = 1;
    __local AtomData localData[THREAD_BLOCK_SIZE];
    __local int atomIndices[THREAD_BLOCK_SIZE];
#ifndef USE_CUTOFF
    __local volatile int skipTiles[THREAD_BLOCK_SIZE];
#endif

    /* Tiles with exclusions: a pair counts when its mask bit is set. */
    const unsigned int firstExclusionTile = warp*NUM_TILES_WITH_EXCLUSIONS/totalWarps;
    const unsigned int lastExclusionTile = (warp+1)*NUM_TILES_WITH_EXCLUSIONS/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x;
        const unsigned int y = tileIndices.y;
        real3 field = (real3) 0;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        const real4 pos1 = posq[atom1];
        LOAD_ATOM1_PARAMETERS
        unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
        if (x == y) {
            /* Diagonal tile: every pair is met from both sides, so only atom 1's field is kept. */
            localData[localAtomIndex].x = pos1.x;
            localData[localAtomIndex].y = pos1.y;
            localData[localAtomIndex].z = pos1.z;
            LOAD_LOCAL_PARAMETERS_FROM_1
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+j;
                real3 delta = (real3) (localData[tbx+j].x-pos1.x, localData[tbx+j].y-pos1.y, localData[tbx+j].z-pos1.z);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                bool counts = (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && (excl & 0x1));
#ifdef USE_CUTOFF
                counts = counts && (r2 < CUTOFF_SQUARED);
#endif
                if (counts) {
                    const unsigned int localAtom2 = tbx+j;
                    LOAD_ATOM2_PARAMETERS
                    real3 tempField1 = (real3) 0;
                    real3 tempField2 = (real3) 0;
                    {
                        const real invR = RSQRT(r2);
                        const real r = r2*invR;
                        COMPUTE_FIELD
                    }
                    field += tempField1;
                }
                excl >>= 1;
            }
        }
        else {
            /* Off-diagonal tile: the lanes hold the atoms of block y. */
            {
                const unsigned int j = y*TILE_SIZE+tgx;
                const real4 pos2 = posq[j];
                localData[localAtomIndex].x = pos2.x;
                localData[localAtomIndex].y = pos2.y;
                localData[localAtomIndex].z = pos2.z;
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
            SYNC_WARPS;
            excl = (excl >> tgx) | (excl << ((TILE_SIZE-tgx) & (TILE_SIZE-1)));
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+tj;
                real3 delta = (real3) (localData[tbx+tj].x-pos1.x, localData[tbx+tj].y-pos1.y, localData[tbx+tj].z-pos1.z);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                bool counts = (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && (excl & 0x1));
#ifdef USE_CUTOFF
                counts = counts && (r2 < CUTOFF_SQUARED);
#endif
                if (counts) {
                    const unsigned int localAtom2 = tbx+tj;
                    LOAD_ATOM2_PARAMETERS
                    real3 tempField1 = (real3) 0;
                    real3 tempField2 = (real3) 0;
                    {
                        const real invR = RSQRT(r2);
                        const real r = r2*invR;
                        COMPUTE_FIELD
                    }
                    field += tempField1;
                    localData[tbx+tj].fx += tempField2.x;
                    localData[tbx+tj].fy += tempField2.y;
                    localData[tbx+tj].fz += tempField2.z;
                }
                excl >>= 1;
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
            addVectorToBuffer(fieldBuffers, y*TILE_SIZE+tgx,
                    (real3) (localData[localAtomIndex].fx, localData[localAtomIndex].fy, localData[localAtomIndex].fz));
        }
        addVectorToBuffer(fieldBuffers, atom1, field);
        /* The next tile overwrites this warp's local entries. */
        SYNC_WARPS;
    }

    /* The other tiles: the neighbour list, or every block pair that is not an exclusion tile. */
#ifdef USE_CUTOFF
    const unsigned int numListed = interactionCount[0];
    if (numListed > maxTiles)
        return;   /* There wasn't enough memory for the neighbor list: the evaluation is repeated with a larger one. */
    int pos = (int) (warp*(mm_ulong) numListed/totalWarps);
    const int end = (int) ((warp+1)*(mm_ulong) numListed/totalWarps);
#else
    int pos = (int) (warp*(mm_ulong) numTiles/totalWarps);
    const int end = (int) ((warp+1)*(mm_ulong) numTiles/totalWarps);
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
            real3 field = (real3) 0;
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 pos1 = posq[atom1];
            LOAD_ATOM1_PARAMETERS
#ifdef USE_CUTOFF
            const unsigned int j = interactingAtoms[pos*TILE_SIZE+tgx];
#else
            const unsigned int j = y*TILE_SIZE+tgx;
#endif
            atomIndices[localAtomIndex] = j;
            if (j < PADDED_NUM_ATOMS) {
                const real4 pos2 = posq[j];
                localData[localAtomIndex].x = pos2.x;
                localData[localAtomIndex].y = pos2.y;
                localData[localAtomIndex].z = pos2.z;
                LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            }
            else {
                localData[localAtomIndex].x = 0;
                localData[localAtomIndex].y = 0;
                localData[localAtomIndex].z = 0;
            }
            localData[localAtomIndex].fx = 0;
            localData[localAtomIndex].fy = 0;
            localData[localAtomIndex].fz = 0;
#ifdef USE_PERIODIC
            const real4 blockSizeX = blockSize[x];
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= CUTOFF &&
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= CUTOFF &&
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= CUTOFF);
            if (singlePeriodicCopy) {
                /* Both sides within one image of the block centre: plain differences below. */
                const real4 blockCenterX = blockCenter[x];
                APPLY_PERIODIC_TO_POS_WITH_CENTER(pos1, blockCenterX)
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[localAtomIndex], blockCenterX)
            }
#endif
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int k = 0; k < TILE_SIZE; k++) {
                const unsigned int atom2 = atomIndices[tbx+tj];
                real3 delta = (real3) (localData[tbx+tj].x-pos1.x, localData[tbx+tj].y-pos1.y, localData[tbx+tj].z-pos1.z);
#ifdef USE_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                bool counts = (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS);
#ifdef USE_CUTOFF
                counts = counts && (r2 < CUTOFF_SQUARED);
#endif
                if (counts) {
                    const unsigned int localAtom2 = tbx+tj;
                    LOAD_ATOM2_PARAMETERS
                    real3 tempField1 = (real3) 0;
                    real3 tempField2 = (real3) 0;
                    {
                        const real invR = RSQRT(r2);
                        const real r = r2*invR;
                        COMPUTE_FIELD
                    }
                    field += tempField1;
                    localData[tbx+tj].fx += tempField2.x;
                    localData[tbx+tj].fy += tempField2.y;
                    localData[tbx+tj].fz += tempField2.z;
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
            addVectorToBuffer(fieldBuffers, atom1, field);
            if (j < PADDED_NUM_ATOMS)
                addVectorToBuffer(fieldBuffers, j, (real3) (localData[localAtomIndex].fx, localData[localAtomIndex].fy, localData[localAtomIndex].fz));
            /* The next tile overwrites this warp's local entries. */
            SYNC_WARPS;
        }
    }
}

/*
 * The exception pairs, one per loop step: the same pair body with the pair's
 * own scale (COMPUTING_EXCEPTIONS is defined for the body). Pairs beyond the
 * cutoff contribute nothing.
 */
__kernel void computeFieldExceptions(__global const real4* restrict posq, __global mm_ulong* restrict fieldBuffers,
        __global const int2* restrict exceptionAtoms, __global const real* restrict exceptionScale
#ifdef USE_CUTOFF
        , real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ
#endif
        PARAMETER_ARGUMENTS) {
#define COMPUTING_EXCEPTIONS
    for (int index = get_global_id(0); index < NUM_EXCEPTIONS; index += get_global_size(0)) {
        const int2 atoms = exceptionAtoms[index];
        const unsigned int atom1 = atoms.x;
        const unsigned int atom2 = atoms.y;
        const real scale = exceptionScale[index];
        const real4 pos1 = posq[atom1];
        const real4 pos2 = posq[atom2];
        real3 delta = (real3) (pos2.x-pos1.x, pos2.y-pos1.y, pos2.z-pos1.z);
#ifdef USE_PERIODIC
        APPLY_PERIODIC_TO_DELTA(delta)
#endif
        const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_CUTOFF
        if (r2 >= CUTOFF_SQUARED)
            continue;
#endif
        LOAD_ATOM1_PARAMETERS
        LOAD_ATOM2_PARAMETERS_FROM_GLOBAL
        real3 tempField1 = (real3) 0;
        real3 tempField2 = (real3) 0;
        {
            const real invR = RSQRT(r2);
            const real r = r2*invR;
            COMPUTE_FIELD
        }
        addVectorToBuffer(fieldBuffers, atom1, tempField1);
        addVectorToBuffer(fieldBuffers, atom2, tempField2);
    }
}
