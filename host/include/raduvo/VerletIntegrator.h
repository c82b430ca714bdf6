#ifndef RADUVO_VERLETINTEGRATOR_H_
#define RADUVO_VERLETINTEGRATOR_H_

#include "raduvo/Integrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Velocity-Verlet (leapfrog) dynamics with a fixed step size (ps), driven by
 * the kernel "IntegrateVerletStep". Each step lets the forces update the
 * context state, evaluates the forces of the integration force groups and
 * runs the kernel; the forces are then invalid.
 */
class VerletIntegrator : public Integrator {
public:
    explicit VerletIntegrator(double stepSize);
    ~VerletIntegrator() override;
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    Kernel kernel;
};

} // namespace RaduVO

#endif
