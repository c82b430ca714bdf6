/*
 * Sorts a device array by launching OpenCL kernels whose text is specialised for one element type.
 * computeSizes turns device limits and the list length into work-group sizes, a bucket count and a
 * choice of path. The constructor builds the kernels first, because two of those limits are
 * properties of built kernels, and then allocates work arrays to match. sort tries the
 * single-launch short path if it was chosen, and otherwise runs five bucket stages in a fixed
 * order that pass their results through the shared work arrays.
 */
#include "VarnSort.h"
#include "VarnContext.h"
#include "VarnKernelSources.h"
#include "raduvo/RaduVOException.h"
#include <algorithm>
#include <map>

using namespace RaduVO;
using namespace std;

// For 10000 elements of 8 bytes, 32768 bytes of local memory, 32 thread blocks, work-group limits
// of 256 and a non-NVIDIA vendor, the short-list bound is 1024, so buckets are used:
// sortKernelSize is 128, a bucket aims at 64 elements, numBuckets is 156 and positionsKernelSize
// drops from 256 to 156.
VarnSort::Sizes VarnSort::computeSizes(const DeviceLimits& limits, unsigned int length, int dataSize) {
    Sizes sizes;
    const unsigned long long threadBlockElements = 64ULL*(unsigned long long) max(limits.numThreadBlocks, 0);
    // Counted in elements and held to half the local memory: 32768 bytes at 8 bytes each give
    // 2048.
    const unsigned long long maxLocalBuffer = (limits.localMemSize/(unsigned long long) max(dataSize, 1))/2;
    const bool isNvidia = (limits.vendor.compare(0, 6, "NVIDIA") == 0);
    // The larger limit wins, so a list admitted by its thread blocks may need more than half the
    // local memory; sort falls back to buckets if that launch throws.
    const unsigned long long maxShortList = min(max(maxLocalBuffer, threadBlockElements), isNvidia ? 3000ULL : 1024ULL);
    // Can be true while isShortList is false: with 100 thread blocks on NVIDIA, 5000 elements are
    // within 6400 but above the cap of 3000. sort tests isShortList first, so the flag then has no
    // effect.
    sizes.useShortList2 = (isNvidia && length <= threadBlockElements);
    sizes.isShortList = (maxShortList >= length);

    // Work-group sizes: powers of two up to 256 that the kernels and the
    // device accept.
    const size_t rangeLimit = min(min(limits.rangeKernelLimit, limits.maxWorkGroupSize), (size_t) 256);
    // Ends at the largest power of two within the limit: 200 gives 128, and a limit of 0 or 1
    // leaves 1.
    unsigned int rangeKernelSize = 1;
    while (2*(size_t) rangeKernelSize <= rangeLimit)
        rangeKernelSize *= 2;
    unsigned int positionsKernelSize = (unsigned int) min(min(limits.positionsKernelLimit, limits.maxWorkGroupSize), (size_t) rangeKernelSize);
    // Taken before rangeKernelSize is cut to the list length, so a small list keeps a full sort
    // group: 100 elements under a limit of 256 give a range size of 100 but a sort size of 256.
    unsigned int sortKernelSize = (sizes.isShortList ? rangeKernelSize : rangeKernelSize/2);
    rangeKernelSize = min(rangeKernelSize, length);
    if ((unsigned long long) sortKernelSize > maxLocalBuffer)
        sortKernelSize = (unsigned int) maxLocalBuffer;

    // A group of one work item is the least a launch can have. Buckets aim
    // at half a sort group; on a device whose sort group is a single work
    // item that would be zero elements, so they aim at one element instead.
    rangeKernelSize = max(rangeKernelSize, 1u);
    sortKernelSize = max(sortKernelSize, 1u);
    const unsigned int bucketSize = max(sortKernelSize/2, 1u);
    sizes.numBuckets = (length < bucketSize ? 1 : length/bucketSize);
    // More work items than buckets would have nothing to do, so the group shrinks to the bucket
    // count.
    positionsKernelSize = max(min(positionsKernelSize, sizes.numBuckets), 1u);
    sizes.rangeKernelSize = rangeKernelSize;
    sizes.positionsKernelSize = positionsKernelSize;
    sizes.sortKernelSize = sortKernelSize;
    return sizes;
}

