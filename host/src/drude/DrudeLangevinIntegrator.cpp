/*
 * Advances a System with Drude particles by Langevin steps, with separate temperature and friction
 * settings for the Drude motion. The integrator holds the settings and the order of work in a
 * step, while the kernel made in initialize does the integration and reads the settings from the
 * integrator passed to it. Stepping and the kinetic energy need a bound Context.
 */
#include "raduvo/DrudeLangevinIntegrator.h"
#include "raduvo/DrudeForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/DrudeKernels.h"

namespace RaduVO {

// Goes through the setters so that constructor arguments meet the same checks as later changes.
DrudeLangevinIntegrator::DrudeLangevinIntegrator(double temperature, double frictionCoeff, double drudeTemperature,
                                                 double drudeFrictionCoeff, double stepSize) {
    setTemperature(temperature);
    setFriction(frictionCoeff);
    setDrudeTemperature(drudeTemperature);
    setDrudeFriction(drudeFrictionCoeff);
    setStepSize(stepSize);
}

DrudeLangevinIntegrator::~DrudeLangevinIntegrator() = default;

double DrudeLangevinIntegrator::getTemperature() const {
    return temperature;
}

void DrudeLangevinIntegrator::setTemperature(double temperature) {
    // Negated so that NaN fails as well; the friction setters use the same form.
    if (!(temperature >= 0))
        throw RaduVOException("DrudeLangevinIntegrator: the temperature must not be negative");
    this->temperature = temperature;
}

double DrudeLangevinIntegrator::getFriction() const {
    return friction;
}

void DrudeLangevinIntegrator::setFriction(double frictionCoeff) {
    if (!(frictionCoeff >= 0))
        throw RaduVOException("DrudeLangevinIntegrator: the friction coefficient must not be negative");
    friction = frictionCoeff;
}

double DrudeLangevinIntegrator::getDrudeFriction() const {
    return drudeFriction;
}

void DrudeLangevinIntegrator::setDrudeFriction(double frictionCoeff) {
    if (!(frictionCoeff >= 0))
        throw RaduVOException("DrudeLangevinIntegrator: the Drude friction coefficient must not be negative");
    drudeFriction = frictionCoeff;
}

int DrudeLangevinIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void DrudeLangevinIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

// The arguments are checked before the loop, so a refused call leaves the state as it was. A count
// of 0 passes the checks and does nothing.
void DrudeLangevinIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("DrudeLangevinIntegrator: the number of steps must not be negative");
    checkStepSize("DrudeLangevinIntegrator");
    for (int i = 0; i < steps; i++) {
        // Runs before the force computation so that changes it makes to the state enter the forces
        // of this step.
        context->updateContextState();
        // Asks for forces without energy, and only for the groups this integrator is set to
        // integrate.
        context->calcForcesAndEnergy(true, false, getIntegrationForceGroups());
        kernel.getAs<IntegrateDrudeLangevinStepKernel>().execute(*context, *this);
        // The kernel has moved the particles, so the forces just used no longer match the
        // positions.
        context->setForcesValid(false);
    }
}

void DrudeLangevinIntegrator::initialize(ContextImpl& contextImpl) {
    // Looked up first, so a System without a DrudeForce is refused before a kernel is created.
    const DrudeForce& force = findDrudeForce(contextImpl.getSystem(), "DrudeLangevinIntegrator");
    kernel = contextImpl.getPlatform().createKernel(IntegrateDrudeLangevinStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateDrudeLangevinStepKernel>().initialize(contextImpl.getSystem(), *this, force);
}

void DrudeLangevinIntegrator::cleanup() {
    // Gives up the kernel handle before the base class cleans up. A later step needs initialize to
    // create a new kernel.
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> DrudeLangevinIntegrator::getKernelNames() {
    return {IntegrateDrudeLangevinStepKernel::Name()};
}

double DrudeLangevinIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateDrudeLangevinStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
