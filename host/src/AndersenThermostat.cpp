/*
 * Keeps the default temperature, default collision frequency and random seed of a thermostat,
 * together with the names of its two context parameters. The constructor goes through the same
 * checked setters as later changes, so both defaults obey one rule. createImpl passes the object
 * to an AndersenThermostatImpl, which publishes the defaults under those names.
 */
#include "raduvo/AndersenThermostat.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AndersenThermostatImpl.h"

namespace RaduVO {

AndersenThermostat::AndersenThermostat(double defaultTemperature, double defaultCollisionFrequency) {
    setDefaultTemperature(defaultTemperature);
    setDefaultCollisionFrequency(defaultCollisionFrequency);
}

AndersenThermostat::~AndersenThermostat() = default;

const std::string& AndersenThermostat::Temperature() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and does not depend on the initialisation order of other static objects.
    static const std::string name = "AndersenTemperature";
    return name;
}

const std::string& AndersenThermostat::CollisionFrequency() {
    static const std::string name = "AndersenCollisionFrequency";
    return name;
}

double AndersenThermostat::getDefaultTemperature() const {
    return defaultTemperature;
}

void AndersenThermostat::setDefaultTemperature(double temperature) {
    // The negated comparison also rejects NaN, for which temperature >= 0 is false; a plain
    // temperature < 0 would let it through.
    if (!(temperature >= 0))
        throw RaduVOException("AndersenThermostat: the temperature must not be negative");
    defaultTemperature = temperature;
}

double AndersenThermostat::getDefaultCollisionFrequency() const {
    return defaultFrequency;
}

void AndersenThermostat::setDefaultCollisionFrequency(double frequency) {
    if (!(frequency >= 0))
        throw RaduVOException("AndersenThermostat: the collision frequency must not be negative");
    defaultFrequency = frequency;
}

int AndersenThermostat::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void AndersenThermostat::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

bool AndersenThermostat::usesPeriodicBoundaryConditions() const {
    return false;
}

Force* AndersenThermostat::clone() const {
    return new AndersenThermostat(*this);
}

ForceImpl* AndersenThermostat::createImpl() const {
    return new AndersenThermostatImpl(*this);
}

} // namespace RaduVO
