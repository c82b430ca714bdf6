#ifndef RADUVO_VARNKERNEL_H_
#define RADUVO_VARNKERNEL_H_

#include "ComputeKernel.h"
#include <CL/opencl.hpp>
#include <vector>

namespace RaduVO {

class VarnArray;
class VarnContext;

/**
 * The OpenCL implementation of a device kernel. Primitive arguments go to
 * OpenCL when they are set; array arguments are recorded (one entry per
 * argument index, null for primitives and unset ones) and bound at every
 * execute(), in increasing index order, with the buffer the array holds at
 * that moment. Launches go through VarnContext::executeKernel.
 */
class VarnKernel : public ComputeKernelImpl {
public:
    /** Holds its own OpenCL reference to `kernel`. */
    VarnKernel(VarnContext& context, cl::Kernel kernel);
    ~VarnKernel() override;
    std::string getName() const override;
    int getMaxBlockSize() const override;
    void execute(int threads, int blockSize = -1) override;
    void addArrayArg(ArrayInterface& value) override;
    void addPrimitiveArg(const void* value, int size) override;
    void addEmptyArg() override;
    void setArrayArg(int index, ArrayInterface& value) override;
    void setPrimitiveArg(int index, const void* value, int size) override;
    using ComputeKernelImpl::addPrimitiveArg;
    using ComputeKernelImpl::setPrimitiveArg;
    /** The OpenCL kernel. */
    cl::Kernel& getKernel() {
        return kernel;
    }
private:
    VarnContext& context;
    cl::Kernel kernel;
    std::vector<VarnArray*> arrayArgs;
};

} // namespace RaduVO

#endif
