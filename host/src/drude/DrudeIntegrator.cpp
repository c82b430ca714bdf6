/*
 * Keeps the settings shared by the Drude integrators, the temperature and the maximum distance,
 * and gives them a common lookup of the System's DrudeForce.
 */
#include "raduvo/DrudeIntegrator.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"

namespace RaduVO {

DrudeIntegrator::~DrudeIntegrator() = default;

double DrudeIntegrator::getDrudeTemperature() const {
    return drudeTemperature;
}

void DrudeIntegrator::setDrudeTemperature(double temperature) {
    // The negated test refuses NaN too; zero is accepted.
    if (!(temperature >= 0))
        throw RaduVOException("DrudeIntegrator: the Drude temperature must not be negative");
    drudeTemperature = temperature;
}

double DrudeIntegrator::getMaxDrudeDistance() const {
    return maxDrudeDistance;
}

void DrudeIntegrator::setMaxDrudeDistance(double distance) {
    maxDrudeDistance = distance;
}

// Returns the first DrudeForce in the System's order, so a second one would be ignored. The result
// refers to the System's own object and must not outlive it. integratorName only prefixes the
// error message.
const DrudeForce& DrudeIntegrator::findDrudeForce(const System& system, const std::string& integratorName) {
    for (int i = 0; i < system.getNumForces(); i++) {
        const DrudeForce* force = dynamic_cast<const DrudeForce*>(&system.getForce(i));
        if (force != nullptr)
            return *force;
    }
    throw RaduVOException(integratorName + ": the System has no DrudeForce");
}

} // namespace RaduVO
