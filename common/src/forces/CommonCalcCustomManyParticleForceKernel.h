#ifndef RADUVO_COMMONCALCCUSTOMMANYPARTICLEFORCEKERNEL_H_
#define RADUVO_COMMONCALCCUSTOMMANYPARTICLEFORCEKERNEL_H_

#include "ComputeContext.h"
#include "raduvo/internal/CoreKernels.h"

namespace RaduVO {

/**
 * The custom many-particle force on a device context.
 *
 * The constructor only records the device context and the System: it
 * allocates no device memory and compiles nothing. The evaluation itself is
 * not part of the library yet: initialize, execute and copyParametersToContext
 * throw RaduVOException "Kernel CalcCustomManyParticleForce is not implemented yet by the VUD
 * platform", so a System holding this force fails cleanly when its context is
 * created.
 */
class CommonCalcCustomManyParticleForceKernel : public CalcCustomManyParticleForceKernel {
public:
    CommonCalcCustomManyParticleForceKernel(std::string name, const Platform& platform, ComputeContext& cc, const System& system);
    ~CommonCalcCustomManyParticleForceKernel() override;
    void initialize(const System& system, const CustomManyParticleForce& force) override;
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override;
    void copyParametersToContext(ContextImpl& context, const CustomManyParticleForce& force) override;
private:
    ComputeContext& cc;
    const System& system;
};

} // namespace RaduVO

#endif
