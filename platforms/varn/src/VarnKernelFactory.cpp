/*
 * Chooses the implementation class for a host kernel name and builds it for the context that asks.
 * The number of device contexts in that context's platform data selects the path: with more than
 * one, a first chain of name tests yields multi-device or wrapped kernels, and a name that matches
 * none of them goes on to the chain that also serves a single device context. A name that matches
 * nowhere ends in an exception whose text depends on getKernelNames. The choice itself rests on
 * comparisons with Name(), so the two name lists and the chains have to be changed together.
 */
#include "VarnKernelFactory.h"
#include "VarnCalcForcesAndEnergyKernel.h"
#include "VarnParallelCalcForcesAndEnergyKernel.h"
#include "VarnParallelForceKernels.h"
#include "VarnSerialForceKernel.h"
#include "VarnCalcNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "VarnUpdateStateDataKernel.h"
#include "forces/CommonCalcCMAPTorsionForceKernel.h"
#include "forces/CommonCalcCustomAngleForceKernel.h"
#include "forces/CommonCalcCustomBondForceKernel.h"
#include "forces/CommonCalcCustomCentroidBondForceKernel.h"
#include "forces/CommonCalcCustomCompoundBondForceKernel.h"
#include "forces/CommonCalcCustomExternalForceKernel.h"
#include "forces/CommonCalcCustomGBForceKernel.h"
#include "forces/CommonCalcCustomHbondForceKernel.h"
#include "forces/CommonCalcCustomManyParticleForceKernel.h"
#include "forces/CommonCalcCustomNonbondedForceKernel.h"
#include "forces/CommonCalcCustomTorsionForceKernel.h"
#include "forces/CommonCalcGBSAOBCForceKernel.h"
#include "forces/CommonCalcGayBerneForceKernel.h"
#include "forces/CommonCalcRMSDForceKernel.h"
#include "VarnCalcCustomCVForceKernel.h"
#include "forces/CommonCalcHarmonicAngleForceKernel.h"
#include "forces/CommonCalcHarmonicBondForceKernel.h"
#include "forces/CommonCalcPeriodicTorsionForceKernel.h"
#include "forces/CommonCalcRBTorsionForceKernel.h"
#include "integrators/CommonApplyAndersenThermostatKernel.h"
#include "integrators/CommonApplyConstraintsKernel.h"
#include "integrators/CommonApplyMonteCarloBarostatKernel.h"
#include "integrators/CommonIntegrateBrownianStepKernel.h"
#include "integrators/CommonIntegrateCustomStepKernel.h"
#include "integrators/CommonIntegrateLangevinMiddleStepKernel.h"
#include "integrators/CommonIntegrateLangevinStepKernel.h"
#include "integrators/CommonIntegrateNoseHooverStepKernel.h"
#include "integrators/CommonIntegrateVariableLangevinStepKernel.h"
#include "integrators/CommonIntegrateVariableVerletStepKernel.h"
#include "integrators/CommonIntegrateVerletStepKernel.h"
#include "integrators/CommonRemoveCMMotionKernel.h"
#include "integrators/CommonVirtualSitesKernel.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <algorithm>
#include <map>

namespace RaduVO {

// The strings are written out here, while createKernelImpl compares with the Name() of each kernel
// class, so the spellings have to agree. A listed string that equals none of the names tested
// there can still be registered, and fails only when the kernel is created.
const std::vector<std::string>& VarnKernelFactory::getKernelNames() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the returned reference.
    static const std::vector<std::string> names = {
        "CalcForcesAndEnergyKernel", "UpdateTime", "ApplyConstraints", "VirtualSites", "CalcHarmonicBondForce",
        "CalcCustomBondForce", "CalcHarmonicAngleForce", "CalcCustomAngleForce", "CalcPeriodicTorsionForce",
        "CalcRBTorsionForce", "CalcCMAPTorsionForce", "CalcCustomTorsionForce", "CalcNonbondedForce",
        "CalcCustomNonbondedForce", "CalcGBSAOBCForce", "CalcCustomGBForce", "CalcCustomExternalForce",
        "CalcCustomHbondForce", "CalcCustomCentroidBondForce", "CalcCustomCompoundBondForce", "CalcCustomCVForce",
        "CalcRMSDForce", "CalcCustomManyParticleForce", "CalcGayBerneForce", "IntegrateVerletStep",
        "IntegrateNoseHooverStep", "IntegrateLangevinStep", "IntegrateLangevinMiddleStep", "IntegrateBrownianStep",
        "IntegrateVariableVerletStep", "IntegrateVariableLangevinStep", "IntegrateCustomStep",
        "ApplyAndersenThermostat", "ApplyMonteCarloBarostat", "RemoveCMMotion"
    };
    return names;
}

