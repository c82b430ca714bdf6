/**
 * Utility kernels of the device context: buffer clearing, force and energy
 * reductions, charges, and the native-math accuracy probe. Every kernel
 * covers its work with a loop from its global id in steps of the global size.
 */

/**
 * Zero size 4-byte words: int4 stores for the bulk, then the last size mod 4
 * words one at a time by work item 0.
 */
void clearSingleBuffer(GLOBAL int* RESTRICT buffer, int size) {
    int sizeDiv4 = size/4;
    GLOBAL int4* buffer4 = (GLOBAL int4*) buffer;
#ifdef CONTIGUOUS_RANGES
    // Each work item zeroes one contiguous range: a CPU thread runs the items
    // of a group one after the other, so strided stores would touch every
    // cache line several times.
    int chunk = (sizeDiv4+GLOBAL_SIZE-1)/GLOBAL_SIZE;
    int start = GLOBAL_ID*chunk;
    int end = min(start+chunk, sizeDiv4);
    for (int index = start; index < end; index++)
        buffer4[index] = (int4) 0;
#else
    for (int index = GLOBAL_ID; index < sizeDiv4; index += GLOBAL_SIZE)
        buffer4[index] = (int4) 0;
#endif
    if (GLOBAL_ID == 0)
        for (int i = sizeDiv4*4; i < size; i++)
            buffer[i] = 0;
}

KERNEL void clearBuffer(GLOBAL int* RESTRICT buffer, int size) {
    clearSingleBuffer(buffer, size);
}

KERNEL void clearTwoBuffers(GLOBAL int* RESTRICT buffer1, int size1, GLOBAL int* RESTRICT buffer2, int size2) {
    clearSingleBuffer(buffer1, size1);
    clearSingleBuffer(buffer2, size2);
}

KERNEL void clearThreeBuffers(GLOBAL int* RESTRICT buffer1, int size1, GLOBAL int* RESTRICT buffer2, int size2, GLOBAL int* RESTRICT buffer3, int size3) {
    clearSingleBuffer(buffer1, size1);
    clearSingleBuffer(buffer2, size2);
    clearSingleBuffer(buffer3, size3);
}

KERNEL void clearFourBuffers(GLOBAL int* RESTRICT buffer1, int size1, GLOBAL int* RESTRICT buffer2, int size2, GLOBAL int* RESTRICT buffer3, int size3,
        GLOBAL int* RESTRICT buffer4, int size4) {
    clearSingleBuffer(buffer1, size1);
    clearSingleBuffer(buffer2, size2);
    clearSingleBuffer(buffer3, size3);
    clearSingleBuffer(buffer4, size4);
}

KERNEL void clearFiveBuffers(GLOBAL int* RESTRICT buffer1, int size1, GLOBAL int* RESTRICT buffer2, int size2, GLOBAL int* RESTRICT buffer3, int size3,
        GLOBAL int* RESTRICT buffer4, int size4, GLOBAL int* RESTRICT buffer5, int size5) {
    clearSingleBuffer(buffer1, size1);
    clearSingleBuffer(buffer2, size2);
    clearSingleBuffer(buffer3, size3);
    clearSingleBuffer(buffer4, size4);
    clearSingleBuffer(buffer5, size5);
}

KERNEL void clearSixBuffers(GLOBAL int* RESTRICT buffer1, int size1, GLOBAL int* RESTRICT buffer2, int size2, GLOBAL int* RESTRICT buffer3, int size3,
        GLOBAL int* RESTRICT buffer4, int size4, GLOBAL int* RESTRICT buffer5, int size5, GLOBAL int* RESTRICT buffer6, int size6) {
    clearSingleBuffer(buffer1, size1);
    clearSingleBuffer(buffer2, size2);
    clearSingleBuffer(buffer3, size3);
    clearSingleBuffer(buffer4, size4);
    clearSingleBuffer(buffer5, size5);
    clearSingleBuffer(buffer6, size6);
}

/**
 * Sum numBuffers consecutive blocks of bufferSize real4 forces into block 0,
 * and write the sum in fixed point (x, y and z blocks of bufferSize entries)
 * over longBuffer.
 */
KERNEL void reduceReal4Buffer(GLOBAL real4* RESTRICT buffer, GLOBAL long* RESTRICT longBuffer, int bufferSize, int numBuffers) {
    for (int index = GLOBAL_ID; index < bufferSize; index += GLOBAL_SIZE) {
        real4 sum = buffer[index];
        for (int i = 1; i < numBuffers; i++)
            sum += buffer[index+i*bufferSize];
        buffer[index] = sum;
        longBuffer[index] = realToFixedPoint(sum.x);
        longBuffer[index+bufferSize] = realToFixedPoint(sum.y);
        longBuffer[index+2*bufferSize] = realToFixedPoint(sum.z);
    }
}

/**
 * Fold the fixed-point forces and every real4 block into one total, stored
 * both in block 0 of buffer and in longBuffer.
 */
