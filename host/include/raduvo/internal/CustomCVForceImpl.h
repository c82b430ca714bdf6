#ifndef RADUVO_CUSTOMCVFORCEIMPL_H_
#define RADUVO_CUSTOMCVFORCEIMPL_H_

#include "raduvo/CustomCVForce.h"
#include "raduvo/Kernel.h"
#include "raduvo/internal/ForceImpl.h"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class System;
class VerletIntegrator;

/**
 * The per-context side of a CustomCVForce. initialize builds the inner System
 * (the outer particles with their masses and the outer default box; no
 * constraints or virtual sites: forces on sites reach their parents in the
 * outer evaluation) holding a copy of collective variable i in force group
 * i, a Verlet integrator and an inner Context linked to the outer one, then
 * creates the kernel "CalcCustomCVForce". Destruction releases the kernel,
 * then the inner Context, then the inner System and integrator.
 */
class CustomCVForceImpl : public ForceImpl {
public:
    explicit CustomCVForceImpl(const CustomCVForce& owner);
    ~CustomCVForceImpl() override;
    const CustomCVForce& getOwner() const override;
    void initialize(ContextImpl& context) override;
    double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) override;
    /** The force's global parameters and every default parameter of the collective variables' forces. */
    std::map<std::string, double> getDefaultParameters() override;
    std::vector<std::string> getKernelNames() override;
    /** The union of the bonded particles of the collective variables' forces. */
    std::vector<std::pair<int, int>> getBondedParticles() const override;
    void updateParametersInContext(ContextImpl& context);
    /** The inner context (valid after initialize). */
    ContextImpl& getInnerContext();
private:
    const CustomCVForce& owner;
    Kernel kernel;
    std::unique_ptr<System> innerSystem;
    std::unique_ptr<VerletIntegrator> innerIntegrator;
    std::unique_ptr<Context> innerContext;
    int numTabulatedFunctions;
};

} // namespace RaduVO

#endif
