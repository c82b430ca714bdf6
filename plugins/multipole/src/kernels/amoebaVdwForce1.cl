/*
 * Bond reduction around the AMOEBA van der Waals pair run. Each atom's
 * interaction site lies at f x position + (1 - f) x parent position (f its
 * reduction factor); the true positions wait in tempPosq and the forces of
 * the other forces wait in tempForceBuffers meanwhile. Force buffers are
 * 64-bit fixed point: x block, y block, z block of PADDED_NUM_ATOMS each.
 */

/** Zeroes the force buffer and moves each atom to its interaction site. */
__kernel void prepareToComputeForce(__global mm_ulong* restrict forceBuffers, __global real4* restrict posq,
        __global const real4* restrict tempPosq, __global const int* restrict bondReductionAtoms,
        __global const float* restrict bondReductionFactors) {
    for (unsigned int atom = get_global_id(0); atom < PADDED_NUM_ATOMS; atom += get_global_size(0)) {
        forceBuffers[atom] = 0;
        forceBuffers[atom+PADDED_NUM_ATOMS] = 0;
        forceBuffers[atom+2*PADDED_NUM_ATOMS] = 0;
        const real4 pos1 = tempPosq[atom];
        const real4 pos2 = tempPosq[bondReductionAtoms[atom]];
        const real factor = (real) bondReductionFactors[atom];
        /* Written as a step from the atom towards its parent, so that an atom that is its own parent stays exactly put. */
        const real step = 1-factor;
        posq[atom] = (real4) (pos1.x+step*(pos2.x-pos1.x), pos1.y+step*(pos2.y-pos1.y), pos1.z+step*(pos2.z-pos1.z), pos1.w);
    }
}

/**
 * Shares each site's force out between the atom (f) and its parent (1 - f)
 * and adds the result to the waiting forces of the other forces.
 */
__kernel void spreadForces(__global const mm_ulong* restrict forceBuffers, __global mm_ulong* restrict tempForceBuffers,
        __global const int* restrict bondReductionAtoms, __global const float* restrict bondReductionFactors) {
    for (unsigned int atom = get_global_id(0); atom < PADDED_NUM_ATOMS; atom += get_global_size(0)) {
        mm_long fx = (mm_long) forceBuffers[atom];
        mm_long fy = (mm_long) forceBuffers[atom+PADDED_NUM_ATOMS];
        mm_long fz = (mm_long) forceBuffers[atom+2*PADDED_NUM_ATOMS];
        const int parent = bondReductionAtoms[atom];
        if (parent != atom) {
            const real factor = (real) bondReductionFactors[atom];
            const real parentShare = 1-factor;
            ATOMIC_ADD(&tempForceBuffers[parent], (mm_ulong) ((mm_long) (fx*parentShare)));
            ATOMIC_ADD(&tempForceBuffers[parent+PADDED_NUM_ATOMS], (mm_ulong) ((mm_long) (fy*parentShare)));
            ATOMIC_ADD(&tempForceBuffers[parent+2*PADDED_NUM_ATOMS], (mm_ulong) ((mm_long) (fz*parentShare)));
            fx = (mm_long) (fx*factor);
            fy = (mm_long) (fy*factor);
            fz = (mm_long) (fz*factor);
        }
        ATOMIC_ADD(&tempForceBuffers[atom], (mm_ulong) fx);
        ATOMIC_ADD(&tempForceBuffers[atom+PADDED_NUM_ATOMS], (mm_ulong) fy);
        ATOMIC_ADD(&tempForceBuffers[atom+2*PADDED_NUM_ATOMS], (mm_ulong) fz);
    }
}
