/*
 * The forces of a custom GB force that arise because values after the first
 * depend on the atom's own position, and the energy-parameter derivatives
 * that arise through the values; one atom per work item. It runs after the
 * force's other kernels on the same queue, reads the atom's accumulated
 * fixed-point force (value x 2^32), adds its terms and writes the sum back.
 */
KERNEL void computeGradientChainRuleTerms(GLOBAL const real4* RESTRICT posq, GLOBAL mm_long* RESTRICT forceBuffers
        PARAMETER_ARGUMENTS) {
    INIT_PARAM_DERIVS
    const real scale = RECIP((real) 0x100000000);
    for (unsigned int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        const real4 pos = posq[index];
        real3 force = make_real3(scale*forceBuffers[index], scale*forceBuffers[index+PADDED_NUM_ATOMS],
                scale*forceBuffers[index+PADDED_NUM_ATOMS*2]);
        COMPUTE_FORCES
        forceBuffers[index] = realToFixedPoint(force.x);
        forceBuffers[index+PADDED_NUM_ATOMS] = realToFixedPoint(force.y);
        forceBuffers[index+PADDED_NUM_ATOMS*2] = realToFixedPoint(force.z);
    }
    SAVE_PARAM_DERIVS
}
