// The device-independent form of this text: its energy is declared and
// stored by the text itself, not through the prelude's DECLARE_ENERGY and
// STORE_ENERGY, which the platform's own form of it uses.

/**
 * Device parameters of the standard nonbonded force from its base values and
 * the parameter offsets driven by context parameters. An offset record is
 * (charge scale, sigma scale, epsilon scale, index into globalParams); the
 * offsets of item i are entries [indices[i], indices[i+1]) of the offset array.
 */
KERNEL void computeParameters(GLOBAL mixed* RESTRICT energyBuffer, int includeSelfEnergy, GLOBAL const real* RESTRICT globalParams,
        int numAtoms, GLOBAL const float4* RESTRICT baseParticleParams, GLOBAL real4* RESTRICT posq, GLOBAL real* RESTRICT charge,
        GLOBAL float2* RESTRICT sigmaEpsilon, GLOBAL const float4* RESTRICT particleParamOffsets, GLOBAL const int* RESTRICT particleOffsetIndices
#ifdef HAS_EXCEPTIONS
        , int numExceptions, GLOBAL const float4* RESTRICT baseExceptionParams, GLOBAL float4* RESTRICT exceptionParams,
        GLOBAL const float4* RESTRICT exceptionParamOffsets, GLOBAL const int* RESTRICT exceptionOffsetIndices
#endif
        ) {
    mixed energy = 0;
    for (int i = GLOBAL_ID; i < numAtoms; i += GLOBAL_SIZE) {
        float4 params = baseParticleParams[i];
#ifdef HAS_PARTICLE_OFFSETS
        const int start = particleOffsetIndices[i], end = particleOffsetIndices[i+1];
        for (int j = start; j < end; j++) {
            const float4 offset = particleParamOffsets[j];
            const real value = globalParams[(int) offset.w];
            params.x += value*offset.x;
            params.y += value*offset.y;
            params.z += value*offset.z;
        }
#endif
#ifdef USE_POSQ_CHARGES
        posq[i].w = params.x;
#else
        charge[i] = params.x;
#endif
        sigmaEpsilon[i] = (float2) (0.5f*params.y, 2*SQRT(params.z));
#ifdef HAS_OFFSETS
#ifdef INCLUDE_EWALD
        energy -= EWALD_SELF_ENERGY_SCALE*params.x*params.x;
#endif
#ifdef INCLUDE_LJPME
        const real sig3 = params.y*params.y*params.y;
        energy += LJPME_SELF_ENERGY_SCALE*sig3*sig3*params.z;
#endif
#endif
    }
#ifdef HAS_EXCEPTIONS
    for (int i = GLOBAL_ID; i < numExceptions; i += GLOBAL_SIZE) {
        float4 params = baseExceptionParams[i];
#ifdef HAS_EXCEPTION_OFFSETS
        const int start = exceptionOffsetIndices[i], end = exceptionOffsetIndices[i+1];
        for (int j = start; j < end; j++) {
            const float4 offset = exceptionParamOffsets[j];
            const real value = globalParams[(int) offset.w];
            params.x += value*offset.x;
            params.y += value*offset.y;
            params.z += value*offset.z;
        }
#endif
        exceptionParams[i] = (float4) ((float) (ONE_4PI_EPS0*params.x), (float) params.y, (float) (4*params.z), 0);
    }
#endif
    if (includeSelfEnergy)
        energyBuffer[GLOBAL_ID] += energy;
}

/**
 * Parameters of the reciprocal-space corrections of excluded pairs:
 * (ONE_4PI_EPS0 q1 q2, sigma product, epsilon product, 0) with the per-atom
 * values (sigma/2, 2 sqrt(epsilon)), the last two only under LJ-PME.
 */
KERNEL void computeExclusionParameters(GLOBAL const real4* RESTRICT posq, GLOBAL const real* RESTRICT charge, GLOBAL const float2* RESTRICT sigmaEpsilon,
        int numExclusions, GLOBAL const int2* RESTRICT exclusionAtoms, GLOBAL float4* RESTRICT exclusionParams) {
    for (int i = GLOBAL_ID; i < numExclusions; i += GLOBAL_SIZE) {
        const int2 atoms = exclusionAtoms[i];
#ifdef USE_POSQ_CHARGES
        const real chargeProd = posq[atoms.x].w*posq[atoms.y].w;
#else
        const real chargeProd = charge[atoms.x]*charge[atoms.y];
#endif
#ifdef INCLUDE_LJPME_EXCEPTIONS
        const float2 sigEps1 = sigmaEpsilon[atoms.x];
        const float2 sigEps2 = sigmaEpsilon[atoms.y];
        const float sigma = sigEps1.x*sigEps2.x;
        const float epsilon = sigEps1.y*sigEps2.y;
#else
        const float sigma = 0;
        const float epsilon = 0;
#endif
        exclusionParams[i] = (float4) ((float) (ONE_4PI_EPS0*chargeProd), sigma, epsilon, 0);
    }
}
