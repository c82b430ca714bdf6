/**
 * Stream compaction of VarnCompact: the elements of dIn whose flag in dValid
 * is nonzero are copied, in input order, to the front of dOut.
 *
 * Both kernels run in work groups of exactly 128 work items, and with the
 * same number G of groups. Group g owns the contiguous range of
 * ceil(len / G) elements starting at g * ceil(len / G): countElts counts the
 * valid elements of each range, moveValidElementsStaged then writes each
 * range's valid elements after those of all earlier ranges.
 */

#define COMPACT_GROUP_SIZE 128

/**
 * Sum of the COMPACT_GROUP_SIZE entries of buffer, returned to every work
 * item. A tree reduction with barriers between its steps; under
 * WARPS_ARE_ATOMIC the last 32 work items finish without barriers, relying on
 * the lock-step execution of a warp. buffer is free again on return.
 */
unsigned int sumOverGroup(__local unsigned int* buffer) {
    const unsigned int lid = get_local_id(0);
    barrier(CLK_LOCAL_MEM_FENCE);
#ifdef WARPS_ARE_ATOMIC
    for (unsigned int step = COMPACT_GROUP_SIZE/2; step > 32; step /= 2) {
        if (lid < step)
            buffer[lid] += buffer[lid+step];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid < 32) {
        volatile __local unsigned int* warp = buffer;
        warp[lid] += warp[lid+32];
        warp[lid] += warp[lid+16];
        warp[lid] += warp[lid+8];
        warp[lid] += warp[lid+4];
        warp[lid] += warp[lid+2];
        warp[lid] += warp[lid+1];
    }
#else
    for (unsigned int step = COMPACT_GROUP_SIZE/2; step > 0; step /= 2) {
        if (lid < step)
            buffer[lid] += buffer[lid+step];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
#endif
    barrier(CLK_LOCAL_MEM_FENCE);
    const unsigned int sum = buffer[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    return sum;
}

/** The count of valid elements in each group's range goes to dgBlockCounts[group]. */
__kernel void countElts(__global unsigned int* restrict dgBlockCounts, __global const unsigned int* restrict dValid,
        const unsigned int len, __local unsigned int* restrict dsCount) {
    const unsigned int rangeSize = (len+get_num_groups(0)-1)/get_num_groups(0);
    const unsigned int start = get_group_id(0)*rangeSize;
    const unsigned int end = min(start+rangeSize, len);
    unsigned int count = 0;
    for (unsigned int i = start+get_local_id(0); i < end; i += COMPACT_GROUP_SIZE)
        if (dValid[i] != 0)
            count++;
    dsCount[get_local_id(0)] = count;
    const unsigned int total = sumOverGroup(dsCount);
    if (get_local_id(0) == 0)
        dgBlockCounts[get_group_id(0)] = total;
}

/**
 * Each group first sums the counts of the groups before it, its output
 * offset. It then walks its range in chunks of 128: the chunk's values and
 * flags are loaded into local memory, an exclusive prefix sum of the flags
 * (a doubling scan alternating between sBuffer1 and sBuffer2) gives each
 * valid value its place, the valid values are packed at the front of
 * sValues, copied to dOut at the running offset, and the offset advances by
 * the chunk's count. The last group writes the final offset, the number of
 * valid elements, to numValid[0].
 */
__kernel void moveValidElementsStaged(__global const unsigned int* restrict dIn, __global unsigned int* restrict dOut,
        __global const unsigned int* restrict dValid, __global const unsigned int* restrict dgBlockCounts,
        const unsigned int len, __global unsigned int* restrict numValid, __local unsigned int* restrict sValues,
        __local unsigned int* restrict sBuffer1, __local unsigned int* restrict sBuffer2) {
    const unsigned int lid = get_local_id(0);
    const unsigned int group = get_group_id(0);

    // Output offset of this group.
    unsigned int offset = 0;
    for (unsigned int first = 0; first < group; first += COMPACT_GROUP_SIZE) {
        const unsigned int index = first+lid;
        sBuffer1[lid] = (index < group ? dgBlockCounts[index] : 0);
        offset += sumOverGroup(sBuffer1);
    }

    const unsigned int rangeSize = (len+get_num_groups(0)-1)/get_num_groups(0);
    const unsigned int start = group*rangeSize;
    const unsigned int end = min(start+rangeSize, len);
    for (unsigned int chunk = start; chunk < end; chunk += COMPACT_GROUP_SIZE) {
        const unsigned int index = chunk+lid;
        const bool valid = (index < end && dValid[index] != 0);
        const unsigned int value = (valid ? dIn[index] : 0);
        __local unsigned int* in = sBuffer1;
        __local unsigned int* out = sBuffer2;
        in[lid] = (valid ? 1 : 0);
        barrier(CLK_LOCAL_MEM_FENCE);
        // Inclusive scan; the exclusive sum is it minus the item's own flag.
        for (unsigned int step = 1; step < COMPACT_GROUP_SIZE; step *= 2) {
            out[lid] = (lid >= step ? in[lid]+in[lid-step] : in[lid]);
            barrier(CLK_LOCAL_MEM_FENCE);
            __local unsigned int* swap = in;
            in = out;
            out = swap;
        }
        const unsigned int inclusive = in[lid];
        const unsigned int chunkCount = in[COMPACT_GROUP_SIZE-1];
        if (valid)
            sValues[inclusive-1] = value;
        barrier(CLK_LOCAL_MEM_FENCE);
        if (lid < chunkCount)
            dOut[offset+lid] = sValues[lid];
        offset += chunkCount;
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (group == get_num_groups(0)-1 && lid == 0)
        numValid[0] = offset;
}
