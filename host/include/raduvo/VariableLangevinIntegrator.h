#ifndef RADUVO_VARIABLELANGEVININTEGRATOR_H_
#define RADUVO_VARIABLELANGEVININTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Leapfrog Langevin dynamics whose step size the platform chooses before
 * every step from the current forces (the rule of VariableVerletIntegrator),
 * driven by the kernel "IntegrateVariableLangevinStep". Temperature in K and
 * friction coefficient in 1/ps must not be negative. After each step
 * getStepSize() reports the step just taken. The random number seed 0 (the
 * default) asks for a fresh seed at initialisation.
 */
class VariableLangevinIntegrator : public Integrator {
public:
    /** errorTol > 0, else throws "VariableLangevinIntegrator: the error tolerance must be positive". */
    VariableLangevinIntegrator(double temperature, double frictionCoeff, double errorTol);
    ~VariableLangevinIntegrator() override;
    double getTemperature() const;
    void setTemperature(double temperature);
    double getFriction() const;
    void setFriction(double frictionCoeff);
    int getRandomNumberSeed() const;
    void setRandomNumberSeed(int seed);
    double getErrorTolerance() const;
    void setErrorTolerance(double tol);
    /** The largest step the integrator may take (ps); 0 or less (the default) means no limit. */
    double getMaximumStepSize() const;
    void setMaximumStepSize(double size);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
    /**
     * Steps until the context's time reaches time; the last step is
     * shortened so that the time becomes exactly time. Does nothing when the
     * context is already at or past it.
     */
    void stepTo(double time);
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    void advance(double maxTime);
    double temperature = 0, friction = 0, errorTol = 0, maxStepSize = 0;
    int randomNumberSeed = 0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
