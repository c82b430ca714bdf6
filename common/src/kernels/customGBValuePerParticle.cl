/*
 * The single-particle computed values of a custom GB force, one atom per
 * work item: value 0 is the atom's pairwise sum (fixed point, value x 2^32),
 * each later value a function of the position, the parameters, the globals
 * and the earlier values. With energy-parameter derivatives it also stores
 * d(value i)/d(parameter k) by the chain rule through the earlier values.
 */
KERNEL void computePerParticleValues(GLOBAL const real4* RESTRICT posq, GLOBAL const mm_long* RESTRICT valueBuffers
        PARAMETER_ARGUMENTS) {
    for (unsigned int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        const real sum = RECIP((real) 0x100000000)*valueBuffers[index];
        REDUCE_PARAM0_DERIV
        const real4 pos = posq[index];
        COMPUTE_VALUES
    }
}
