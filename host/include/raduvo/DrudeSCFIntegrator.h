#ifndef RADUVO_DRUDESCFINTEGRATOR_H_
#define RADUVO_DRUDESCFINTEGRATOR_H_

#include "raduvo/DrudeIntegrator.h"
#include "raduvo/Kernel.h"

namespace RaduVO {

/**
 * Velocity-Verlet dynamics with self-consistent Drude particles, driven by
 * the kernel "IntegrateDrudeSCFStep": after every step the Drude particles
 * are moved to the minimum of the potential energy at fixed positions of
 * everything else, until the force on them meets the minimisation error
 * tolerance (kJ/mol/nm, default 1).
 */
class DrudeSCFIntegrator : public DrudeIntegrator {
public:
    explicit DrudeSCFIntegrator(double stepSize);
    ~DrudeSCFIntegrator() override;
    double getMinimizationErrorTolerance() const;
    /** The tolerance must not be negative. */
    void setMinimizationErrorTolerance(double tolerance);
    /** steps >= 0; an unbound integrator throws "Integrator is not bound to a Context". */
    void step(int steps) override;
protected:
    /** Finds the System's DrudeForce, then creates and initialises the kernel. */
    void initialize(ContextImpl& context) override;
    void cleanup() override;
    std::vector<std::string> getKernelNames() override;
    double computeKineticEnergy() override;
private:
    double tolerance = 1.0;
    Kernel kernel;
};

} // namespace RaduVO

#endif
