/*
 * Forwards array operations to a context-created implementation held in one owning pointer. Access
 * goes through getArray(), which turns use before initialize() into an exception instead of a null
 * dereference; initialize() and isInitialized() test the pointer directly.
 */
#include "ComputeArray.h"
#include "ComputeContext.h"

using namespace RaduVO;
using namespace std;

static const char* const notInitialized = "ComputeArray has not been initialized";

ComputeArray::ComputeArray() : impl(nullptr) {
}

ComputeArray::~ComputeArray() {
    // Deleting null is harmless, so a handle that was never initialized needs no check.
    delete impl;
}

void ComputeArray::initialize(ComputeContext& context, size_t size, int elementSize, const string& name) {
    // getName() can't throw here, because impl is known to be set.
    if (impl != nullptr)
        throw RaduVOException("The array "+getName()+" has already been initialized");
    // The handle takes the implementation only once it holds a buffer, so a
    // failed creation leaves the handle empty instead of claiming an array.
    ArrayInterface* array = context.createArray();
    try {
        array->initialize(context, size, elementSize, name);
    }
    catch (...) {
        delete array;
        throw;
    }
    impl = array;
}

void ComputeArray::resize(size_t size) {
    // impl stays the same object, so references obtained from getArray() survive a resize.
    getArray().resize(size);
}

bool ComputeArray::isInitialized() const {
    return impl != nullptr;
}

size_t ComputeArray::getSize() const {
    return getArray().getSize();
}

int ComputeArray::getElementSize() const {
    return getArray().getElementSize();
}

const string& ComputeArray::getName() const {
    return getArray().getName();
}

ComputeContext& ComputeArray::getContext() {
    return getArray().getContext();
}

void ComputeArray::upload(const void* data, bool blocking) {
    // An empty handle throws in getSize(), before any transfer starts.
    uploadSubArray(data, 0, (int) getSize(), blocking);
}

void ComputeArray::uploadSubArray(const void* data, int offset, int elements, bool blocking) {
    getArray().uploadSubArray(data, offset, elements, blocking);
}

void ComputeArray::download(void* data, bool blocking) const {
    getArray().download(data, blocking);
}

void ComputeArray::copyTo(ArrayInterface& destination) const {
    // A destination that is itself a ComputeArray arrives as the handle, not as the array behind
    // it.
    getArray().copyTo(destination);
}

ArrayInterface& ComputeArray::getArray() {
    if (impl == nullptr)
        throw RaduVOException(notInitialized);
    return *impl;
}

const ArrayInterface& ComputeArray::getArray() const {
    if (impl == nullptr)
        throw RaduVOException(notInitialized);
    return *impl;
}
