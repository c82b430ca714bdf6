#ifndef VARN_RPMD_KERNEL_FACTORY_H_
#define VARN_RPMD_KERNEL_FACTORY_H_

#include "raduvo/KernelFactory.h"
#include <string>

namespace RaduVO {

/**
 * The kernel factory of the ring-polymer plug-in: "IntegrateRPMDStep", on
 * device context 0 of the host context whatever the number of devices.
 * Stateless; the platform owns it once registered.
 */
class __attribute__((visibility("default"))) VarnRpmdKernelFactory : public KernelFactory {
public:
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override;
    ~VarnRpmdKernelFactory() override;
};

} // namespace RaduVO

#endif
