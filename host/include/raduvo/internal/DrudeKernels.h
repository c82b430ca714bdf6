#ifndef RADUVO_DRUDEKERNELS_H_
#define RADUVO_DRUDEKERNELS_H_

// The kernel interfaces of libraduvo_drude. Each derives from KernelImpl, is
// created by a platform's KernelFactory under the name its Name() returns,
// and has its virtual functions in the order written here.

#include "raduvo/KernelImpl.h"
#include <string>

namespace RaduVO {

class ContextImpl;
class DrudeForce;
class DrudeLangevinIntegrator;
class DrudeSCFIntegrator;
class Platform;
class System;

/** The Drude springs and screened dipole pairs. */
class CalcDrudeForceKernel : public KernelImpl {
public:
    static std::string Name() {
        return "CalcDrudeForce";
    }
    CalcDrudeForceKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~CalcDrudeForceKernel() override;
    virtual void initialize(const System& system, const DrudeForce& force) = 0;
    virtual double execute(ContextImpl& context, bool includeForces, bool includeEnergy) = 0;
    virtual void copyParametersToContext(ContextImpl& context, const DrudeForce& force) = 0;
};

/** One step of the two-temperature Langevin integrator. */
class IntegrateDrudeLangevinStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateDrudeLangevinStep";
    }
    IntegrateDrudeLangevinStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateDrudeLangevinStepKernel() override;
    virtual void initialize(const System& system, const DrudeLangevinIntegrator& integrator, const DrudeForce& force) = 0;
    virtual void execute(ContextImpl& context, const DrudeLangevinIntegrator& integrator) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const DrudeLangevinIntegrator& integrator) = 0;
};

/** One step of the self-consistent Drude integrator. */
class IntegrateDrudeSCFStepKernel : public KernelImpl {
public:
    static std::string Name() {
        return "IntegrateDrudeSCFStep";
    }
    IntegrateDrudeSCFStepKernel(std::string name, const Platform& platform) : KernelImpl(name, platform) {
    }
    ~IntegrateDrudeSCFStepKernel() override;
    virtual void initialize(const System& system, const DrudeSCFIntegrator& integrator, const DrudeForce& force) = 0;
    virtual void execute(ContextImpl& context, const DrudeSCFIntegrator& integrator) = 0;
    virtual double computeKineticEnergy(ContextImpl& context, const DrudeSCFIntegrator& integrator) = 0;
};

} // namespace RaduVO

#endif
