/*
 * Interaction groups of a custom nonbonded force. Work is divided into tile
 * sets of 32 records, one per lane of a 32-lane warp: record (atom1, atom2,
 * rangeStart | rangeEnd << 16, mask). A lane accumulates the interactions of
 * its atom1 with the atom2 of the lanes [rangeStart, rangeEnd) of its tile
 * set, walking them cyclically from its own lane so that the lanes of one
 * tile never touch the same partner in one step; bit j of the mask is set
 * when the pair with lane j interacts.
 */
typedef struct {
    real x, y, z;
    real q;
    real fx, fy, fz;
    ATOM_PARAMETER_DATA
#ifndef PARAMETER_SIZE_IS_EVEN
    real padding;
#endif
} AtomData;

/* The maximum of val over the 32 lanes of the calling lane's warp, returned to every lane. */
DEVICE int reduceMax(int val, LOCAL_ARG int* temp) {
    const int indexInWarp = LOCAL_ID%32;
    const int warpStart = LOCAL_ID-indexInWarp;
    temp[LOCAL_ID] = val;
    SYNC_WARPS;
    for (int offset = 16; offset > 0; offset /= 2) {
        if (indexInWarp < offset)
            temp[LOCAL_ID] = max(temp[LOCAL_ID], temp[LOCAL_ID+offset]);
        SYNC_WARPS;
    }
    int result = temp[warpStart];
    SYNC_WARPS;
    return result;
}

KERNEL void computeInteractionGroups(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT posq, GLOBAL const int4* RESTRICT groupData, GLOBAL const int* RESTRICT numGroupTiles,
        int useNeighborList, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY,
        real4 periodicBoxVecZ PARAMETER_ARGUMENTS) {
    const int totalWarps = GLOBAL_SIZE/32;
    const int warp = GLOBAL_ID/32;
    const int tgx = LOCAL_ID%32;
    const int tbx = LOCAL_ID-tgx;
    LOCAL AtomData localData[LOCAL_MEMORY_SIZE];
    LOCAL int reductionBuffer[LOCAL_MEMORY_SIZE];
    mixed energy = 0;
    INIT_DERIVATIVES
    int firstSet, lastSet;
    if (useNeighborList) {
        const int n = numGroupTiles[0];
        firstSet = (int) ((long) warp*n/totalWarps);
        lastSet = (int) ((long) (warp+1)*n/totalWarps);
    }
    else {
        const int n = LAST_TILE-FIRST_TILE;
        firstSet = FIRST_TILE+(int) ((long) warp*n/totalWarps);
        lastSet = FIRST_TILE+(int) ((long) (warp+1)*n/totalWarps);
    }
    for (int tile = firstSet; tile < lastSet; tile++) {
        const int4 record = groupData[tile*TILE_SIZE+tgx];
        const int atom1 = record.x;
        const int atom2 = record.y;
        const int rangeStart = record.z&0xFFFF;
        const int rangeEnd = (record.z>>16)&0xFFFF;
        const int exclusions = record.w;
        const real4 posq1 = posq[atom1];
        LOAD_ATOM1_PARAMETERS
        real3 force = make_real3(0);
        const real4 posq2 = posq[atom2];
        localData[LOCAL_ID].x = posq2.x;
        localData[LOCAL_ID].y = posq2.y;
        localData[LOCAL_ID].z = posq2.z;
        localData[LOCAL_ID].q = posq2.w;
        localData[LOCAL_ID].fx = 0;
        localData[LOCAL_ID].fy = 0;
        localData[LOCAL_ID].fz = 0;
        LOAD_LOCAL_PARAMETERS
        const int rangeStop = rangeStart+reduceMax(rangeEnd-rangeStart, reductionBuffer);
        SYNC_WARPS;
        int tj = tgx;
        for (int j = rangeStart; j < rangeStop; j++) {
            if (j < rangeEnd) {
                const bool isExcluded = (((exclusions>>tj)&1) == 0);
                const int localIndex = tbx+tj;
                real3 delta = make_real3(localData[localIndex].x-posq1.x, localData[localIndex].y-posq1.y,
                        localData[localIndex].z-posq1.z);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(delta)
#endif
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z;
#ifdef USE_CUTOFF
                if (!isExcluded && r2 < CUTOFF_SQUARED) {
#endif
                    const real invR = RSQRT(r2);
                    const real r = r2*invR;
                    LOAD_ATOM2_PARAMETERS
                    real dEdR = 0;
                    real tempEnergy = 0;
                    const real interactionScale = 1;
                    COMPUTE_INTERACTION
                    energy += tempEnergy;
                    delta *= dEdR;
                    force -= delta;
                    localData[localIndex].fx += delta.x;
                    localData[localIndex].fy += delta.y;
                    localData[localIndex].fz += delta.z;
#ifdef USE_CUTOFF
                }
#endif
                tj = (tj == rangeEnd-1 ? rangeStart : tj+1);
            }
            SYNC_WARPS;
        }
        if (exclusions != 0) {
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
        }
        ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fx));
        ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fy));
        ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fz));
        SYNC_WARPS;
    }
    energyBuffer[GLOBAL_ID] += energy;
    SAVE_DERIVATIVES
}

