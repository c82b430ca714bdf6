#ifndef RADUVO_ARRAYINTERFACE_H_
#define RADUVO_ARRAYINTERFACE_H_

#include "ComputeVectorTypes.h"
#include "raduvo/RaduVOException.h"
#include <cstddef>
#include <string>
#include <vector>

namespace RaduVO {

class ComputeContext;

/**
 * A named device buffer of getSize() elements of getElementSize() bytes each.
 * This is the interface that all device-independent code programs against;
 * VarnArray implements it on OpenCL, ComputeArray is the handle that forwards
 * to an implementation created by the context.
 *
 * Transfers are enqueued on the owning context's current command queue.
 * Non-blocking transfers keep using the host memory until the queue has run
 * them, so the caller keeps it alive.
 */
class ArrayInterface {
public:
    virtual ~ArrayInterface();
    /** Create the buffer for `size` elements of `elementSize` bytes. */
    virtual void initialize(ComputeContext& context, size_t size, int elementSize, const std::string& name) = 0;
    /** Replace the buffer by one of `size` elements; the old contents are lost. */
    virtual void resize(size_t size) = 0;
    virtual bool isInitialized() const = 0;
    /** Number of elements. */
    virtual size_t getSize() const = 0;
    /** Bytes per element. */
    virtual int getElementSize() const = 0;
    /** The name used in error messages. */
    virtual const std::string& getName() const = 0;
    virtual ComputeContext& getContext() = 0;
    /** Copy getSize() elements from host memory to the device. */
    virtual void upload(const void* data, bool blocking = true) = 0;
    /** Copy `elements` elements from host memory to the device, starting at element `offset`. */
    virtual void uploadSubArray(const void* data, int offset, int elements, bool blocking = true) = 0;
    /** Copy the whole array to host memory. */
    virtual void download(void* data, bool blocking = true) const = 0;
    /** Enqueue a device copy into `destination`, which must have the same element count and size. */
    virtual void copyTo(ArrayInterface& destination) const = 0;

    /**
     * Blocking upload of a whole host vector. With `convert` set, a vector of
     * the array's length whose element type is twice (half) the array's
     * element size is narrowed from double to float (widened from float to
     * double), component by component; the vector's bytes are read as
     * doubles (floats) whatever T is. Otherwise the vector must match the
     * array in length and element size.
     */
    template <class T>
    void upload(const std::vector<T>& data, bool convert = false) {
        const int elementSize = getElementSize();
        const int s = (int) sizeof(T);
        if (convert && data.size() == getSize() && s != elementSize) {
            if (2*elementSize == s) {
                const double* d = reinterpret_cast<const double*>(data.data());
                std::vector<float> v((size_t) elementSize*getSize()/sizeof(float), 0.0f);
                for (size_t i = 0; i < v.size(); i++)
                    v[i] = (float) d[i];
                upload(v.data(), true);
                return;
            }
            if (elementSize == 2*s) {
                const float* f = reinterpret_cast<const float*>(data.data());
                std::vector<double> v((size_t) elementSize*getSize()/sizeof(double), 0.0);
                for (size_t i = 0; i < v.size(); i++)
                    v[i] = (double) f[i];
                upload(v.data(), true);
                return;
            }
        }
        if (elementSize != s || data.size() != getSize())
            throw RaduVOException("Error uploading array "+getName()+": The specified vector does not match the size of the array");
        upload(data.data(), true);
    }

    /**
     * Blocking download of the whole array into a host vector, which is
     * resized to getSize() elements. No conversion is done: T must have the
     * array's element size.
     */
    template <class T>
    void download(std::vector<T>& data) const {
        if (getElementSize() != (int) sizeof(T))
            throw RaduVOException("Error downloading array "+getName()+": The specified vector has the wrong element size");
        data.resize(getSize());
        download(data.data(), true);
    }
};

} // namespace RaduVO

#endif
