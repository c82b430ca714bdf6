/*
 * Pair energy terms of a custom GB force, for CPU devices: the energy, the
 * direct pair forces, each atom's dE/d(value) (accumulated in derivBuffers,
 * value k-1 of atom a at a+(k-1)*PADDED_NUM_ATOMS) and the requested
 * energy-parameter derivatives. Work group g of NUM_GROUPS (one work item
 * each) walks its share of the exclusion tiles, then of the other tiles,
 * like computeN2Value: the 32 atoms of block y are staged (slot
 * localAtomIndex from atom j); inside the pair loop atom2 is the partner's
 * slot. No barriers.
 *
 * A diagonal tile meets every pair from both atoms: each visit adds half the
 * energy (interactionScale 0.5) and gives force and derivatives to atom 1
 * only. Forces and derivatives are 64-bit fixed point (value x 2^32). The
 * energy is added whatever needEnergy says.
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define GB_PERIODIC 1
#endif

/* Linear position of the tile (x, y), x >= y, in the order of the all-pairs walk. */
inline long gbEnergyTilePosition(int2 tile) {
    return tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
}

#define STORE_DERIVATIVE_1(INDEX) ATOMIC_ADD(&derivBuffers[offset1+(INDEX-1)*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(deriv##INDEX##_1));
#define STORE_DERIVATIVE_2(INDEX) ATOMIC_ADD(&derivBuffers[offset2+(INDEX-1)*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(local_deriv##INDEX[tgx]));

