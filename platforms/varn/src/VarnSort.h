#ifndef RADUVO_VARNSORT_H_
#define RADUVO_VARNSORT_H_

#include "VarnArray.h"
#include <CL/opencl.hpp>
#include <string>

namespace RaduVO {

class VarnContext;

/**
 * Sorts a device array of fixed length in place by ascending key.
 *
 * What an element is and how its key is read is described by a SortTrait,
 * which the sort owns. Lists that fit one work group are sorted in local
 * memory by one kernel (a bitonic network, or on NVIDIA devices for short
 * lists an all-pairs ranking that is stable); longer lists go through a
 * bucket sort of five kernels: key range, bucket assignment, bucket
 * positions, scatter into buckets, and a sort of each bucket.
 *
 * A sort object serves only arrays of exactly the length and element size it
 * was made for. Every launch goes to the context's current queue; sort()
 * does not wait for the device.
 */
class VarnSort {
public:
    class SortTrait;

    /**
     * The device limits that the work-group sizes and the bucket count are
     * derived from.
     */
    struct DeviceLimits {
        size_t maxWorkGroupSize;       // CL_DEVICE_MAX_WORK_GROUP_SIZE
        unsigned long long localMemSize; // CL_DEVICE_LOCAL_MEM_SIZE, bytes
        size_t rangeKernelLimit;       // CL_KERNEL_WORK_GROUP_SIZE of computeRange
        size_t positionsKernelLimit;   // CL_KERNEL_WORK_GROUP_SIZE of computeBucketPositions
        int numThreadBlocks;           // the context's thread-block count
        std::string vendor;            // CL_DEVICE_VENDOR
    };

    /** The sizes a sort runs with; a pure function of the limits, the length and the element size. */
    struct Sizes {
        unsigned int rangeKernelSize;      // work items of computeRange (one group)
        unsigned int positionsKernelSize;  // work items of computeBucketPositions (one group)
        unsigned int sortKernelSize;       // work-group size of sortShortList and sortBuckets
        unsigned int numBuckets;           // at least 1
        bool isShortList;                  // the list fits one work group
        bool useShortList2;                // rank the short list all-pairs instead
    };

    /**
     * Sizes for a list of `length` elements of `dataSize` bytes. The bucket
     * count aims at sortKernelSize / 2 elements per bucket; a device so small
     * that sortKernelSize is 1 gets buckets of one element on average.
     */
    static Sizes computeSizes(const DeviceLimits& limits, unsigned int length, int dataSize);

    /**
     * trait describes the elements and is owned by the sort from now on;
     * uniform says whether the keys are spread evenly between their minimum
     * and maximum (the bucket assignment then divides the key range evenly,
     * otherwise it estimates the distribution from 64 samples).
     */
    VarnSort(VarnContext& context, SortTrait* trait, unsigned int length, bool uniform);
    ~VarnSort();
    VarnSort(const VarnSort&) = delete;
    VarnSort& operator=(const VarnSort&) = delete;
    /**
     * Sort `data` in place by ascending key. Only the all-pairs short-list
     * kernel keeps equal keys in input order.
     */
    void sort(VarnArray& data);
protected:
    // Protected so that a subclass can pin one path (the tests run every
    // path on one device).
    VarnContext& context;
    SortTrait* trait;
    VarnArray dataRange;        // "sortDataRange": minimum and maximum key
    VarnArray bucketOfElement;  // "bucketOfElement": bucket of each element
    VarnArray offsetInBucket;   // "offsetInBucket": position of each element in its bucket
    VarnArray bucketOffset;     // "bucketOffset": counts, then the end of each bucket
    VarnArray buckets;          // "buckets": the elements grouped by bucket
    cl::Kernel shortListKernel;
    cl::Kernel shortList2Kernel;
    cl::Kernel computeRangeKernel;
    cl::Kernel assignElementsKernel;
    cl::Kernel computeBucketPositionsKernel;
    cl::Kernel copyToBucketsKernel;
    cl::Kernel sortBucketsKernel;
    unsigned int dataLength;
    unsigned int rangeKernelSize;
    unsigned int positionsKernelSize;
    unsigned int sortKernelSize;
    bool isShortList;
    bool useShortList2;
    bool uniform;
};

/**
 * Describes the elements of a sorted array to VarnSort: their size and
 * device type, the key of an element and the sentinels. Device expressions
 * are pasted into the sort's device text.
 */
class VarnSort::SortTrait {
public:
    virtual ~SortTrait() {
    }
    /** Bytes per element. */
    virtual int getDataSize() = 0;
    /** Bytes per key. */
    virtual int getKeySize() = 0;
    /** Device type of an element ("int2"). */
    virtual const char* getDataType() = 0;
    /** Device type of a key ("int"). */
    virtual const char* getKeyType() = 0;
    /** Device expression of the smallest key. */
    virtual const char* getMinKey() = 0;
    /** Device expression of the largest key. */
    virtual const char* getMaxKey() = 0;
    /** Device expression of an element that sorts after every other. */
    virtual const char* getMaxValue() = 0;
    /** Device expression of the key of the element named `value`. */
    virtual const char* getSortKey() = 0;
};

} // namespace RaduVO

#endif
