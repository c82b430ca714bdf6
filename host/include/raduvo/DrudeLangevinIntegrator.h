#ifndef RADUVO_DRUDELANGEVININTEGRATOR_H_
#define RADUVO_DRUDELANGEVININTEGRATOR_H_

#include "raduvo/DrudeIntegrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Langevin dynamics with two heat baths, driven by the kernel
 * "IntegrateDrudeLangevinStep": particles outside Drude pairs and the centre
 * of mass of each pair are coupled to the temperature T with friction gamma
 * (1/ps), the relative motion inside each pair to the Drude temperature with
 * the Drude friction. Temperatures and frictions must not be negative. The
 * random number seed 0 (the default) asks for a fresh seed.
 */
class DrudeLangevinIntegrator : public DrudeIntegrator {
public:
    DrudeLangevinIntegrator(double temperature, double frictionCoeff, double drudeTemperature, double drudeFrictionCoeff,
                            double stepSize);
    ~DrudeLangevinIntegrator() override;
    double getTemperature() const;
    void setTemperature(double temperature);
    double getFriction() const;
    void setFriction(double frictionCoeff);
    double getDrudeFriction() const;
    void setDrudeFriction(double frictionCoeff);
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    /** Finds the System's DrudeForce, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    double temperature = 0, friction = 0, drudeFriction = 0;
    int randomNumberSeed = 0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
