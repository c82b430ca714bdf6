#ifndef VARN_PARALLEL_FORCE_KERNELS_H_
#define VARN_PARALLEL_FORCE_KERNELS_H_

#include "VarnCalcNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "forces/CommonCalcCMAPTorsionForceKernel.h"
#include "forces/CommonCalcCustomAngleForceKernel.h"
#include "forces/CommonCalcCustomBondForceKernel.h"
#include "forces/CommonCalcCustomCompoundBondForceKernel.h"
#include "forces/CommonCalcCustomExternalForceKernel.h"
#include "forces/CommonCalcCustomHbondForceKernel.h"
#include "forces/CommonCalcCustomNonbondedForceKernel.h"
#include "forces/CommonCalcCustomTorsionForceKernel.h"
#include "forces/CommonCalcHarmonicAngleForceKernel.h"
#include "forces/CommonCalcHarmonicBondForceKernel.h"
#include "forces/CommonCalcPeriodicTorsionForceKernel.h"
#include "forces/CommonCalcRBTorsionForceKernel.h"
#include "raduvo/Kernel.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CoreKernels.h"
#include <string>
#include <type_traits>
#include <vector>

namespace RaduVO {

/**
 * The frame of the force wrappers of a host context with several device
 * contexts. `HostKernel` is the host's abstract kernel of force `F`, `Inner`
 * the single-context kernel: one Inner per device context, each computing
 * that context's share of the force.
 *
 * initialize and copyParametersToContext run every inner kernel on the
 * caller's thread, in context order. A parameter update is refused before
 * any context changes: the part of the inner kernels' checks that depends on
 * a context's share (the number of terms, the terms themselves) is made here
 * over the whole force first (checkUpdate), so that no later context can
 * refuse what an earlier one has already uploaded. The checks that read the
 * whole force are the same on every context, so the first context with
 * terms refuses before anything is uploaded.
 *
 * execute posts one Task per context to that context's worker thread and
 * returns 0: each task adds its inner kernel's energy to its context's slot
 * of the platform data, which the multi-device forces-and-energy kernel sums.
 */
template <class HostKernel, class F, class Inner>
class VarnParallelForceKernel : public HostKernel {
public:
    class Task : public VarnContext::WorkTask {
    public:
        Task(ContextImpl& context, Inner& kernel, bool includeForces, bool includeEnergy, bool includeDirect,
                bool includeReciprocal, double& energy) : context(context), kernel(kernel), includeForces(includeForces),
                includeEnergy(includeEnergy), includeDirect(includeDirect), includeReciprocal(includeReciprocal),
                energy(energy) {
        }
        void execute() override {
            if constexpr (std::is_same<F, NonbondedForce>::value)
                energy += kernel.execute(context, includeForces, includeEnergy, includeDirect, includeReciprocal);
            else
                energy += kernel.execute(context, includeForces, includeEnergy);
        }
    private:
        ContextImpl& context;
        Inner& kernel;
        bool includeForces, includeEnergy, includeDirect, includeReciprocal;
        double& energy;
    };
    VarnParallelForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data, const System& system) :
            HostKernel(name, platform), data(data) {
        for (VarnContext* cc : data.contexts)
            kernels.push_back(Kernel(new Inner(name, platform, *cc, system)));
    }
    /** Tasks of an evaluation that failed before its join may still refer to the inner kernels. */
    ~VarnParallelForceKernel() override {
        data.drainContexts();
    }
    void initialize(const System& system, const F& force) override {
        for (Kernel& kernel : kernels)
            kernel.getAs<Inner>().initialize(system, force);
        recordShape(force);
    }
    void copyParametersToContext(ContextImpl& context, const F& force) override {
        checkUpdate(force);
        for (Kernel& kernel : kernels)
            kernel.getAs<Inner>().copyParametersToContext(context, force);
        recordShape(force);
    }
    /** The inner kernel of device context i. */
    Inner& getInnerKernel(int i) {
        return kernels[i].template getAs<Inner>();
    }
    const Inner& getInnerKernel(int i) const {
        return kernels[i].template getAs<Inner>();
    }
protected:
    /** Posts one task per context; returns 0 (the energy reaches the contexts' slots). */
    double postTasks(ContextImpl& context, bool includeForces, bool includeEnergy, bool includeDirect = true,
            bool includeReciprocal = true) {
        for (size_t i = 0; i < kernels.size(); i++)
            data.contexts[i]->getWorkThread().addTask(new Task(context, getInnerKernel((int) i), includeForces,
                    includeEnergy, includeDirect, includeReciprocal, data.contextEnergy[i]));
        return 0.0;
    }
    /** What the share-dependent checks compare, taken from the force of the last accepted state. */
    virtual void recordShape(const F& force) {
        (void) force;
    }
    /** Throws, with the inner kernels' message, what some context's share would refuse. */
    virtual void checkUpdate(const F& force) const {
        (void) force;
    }
    VarnPlatform::PlatformData& data;
    std::vector<Kernel> kernels;
};

