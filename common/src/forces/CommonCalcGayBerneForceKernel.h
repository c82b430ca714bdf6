#ifndef RADUVO_COMMONCALCGAYBERNEFORCEKERNEL_H_
#define RADUVO_COMMONCALCGAYBERNEFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The Gay-Berne force on a device context.
 *
 * The constructor only records the device context: it
 * allocates no device memory and compiles nothing. The evaluation itself is
 * not part of the library yet: initialize, execute and copyParametersToContext
 * throw RaduVOException "Kernel CalcGayBerneForce is not implemented yet by the VUD
 * platform", so a System holding this force fails cleanly when its context is
 * created.
 */
class CommonCalcGayBerneForceKernel : public CalcGayBerneForceKernel {
public:
    CommonCalcGayBerneForceKernel(std::string name, const Platform& platform, ComputeContext& cc);
    ~CommonCalcGayBerneForceKernel() override;
    void initialize(const System& system, const GayBerneForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const GayBerneForce& force) override;
private:
    ComputeContext& cc;
};

} // namespace RaduVO

#endif