// createKernelImpl does not consult this list; it has its own branch for each of these names.
// Adding a string here therefore changes no kernel, and a new multi-device kernel needs both an
// entry here and a branch there.
const std::vector<std::string>& VarnKernelFactory::getMultiDeviceKernelNames() {
    static const std::vector<std::string> names = {
        "CalcForcesAndEnergyKernel", "CalcHarmonicBondForce", "CalcCustomBondForce", "CalcHarmonicAngleForce",
        "CalcCustomAngleForce", "CalcPeriodicTorsionForce", "CalcRBTorsionForce", "CalcCMAPTorsionForce",
        "CalcCustomTorsionForce", "CalcNonbondedForce", "CalcCustomNonbondedForce", "CalcCustomExternalForce",
        "CalcCustomHbondForce", "CalcCustomCompoundBondForce"
    };
    return names;
}

VarnKernelFactory::~VarnKernelFactory() {
}

// Returns at the first match, so the order of the two chains decides which form a name gets. The
// result is a new object that nothing here keeps, so ownership passes to the caller. With several
// device contexts, the name of RemoveCMMotionKernel fails 19 tests in the multi-device block and
// 34 in the table below before the last row matches it.
KernelImpl* VarnKernelFactory::createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const {
    // The cast is unchecked, so the context must belong to this platform and have its platform
    // data set. That data must hold at least one device context, because contexts[0] is
    // dereferenced below.
    VarnPlatform::PlatformData& data = *static_cast<VarnPlatform::PlatformData*>(context.getPlatformData());
    const System& system = context.getSystem();

    // Host contexts with several device contexts: the multi-device kernels,
    // each built from the name, the platform, the platform data and (all but
    // the forces-and-energy kernel) the System.
    if (data.contexts.size() > 1) {
        // This name and the 13 that follow occur again in the table further down, so they have to
        // be caught here first. If a branch were left out, its name would fall through to a kernel
        // bound to device context 0 alone.
        if (name == CalcForcesAndEnergyKernel::Name())
            return new VarnParallelCalcForcesAndEnergyKernel(name, platform, data);
        // The parallel force kernels receive the whole platform data instead of one VarnContext,
        // which gives them access to all device contexts; their counterparts in the table below
        // are handed a single context.
        if (name == CalcHarmonicBondForceKernel::Name())
            return new VarnParallelCalcHarmonicBondForceKernel(name, platform, data, system);
        if (name == CalcCustomBondForceKernel::Name())
            return new VarnParallelCalcCustomBondForceKernel(name, platform, data, system);
        if (name == CalcHarmonicAngleForceKernel::Name())
            return new VarnParallelCalcHarmonicAngleForceKernel(name, platform, data, system);
        if (name == CalcCustomAngleForceKernel::Name())
            return new VarnParallelCalcCustomAngleForceKernel(name, platform, data, system);
        if (name == CalcPeriodicTorsionForceKernel::Name())
            return new VarnParallelCalcPeriodicTorsionForceKernel(name, platform, data, system);
        if (name == CalcRBTorsionForceKernel::Name())
            return new VarnParallelCalcRBTorsionForceKernel(name, platform, data, system);
        if (name == CalcCMAPTorsionForceKernel::Name())
            return new VarnParallelCalcCMAPTorsionForceKernel(name, platform, data, system);
        if (name == CalcCustomTorsionForceKernel::Name())
            return new VarnParallelCalcCustomTorsionForceKernel(name, platform, data, system);
        if (name == CalcNonbondedForceKernel::Name())
            return new VarnParallelCalcNonbondedForceKernel(name, platform, data, system);
        if (name == CalcCustomNonbondedForceKernel::Name())
            return new VarnParallelCalcCustomNonbondedForceKernel(name, platform, data, system);
        if (name == CalcCustomExternalForceKernel::Name())
            return new VarnParallelCalcCustomExternalForceKernel(name, platform, data, system);
        if (name == CalcCustomHbondForceKernel::Name())
            return new VarnParallelCalcCustomHbondForceKernel(name, platform, data, system);
        if (name == CalcCustomCompoundBondForceKernel::Name())
            return new VarnParallelCalcCustomCompoundBondForceKernel(name, platform, data, system);

        // The force kernels without a multi-device form run on device
        // context 0 on the caller's thread. Each first waits until context
        // 0's worker has run what the evaluation queued there (its begin
        // task and the wrapped forces' tasks), so that it never enqueues
        // work before context 0's clearing or beside a running task.
        VarnContext& c0 = *data.contexts[0];
        // The template argument is the class that the table below builds for the same name, and
        // the arguments after data are the ones used there. A change to such a constructor
        // therefore has to be made in both places.
        if (name == CalcCustomCentroidBondForceKernel::Name())
            return new VarnSerialForceKernel<CommonCalcCustomCentroidBondForceKernel>(data, name, platform, c0, system);
        // No System is passed here, nor for the RMSD and Gay-Berne kernels, in line with their
        // rows in the table below.
        if (name == CalcCustomCVForceKernel::Name())
            return new VarnSerialForceKernel<VarnCalcCustomCVForceKernel>(data, name, platform, c0);
        if (name == CalcRMSDForceKernel::Name())
            return new VarnSerialForceKernel<CommonCalcRMSDForceKernel>(data, name, platform, c0);
        if (name == CalcCustomManyParticleForceKernel::Name())
            return new VarnSerialForceKernel<CommonCalcCustomManyParticleForceKernel>(data, name, platform, c0, system);
        // The last test of the block. A name that fails it too, such as that of an integrator,
        // leaves the block without an error and is looked up in the table below.
        if (name == CalcGayBerneForceKernel::Name())
            return new VarnSerialForceKernel<CommonCalcGayBerneForceKernel>(data, name, platform, c0);
    }

    // One kernel per name, bound to device context 0. Each row is one
    // statement, grouped as the table of kernel names.
    VarnContext& cc = *data.contexts[0];

    // Platform runtime.
    if (name == CalcForcesAndEnergyKernel::Name())
        return new VarnCalcForcesAndEnergyKernel(name, platform, cc);
    // This name has no branch in the multi-device block, and neither do those of the constraint,
    // virtual-site and integrator kernels. They are built here in the same way for any number of
    // device contexts, and are handed context 0 only.
    if (name == UpdateStateDataKernel::Name())
        return new VarnUpdateStateDataKernel(name, platform, cc);

    // Constraints and virtual sites.
    if (name == ApplyConstraintsKernel::Name())
        return new CommonApplyConstraintsKernel(name, platform, cc);
    if (name == VirtualSitesKernel::Name())
        return new CommonVirtualSitesKernel(name, platform, cc);

    // Bonded forces.
    if (name == CalcHarmonicBondForceKernel::Name())
        return new CommonCalcHarmonicBondForceKernel(name, platform, cc, system);
    // With several device contexts the eight bonded names have already returned a parallel kernel,
    // so the rows of this group are reached only when there is a single device context.
    if (name == CalcHarmonicAngleForceKernel::Name())
        return new CommonCalcHarmonicAngleForceKernel(name, platform, cc, system);
    if (name == CalcPeriodicTorsionForceKernel::Name())
        return new CommonCalcPeriodicTorsionForceKernel(name, platform, cc, system);
    if (name == CalcRBTorsionForceKernel::Name())
        return new CommonCalcRBTorsionForceKernel(name, platform, cc, system);
    if (name == CalcCMAPTorsionForceKernel::Name())
        return new CommonCalcCMAPTorsionForceKernel(name, platform, cc, system);
    if (name == CalcCustomBondForceKernel::Name())
        return new CommonCalcCustomBondForceKernel(name, platform, cc, system);
    if (name == CalcCustomAngleForceKernel::Name())
        return new CommonCalcCustomAngleForceKernel(name, platform, cc, system);
    if (name == CalcCustomTorsionForceKernel::Name())
        return new CommonCalcCustomTorsionForceKernel(name, platform, cc, system);

    // Standard nonbonded force.
    if (name == CalcNonbondedForceKernel::Name())
        return new VarnCalcNonbondedForceKernel(name, platform, cc, system);

    // Custom nonbonded and implicit-solvent forces.
    if (name == CalcCustomNonbondedForceKernel::Name())
        return new CommonCalcCustomNonbondedForceKernel(name, platform, cc, system);
    // Among the force rows, this one and those for Gay-Berne, collective-variable and RMSD forces
    // pass no System; the others do. A new row has to follow the constructor of its class, not the
    // row beside it.
    if (name == CalcGBSAOBCForceKernel::Name())
        return new CommonCalcGBSAOBCForceKernel(name, platform, cc);
    if (name == CalcCustomGBForceKernel::Name())
        return new CommonCalcCustomGBForceKernel(name, platform, cc, system);
    if (name == CalcCustomHbondForceKernel::Name())
        return new CommonCalcCustomHbondForceKernel(name, platform, cc, system);
    // For this name and the next, the multi-device block has already returned a
    // VarnSerialForceKernel around the same class, so the bare kernel is built only for a single
    // device context.
    if (name == CalcCustomManyParticleForceKernel::Name())
        return new CommonCalcCustomManyParticleForceKernel(name, platform, cc, system);
    if (name == CalcGayBerneForceKernel::Name())
        return new CommonCalcGayBerneForceKernel(name, platform, cc);

    // Custom external, centroid-bond, compound-bond, collective-variable and RMSD forces.
    if (name == CalcCustomExternalForceKernel::Name())
        return new CommonCalcCustomExternalForceKernel(name, platform, cc, system);
    if (name == CalcCustomCompoundBondForceKernel::Name())
        return new CommonCalcCustomCompoundBondForceKernel(name, platform, cc, system);
    if (name == CalcCustomCentroidBondForceKernel::Name())
        return new CommonCalcCustomCentroidBondForceKernel(name, platform, cc, system);
    // One of the four rows that build a class of this platform rather than a Common one; the
    // others are forces and energy, state data, and the standard nonbonded force.
    if (name == CalcCustomCVForceKernel::Name())
        return new VarnCalcCustomCVForceKernel(name, platform, cc);
    if (name == CalcRMSDForceKernel::Name())
        return new CommonCalcRMSDForceKernel(name, platform, cc);

    // Integrators, thermostat, barostat and motion removal.
    if (name == IntegrateVerletStepKernel::Name())
        return new CommonIntegrateVerletStepKernel(name, platform, cc);
    // The rows from the Verlet integrator down to motion removal share one constructor form: name,
    // platform and device context, without the System.
    if (name == IntegrateCustomStepKernel::Name())
        return new CommonIntegrateCustomStepKernel(name, platform, cc);
    if (name == IntegrateLangevinMiddleStepKernel::Name())
        return new CommonIntegrateLangevinMiddleStepKernel(name, platform, cc);
    if (name == IntegrateNoseHooverStepKernel::Name())
        return new CommonIntegrateNoseHooverStepKernel(name, platform, cc);
    if (name == IntegrateLangevinStepKernel::Name())
        return new CommonIntegrateLangevinStepKernel(name, platform, cc);
    if (name == IntegrateBrownianStepKernel::Name())
        return new CommonIntegrateBrownianStepKernel(name, platform, cc);
    if (name == IntegrateVariableVerletStepKernel::Name())
        return new CommonIntegrateVariableVerletStepKernel(name, platform, cc);
    if (name == IntegrateVariableLangevinStepKernel::Name())
        return new CommonIntegrateVariableLangevinStepKernel(name, platform, cc);
    if (name == ApplyAndersenThermostatKernel::Name())
        return new CommonApplyAndersenThermostatKernel(name, platform, cc);
    if (name == ApplyMonteCarloBarostatKernel::Name())
        return new CommonApplyMonteCarloBarostatKernel(name, platform, cc);
    if (name == RemoveCMMotionKernel::Name())
        return new CommonRemoveCMMotionKernel(name, platform, cc);

    // A name of the table whose kernel class is not part of the library yet:
    // the refusal names the host class that needs it, so that a failed
    // context creation says which force or integrator is unsupported.
    static const std::map<std::string, std::string> hostClassOf = {};
    // Reached only when no branch matched. The list then separates two failures: a name that it
    // holds is reported as not implemented, while any other string, such as a misspelt one, is
    // reported as illegal.
    const std::vector<std::string>& names = getKernelNames();
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        // The lookup may miss, so the result is compared with end() before its second member is
        // read; a miss only shortens the message.
        const auto hostClass = hostClassOf.find(name);
        throw RaduVOException("Kernel "+name+" is not implemented yet by the VUD platform"+
                (hostClass == hostClassOf.end() ? std::string() : ": "+hostClass->second+" is not supported"));
    }
    // Throwing rather than returning null means that a caller gets either a usable pointer or an
    // exception that quotes the name it asked for.
    throw RaduVOException("Tried to create kernel with illegal kernel name '"+name+"'");
}

} // namespace RaduVO
