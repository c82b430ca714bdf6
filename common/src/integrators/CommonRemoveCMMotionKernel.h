#ifndef RADUVO_COMMONREMOVECMMOTIONKERNEL_H_
#define RADUVO_COMMONREMOVECMMOTIONKERNEL_H_

#include "ComputeArray.h"
#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * "RemoveCMMotion": subtracts the centre-of-mass velocity P/M from every
 * particle (massless ones included), computed on the device in two launches
 * without a host transfer. M is the System's total mass at initialisation,
 * compiled into the program (0 total mass compiles 1/M as 0, so velocities
 * stay unchanged); masses changed later are not seen.
 */
class CommonRemoveCMMotionKernel : public RemoveCMMotionKernel {
public:
    CommonRemoveCMMotionKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonRemoveCMMotionKernel() override;
    void initialize(const System& system, const CMMotionRemover& remover) override;
    void execute(ContextImpl& context) override;
private:
    ComputeContext& cc;
    ComputeArray cmMomentum;   // "cmMomentum": float4 per padded atom; one momentum sum per work group is used
    ComputeKernel kernel1, kernel2;
};

} // namespace RaduVO

#endif
