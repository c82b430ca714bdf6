/*
 * Builds the plug-in's force kernels on request. The requested name is compared with the Name() of
 * one kernel class after another, and the first match returns a new kernel tied to the device
 * context and System taken from the host context. The table of names serves both registration and
 * the choice of error message, so a name added there also needs its own row in createKernelImpl.
 */
#include "AmoebaVarnKernelFactory.h"
#include "CommonCalcAmoebaGeneralizedKirkwoodForceKernel.h"
#include "CommonCalcAmoebaMultipoleForceKernel.h"
#include "CommonCalcAmoebaTorsionTorsionForceKernel.h"
#include "CommonCalcAmoebaVdwForceKernel.h"
#include "CommonCalcAmoebaWcaDispersionForceKernel.h"
#include "CommonCalcHippoNonbondedForceKernel.h"
#include "VarnContext.h"
#include "VarnPlatform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"

#include <algorithm>

namespace RaduVO {

const std::vector<std::string>& AmoebaVarnKernelFactory::getKernelNames() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for callers that loop over it.
    static const std::vector<std::string> names = {
        "CalcAmoebaTorsionTorsionForce", "CalcAmoebaMultipoleForce", "CalcAmoebaGeneralizedKirkwoodForce",
        "CalcAmoebaVdwForce", "CalcAmoebaWcaDispersionForce", "CalcHippoNonbondedForce"
    };
    return names;
}

AmoebaVarnKernelFactory::~AmoebaVarnKernelFactory() {
}

KernelImpl* AmoebaVarnKernelFactory::createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const {
    // Every kernel of this library runs on device context 0, whatever the
    // number of devices.
    VarnPlatform::PlatformData& data = *static_cast<VarnPlatform::PlatformData*>(context.getPlatformData());
    ComputeContext& cc = *data.contexts[0];
    const System& system = context.getSystem();

    // One row per kernel class of the library, in the order of the names.
    if (name == CalcAmoebaTorsionTorsionForceKernel::Name())
        return new CommonCalcAmoebaTorsionTorsionForceKernel(name, platform, cc, system);
    if (name == CalcAmoebaMultipoleForceKernel::Name())
        return new VarnCalcAmoebaMultipoleForceKernel(name, platform, cc, system);
    if (name == CalcAmoebaGeneralizedKirkwoodForceKernel::Name())
        return new CommonCalcAmoebaGeneralizedKirkwoodForceKernel(name, platform, cc, system);
    if (name == CalcAmoebaVdwForceKernel::Name())
        return new CommonCalcAmoebaVdwForceKernel(name, platform, cc, system);
    if (name == CalcAmoebaWcaDispersionForceKernel::Name())
        return new CommonCalcAmoebaWcaDispersionForceKernel(name, platform, cc, system);
    if (name == CalcHippoNonbondedForceKernel::Name())
        return new VarnCalcHippoNonbondedForceKernel(name, platform, cc, system);

    // A name of the table whose kernel class is not part of the library yet.
    const std::vector<std::string>& names = getKernelNames();
    // Reached only when no row matched. A name found in the table gets the "not implemented yet"
    // message, while a name outside it, such as "CalcFoo", falls through to the "illegal kernel
    // name" error.
    if (std::find(names.begin(), names.end(), name) != names.end())
        throw RaduVOException("Kernel "+name+" is not implemented yet by the VUD platform");
    throw RaduVOException("Tried to create kernel with illegal kernel name '"+name+"'");
}

} // namespace RaduVO
