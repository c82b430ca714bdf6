/*
 * Counts the state updates of a context and runs the removal kernel once per full interval.
 * initialize creates the kernel and must precede the first update. The owner is held by reference,
 * so it has to outlive this object.
 */
#include "raduvo/internal/CMMotionRemoverImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

CMMotionRemoverImpl::CMMotionRemoverImpl(const CMMotionRemover& owner) : owner(owner) {
}

CMMotionRemoverImpl::~CMMotionRemoverImpl() = default;

const CMMotionRemover& CMMotionRemoverImpl::getOwner() const {
    return owner;
}

void CMMotionRemoverImpl::initialize(ContextImpl& context) {
    kernel = context.getPlatform().createKernel(RemoveCMMotionKernel::Name(), context);
    kernel.getAs<RemoveCMMotionKernel>().initialize(context.getSystem(), owner);
}

double CMMotionRemoverImpl::calcForcesAndEnergy(ContextImpl&, bool, bool, int) {
    return 0.0;
}

void CMMotionRemoverImpl::updateContextState(ContextImpl& context, bool&) {
    // The frequency is read at every call, so a changed frequency applies from
    // the next removal on.
    if (++callsSinceRemoval < owner.getFrequency())
        return;
    // With a frequency of 3, two calls after a removal return early and the third gets here. If
    // the frequency drops from 10 to 2 while the count is 5, the next call makes it 6 and removes
    // at once.
    callsSinceRemoval = 0;
    kernel.getAs<RemoveCMMotionKernel>().execute(context);
}

std::vector<std::string> CMMotionRemoverImpl::getKernelNames() {
    return {RemoveCMMotionKernel::Name()};
}

Kernel& CMMotionRemoverImpl::getKernel() {
    return kernel;
}

} // namespace RaduVO
