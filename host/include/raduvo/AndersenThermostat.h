#ifndef RADUVO_ANDERSENTHERMOSTAT_H_
#define RADUVO_ANDERSENTHERMOSTAT_H_

#include "raduvo/Force.h"
#include <string>

namespace RaduVO {

/**
 * The Andersen thermostat: once per step every group of particles that move
 * together (the connected components of the constraint graph) collides with
 * a heat bath with probability 1 - exp(-nu dt), and the velocities of a
 * colliding group are drawn anew from the Maxwell-Boltzmann distribution.
 * Temperature (K) and collision frequency nu (1/ps) are context parameters
 * ("AndersenTemperature", "AndersenCollisionFrequency") whose defaults are
 * given here; neither may be negative. The random number seed 0 (the
 * default) asks for a fresh seed at initialisation. It adds no energy and no
 * force.
 */
class AndersenThermostat : public Force {
public:
    AndersenThermostat(double defaultTemperature, double defaultCollisionFrequency);
    ~AndersenThermostat() override;
    /** The name of the temperature context parameter. */
    static const std::string& Temperature();
    /** The name of the collision frequency context parameter. */
    static const std::string& CollisionFrequency();
    double getDefaultTemperature() const;
    void setDefaultTemperature(double temperature);
    double getDefaultCollisionFrequency() const;
    void setDefaultCollisionFrequency(double frequency);
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    double defaultTemperature = 0, defaultFrequency = 0;
    int randomNumberSeed = 0;
};

} // namespace RaduVO

#endif
