/**
 * Device sort of VarnSort. The host replaces these tokens before compiling:
 *   DATA_TYPE, KEY_TYPE   device types of an element and of its key;
 *   SORT_KEY              the key of the element named value;
 *   MIN_KEY, MAX_KEY      the smallest and the largest key;
 *   UNIFORM               1 when keys are spread evenly over their range, else 0.
 * The trait's sentinel element (MAX_VALUE) is substituted as well but not
 * needed: buckets are sorted without padding.
 *
 * Every loop that contains a barrier has bounds that are the same for all
 * work items of the group, so each barrier is reached by all of them. The
 * work-item functions are read once into constants at the top of a kernel:
 * PoCL miscompiles a barrier loop whose condition calls get_local_size().
 */

inline KEY_TYPE getValue(DATA_TYPE value) {
    return SORT_KEY;
}

/**
 * Bitonic network for a list of any length n, run by every work item of a
 * group on elements 0 ... n-1 of list. Positions n and beyond behave as if
 * they held keys above every real one: the directions are chosen so that the
 * block holding them is always ascending, so no comparison with them is ever
 * needed and they are never touched. For k = 2, 4, ... below 2n and
 * j = k/2, ..., 1, element i and its partner i^j (when greater than i and
 * inside the list) are put in order, ascending when (i & k) is 0, the
 * direction being flipped once for every power of two m with 2k <= m < 2n
 * and (i & m) equal to 0. The network ends with a barrier.
 */
#define DEFINE_ANY_LENGTH_SORT(NAME, SPACE, FENCE) \
void NAME(SPACE DATA_TYPE* list, unsigned int n) { \
    const unsigned int lid = get_local_id(0); \
    const unsigned int groupSize = get_local_size(0); \
    for (unsigned int k = 2; k < 2*n; k *= 2) { \
        for (unsigned int j = k/2; j > 0; j /= 2) { \
            for (unsigned int i = lid; i < n; i += groupSize) { \
                unsigned int partner = i^j; \
                if (partner > i && partner < n) { \
                    bool ascending = ((i&k) == 0); \
                    for (unsigned int m = 2*k; m < 2*n; m *= 2) \
                        if ((i&m) == 0) \
                            ascending = !ascending; \
                    DATA_TYPE a = list[i]; \
                    DATA_TYPE b = list[partner]; \
                    if ((getValue(a) > getValue(b)) == ascending) { \
                        list[i] = b; \
                        list[partner] = a; \
                    } \
                } \
            } \
            barrier(FENCE); \
        } \
    } \
}

DEFINE_ANY_LENGTH_SORT(sortLocalList, __local, CLK_LOCAL_MEM_FENCE)
DEFINE_ANY_LENGTH_SORT(sortGlobalList, __global, CLK_GLOBAL_MEM_FENCE)

/**
 * Sort a whole list in one work group: load it into local memory (length
 * elements), sort it there, write it back.
 */
__kernel void sortShortList(__global DATA_TYPE* restrict data, unsigned int length, __local DATA_TYPE* dataBuffer) {
    const unsigned int lid = get_local_id(0);
    const unsigned int groupSize = get_local_size(0);
    for (unsigned int i = lid; i < length; i += groupSize)
        dataBuffer[i] = data[i];
    barrier(CLK_LOCAL_MEM_FENCE);
    sortLocalList(dataBuffer, length);
    for (unsigned int i = lid; i < length; i += groupSize)
        data[i] = dataBuffer[i];
}

/**
 * Stable sort of a short list by ranking: each work item takes one element,
 * counts the elements with a smaller key and those with an equal key at a
 * lower index, and writes its element to that rank of dataOut. The list is
 * streamed through local memory 64 elements at a time. A work item past the
 * end reads element 0 so that it joins every barrier, and writes nothing.
 */
