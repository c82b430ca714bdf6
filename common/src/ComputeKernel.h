#ifndef RADUVO_COMPUTEKERNEL_H_
#define RADUVO_COMPUTEKERNEL_H_

#include <memory>
#include <string>

namespace RaduVO {

class ArrayInterface;

/**
 * One device kernel function with its argument list. Array arguments are
 * recorded and bound at every launch, so a kernel always sees the buffer an
 * array holds at launch time (also after a resize); primitive arguments are
 * passed to the device when they are set. Argument indices count from 0; a
 * set operation requires an index below the current argument count.
 */
class ComputeKernelImpl {
public:
    virtual ~ComputeKernelImpl();
    /** The kernel's function name. */
    virtual std::string getName() const = 0;
    /** The largest work-group size this kernel can be launched with on its device. */
    virtual int getMaxBlockSize() const = 0;
    /** Launch over `threads` work units; blockSize -1 selects the context's default. */
    virtual void execute(int threads, int blockSize = -1) = 0;
    /** Append an array argument. */
    virtual void addArrayArg(ArrayInterface& value) = 0;
    /** Append a primitive argument of `size` bytes; the bytes are copied at once. */
    virtual void addPrimitiveArg(const void* value, int size) = 0;
    /** Append an argument whose value is given later with a set operation. */
    virtual void addEmptyArg() = 0;
    virtual void setArrayArg(int index, ArrayInterface& value) = 0;
    virtual void setPrimitiveArg(int index, const void* value, int size) = 0;

    /** Append a primitive argument of type T (int, float, double, mm_float4 ...). */
    template <class T>
    void addPrimitiveArg(const T& value) {
        addPrimitiveArg(&value, (int) sizeof(T));
    }
    /** Set a primitive argument of type T. */
    template <class T>
    void setPrimitiveArg(int index, const T& value) {
        setPrimitiveArg(index, &value, (int) sizeof(T));
    }
};

/** Kernels are shared by their holders. */
typedef std::shared_ptr<ComputeKernelImpl> ComputeKernel;

} // namespace RaduVO

#endif
