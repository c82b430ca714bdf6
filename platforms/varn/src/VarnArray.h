#ifndef RADUVO_VARNARRAY_H_
#define RADUVO_VARNARRAY_H_

#include "ArrayInterface.h"
#include <CL/opencl.hpp>

namespace RaduVO {

class VarnContext;

/**
 * The OpenCL implementation of a device array: one cl::Buffer that the array
 * either owns (created by it, released by its destructor) or only views (the
 * caller's buffer, never released here). Transfers go to the owning context's
 * current queue (VarnContext::getQueue); buffers are created in its OpenCL
 * context (VarnContext::getContext).
 */
class VarnArray : public ArrayInterface {
public:
    /** An uninitialised array: no buffer, not owning, empty name. */
    VarnArray();
    /** An owning array, as the owning initialize(). */
    VarnArray(VarnContext& context, size_t size, int elementSize, const std::string& name, int flags = CL_MEM_READ_WRITE);
    /** A view of the caller's buffer, as the viewing initialize(). */
    VarnArray(VarnContext& context, cl::Buffer* buffer, size_t size, int elementSize, const std::string& name);
    ~VarnArray() override;
    VarnArray(const VarnArray&) = delete;
    VarnArray& operator=(const VarnArray&) = delete;
    /** Create an owned buffer of size x elementSize bytes with the given cl_mem_flags. */
    void initialize(VarnContext& context, size_t size, int elementSize, const std::string& name, int flags);
    /** View a buffer that the caller keeps alive and releases. */
    void initialize(VarnContext& context, cl::Buffer* buffer, size_t size, int elementSize, const std::string& name);
    /** The context must be a VarnContext; the buffer is CL_MEM_READ_WRITE. */
    void initialize(ComputeContext& context, size_t size, int elementSize, const std::string& name) override;
    /** initialize() with sizeof(T) as the element size. */
    template <class T>
    void initialize(VarnContext& context, size_t size, const std::string& name, int flags = CL_MEM_READ_WRITE) {
        initialize(context, size, (int) sizeof(T), name, flags);
    }
    /** A new owned buffer of `size` elements; the old contents are lost. Views cannot be resized. */
    void resize(size_t size) override;
    bool isInitialized() const override {
        return buffer != nullptr;
    }
    size_t getSize() const override {
        return size;
    }
    int getElementSize() const override {
        return elementSize;
    }
    const std::string& getName() const override {
        return name;
    }
    ComputeContext& getContext() override;
    /** The OpenCL buffer; null while the array is not initialised. */
    cl::Buffer& getDeviceBuffer() {
        return *buffer;
    }
    void upload(const void* data, bool blocking = true) override;
    void uploadSubArray(const void* data, int offset, int elements, bool blocking = true) override;
    void download(void* data, bool blocking = true) const override;
    void copyTo(ArrayInterface& destination) const override;
    using ArrayInterface::upload;
    using ArrayInterface::download;
private:
    VarnContext* context;
    cl::Buffer* buffer;
    size_t size;
    int elementSize;
    int flags;
    bool ownsBuffer;
    std::string name;
};

} // namespace RaduVO

#endif
