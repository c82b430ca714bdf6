/*
 * Stores and checks the settings of a Monte Carlo barostat and creates the impl that carries out
 * the volume trials. The pressure and temperature here are defaults for two context parameters,
 * whose names the static functions return; trials read the current context values. The frequency
 * is read from this object at each context update, the seed once at initialization.
 */
#include "raduvo/MonteCarloBarostat.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/MonteCarloBarostatImpl.h"

#include <cmath>

namespace RaduVO {

MonteCarloBarostat::MonteCarloBarostat(double defaultPressure, double defaultTemperature, int frequency) {
    setDefaultPressure(defaultPressure);
    setDefaultTemperature(defaultTemperature);
    setFrequency(frequency);
}

MonteCarloBarostat::~MonteCarloBarostat() = default;

const std::string& MonteCarloBarostat::Pressure() {
    // A function-local static is built on first use, so the name is ready even for callers that
    // run during static initialization.
    static const std::string name = "MonteCarloPressure";
    return name;
}

const std::string& MonteCarloBarostat::Temperature() {
    static const std::string name = "MonteCarloTemperature";
    return name;
}

double MonteCarloBarostat::getDefaultPressure() const {
    return defaultPressure;
}

void MonteCarloBarostat::setDefaultPressure(double pressure) {
    // Negative pressures pass; NaN and both infinities do not.
    if (!std::isfinite(pressure))
        throw RaduVOException("MonteCarloBarostat: the pressure must be a finite number");
    defaultPressure = pressure;
}

double MonteCarloBarostat::getDefaultTemperature() const {
    return defaultTemperature;
}

void MonteCarloBarostat::setDefaultTemperature(double temperature) {
    if (!(temperature >= 0) || !std::isfinite(temperature))
        throw RaduVOException("MonteCarloBarostat: the temperature must not be negative");
    defaultTemperature = temperature;
}

int MonteCarloBarostat::getFrequency() const {
    return frequency;
}

void MonteCarloBarostat::setFrequency(int frequency) {
    // Zero is accepted and turns the volume trials off.
    if (frequency < 0)
        throw RaduVOException("MonteCarloBarostat: the frequency must not be negative");
    this->frequency = frequency;
}

int MonteCarloBarostat::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void MonteCarloBarostat::setRandomNumberSeed(int seed) {
    // Zero makes the impl seed itself from osrngseed(); other values seed its generator directly.
    randomNumberSeed = seed;
}

bool MonteCarloBarostat::usesPeriodicBoundaryConditions() const {
    return false;
}

Force* MonteCarloBarostat::clone() const {
    return new MonteCarloBarostat(*this);
}

ForceImpl* MonteCarloBarostat::createImpl() const {
    return new MonteCarloBarostatImpl(*this);
}

} // namespace RaduVO
