/**
 * Brownian (overdamped) dynamics: each atom is displaced by
 * tauDeltaT F/m plus noiseAmplitude sqrt(1/m) R (tau = 1/gamma), the
 * constraints correct the displacement, and the velocity becomes the
 * displacement over the step. Forces are the context's fixed-point buffer
 * (x, y, z blocks of paddedNumAtoms entries, value x 2^32). Atoms with
 * inverse mass 0 are never touched. In mixed precision positions are
 * posq + posqCorrection.
 */

KERNEL void integrateBrownianPart1(int numAtoms, int paddedNumAtoms, mixed tauDeltaT, mixed noiseAmplitude, GLOBAL const mm_long* RESTRICT force,
        GLOBAL mixed4* RESTRICT posDelta, GLOBAL const mixed4* RESTRICT velm, GLOBAL const float4* RESTRICT random, unsigned int randomIndex) {
    const mixed fscale = tauDeltaT/(mixed) 0x100000000;
    int index = GLOBAL_ID;
    randomIndex += index;
    while (index < numAtoms) {
        mixed invMass = velm[index].w;
        if (invMass != 0) {
            mixed noise = noiseAmplitude*SQRT(invMass);
            float4 r = random[randomIndex];
            posDelta[index].x = fscale*invMass*force[index] + noise*r.x;
            posDelta[index].y = fscale*invMass*force[index+paddedNumAtoms] + noise*r.y;
            posDelta[index].z = fscale*invMass*force[index+paddedNumAtoms*2] + noise*r.z;
        }
        randomIndex += GLOBAL_SIZE;
        index += GLOBAL_SIZE;
    }
}

KERNEL void integrateBrownianPart2(int numAtoms, mixed oneOverDeltaT, GLOBAL real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const mixed4* RESTRICT posDelta
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            mixed4 delta = posDelta[index];
            velm[index] = make_mixed4(oneOverDeltaT*delta.x, oneOverDeltaT*delta.y, oneOverDeltaT*delta.z, velocity.w);
#ifdef USE_MIXED_PRECISION
            real4 pos1 = posq[index];
            real4 pos2 = posqCorrection[index];
            mixed4 pos = make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
            real4 pos = posq[index];
#endif
            pos.x += delta.x;
            pos.y += delta.y;
            pos.z += delta.z;
#ifdef USE_MIXED_PRECISION
            posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
            posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
            posq[index] = pos;
#endif
        }
    }
}