__kernel void sortShortList2(__global const DATA_TYPE* restrict dataIn, __global DATA_TYPE* restrict dataOut, unsigned int length) {
    __local DATA_TYPE dataBuffer[64];
    const unsigned int lid = get_local_id(0);
    const unsigned int groupSize = get_local_size(0);
    const unsigned int globalSize = get_global_size(0);
    for (unsigned int blockStart = get_group_id(0)*groupSize; blockStart < length; blockStart += globalSize) {
        const unsigned int index = blockStart+lid;
        const DATA_TYPE value = dataIn[index < length ? index : 0];
        const KEY_TYPE key = getValue(value);
        unsigned int rank = 0;
        for (unsigned int chunk = 0; chunk < length; chunk += 64) {
            barrier(CLK_LOCAL_MEM_FENCE);
            const unsigned int chunkSize = min(64u, length-chunk);
            for (unsigned int i = lid; i < chunkSize; i += groupSize)
                dataBuffer[i] = dataIn[chunk+i];
            barrier(CLK_LOCAL_MEM_FENCE);
            for (unsigned int i = 0; i < chunkSize; i++) {
                const KEY_TYPE other = getValue(dataBuffer[i]);
                if (other < key || (other == key && chunk+i < index))
                    rank++;
            }
        }
        if (index < length)
            dataOut[rank] = value;
    }
}

/**
 * One work group. With UNIFORM, finds the smallest and largest key (range[0],
 * range[1]): a strided pass per work item, then a pairwise tree reduction in
 * minBuffer and maxBuffer (one entry per work item). In every case it then
 * zeroes the bucket counts.
 */