VarnSort::VarnSort(VarnContext& context, SortTrait* trait, unsigned int length, bool uniform) :
        context(context), trait(trait), dataLength(length), uniform(uniform) {
    try {
        map<string, string> replacements;
        replacements["DATA_TYPE"] = trait->getDataType();
        replacements["KEY_TYPE"] = trait->getKeyType();
        replacements["SORT_KEY"] = trait->getSortKey();
        replacements["MIN_KEY"] = trait->getMinKey();
        replacements["MAX_KEY"] = trait->getMaxKey();
        replacements["MAX_VALUE"] = trait->getMaxValue();
        replacements["UNIFORM"] = (uniform ? "1" : "0");
        cl::Program program = context.createProgram(context.replaceStrings(VarnKernelSources::sort, replacements));
        shortListKernel = cl::Kernel(program, "sortShortList");
        shortList2Kernel = cl::Kernel(program, "sortShortList2");
        computeRangeKernel = cl::Kernel(program, "computeRange");
        // Both variants take the same seven arguments, so sort can bind them without knowing which
        // was chosen.
        assignElementsKernel = cl::Kernel(program, uniform ? "assignElementsToBuckets" : "assignElementsToBuckets2");
        computeBucketPositionsKernel = cl::Kernel(program, "computeBucketPositions");
        copyToBucketsKernel = cl::Kernel(program, "copyDataToBuckets");
        sortBucketsKernel = cl::Kernel(program, "sortBuckets");

        cl::Device& device = context.getDevice();
        DeviceLimits limits;
        limits.maxWorkGroupSize = device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>();
        limits.localMemSize = device.getInfo<CL_DEVICE_LOCAL_MEM_SIZE>();
        limits.rangeKernelLimit = computeRangeKernel.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(device);
        limits.positionsKernelLimit = computeBucketPositionsKernel.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(device);
        limits.numThreadBlocks = context.getNumThreadBlocks();
        limits.vendor = device.getInfo<CL_DEVICE_VENDOR>();
        Sizes sizes = computeSizes(limits, length, trait->getDataSize());
        rangeKernelSize = sizes.rangeKernelSize;
        positionsKernelSize = sizes.positionsKernelSize;
        sortKernelSize = sizes.sortKernelSize;
        isShortList = sizes.isShortList;
        useShortList2 = sizes.useShortList2;

        // OpenCL has no empty buffers: an empty list keeps one-element work
        // arrays that it never uses.
        const size_t arrayLength = max(length, 1u);
        // The bucket arrays are allocated even for a short list, because sort may switch to
        // buckets later and the all-pairs kernel writes its output to buckets.
        dataRange.initialize(context, 2, trait->getKeySize(), "sortDataRange", CL_MEM_READ_WRITE);
        bucketOffset.initialize(context, sizes.numBuckets, sizeof(cl_uint), "bucketOffset", CL_MEM_READ_WRITE);
        bucketOfElement.initialize(context, arrayLength, sizeof(cl_uint), "bucketOfElement", CL_MEM_READ_WRITE);
        offsetInBucket.initialize(context, arrayLength, sizeof(cl_uint), "offsetInBucket", CL_MEM_READ_WRITE);
        buckets.initialize(context, arrayLength, trait->getDataSize(), "buckets", CL_MEM_READ_WRITE);
    }
    catch (...) {
        // The destructor does not run when a constructor throws, so the owned trait has to be
        // released here; the caller must not delete it in either case.
        delete trait;
        throw;
    }
}

VarnSort::~VarnSort() {
    delete trait;
}

