/**
 * Fixed kernels of the custom integrator: deterministic sums of one term per
 * atom, the application of constrained position changes, and uniform random
 * numbers in (0, 1].
 */

/** One work group of WORK_GROUP_SIZE items: strided partial sums, then a pairwise tree. */
KERNEL void computeFloatSum(GLOBAL const float* RESTRICT sumBuffer, GLOBAL float* RESTRICT result, int bufferSize) {
    LOCAL float tempBuffer[WORK_GROUP_SIZE];
    const unsigned int thread = LOCAL_ID;
    const unsigned int localSize = LOCAL_SIZE;
    float sum = 0;
    for (unsigned int index = thread; index < bufferSize; index += localSize)
        sum += sumBuffer[index];
    tempBuffer[thread] = sum;
    for (int i = 1; i < WORK_GROUP_SIZE; i *= 2) {
        SYNC_THREADS;
        if (thread%(i*2) == 0 && thread+i < WORK_GROUP_SIZE)
            tempBuffer[thread] += tempBuffer[thread+i];
    }
    if (thread == 0)
        result[0] = tempBuffer[0];
}

#ifdef SUPPORTS_DOUBLE_PRECISION
KERNEL void computeDoubleSum(GLOBAL const double* RESTRICT sumBuffer, GLOBAL double* RESTRICT result, int bufferSize) {
    LOCAL double tempBuffer[WORK_GROUP_SIZE];
    const unsigned int thread = LOCAL_ID;
    const unsigned int localSize = LOCAL_SIZE;
    double sum = 0;
    for (unsigned int index = thread; index < bufferSize; index += localSize)
        sum += sumBuffer[index];
    tempBuffer[thread] = sum;
    for (int i = 1; i < WORK_GROUP_SIZE; i *= 2) {
        SYNC_THREADS;
        if (thread%(i*2) == 0 && thread+i < WORK_GROUP_SIZE)
            tempBuffer[thread] += tempBuffer[thread+i];
    }
    if (thread == 0)
        result[0] = tempBuffer[0];
}
#endif

/** Move the pending changes of "posDelta" into the positions and clear them. */
KERNEL void applyPositionDeltas(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, GLOBAL mixed4* RESTRICT posDelta) {
    for (int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
#ifdef USE_MIXED_PRECISION
        real4 pos1 = posq[index];
        real4 pos2 = posqCorrection[index];
        mixed4 pos = make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
        real4 pos = posq[index];
#endif
        mixed4 delta = posDelta[index];
        pos.x += delta.x;
        pos.y += delta.y;
        pos.z += delta.z;
#ifdef USE_MIXED_PRECISION
        posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
        posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
        posq[index] = pos;
#endif
        posDelta[index] = make_mixed4(0, 0, 0, 0);
    }
}

/** Three uniform values per element from a combined congruential, shift-register and carry generator. */
KERNEL void generateRandomNumbers(int numValues, GLOBAL float4* RESTRICT random, GLOBAL uint4* RESTRICT seed) {
    uint4 state = seed[GLOBAL_ID];
    unsigned int carry = 0;
    for (int index = GLOBAL_ID; index < numValues; index += GLOBAL_SIZE) {
        float values[3];
        for (int i = 0; i < 3; i++) {
            state.x = state.x*69069+1;
            state.y ^= state.y<<13;
            state.y ^= state.y>>17;
            state.y ^= state.y<<5;
            unsigned int k = (state.z>>2)+(state.w>>3)+(carry>>2);
            unsigned int m = state.w+state.w+state.z+carry;
            state.z = state.w;
            state.w = m;
            carry = k>>30;
            values[i] = (float) max(state.x+state.y+state.w, 1u)/(float) 0xffffffff;
        }
        random[index] = (float4) (values[0], values[1], values[2], 0);
    }
    seed[GLOBAL_ID] = state;
}
