/*
 * Manages one OpenCL buffer together with its element count and element size, and moves data
 * between it, host memory and other arrays. A non-null buffer pointer is the mark of an
 * initialised array: initialisation refuses to run when it is set, and transfers and resizing
 * refuse to run when it is not. The ownership flag decides whether the buffer may be deleted or
 * replaced. OpenCL errors from creation and transfers are rethrown as RaduVOException with the
 * array's name.
 */
#include "VarnArray.h"
#include "VarnContext.h"

using namespace RaduVO;
using namespace std;

/** The message of a failed OpenCL call: prefix, array, call name and error code. */
static string describeError(const string& prefix, const string& array, const cl::Error& error) {
    const char* call = error.what();
    // For example, a failed creation of an array named forces reads "Error creating array forces:
    // clCreateBuffer (-5)". The null test is needed because building a string from a null pointer
    // is undefined.
    return prefix+array+": "+(call == nullptr ? string("empty") : string(call))+" ("+to_string(error.err())+")";
}

VarnArray::VarnArray() : context(nullptr), buffer(nullptr), size(0), elementSize(0), flags(0), ownsBuffer(false) {
}

VarnArray::VarnArray(VarnContext& context, size_t size, int elementSize, const string& name, int flags) :
        context(nullptr), buffer(nullptr), size(0), elementSize(0), flags(0), ownsBuffer(false) {
    // The members are set to the empty state first because initialize tests buffer before anything
    // else.
    initialize(context, size, elementSize, name, flags);
}

VarnArray::VarnArray(VarnContext& context, cl::Buffer* buffer, size_t size, int elementSize, const string& name) :
        context(nullptr), buffer(nullptr), size(0), elementSize(0), flags(0), ownsBuffer(false) {
    initialize(context, buffer, size, elementSize, name);
}

VarnArray::~VarnArray() {
    if (buffer != nullptr && ownsBuffer)
        delete buffer;
}

void VarnArray::initialize(ComputeContext& context, size_t size, int elementSize, const string& name) {
    initialize(dynamic_cast<VarnContext&>(context), size, elementSize, name, CL_MEM_READ_WRITE);
}

void VarnArray::initialize(VarnContext& context, size_t size, int elementSize, const string& name, int flags) {
    if (buffer != nullptr)
        throw RaduVOException("VarnArray has already been initialized");
    this->context = &context;
    this->size = size;
    this->elementSize = elementSize;
    this->name = name;
    this->flags = flags;
    ownsBuffer = true;
    try {
        // If this throws, buffer is still null, so the array counts as uninitialised and
        // initialize may be called again, although size and name already hold the new values. The
        // cast to size_t keeps the byte count from being computed in int.
        buffer = new cl::Buffer(context.getContext(), (cl_mem_flags) flags, (size_t) size*(size_t) elementSize);
    }
    catch (const cl::Error& err) {
        throw RaduVOException(describeError("Error creating array ", name, err));
    }
}

void VarnArray::initialize(VarnContext& context, cl::Buffer* buffer, size_t size, int elementSize, const string& name) {
    if (this->buffer != nullptr)
        throw RaduVOException("VarnArray has already been initialized");
    this->context = &context;
    this->buffer = buffer;
    this->size = size;
    this->elementSize = elementSize;
    this->name = name;
    // Keeps the destructor from deleting the caller's buffer and makes resize refuse this array.
    ownsBuffer = false;
}

void VarnArray::resize(size_t size) {
    if (buffer == nullptr)
        throw RaduVOException("VarnArray has not been initialized");
    if (!ownsBuffer)
        throw RaduVOException("Cannot resize an array that does not own its storage");
    delete buffer;
    // Required before initialize, which throws on a non-null pointer. It also keeps the destructor
    // from deleting the old buffer a second time if the new one cannot be created.
    buffer = nullptr;
    initialize(*context, size, elementSize, name, flags);
}

ComputeContext& VarnArray::getContext() {
    return *context;
}

void VarnArray::upload(const void* data, bool blocking) {
    // An uninitialised array has size 0, but still fails here, since uploadSubArray tests the
    // buffer before it returns early for zero elements.
    uploadSubArray(data, 0, (int) getSize(), blocking);
}

void VarnArray::uploadSubArray(const void* data, int offset, int elements, bool blocking) {
    if (buffer == nullptr)
        throw RaduVOException("VarnArray has not been initialized");
    int end = offset+elements;
    // For a size of 10, offset 8 with 3 elements ends at 11 and is refused, while 2 elements end
    // at 10 and fit. A negative end becomes a huge unsigned number and is refused as well.
    if (offset < 0 || (unsigned long long) getSize() < (unsigned long long) (long long) end || elements < 0)
        throw RaduVOException("uploadSubArray: data exceeds range of array");
    if (elements == 0)
        return;
    try {
        // Offset and length are given in elements and converted to bytes here. With blocking false
        // the call may return before the data is read, so the caller must keep it unchanged until
        // the transfer is done.
        context->getQueue().enqueueWriteBuffer(*buffer, blocking ? CL_TRUE : CL_FALSE, (size_t) (offset*elementSize),
                (size_t) (elements*elementSize), data);
    }
    catch (const cl::Error& err) {
        throw RaduVOException(describeError("Error uploading array ", name, err));
    }
}

void VarnArray::download(void* data, bool blocking) const {
    if (buffer == nullptr)
        throw RaduVOException("VarnArray has not been initialized");
    try {
        context->getQueue().enqueueReadBuffer(*buffer, blocking ? CL_TRUE : CL_FALSE, 0, size*(size_t) elementSize, data);
    }
    catch (const cl::Error& err) {
        throw RaduVOException(describeError("Error downloading array ", name, err));
    }
}

void VarnArray::copyTo(ArrayInterface& destination) const {
    if (buffer == nullptr)
        throw RaduVOException("VarnArray has not been initialized");
    // Both the count and the element size must agree; an equal number of bytes is not enough. For
    // example, 8 elements of 4 bytes do not match 4 elements of 8 bytes.
    if (destination.getSize() != size || destination.getElementSize() != elementSize)
        throw RaduVOException("Error copying array "+name+" to "+destination.getName()+": The destination array does not match the size of the array");
    VarnArray& dest = context->unwrap(destination);
    try {
        // The copy is only queued, so it may still be pending when this method returns.
        context->getQueue().enqueueCopyBuffer(*buffer, dest.getDeviceBuffer(), 0, 0, size*(size_t) elementSize);
    }
    catch (const cl::Error& err) {
        throw RaduVOException(describeError("Error copying array ", name+" to "+destination.getName(), err));
    }
}