__kernel void computeRange(__global const DATA_TYPE* restrict data, unsigned int length, __global KEY_TYPE* restrict range,
        __local KEY_TYPE* restrict minBuffer, __local KEY_TYPE* restrict maxBuffer, unsigned int numBuckets,
        __global unsigned int* restrict bucketOffset) {
    const unsigned int lid = get_local_id(0);
    const unsigned int groupSize = get_local_size(0);
#if UNIFORM
    KEY_TYPE minimum = MAX_KEY;
    KEY_TYPE maximum = MIN_KEY;
    for (unsigned int i = lid; i < length; i += groupSize) {
        const KEY_TYPE key = getValue(data[i]);
        minimum = (key < minimum ? key : minimum);
        maximum = (key > maximum ? key : maximum);
    }
    minBuffer[lid] = minimum;
    maxBuffer[lid] = maximum;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (unsigned int step = 1; step < groupSize; step *= 2) {
        if ((lid & (2*step-1)) == 0 && lid+step < groupSize) {
            const KEY_TYPE otherMin = minBuffer[lid+step];
            const KEY_TYPE otherMax = maxBuffer[lid+step];
            minBuffer[lid] = (otherMin < minBuffer[lid] ? otherMin : minBuffer[lid]);
            maxBuffer[lid] = (otherMax > maxBuffer[lid] ? otherMax : maxBuffer[lid]);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid == 0) {
        range[0] = minBuffer[0];
        range[1] = maxBuffer[0];
    }
#endif
    for (unsigned int i = lid; i < numBuckets; i += groupSize)
        bucketOffset[i] = 0;
}

/**
 * Uniform keys: the key range (as float) is cut into numBuckets buckets of
 * equal width; the last bucket also takes what rounding puts beyond it, and
 * an empty range puts everything into bucket 0. Each element counts itself
 * into its bucket; the old count is its position in the bucket.
 */
__kernel void assignElementsToBuckets(__global const DATA_TYPE* restrict data, unsigned int length, unsigned int numBuckets,
        __global const KEY_TYPE* restrict range, __global unsigned int* restrict bucketOffset,
        __global unsigned int* restrict bucketOfElement, __global unsigned int* restrict offsetInBucket) {
#ifdef AMD_ATOMIC_WORK_AROUND
    // Never executes (numBuckets is at least 1); a plain write to the counted
    // buffer makes some compilers treat the atomics below correctly.
    if (numBuckets == 0)
        ((__global char*) bucketOffset)[0] = 0;
#endif
    const float minValue = (float) range[0];
    const float maxValue = (float) range[1];
    const float bucketWidth = (maxValue-minValue)/numBuckets;
    for (unsigned int index = get_global_id(0); index < length; index += get_global_size(0)) {
        const float key = (float) getValue(data[index]);
        unsigned int bucketIndex = 0;
        if (bucketWidth > 0) {
            const float position = (key-minValue)/bucketWidth;
            bucketIndex = (position < numBuckets-1 ? (unsigned int) position : numBuckets-1);
        }
        offsetInBucket[index] = atom_inc(&bucketOffset[bucketIndex]);
        bucketOfElement[index] = bucketIndex;
    }
}

/**
 * Keys of unknown distribution: every work group samples the same 64 keys,
 * sorts them and builds the same 8-segment piecewise-linear map from key to
 * bucket. Segment bounds are the sorted samples 5, 10, 20, ..., 60, widened
 * at both ends by a fifth of the outermost spans; segment s starts at bucket
 * (2s+1) numBuckets / 16. The map is nondecreasing in the key, which is what
 * makes the bucket sort correct; keys below the first bound go to bucket 0,
 * keys beyond the last to bucket numBuckets-1.
 */
__kernel void assignElementsToBuckets2(__global const DATA_TYPE* restrict data, unsigned int length, unsigned int numBuckets,
        __global const KEY_TYPE* restrict range, __global unsigned int* restrict bucketOffset,
        __global unsigned int* restrict bucketOfElement, __global unsigned int* restrict offsetInBucket) {
    __local KEY_TYPE samples[64];
    __local float bounds[9];
    __local float scale[8];
    __local unsigned int base[9];
#ifdef AMD_ATOMIC_WORK_AROUND
    if (numBuckets == 0)
        ((__global char*) bucketOffset)[0] = 0;
#endif
    const unsigned int lid = get_local_id(0);
    const unsigned int groupSize = get_local_size(0);
    for (unsigned int i = lid; i < 64; i += groupSize)
        samples[i] = getValue(data[(unsigned int) (((unsigned long) i*length)/64)]);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (unsigned int k = 2; k <= 64; k *= 2) {
        for (unsigned int j = k/2; j > 0; j /= 2) {
            for (unsigned int i = lid; i < 64; i += groupSize) {
                const unsigned int partner = i^j;
                if (partner > i) {
                    const bool ascending = ((i&k) == 0);
                    const KEY_TYPE a = samples[i];
                    const KEY_TYPE b = samples[partner];
                    if ((a > b) == ascending) {
                        samples[i] = b;
                        samples[partner] = a;
                    }
                }
            }
            barrier(CLK_LOCAL_MEM_FENCE);
        }
    }
    if (lid == 0) {
        const float first = (float) samples[0];
        const float last = (float) samples[63];
        bounds[0] = first-0.2f*((float) samples[5]-first);
        bounds[1] = (float) samples[5];
        bounds[2] = (float) samples[10];
        bounds[3] = (float) samples[20];
        bounds[4] = (float) samples[30];
        bounds[5] = (float) samples[40];
        bounds[6] = (float) samples[50];
        bounds[7] = (float) samples[60];
        bounds[8] = last+0.2f*(last-(float) samples[58]);
        for (unsigned int s = 0; s < 8; s++)
            base[s] = (unsigned int) (((unsigned long) (2*s+1)*numBuckets)/16);
        base[8] = numBuckets;
        for (unsigned int s = 0; s < 8; s++) {
            const float width = bounds[s+1]-bounds[s];
            scale[s] = (width > 0 ? (base[s+1]-base[s])/width : 0.0f);
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    for (unsigned int index = get_global_id(0); index < length; index += get_global_size(0)) {
        const float key = (float) getValue(data[index]);
        unsigned int segment = 7;
        for (unsigned int s = 0; s < 7; s++)
            if (key <= bounds[s+1]) {
                segment = s;
                break;
            }
        const float position = base[segment]+(key-bounds[segment])*scale[segment];
        unsigned int bucketIndex = 0;
        if (position > 0)
            bucketIndex = (position < numBuckets-1 ? (unsigned int) position : numBuckets-1);
        offsetInBucket[index] = atom_inc(&bucketOffset[bucketIndex]);
        bucketOfElement[index] = bucketIndex;
    }
}

/**
 * One work group turns the bucket counts into inclusive running totals, in
 * chunks of the group's size (a doubling scan in buffer, one entry per work
 * item), carrying each chunk's total into the next. Afterwards
 * bucketOffset[b] is the end of bucket b.
 */
__kernel void computeBucketPositions(unsigned int numBuckets, __global unsigned int* restrict bucketOffset, __local unsigned int* restrict buffer) {
    const unsigned int lid = get_local_id(0);
    const unsigned int size = get_local_size(0);
    unsigned int carry = 0;
    for (unsigned int start = 0; start < numBuckets; start += size) {
        const unsigned int index = start+lid;
        buffer[lid] = (index < numBuckets ? bucketOffset[index] : 0);
        barrier(CLK_LOCAL_MEM_FENCE);
        for (unsigned int step = 1; step < size; step *= 2) {
            const unsigned int add = (lid >= step ? buffer[lid-step] : 0);
            barrier(CLK_LOCAL_MEM_FENCE);
            buffer[lid] += add;
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        if (index < numBuckets)
            bucketOffset[index] = buffer[lid]+carry;
        carry += buffer[size-1];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

/** Move each element to its place in "buckets": the start of its bucket plus its offset in it. */
__kernel void copyDataToBuckets(__global const DATA_TYPE* restrict data, __global DATA_TYPE* restrict buckets, unsigned int length,
        __global const unsigned int* restrict bucketOffset, __global const unsigned int* restrict bucketOfElement,
        __global const unsigned int* restrict offsetInBucket) {
    for (unsigned int index = get_global_id(0); index < length; index += get_global_size(0)) {
        const unsigned int bucketIndex = bucketOfElement[index];
        const unsigned int start = (bucketIndex == 0 ? 0 : bucketOffset[bucketIndex-1]);
        buckets[start+offsetInBucket[index]] = data[index];
    }
}

/**
 * Work group g sorts buckets g, g+G, ... and writes them to data at their
 * final places. A bucket that fits the group is sorted in local memory
 * (buffer: one element per work item); a larger one is copied to data and
 * sorted there. Only a bucket's own elements take part, so no sentinel
 * element can displace a real one whose key equals it.
 */
__kernel void sortBuckets(__global DATA_TYPE* restrict data, __global const DATA_TYPE* restrict buckets, unsigned int numBuckets,
        __global const unsigned int* restrict bucketOffset, __local DATA_TYPE* restrict buffer) {
    const unsigned int lid = get_local_id(0);
    const unsigned int groupSize = get_local_size(0);
    const unsigned int numGroups = get_num_groups(0);
    for (unsigned int bucketIndex = get_group_id(0); bucketIndex < numBuckets; bucketIndex += numGroups) {
        const unsigned int start = (bucketIndex == 0 ? 0 : bucketOffset[bucketIndex-1]);
        const unsigned int size = bucketOffset[bucketIndex]-start;
        if (size <= groupSize) {
            for (unsigned int i = lid; i < size; i += groupSize)
                buffer[i] = buckets[start+i];
            barrier(CLK_LOCAL_MEM_FENCE);
            sortLocalList(buffer, size);
            for (unsigned int i = lid; i < size; i += groupSize)
                data[start+i] = buffer[i];
        }
        else {
            for (unsigned int i = lid; i < size; i += groupSize)
                data[start+i] = buckets[start+i];
            barrier(CLK_GLOBAL_MEM_FENCE);
            sortGlobalList(data+start, size);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}
