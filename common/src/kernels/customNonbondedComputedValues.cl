/*
 * Per-particle computed values of a custom nonbonded force: each work item
 * evaluates the values of atoms GLOBAL_ID, GLOBAL_ID + GLOBAL_SIZE, ...
 * below NUM_ATOMS from that atom's parameters and the globals.
 */
KERNEL void computePerParticleValues(PARAMETER_ARGUMENTS) {
    for (int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        COMPUTE_VALUES
    }
}
