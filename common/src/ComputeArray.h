#ifndef RADUVO_COMPUTEARRAY_H_
#define RADUVO_COMPUTEARRAY_H_

#include "ArrayInterface.h"

namespace RaduVO {

/**
 * The device-independent array handle that force and integrator kernels keep
 * as members. It is empty until initialize(), which asks the context for an
 * implementation (ComputeContext::createArray) and owns it from then on; every
 * operation is forwarded to that implementation. A handle is never reset to
 * empty once it holds an array.
 */
class ComputeArray : public ArrayInterface {
public:
    ComputeArray();
    ~ComputeArray() override;
    ComputeArray(const ComputeArray&) = delete;
    ComputeArray& operator=(const ComputeArray&) = delete;
    void initialize(ComputeContext& context, size_t size, int elementSize, const std::string& name) override;
    /** initialize() with sizeof(T) as the element size. */
    template <class T>
    void initialize(ComputeContext& context, size_t size, const std::string& name) {
        initialize(context, size, (int) sizeof(T), name);
    }
    void resize(size_t size) override;
    /** True once the handle holds an implementation; never throws. */
    bool isInitialized() const override;
    size_t getSize() const override;
    int getElementSize() const override;
    const std::string& getName() const override;
    ComputeContext& getContext() override;
    void upload(const void* data, bool blocking = true) override;
    void uploadSubArray(const void* data, int offset, int elements, bool blocking = true) override;
    void download(void* data, bool blocking = true) const override;
    void copyTo(ArrayInterface& destination) const override;
    /** The implementation; throws when the handle is empty. */
    ArrayInterface& getArray();
    const ArrayInterface& getArray() const;
    using ArrayInterface::upload;
    using ArrayInterface::download;
private:
    ArrayInterface* impl;
};

} // namespace RaduVO

#endif
