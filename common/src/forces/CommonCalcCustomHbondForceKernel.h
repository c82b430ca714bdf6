#ifndef RADUVO_COMMONCALCCUSTOMHBONDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMHBONDFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The custom hydrogen-bond force on a device context; with several device contexts each takes a contiguous share of the donors.
 *
 * The constructor only records the device context and the System: it
 * allocates no device memory and compiles nothing. The evaluation itself is
 * not part of the library yet: initialize, execute and copyParametersToContext
 * throw RaduVOException "Kernel CalcCustomHbondForce is not implemented yet by the VUD
 * platform", so a System holding this force fails cleanly when its context is
 * created.
 */
class CommonCalcCustomHbondForceKernel : public CalcCustomHbondForceKernel {
public:
    CommonCalcCustomHbondForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomHbondForceKernel() override;
    void initialize(const System& system, const CustomHbondForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const CustomHbondForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
};

} // namespace RaduVO

#endif
