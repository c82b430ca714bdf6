#ifndef VARN_DRUDE_KERNEL_FACTORY_H_
#define VARN_DRUDE_KERNEL_FACTORY_H_

#include "raduvo/KernelFactory.h"
#include <string>

namespace RaduVO {

/**
 * Creates the kernels of the Drude plug-in: "CalcDrudeForce",
 * "IntegrateDrudeLangevinStep" and "IntegrateDrudeSCFStep". Every kernel runs
 * on device context 0 of the host context, whatever the number of devices.
 * Without state; the platform owns it once registered.
 */
class VarnDrudeKernelFactory : public KernelFactory {
public:
    /** A name the factory does not serve throws "Tried to create kernel with illegal kernel name '<name>'". */
    KernelImpl* createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const override;
    ~VarnDrudeKernelFactory() override;
};

} // namespace RaduVO

#endif
