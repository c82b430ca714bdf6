#ifndef RADUVO_MONTECARLOBAROSTAT_H_
#define RADUVO_MONTECARLOBAROSTAT_H_

#include "raduvo/Force.h"
#include <string>

namespace RaduVO {

/**
 * An isotropic Monte Carlo barostat: every frequency-th step it proposes a
 * random change of the box volume, scales the molecule centres with the box
 * and accepts or rejects the move by the Metropolis criterion of the
 * isothermal-isobaric ensemble. Pressure (bar) and temperature (K) are
 * context parameters ("MonteCarloPressure", "MonteCarloTemperature") whose
 * defaults are given here. The temperature must not be negative, the
 * frequency not negative (0 switches the barostat off). The random number
 * seed 0 (the default) asks for a fresh seed at initialisation. It adds no
 * energy and no force.
 */
class MonteCarloBarostat : public Force {
public:
    MonteCarloBarostat(double defaultPressure, double defaultTemperature, int frequency = 25);
    ~MonteCarloBarostat() override;
    /** The name of the pressure context parameter. */
    static const std::string& Pressure();
    /** The name of the temperature context parameter. */
    static const std::string& Temperature();
    double getDefaultPressure() const;
    void setDefaultPressure(double pressure);
    double getDefaultTemperature() const;
    void setDefaultTemperature(double temperature);
    int getFrequency() const;
    void setFrequency(int frequency);
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    double defaultPressure = 0, defaultTemperature = 0;
    int frequency = 25;
    int randomNumberSeed = 0;
};

} // namespace RaduVO

#endif
