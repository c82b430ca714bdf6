#ifndef RADUVO_CMMOTIONREMOVERIMPL_H_
#define RADUVO_CMMOTIONREMOVERIMPL_H_

#include "raduvo/CMMotionRemover.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <string>
#include <vector>

namespace RaduVO {

/**
 * The per-context side of a CMMotionRemover: runs the kernel "RemoveCMMotion"
 * on every frequency-th call of updateContextState (once per step). Only
 * velocities change, so the forces stay valid.
 */
class CMMotionRemoverImpl : public ForceImpl {
public:
    explicit CMMotionRemoverImpl(const CMMotionRemover& owner);
    ~CMMotionRemoverImpl() override;
    const CMMotionRemover& getOwner() const override;
    void initialize(ContextImpl& context) override;
    /** Contributes nothing: returns 0. */
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    void updateContextState(ContextImpl& context, bool& forcesInvalid) override;
    std::vector<std::string> getKernelNames() override;
    Kernel& getKernel();
private:
    const CMMotionRemover& owner;
    Kernel kernel;
    int callsSinceRemoval = 0;
};

} // namespace RaduVO

#endif
