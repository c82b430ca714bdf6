#ifndef RADUVO_BROWNIANINTEGRATOR_H_
#define RADUVO_BROWNIANINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Overdamped (Brownian) dynamics, driven by the kernel
 * "IntegrateBrownianStep": each step displaces a particle by
 * dt F/(m gamma) plus a Gaussian displacement of variance 2 kT dt/(m gamma)
 * per component; the velocity is the displacement over dt. Temperature in K
 * and friction coefficient in 1/ps must not be negative; friction 0 leaves
 * the particles in place. The random number seed 0 (the default) asks for a
 * fresh seed at initialisation.
 */
class BrownianIntegrator : public Integrator {
public:
    BrownianIntegrator(double temperature, double frictionCoeff, double stepSize);
    ~BrownianIntegrator() override;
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
