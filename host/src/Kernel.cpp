/*
 * Wraps a KernelImpl in a handle that can be copied and can also be empty. Both forms of getImpl
 * throw on an empty handle, so getName does too, instead of dereferencing null.
 */
#include "raduvo/Kernel.h"
#include "raduvo/RaduVOException.h"

namespace RaduVO {

Kernel::Kernel() = default;

Kernel::Kernel(KernelImpl* impl) : impl(impl) {
}

Kernel::Kernel(const Kernel& other) = default;

Kernel& Kernel::operator=(const Kernel& other) = default;

Kernel::~Kernel() = default;

std::string Kernel::getName() const {
    return getImpl().getName();
}

KernelImpl& Kernel::getImpl() {
    if (!impl)
        throw RaduVOException("Kernel handle is empty");
    return *impl;
}

const KernelImpl& Kernel::getImpl() const {
    if (!impl)
        throw RaduVOException("Kernel handle is empty");
    return *impl;
}

} // namespace RaduVO
