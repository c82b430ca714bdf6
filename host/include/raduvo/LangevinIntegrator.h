#ifndef RADUVO_LANGEVININTEGRATOR_H_
#define RADUVO_LANGEVININTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Leapfrog Langevin dynamics: friction, force and random noise change the
 * velocity in one update, the position follows the new velocity, driven by
 * the kernel "IntegrateLangevinStep". Temperature in K and friction
 * coefficient in 1/ps must not be negative; friction 0 is plain leapfrog.
 * The random number seed 0 (the default) asks for a fresh seed at
 * initialisation.
 */
class LangevinIntegrator : public Integrator {
public:
    LangevinIntegrator(double temperature, double frictionCoeff, double stepSize);
    ~LangevinIntegrator() override;
    double getTemperature() const;
    void setTemperature(double temperature);
    double getFriction() const;
    void setFriction(double frictionCoeff);
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    double temperature = 0, friction = 0;
    int randomNumberSeed = 0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