/**
 * A wrapper whose inner kernels split the force's terms by a count only: an
 * update is refused, before any context changes, when that count differs
 * from the one last accepted. Count(force) gives the count.
 */
template <class HostKernel, class F, class Inner, int (F::*Count)() const>
class VarnParallelCountedForceKernel : public VarnParallelForceKernel<HostKernel, F, Inner> {
public:
    VarnParallelCountedForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system, const char* message) :
            VarnParallelForceKernel<HostKernel, F, Inner>(name, platform, data, system), count(0), message(message) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        return this->postTasks(context, includeForces, includeEnergy);
    }
protected:
    void recordShape(const F& force) override {
        count = (force.*Count)();
    }
    void checkUpdate(const F& force) const override {
        if ((force.*Count)() != count)
            throw RaduVOException(message);
    }
private:
    int count;
    const char* message;
};

class VarnParallelCalcHarmonicBondForceKernel : public VarnParallelCountedForceKernel<CalcHarmonicBondForceKernel,
        HarmonicBondForce, CommonCalcHarmonicBondForceKernel, &HarmonicBondForce::getNumBonds> {
public:
    VarnParallelCalcHarmonicBondForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of bonds has changed") {
    }
};

class VarnParallelCalcCustomBondForceKernel : public VarnParallelCountedForceKernel<CalcCustomBondForceKernel,
        CustomBondForce, CommonCalcCustomBondForceKernel, &CustomBondForce::getNumBonds> {
public:
    VarnParallelCalcCustomBondForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of bonds has changed") {
    }
};

class VarnParallelCalcHarmonicAngleForceKernel : public VarnParallelCountedForceKernel<CalcHarmonicAngleForceKernel,
        HarmonicAngleForce, CommonCalcHarmonicAngleForceKernel, &HarmonicAngleForce::getNumAngles> {
public:
    VarnParallelCalcHarmonicAngleForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of angles has changed") {
    }
};

class VarnParallelCalcCustomAngleForceKernel : public VarnParallelCountedForceKernel<CalcCustomAngleForceKernel,
        CustomAngleForce, CommonCalcCustomAngleForceKernel, &CustomAngleForce::getNumAngles> {
public:
    VarnParallelCalcCustomAngleForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of angles has changed") {
    }
};

class VarnParallelCalcPeriodicTorsionForceKernel : public VarnParallelCountedForceKernel<CalcPeriodicTorsionForceKernel,
        PeriodicTorsionForce, CommonCalcPeriodicTorsionForceKernel, &PeriodicTorsionForce::getNumTorsions> {
public:
    VarnParallelCalcPeriodicTorsionForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of torsions has changed") {
    }
};

class VarnParallelCalcRBTorsionForceKernel : public VarnParallelCountedForceKernel<CalcRBTorsionForceKernel,
        RBTorsionForce, CommonCalcRBTorsionForceKernel, &RBTorsionForce::getNumTorsions> {
public:
    VarnParallelCalcRBTorsionForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of torsions has changed") {
    }
};

