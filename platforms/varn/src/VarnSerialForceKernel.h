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
 * A failure of one of those tasks is reported here, as the evaluation's.
 *
 * `Inner` is the single-context kernel; everything but execute is its own.
 */
template <class Inner>
class VarnSerialForceKernel : public Inner {
public:
    template <class... Args>
    VarnSerialForceKernel(VarnContext& context0, Args&&... args) : Inner(std::forward<Args>(args)...), context0(context0) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        waitForContext0();
        return Inner::execute(context, includeForces, includeEnergy);
    }
private:
    void waitForContext0() {
        if (!context0.getWorkThread().isCurrentThread())
            context0.getWorkThread().flush();
    }
    VarnContext& context0;
};

/** The same for the collective-variable force, whose execute also takes the inner context. */
template <>
class VarnSerialForceKernel<VarnCalcCustomCVForceKernel> : public VarnCalcCustomCVForceKernel {
public:
    VarnSerialForceKernel(VarnContext& context0, std::string name, const Platform& platform, ComputeContext& cc) :
            VarnCalcCustomCVForceKernel(name, platform, cc), context0(context0) {
    }
    double execute(ContextImpl& context, ContextImpl& innerContext, bool includeForces, bool includeEnergy) override {
        if (!context0.getWorkThread().isCurrentThread())
            context0.getWorkThread().flush();
        return VarnCalcCustomCVForceKernel::execute(context, innerContext, includeForces, includeEnergy);
    }
private:
    VarnContext& context0;
};

} // namespace RaduVO

#endif
