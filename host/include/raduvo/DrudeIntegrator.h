#ifndef RADUVO_DRUDEINTEGRATOR_H_
#define RADUVO_DRUDEINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include <string>

namespace RaduVO {

class DrudeForce;
class System;

/**
 * The base of the integrators of Drude systems: the temperature of the
 * relative motion inside Drude pairs and the hard-wall limit on the distance
 * of a Drude particle from its parent (<= 0: no wall).
 */
class DrudeIntegrator : public Integrator {
public:
    ~DrudeIntegrator() override;
    /** The Drude temperature in K (default 1 K); it must not be negative. */
    double getDrudeTemperature() const;
    void setDrudeTemperature(double temperature);
    /** The maximum Drude distance in nm; 0 (the default) or less: no hard wall. */
    double getMaxDrudeDistance() const;
    void setMaxDrudeDistance(double distance);
protected:
    /**
     * The first DrudeForce of the System; none throws
     * "<integratorName>: the System has no DrudeForce".
     */
    static const DrudeForce& findDrudeForce(const System& system, const std::string& integratorName);
private:
    double drudeTemperature = 1.0;
    double maxDrudeDistance = 0.0;
};

} // namespace RaduVO

#endif