KERNEL void computeN2Energy(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT posq, GLOBAL const unsigned int* RESTRICT exclusions,
        GLOBAL const int2* RESTRICT exclusionTiles, int needEnergy,
#ifdef USE_CUTOFF
        GLOBAL const int* RESTRICT tiles, GLOBAL const unsigned int* RESTRICT interactionCount, real4 periodicBoxSize,
        real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, GLOBAL const real4* RESTRICT blockCenter, GLOBAL const real4* RESTRICT blockSize,
        GLOBAL const int* RESTRICT interactingAtoms
#else
        unsigned int numTiles
#endif
        PARAMETER_ARGUMENTS) {
    (void) needEnergy;
    const unsigned int totalGroups = NUM_GROUPS;
    const unsigned int group = GROUP_ID;
    mixed energy = 0;
    INIT_PARAM_DERIVS
    LOCAL real4 localPos[TILE_SIZE];
    LOCAL real4 local_force[TILE_SIZE];
    ATOM_PARAMETER_DATA
    unsigned int indices[TILE_SIZE];

    // Tiles that hold exclusions (the diagonal tiles among them).
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+group*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(group+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tile = exclusionTiles[pos];
        const unsigned int x = tile.x, y = tile.y;
        const bool isDiagonal = (x == y);
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            const unsigned int j = y*TILE_SIZE+localAtomIndex;
            localPos[localAtomIndex] = posq[j];
            local_force[localAtomIndex] = (real4) 0;
            LOAD_LOCAL_PARAMETERS_FROM_GLOBAL
            CLEAR_LOCAL_DERIVATIVES
        }
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            const real4 pos1 = posq[atom1];
            real4 force = (real4) 0;
            DECLARE_ATOM1_DERIVATIVES
            LOAD_ATOM1_PARAMETERS
#ifdef USE_EXCLUSIONS
            unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
#endif
            for (unsigned int atom2 = 0; atom2 < TILE_SIZE; atom2++) {
                const unsigned int atom2Index = y*TILE_SIZE+atom2;
#ifdef USE_EXCLUSIONS
                const bool isExcluded = !(excl & 1);
                excl >>= 1;
#endif
                real4 delta = (real4) (localPos[atom2].x-pos1.x, localPos[atom2].y-pos1.y, localPos[atom2].z-pos1.z, 0);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
                if (atom1 < NUM_ATOMS && atom2Index < NUM_ATOMS && atom1 != atom2Index
#ifdef USE_CUTOFF
                        && r2 < CUTOFF_SQUARED
#endif
                        ) {
                    const real invR = RSQRT(r2);
                    const real r = r2*invR;
                    LOAD_ATOM2_PARAMETERS
                    const real interactionScale = (isDiagonal ? 0.5f : 1.0f);
                    real dEdR = 0;
                    real tempEnergy = 0;
                    COMPUTE_INTERACTION
                    dEdR /= -r;
                    energy += interactionScale*tempEnergy;
                    delta.xyz *= dEdR;
                    force.xyz -= delta.xyz;
                    if (!isDiagonal) {
                        local_force[atom2].xyz += delta.xyz;
                        RECORD_DERIVATIVE_2
                    }
                }
            }
            const unsigned int offset1 = atom1;
            ATOMIC_ADD(&forceBuffers[offset1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[offset1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[offset1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
            STORE_DERIVATIVES_1
        }
        if (!isDiagonal)
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int offset2 = y*TILE_SIZE+tgx;
                ATOMIC_ADD(&forceBuffers[offset2], (mm_ulong) realToFixedPoint(local_force[tgx].x));
                ATOMIC_ADD(&forceBuffers[offset2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(local_force[tgx].y));
                ATOMIC_ADD(&forceBuffers[offset2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(local_force[tgx].z));
                STORE_DERIVATIVES_2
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
        while (skipIndex < NUM_TILES_WITH_EXCLUSIONS && gbEnergyTilePosition(exclusionTiles[skipIndex]) < pos)
            skipIndex++;
        if (skipIndex < NUM_TILES_WITH_EXCLUSIONS && gbEnergyTilePosition(exclusionTiles[skipIndex]) == pos)
            continue;
        for (unsigned int k = 0; k < TILE_SIZE; k++)
            indices[k] = y*TILE_SIZE+k;
#endif
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            const unsigned int j = indices[localAtomIndex];
            local_force[localAtomIndex] = (real4) 0;
            CLEAR_LOCAL_DERIVATIVES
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
        const bool isDiagonal = false;
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int atom1 = x*TILE_SIZE+tgx;
            real4 pos1 = posq[atom1];
#ifdef GB_PERIODIC
            if (singlePeriodicCopy) {
                APPLY_PERIODIC_TO_POS_WITH_CENTER(pos1, blockCenterX)
            }
#endif
            real4 force = (real4) 0;
            DECLARE_ATOM1_DERIVATIVES
            LOAD_ATOM1_PARAMETERS
            for (unsigned int atom2 = 0; atom2 < TILE_SIZE; atom2++) {
                const unsigned int atom2Index = indices[atom2];
                real4 delta = (real4) (localPos[atom2].x-pos1.x, localPos[atom2].y-pos1.y, localPos[atom2].z-pos1.z, 0);
#ifdef GB_PERIODIC
                if (!singlePeriodicCopy) {
                    APPLY_PERIODIC_TO_DELTA(delta)
                }
#elif defined(USE_PERIODIC)
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_EXCLUSIONS
                const bool isExcluded = false;
#endif
                if (atom1 < NUM_ATOMS && atom2Index < NUM_ATOMS
#ifdef USE_CUTOFF
                        && r2 < CUTOFF_SQUARED
#endif
                        ) {
                    const real invR = RSQRT(r2);
                    const real r = r2*invR;
                    LOAD_ATOM2_PARAMETERS
                    const real interactionScale = (isDiagonal ? 0.5f : 1.0f);
                    real dEdR = 0;
                    real tempEnergy = 0;
                    COMPUTE_INTERACTION
                    dEdR /= -r;
                    energy += interactionScale*tempEnergy;
                    delta.xyz *= dEdR;
                    force.xyz -= delta.xyz;
                    if (!isDiagonal) {
                        local_force[atom2].xyz += delta.xyz;
                        RECORD_DERIVATIVE_2
                    }
                }
            }
            const unsigned int offset1 = atom1;
            ATOMIC_ADD(&forceBuffers[offset1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[offset1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[offset1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
            STORE_DERIVATIVES_1
        }
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
            const unsigned int offset2 = indices[tgx];
            if (offset2 < PADDED_NUM_ATOMS) {
                ATOMIC_ADD(&forceBuffers[offset2], (mm_ulong) realToFixedPoint(local_force[tgx].x));
                ATOMIC_ADD(&forceBuffers[offset2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(local_force[tgx].y));
                ATOMIC_ADD(&forceBuffers[offset2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(local_force[tgx].z));
                STORE_DERIVATIVES_2
            }
        }
    }
    energyBuffer[GLOBAL_ID] += energy;
    SAVE_PARAM_DERIVS
}
