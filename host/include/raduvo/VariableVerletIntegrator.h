#ifndef RADUVO_VARIABLEVERLETINTEGRATOR_H_
#define RADUVO_VARIABLEVERLETINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Leapfrog (velocity-Verlet) dynamics whose step size the platform chooses
 * before every step from the current forces, driven by the kernel
 * "IntegrateVariableVerletStep": dt = sqrt(errorTol / e) with
 * e = sqrt(sum |F/m|^2 / 3N), at most twice the previous step and at most
 * the maximum step size. After each step getStepSize() reports the step
 * just taken.
 */
class VariableVerletIntegrator : public Integrator {
public:
    /** errorTol > 0, else throws "VariableVerletIntegrator: the error tolerance must be positive". */
    explicit VariableVerletIntegrator(double errorTol);
    ~VariableVerletIntegrator() override;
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
    double errorTol = 0, maxStepSize = 0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
