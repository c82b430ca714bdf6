#ifndef RADUVO_KERNELIMPL_H_
#define RADUVO_KERNELIMPL_H_

#include <string>

namespace RaduVO {

class Platform;

/**
 * The base of every kernel object a platform creates. A kernel is created by a
 * KernelFactory for one name and one context, and is owned by the Kernel
 * handles that refer to it.
 */
class KernelImpl {
public:
    KernelImpl(std::string name, const Platform& platform);
    virtual ~KernelImpl();
    KernelImpl(const KernelImpl&) = delete;
    KernelImpl& operator=(const KernelImpl&) = delete;
    /** The kernel name it was created for ("UpdateTime", "CalcNonbondedForce", ...). */
    std::string getName() const;
    /** The platform that created it (used to create further kernels). */
    const Platform& getPlatform() const;
private:
    std::string name;
    const Platform* platform;
};

} // namespace RaduVO

#endif
