#ifndef AMOEBA_VARN_KERNEL_FACTORY_H_
#define AMOEBA_VARN_KERNEL_FACTORY_H_

#include "raduvo/KernelFactory.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * Creates the kernels of the AMOEBA and HIPPO forces on device context 0 of
 * the host context. One object is registered for all six names; the platform
 * owns it.
 */
class AmoebaVarnKernelFactory : public KernelFactory {
public:
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override;
    ~AmoebaVarnKernelFactory() override;
    /** The six host kernel names the plug-in serves, in registration order. */
    static const std::vector<std::string>& getKernelNames();
};

} // namespace RaduVO

#endif
