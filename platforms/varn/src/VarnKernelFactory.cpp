#include "VarnKernelFactory.h"
#include "raduvo/RaduVOException.h"

#include <algorithm>

namespace RaduVO {

const std::vector<std::string>& VarnKernelFactory::getKernelNames() {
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

VarnKernelFactory::~VarnKernelFactory() {
}

KernelImpl* VarnKernelFactory::createKernelImpl(std::string name, const Platform& platform, ContextImpl& context) const {
    (void) platform;
    (void) context;
    const std::vector<std::string>& names = getKernelNames();
    if (std::find(names.begin(), names.end(), name) != names.end())
        throw RaduVOException("Kernel "+name+" is not implemented yet by the VUD platform");
    throw RaduVOException("Tried to create kernel with illegal kernel name '"+name+"'");
}

} // namespace RaduVO
