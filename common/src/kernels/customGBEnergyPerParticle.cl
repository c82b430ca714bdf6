/*
 * The single-particle energy terms of a custom GB force, one atom per work
 * item. It turns the atom's fixed-point pair derivatives dE/d(value) into
 * floating point, adds the single-particle terms (energy, the force from an
 * explicit dependence on x, y, z, the derivatives by the values and the
 * requested parameters), and stores the chain factors: dE/d(value 0) and,
 * for every later value i, dE/d(value i) x d(value i)/d(value 0) through all
 * values between them. Each atom belongs to one work item, so its force
 * entries are updated without atomics.
 */
KERNEL void computePerParticleEnergy(GLOBAL mixed* RESTRICT energyBuffer, GLOBAL const real4* RESTRICT posq,
        GLOBAL mm_long* RESTRICT forceBuffers PARAMETER_ARGUMENTS) {
    mixed energy = 0;
    INIT_PARAM_DERIVS
    for (unsigned int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        REDUCE_DERIVATIVES
        const real4 pos = posq[index];
        real3 force = make_real3(0);
        COMPUTE_ENERGY
    }
    energyBuffer[GLOBAL_ID] += energy;
    SAVE_PARAM_DERIVS
}