void VarnSort::sort(VarnArray& data) {
    // Work arrays and local buffers are sized for exactly this length and element size, so a
    // mismatch is rejected before anything is launched.
    if (data.getSize() != dataLength || data.getElementSize() != trait->getDataSize())
        throw RaduVOException("VarnSort called with different data size");
    if (dataLength == 0)
        return;
    if (isShortList) {
        // A list that turns out not to fit one work group (local memory, group
        // size) is sorted by buckets, now and from then on.
        try {
            if (useShortList2) {
                shortList2Kernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
                shortList2Kernel.setArg<cl::Buffer>(1, buckets.getDeviceBuffer());
                shortList2Kernel.setArg<cl_uint>(2, dataLength);
                context.executeKernel(shortList2Kernel, dataLength);
                // The ranking cannot overwrite its own input, so the result lands in buckets and
                // is copied back.
                buckets.copyTo(data);
            }
            else {
                shortListKernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
                shortListKernel.setArg<cl_uint>(1, dataLength);
                shortListKernel.setArg(2, cl::Local((size_t) dataLength*trait->getDataSize()));
                // Equal global and local sizes make one work group, so all work items share the
                // local copy of the whole list.
                context.executeKernel(shortListKernel, sortKernelSize, sortKernelSize);
            }
            return;
        }
        catch (const exception&) {
            // The sizes are not recomputed, since they already include a usable bucket count: 1000
            // elements with a sortKernelSize of 256 have 1000/128 = 7 buckets.
            isShortList = false;
        }
    }

    // The count is not kept as a member; the array's length is its record.
    const cl_uint numBuckets = (cl_uint) bucketOffset.getSize();
    computeRangeKernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
    computeRangeKernel.setArg<cl_uint>(1, dataLength);
    computeRangeKernel.setArg<cl::Buffer>(2, dataRange.getDeviceBuffer());
    // Each of the two local buffers holds one key per work item.
    computeRangeKernel.setArg(3, cl::Local((size_t) rangeKernelSize*trait->getKeySize()));
    computeRangeKernel.setArg(4, cl::Local((size_t) rangeKernelSize*trait->getKeySize()));
    computeRangeKernel.setArg<cl_uint>(5, numBuckets);
    computeRangeKernel.setArg<cl::Buffer>(6, bucketOffset.getDeviceBuffer());
    context.executeKernel(computeRangeKernel, rangeKernelSize, rangeKernelSize);

    assignElementsKernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
    assignElementsKernel.setArg<cl_uint>(1, dataLength);
    assignElementsKernel.setArg<cl_uint>(2, numBuckets);
    assignElementsKernel.setArg<cl::Buffer>(3, dataRange.getDeviceBuffer());
    assignElementsKernel.setArg<cl::Buffer>(4, bucketOffset.getDeviceBuffer());
    assignElementsKernel.setArg<cl::Buffer>(5, bucketOfElement.getDeviceBuffer());
    assignElementsKernel.setArg<cl::Buffer>(6, offsetInBucket.getDeviceBuffer());
    context.executeKernel(assignElementsKernel, dataLength);

    // Has to run between assignment and scatter: it turns the per-bucket counts in bucketOffset
    // into bucket ends, which the next two stages take as input.
    computeBucketPositionsKernel.setArg<cl_uint>(0, numBuckets);
    computeBucketPositionsKernel.setArg<cl::Buffer>(1, bucketOffset.getDeviceBuffer());
    computeBucketPositionsKernel.setArg(2, cl::Local((size_t) positionsKernelSize*sizeof(cl_uint)));
    context.executeKernel(computeBucketPositionsKernel, positionsKernelSize, positionsKernelSize);

    copyToBucketsKernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
    copyToBucketsKernel.setArg<cl::Buffer>(1, buckets.getDeviceBuffer());
    copyToBucketsKernel.setArg<cl_uint>(2, dataLength);
    copyToBucketsKernel.setArg<cl::Buffer>(3, bucketOffset.getDeviceBuffer());
    copyToBucketsKernel.setArg<cl::Buffer>(4, bucketOfElement.getDeviceBuffer());
    copyToBucketsKernel.setArg<cl::Buffer>(5, offsetInBucket.getDeviceBuffer());
    context.executeKernel(copyToBucketsKernel, dataLength);

    // Elements now sit in buckets, so data is free to receive the sorted result and no copy back
    // is needed.
    sortBucketsKernel.setArg<cl::Buffer>(0, data.getDeviceBuffer());
    sortBucketsKernel.setArg<cl::Buffer>(1, buckets.getDeviceBuffer());
    sortBucketsKernel.setArg<cl_uint>(2, numBuckets);
    sortBucketsKernel.setArg<cl::Buffer>(3, bucketOffset.getDeviceBuffer());
    sortBucketsKernel.setArg(4, cl::Local((size_t) sortKernelSize*trait->getDataSize()));
    // Rounded up so that the work items cover the list and fill whole groups: 10000 elements with
    // groups of 128 need 79 groups, or 10112 work items.
    const unsigned int groups = (dataLength+sortKernelSize-1)/sortKernelSize;
    context.executeKernel(sortBucketsKernel, (int) (groups*sortKernelSize), sortKernelSize);
}
