#ifndef RADUVO_KERNELFACTORY_H_
#define RADUVO_KERNELFACTORY_H_

#include <string>

namespace RaduVO {

class ContextImpl;
class KernelImpl;
class Platform;

/**
 * Creates the kernels of one or more names for a platform. The platform that a
 * factory is registered with owns it. Virtual slots: createKernelImpl, then
 * the destructor.
 */
class KernelFactory {
public:
    /** A new kernel for name; the caller owns it. */
    virtual KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const = 0;
    virtual ~KernelFactory();
};

} // namespace RaduVO

#endif
