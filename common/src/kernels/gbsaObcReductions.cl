/*
 * Per-atom steps of the OBC generalized-Born force (one work item per atom,
 * grid-stride loops over the atoms below NUM_ATOMS).
 *
 * params holds (offset radius rho, scaled offset radius rho*scale) per atom;
 * bornSum and bornForce are 64-bit fixed point (value x 2^32).
 */

#define DIELECTRIC_OFFSET 0.009f
#define PROBE_RADIUS 0.14f

/* Born radius and OBC chain-rule factor from the descreening integral. */
KERNEL void reduceBornSum(float alpha, float beta, float gamma, GLOBAL const mm_long* RESTRICT bornSum,
        GLOBAL const float2* RESTRICT params, GLOBAL real* RESTRICT bornRadii, GLOBAL real* RESTRICT obcChain) {
    for (unsigned int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        const real sum = bornSum[index]*(real) (1.0/4294967296.0);
        const real offsetRadius = params[index].x;
        const real radius = offsetRadius+DIELECTRIC_OFFSET;
        const real psi = 0.5f*offsetRadius*sum;
        const real t = tanh(psi*(alpha-psi*(beta-gamma*psi)));
        bornRadii[index] = 1/(1/offsetRadius-t/radius);
        obcChain[index] = offsetRadius*(alpha-2*beta*psi+3*gamma*psi*psi)*(1-t*t)/radius;
    }
}

/*
 * Surface-area term: its energy and its derivative with respect to the Born
 * radius; then the Born-radius derivative times dB/dI (up to the factor the
 * chain-rule pair code carries) replaces bornForce.
 */
KERNEL void reduceBornForce(GLOBAL mm_long* RESTRICT bornForce, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const float2* RESTRICT params, GLOBAL const real* RESTRICT bornRadii, GLOBAL const real* RESTRICT obcChain) {
    mixed energy = 0;
    for (unsigned int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        real force = bornForce[index]*(real) (1.0/4294967296.0);
        const real offsetRadius = params[index].x;
        const real bornRadius = bornRadii[index];
        const real radius = offsetRadius+DIELECTRIC_OFFSET;
        const real probeRadius = radius+PROBE_RADIUS;
        const real ratio = radius/bornRadius;
        const real ratio2 = ratio*ratio;
        const real saTerm = SURFACE_AREA_FACTOR*probeRadius*probeRadius*ratio2*ratio2*ratio2;
        force += saTerm/bornRadius;
        energy += saTerm;
        force *= bornRadius*bornRadius*obcChain[index];
        bornForce[index] = realToFixedPoint(force);
    }
    energyBuffer[GLOBAL_ID] += energy/-6;
}
