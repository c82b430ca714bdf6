#ifndef VARN_SERIAL_FORCE_KERNEL_H_
#define VARN_SERIAL_FORCE_KERNEL_H_

#include "VarnCalcCustomCVForceKernel.h"
#include "VarnContext.h"
#include <string>
#include <utility>

namespace RaduVO {

/**
 * A force kernel without a multi-device form, bound to device context 0 of a
 * host context with several device contexts, where it runs on the caller's
 * thread. During an evaluation context 0's worker thread runs the begin
 * task and the wrapped forces' tasks; execute therefore first waits until
 * that worker has run everything queued so far, so that this kernel's work
 * is enqueued after context 0's clearing and never beside a running task.
 * A failure of one of those tasks is reported here, as the evaluation's,
 * once the other workers have run what they hold, so that no task is left
 * running after the evaluation has failed.
 *
 * `Inner` is the single-context kernel; everything but execute is its own.
 */
void waitForDeviceContext0(VarnPlatform::PlatformData& data);

template <class Inner>
class VarnSerialForceKernel : public Inner {
public:
    template <class... Args>
    VarnSerialForceKernel(VarnPlatform::PlatformData& data, Args&&... args) : Inner(std::forward<Args>(args)...), data(data) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        waitForDeviceContext0(data);
        return Inner::execute(context, includeForces, includeEnergy);
    }
private:
    VarnPlatform::PlatformData& data;
};

/** The same for the collective-variable force, whose execute also takes the inner context. */
template <>
class VarnSerialForceKernel<VarnCalcCustomCVForceKernel> : public VarnCalcCustomCVForceKernel {
public:
    VarnSerialForceKernel(VarnPlatform::PlatformData& data, std::string name, const Platform& platform, ComputeContext& cc) :
            VarnCalcCustomCVForceKernel(name, platform, cc), data(data) {
    }
    double execute(ContextImpl& context, ContextImpl& innerContext, bool includeForces, bool includeEnergy) override {
        waitForDeviceContext0(data);
        return VarnCalcCustomCVForceKernel::execute(context, innerContext, includeForces, includeEnergy);
    }
private:
    VarnPlatform::PlatformData& data;
};

} // namespace RaduVO

#endif
