#ifndef RADUVO_COMMONCALCCUSTOMNONBONDEDFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMNONBONDEDFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The custom nonbonded force (interaction groups, long-range correction) on a device context.
 *
 * The constructor only records the device context and the System: it
 * allocates no device memory and compiles nothing. The evaluation itself is
 * not part of the library yet: initialize, execute and copyParametersToContext
 * throw RaduVOException "Kernel CalcCustomNonbondedForce is not implemented yet by the VUD
 * platform", so a System holding this force fails cleanly when its context is
 * created.
 */
class CommonCalcCustomNonbondedForceKernel : public CalcCustomNonbondedForceKernel {
public:
    CommonCalcCustomNonbondedForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomNonbondedForceKernel() override;
    void initialize(const System& system, const CustomNonbondedForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const CustomNonbondedForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
};

} // namespace RaduVO

#endif
