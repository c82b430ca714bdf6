#ifndef RADUVO_INTEGRATOR_H_
#define RADUVO_INTEGRATOR_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace RaduVO {

class Context;
class ContextImpl;

/**
 * The base of every integrator. An integrator is bound to at most one Context
 * at a time: the ContextImpl binds it when it is created (setting context and
 * owner), calls initialize to create the integrator kernel, and calls cleanup
 * when it is destroyed. Calling step on an unbound integrator throws
 * "Integrator is not bound to a Context".
 */
class Integrator {
public:
    Integrator() = default;
    Integrator(const Integrator&) = delete;
    Integrator& operator=(const Integrator&) = delete;
    virtual ~Integrator();
    /** Advances the bound context by steps steps. */
    virtual void step(int steps) = 0;
    /** The step size in ps. */
    double getStepSize() const;
    void setStepSize(double size);
    /** The relative constraint tolerance (default 1e-5). */
    double getConstraintTolerance() const;
    void setConstraintTolerance(double tol);
    /** The force-group mask the integrator evaluates (default -1: all groups). */
    int getIntegrationForceGroups() const;
    void setIntegrationForceGroups(int mask);
protected:
    friend class ContextImpl;
    friend class Context;
    /**
     * Refuses a step size that is not positive and finite, before a step
     * changes anything: "<integratorName>: the step size must be positive and
     * finite, not <value>".
     */
    void checkStepSize(const char* integratorName) const;
    /** Creates the integrator kernel by name through context's platform and initialises it. */
    virtual void initialize(ContextImpl& context) = 0;
    /** Releases the kernel and unbinds (clears context and owner). Derived classes call the base last. */
    virtual void cleanup();
    /** The names of the kernels the integrator creates. */
    virtual std::vector<std::string> getKernelNames() = 0;
    /** The kinetic energy of the bound context, in kJ/mol. */
    virtual double computeKineticEnergy() = 0;
    /** The integrator's own section of a context checkpoint. Base: nothing. */
    virtual void createCheckpoint(std::ostream& stream) const;
    virtual void loadCheckpoint(std::istream& stream);
    /** The bound context (null while unbound). */
    ContextImpl* context = nullptr;
    Context* owner = nullptr;
private:
    double stepSize = 0.0;
    double constraintTolerance = 1e-5;
    int integrationForceGroups = -1;
};

} // namespace RaduVO

#endif
