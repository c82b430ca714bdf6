#ifndef VARN_KERNEL_FACTORY_H_
#define VARN_KERNEL_FACTORY_H_

#include "raduvo/KernelFactory.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * Maps the host kernel names of the core library to kernel classes. One
 * instance, without state, serves every name; the platform registers it for
 * each of getKernelNames() and owns it.
 */
class VarnKernelFactory : public KernelFactory {
public:
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override;
    ~VarnKernelFactory() override;
    /** The 35 host kernel names the core library serves, in registration order. */
    static const std::vector<std::string>& getKernelNames();
    /**
     * The 14 names that yield a multi-device kernel when the host context has
     * two or more device contexts; every other name runs on device context 0.
     */
    static const std::vector<std::string>& getMultiDeviceKernelNames();
};

} // namespace RaduVO

#endif
