/*
 * Custom centroid bonds. Work groups must be of 64 items (the reductions
 * below assume it); groups of particles are taken by work groups in turn.
 * Barriers separate the reduction steps: the work items of a group need not
 * run in lock step.
 */

/** The weighted centre of every particle group, w = 0. */
KERNEL void computeGroupCenters(int numParticleGroups, GLOBAL const real4* RESTRICT posq, GLOBAL const int* RESTRICT groupParticles,
        GLOBAL const real* RESTRICT groupWeights, GLOBAL const int* RESTRICT groupOffsets, GLOBAL real4* RESTRICT centerPositions) {
    LOCAL real3 temp[64];
    const int localSize = LOCAL_SIZE;
    for (int group = GROUP_ID; group < numParticleGroups; group += NUM_GROUPS) {
        real3 center = make_real3(0);
        const int end = groupOffsets[group+1];
        for (int index = groupOffsets[group]+LOCAL_ID; index < end; index += localSize) {
            const real4 pos = posq[groupParticles[index]];
            const real weight = groupWeights[index];
            center.x += weight*pos.x;
            center.y += weight*pos.y;
            center.z += weight*pos.z;
        }
        temp[LOCAL_ID] = center;
        SYNC_THREADS
        for (int step = 32; step > 0; step /= 2) {
            if (LOCAL_ID < step)
                temp[LOCAL_ID] += temp[LOCAL_ID+step];
            SYNC_THREADS
        }
        if (LOCAL_ID == 0)
            centerPositions[group] = (real4) (temp[0].x, temp[0].y, temp[0].z, 0);
        SYNC_THREADS
    }
}

/** The energy of every bond and the forces on its groups' centres, in 64-bit fixed point. */
KERNEL void computeGroupForces(int numParticleGroups, GLOBAL mm_ulong* RESTRICT groupForce, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT centerPositions, GLOBAL const int* RESTRICT bondGroups, real4 periodicBoxSize,
        real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ EXTRA_ARGS) {
    DECLARE_ENERGY
    INIT_PARAM_DERIVS
    for (int index = GLOBAL_ID; index < NUM_BONDS; index += GLOBAL_SIZE) {
        COMPUTE_FORCE
    }
    STORE_ENERGY
    SAVE_PARAM_DERIVS
}

/** Spreads each centre's force over its group's particles by their weights. */
KERNEL void applyForcesToAtoms(int numParticleGroups, GLOBAL const int* RESTRICT groupParticles, GLOBAL const real* RESTRICT groupWeights,
        GLOBAL const int* RESTRICT groupOffsets, GLOBAL const mm_long* RESTRICT groupForce, GLOBAL mm_ulong* RESTRICT atomForce) {
    const int localSize = LOCAL_SIZE;
    for (int group = GROUP_ID; group < numParticleGroups; group += NUM_GROUPS) {
        const mm_long fx = groupForce[group];
        const mm_long fy = groupForce[group+numParticleGroups];
        const mm_long fz = groupForce[group+2*numParticleGroups];
        const int end = groupOffsets[group+1];
        for (int index = groupOffsets[group]+LOCAL_ID; index < end; index += localSize) {
            const int atom = groupParticles[index];
            const real weight = groupWeights[index];
            ATOMIC_ADD(&atomForce[atom], (mm_ulong) ((mm_long) (fx*weight)));
            ATOMIC_ADD(&atomForce[atom+PADDED_NUM_ATOMS], (mm_ulong) ((mm_long) (fy*weight)));
            ATOMIC_ADD(&atomForce[atom+2*PADDED_NUM_ATOMS], (mm_ulong) ((mm_long) (fz*weight)));
        }
    }
}