class VarnParallelCalcCMAPTorsionForceKernel : public VarnParallelCountedForceKernel<CalcCMAPTorsionForceKernel,
        CMAPTorsionForce, CommonCalcCMAPTorsionForceKernel, &CMAPTorsionForce::getNumTorsions> {
public:
    VarnParallelCalcCMAPTorsionForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of CMAP torsions has changed") {
    }
};

class VarnParallelCalcCustomTorsionForceKernel : public VarnParallelCountedForceKernel<CalcCustomTorsionForceKernel,
        CustomTorsionForce, CommonCalcCustomTorsionForceKernel, &CustomTorsionForce::getNumTorsions> {
public:
    VarnParallelCalcCustomTorsionForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of torsions has changed") {
    }
};

class VarnParallelCalcCustomExternalForceKernel : public VarnParallelCountedForceKernel<CalcCustomExternalForceKernel,
        CustomExternalForce, CommonCalcCustomExternalForceKernel, &CustomExternalForce::getNumParticles> {
public:
    VarnParallelCalcCustomExternalForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of particles has changed") {
    }
};

class VarnParallelCalcCustomCompoundBondForceKernel : public VarnParallelCountedForceKernel<CalcCustomCompoundBondForceKernel,
        CustomCompoundBondForce, CommonCalcCustomCompoundBondForceKernel, &CustomCompoundBondForce::getNumBonds> {
public:
    VarnParallelCalcCustomCompoundBondForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelCountedForceKernel(name, platform, data, system,
            "updateParametersInContext: The number of bonds has changed") {
    }
};

/**
 * Every check of the custom nonbonded kernel reads the whole force, so the
 * wrapper adds none.
 */
class VarnParallelCalcCustomNonbondedForceKernel : public VarnParallelForceKernel<CalcCustomNonbondedForceKernel,
        CustomNonbondedForce, CommonCalcCustomNonbondedForceKernel> {
public:
    VarnParallelCalcCustomNonbondedForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelForceKernel(name, platform, data, system) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        return postTasks(context, includeForces, includeEnergy);
    }
};

/**
 * Donors are split between the contexts: the donor count and every donor's
 * parameter count are checked over the whole force first.
 */
class VarnParallelCalcCustomHbondForceKernel : public VarnParallelForceKernel<CalcCustomHbondForceKernel,
        CustomHbondForce, CommonCalcCustomHbondForceKernel> {
public:
    VarnParallelCalcCustomHbondForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelForceKernel(name, platform, data, system), numDonors(0) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy) override {
        return postTasks(context, includeForces, includeEnergy);
    }
protected:
    void recordShape(const CustomHbondForce& force) override;
    void checkUpdate(const CustomHbondForce& force) const override;
private:
    int numDonors;
};

/**
 * Exceptions are split between the contexts: the list of non-excluded
 * exceptions (their particles, in order) is checked over the whole force
 * first. PME queries are answered by context 0's kernel, which alone does
 * the reciprocal-space work.
 */
class VarnParallelCalcNonbondedForceKernel : public VarnParallelForceKernel<CalcNonbondedForceKernel,
        NonbondedForce, VarnCalcNonbondedForceKernel> {
public:
    VarnParallelCalcNonbondedForceKernel(std::string name, const Platform& platform, VarnPlatform::PlatformData& data,
            const System& system) : VarnParallelForceKernel(name, platform, data, system) {
    }
    double execute(ContextImpl& context, bool includeForces, bool includeEnergy, bool includeDirect,
            bool includeReciprocal) override {
        return postTasks(context, includeForces, includeEnergy, includeDirect, includeReciprocal);
    }
    void getPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override {
        getInnerKernel(0).getPMEParameters(alpha, nx, ny, nz);
    }
    void getLJPMEParameters(double& alpha, int& nx, int& ny, int& nz) const override {
        getInnerKernel(0).getLJPMEParameters(alpha, nx, ny, nz);
    }
protected:
    void recordShape(const NonbondedForce& force) override;
    void checkUpdate(const NonbondedForce& force) const override;
private:
    std::vector<std::pair<int, int> > exceptionParticles;
};

} // namespace RaduVO

#endif