KERNEL void reduceForces(GLOBAL long* RESTRICT longBuffer, GLOBAL real4* RESTRICT buffer, int bufferSize, int numBuffers
#ifdef PAIR_FORCE_COPY_BLOCK
        , GLOBAL const long* RESTRICT pairForceCopies, int numPairForceCopies, GLOBAL const unsigned int* RESTRICT pairForceCopyEpochs,
        unsigned int pairForceCopyEpoch
#endif
        ) {
    const real scale = 1/(real) 4294967296;
#ifdef PAIR_FORCE_COPY_BLOCK
    // Whole blocks of PAIR_FORCE_COPY_BLOCK atoms per work item, with the pair
    // kernel's fixed-point copies of the blocks written in this evaluation:
    // integer sums, exact in any order, so the total is the one the shared
    // buffer's atomic adds give.
    const int numBlocks = bufferSize/PAIR_FORCE_COPY_BLOCK;
    const int blocksPerItem = (numBlocks+GLOBAL_SIZE-1)/GLOBAL_SIZE;
    const int endBlock = min((int) (GLOBAL_ID+1)*blocksPerItem, numBlocks);
    for (int block = GLOBAL_ID*blocksPerItem; block < endBlock; block++) {
        const int first = block*PAIR_FORCE_COPY_BLOCK;
        ulong fx[PAIR_FORCE_COPY_BLOCK], fy[PAIR_FORCE_COPY_BLOCK], fz[PAIR_FORCE_COPY_BLOCK];
        for (int i = 0; i < PAIR_FORCE_COPY_BLOCK; i++) {
            fx[i] = (ulong) longBuffer[first+i];
            fy[i] = (ulong) longBuffer[first+i+bufferSize];
            fz[i] = (ulong) longBuffer[first+i+2*bufferSize];
        }
        for (int c = 0; c < numPairForceCopies; c++)
            if (pairForceCopyEpochs[c*numBlocks+block] == pairForceCopyEpoch) {
                GLOBAL const long* copy = pairForceCopies+(size_t) c*3*bufferSize+first;
                for (int i = 0; i < PAIR_FORCE_COPY_BLOCK; i++) {
                    fx[i] += (ulong) copy[i];
                    fy[i] += (ulong) copy[i+bufferSize];
                    fz[i] += (ulong) copy[i+2*bufferSize];
                }
            }
        for (int i = 0; i < PAIR_FORCE_COPY_BLOCK; i++) {
            const int index = first+i;
            real4 sum = (real4) (scale*(long) fx[i], scale*(long) fy[i], scale*(long) fz[i], 0);
            for (int j = 0; j < numBuffers; j++)
                sum += buffer[index+j*bufferSize];
            buffer[index] = sum;
            longBuffer[index] = realToFixedPoint(sum.x);
            longBuffer[index+bufferSize] = realToFixedPoint(sum.y);
            longBuffer[index+2*bufferSize] = realToFixedPoint(sum.z);
        }
    }
#else
#ifdef CONTIGUOUS_RANGES
    int chunk = (bufferSize+GLOBAL_SIZE-1)/GLOBAL_SIZE;
    int end = min((int) (GLOBAL_ID+1)*chunk, bufferSize);
    for (int index = GLOBAL_ID*chunk; index < end; index++) {
#else
    for (int index = GLOBAL_ID; index < bufferSize; index += GLOBAL_SIZE) {
#endif
        real4 sum = (real4) (scale*longBuffer[index], scale*longBuffer[index+bufferSize], scale*longBuffer[index+2*bufferSize], 0);
        for (int i = 0; i < numBuffers; i++)
            sum += buffer[index+i*bufferSize];
        buffer[index] = sum;
        longBuffer[index] = realToFixedPoint(sum.x);
        longBuffer[index+bufferSize] = realToFixedPoint(sum.y);
        longBuffer[index+2*bufferSize] = realToFixedPoint(sum.z);
    }
#endif
}

/**
 * Sum every entry of energyBuffer into result[0]. Launched as exactly one work
 * group of workGroupSize items; tempBuffer holds one mixed per item.
 */
KERNEL void reduceEnergy(GLOBAL const mixed* RESTRICT energyBuffer, GLOBAL mixed* RESTRICT result, int bufferSize, int workGroupSize, LOCAL mixed* tempBuffer) {
    const unsigned int thread = LOCAL_ID;
    mixed sum = 0;
    for (unsigned int index = thread; index < bufferSize; index += LOCAL_SIZE)
        sum += energyBuffer[index];
#ifdef VENDOR_APPLE
    // Each SIMD group of 32 items adds its sums first; the group sums, stored
    // at ids that are multiples of 32, are then combined in a tree.
    sum = sub_group_reduce_add(sum);
    if (simd_is_first())
        tempBuffer[thread] = sum;
    for (int i = 32; i < workGroupSize; i *= 2) {
        SYNC_THREADS;
        if (simd_is_first() && thread%(i*2) == 0 && thread+i < workGroupSize)
            tempBuffer[thread] += tempBuffer[thread+i];
    }
#else
    tempBuffer[thread] = sum;
    for (int i = 1; i < workGroupSize; i *= 2) {
        SYNC_THREADS;
        if (thread%(i*2) == 0 && thread+i < workGroupSize)
            tempBuffer[thread] += tempBuffer[thread+i];
    }
#endif
    if (thread == 0)
        *result = tempBuffer[0];
}

/**
 * Store the charge of the atom at each sorted position in the w component of
 * its position.
 */
KERNEL void setCharges(GLOBAL real* RESTRICT charges, GLOBAL real4* RESTRICT posq, GLOBAL int* RESTRICT atomOrder, int numAtoms) {
    for (int i = GLOBAL_ID; i < numAtoms; i += GLOBAL_SIZE)
        posq[i].w = charges[atomOrder[i]];
}

/**
 * Evaluate the native math functions at each probe value; the host compares
 * them with exact results to decide which ones are accurate enough.
 */
KERNEL void determineNativeAccuracy(GLOBAL float8* RESTRICT values, int numValues) {
    for (int i = GLOBAL_ID; i < numValues; i += GLOBAL_SIZE) {
        float v = values[i].s0;
        values[i] = (float8) (v, native_sqrt(v), native_rsqrt(v), native_recip(v), native_exp(v), native_log(v), 0.0f, 0.0f);
    }
}