/* Empties the group neighbour list when the engine rebuilds its own in this evaluation. */
KERNEL void prepareToBuildNeighborList(GLOBAL const int* RESTRICT rebuildNeighborList, GLOBAL int* RESTRICT numGroupTiles) {
    if (rebuildNeighborList[0] == 1)
        numGroupTiles[0] = 0;
}

/* Keeps the tile sets with at least one interacting pair inside the padded cutoff. */
KERNEL void buildNeighborList(GLOBAL const int* RESTRICT rebuildNeighborList, GLOBAL int* RESTRICT numGroupTiles,
        GLOBAL const real4* RESTRICT posq, GLOBAL const int4* RESTRICT groupData, GLOBAL int4* RESTRICT filteredGroupData,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ) {
    if (rebuildNeighborList[0] == 0)
        return;
    const int totalWarps = GLOBAL_SIZE/32;
    const int warp = GLOBAL_ID/32;
    const int tgx = LOCAL_ID%32;
    const int tbx = LOCAL_ID-tgx;
    LOCAL real4 localPos[LOCAL_MEMORY_SIZE];
    LOCAL int reductionBuffer[LOCAL_MEMORY_SIZE];
    LOCAL int slot[WARPS_IN_BLOCK];
    const int firstSet = (int) ((long) warp*NUM_TILES/totalWarps);
    const int lastSet = (int) ((long) (warp+1)*NUM_TILES/totalWarps);
    for (int tile = firstSet; tile < lastSet; tile++) {
        const int4 record = groupData[tile*TILE_SIZE+tgx];
        const int rangeStart = record.z&0xFFFF;
        const int rangeEnd = (record.z>>16)&0xFFFF;
        const real4 pos1 = posq[record.x];
        localPos[LOCAL_ID] = posq[record.y];
        const int rangeStop = rangeStart+reduceMax(rangeEnd-rangeStart, reductionBuffer);
        int tj = tgx;
        int interacts = 0;
        for (int j = rangeStart; j < rangeStop; j++) {
            if (j < rangeEnd) {
                if (((record.w>>tj)&1) != 0) {
                    real4 delta = localPos[tbx+tj]-pos1;
#ifdef USE_PERIODIC
                    APPLY_PERIODIC_TO_DELTA(delta)
#endif
                    if (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z < PADDED_CUTOFF_SQUARED)
                        interacts = 1;
                }
                tj = (tj == rangeEnd-1 ? rangeStart : tj+1);
            }
        }
        if (reduceMax(interacts, reductionBuffer) != 0) {
            if (tgx == 0)
                slot[tbx/32] = atomic_add(&numGroupTiles[0], 1);
            SYNC_WARPS;
            filteredGroupData[slot[tbx/32]*TILE_SIZE+tgx] = record;
        }
        SYNC_WARPS;
    }
}
