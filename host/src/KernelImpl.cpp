/*
 * Stores a kernel's name and the address of its Platform, so that Platform must outlive the
 * KernelImpl.
 */
#include "raduvo/KernelImpl.h"

namespace RaduVO {

KernelImpl::KernelImpl(std::string name, const Platform& platform) : name(std::move(name)), platform(&platform) {
}

KernelImpl::~KernelImpl() = default;

std::string KernelImpl::getName() const {
    return name;
}

const Platform& KernelImpl::getPlatform() const {
    return *platform;
}

} // namespace RaduVO
