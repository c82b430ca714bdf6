/*
 * Pairs an OpenCL kernel with a table that has one slot per argument. Slots are appended by the
 * add methods, and the set methods may then only fill slots that exist, so a caller adds the
 * arguments in the kernel's parameter order before it sets or launches anything.
 */
#include "VarnKernel.h"
#include "VarnArray.h"
#include "VarnContext.h"
#include "raduvo/RaduVOException.h"

using namespace RaduVO;
using namespace std;

// The source location reported by the argument-index check (repository-relative).
static const char* const sourceFile = "platforms/varn/src/VarnKernel.cpp";

VarnKernel::VarnKernel(VarnContext& context, cl::Kernel kernel) : context(context), kernel(kernel) {
}

VarnKernel::~VarnKernel() {
}

string VarnKernel::getName() const {
    return kernel.getInfo<CL_KERNEL_FUNCTION_NAME>();
}

int VarnKernel::getMaxBlockSize() const {
    return (int) kernel.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(context.getDevice());
}

void VarnKernel::execute(int threads, int blockSize) {
    // Arrays are bound now, so every launch sees the buffer each array holds
    // at this moment (also after a resize).
    for (size_t i = 0; i < arrayArgs.size(); i++)
        if (arrayArgs[i] != nullptr)
            kernel.setArg((cl_uint) i, arrayArgs[i]->getDeviceBuffer());
    context.executeKernel(kernel, threads, blockSize);
}

// The slot is appended before the setter runs, since its range check would otherwise fail: with
// two slots present, the new argument gets index 2.
void VarnKernel::addArrayArg(ArrayInterface& value) {
    int index = (int) arrayArgs.size();
    addEmptyArg();
    setArrayArg(index, value);
}

void VarnKernel::addPrimitiveArg(const void* value, int size) {
    int index = (int) arrayArgs.size();
    addEmptyArg();
    setPrimitiveArg(index, value, size);
}

void VarnKernel::addEmptyArg() {
    arrayArgs.push_back(nullptr);
}

void VarnKernel::setArrayArg(int index, ArrayInterface& value) {
    if (index < 0 || index >= (int) arrayArgs.size())
        throwException(sourceFile, __LINE__, "Index out of range");
    // Keeps only the address, so the array must outlive every later launch of this kernel.
    arrayArgs[index] = &context.unwrap(value);
}

void VarnKernel::setPrimitiveArg(int index, const void* value, int size) {
    if (index < 0 || index >= (int) arrayArgs.size())
        throwException(sourceFile, __LINE__, "Index out of range");
    kernel.setArg((cl_uint) index, (size_t) size, value);
}
