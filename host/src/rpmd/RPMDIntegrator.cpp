/*
 * Integrates several copies (beads) of the System, whose positions and velocities live in the
 * kernel and not in the Context. Callers may set beads one by one once a Context is bound; the
 * first step fills the rest from the Context's state. beadForcesValid tells the kernel whether the
 * bead forces of the previous step still hold. copyToContext brings one bead back into the Context
 * for inspection.
 */
#include "raduvo/RPMDIntegrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/RpmdKernels.h"

namespace RaduVO {

RPMDIntegrator::RPMDIntegrator(int numCopies, double temperature, double frictionCoeff, double stepSize,
                               const std::map<int, int>& contractions) :
        numCopies(numCopies), temperature(temperature), friction(frictionCoeff), contractions(contractions) {
    if (!(temperature >= 0))
        throw RaduVOException("RPMDIntegrator: the temperature must not be negative");
    if (!(frictionCoeff >= 0))
        throw RaduVOException("RPMDIntegrator: the friction coefficient must not be negative");
    setStepSize(stepSize);
}

RPMDIntegrator::~RPMDIntegrator() = default;

int RPMDIntegrator::getNumCopies() const {
    return numCopies;
}

double RPMDIntegrator::getTemperature() const {
    return temperature;
}

double RPMDIntegrator::getFriction() const {
    return friction;
}

bool RPMDIntegrator::getApplyThermostat() const {
    return applyThermostat;
}

void RPMDIntegrator::setApplyThermostat(bool apply) {
    applyThermostat = apply;
}

const std::map<int, int>& RPMDIntegrator::getContractions() const {
    return contractions;
}

int RPMDIntegrator::getRandomNumberSeed() const {
    return randomNumberSeed;
}

void RPMDIntegrator::setRandomNumberSeed(int seed) {
    randomNumberSeed = seed;
}

// With 4 copies the legal indices are 0 to 3. It also guards positionsSet and velocitiesSet, which
// are indexed by copy without a check of their own.
void RPMDIntegrator::checkCopy(int copy) const {
    if (copy < 0 || copy >= numCopies)
        throw RaduVOException("RPMDIntegrator: copy index out of range");
}

void RPMDIntegrator::setPositions(int copy, const std::vector<Vec3>& positions) {
    if (context == nullptr)
        throw RaduVOException("RPMDIntegrator: Cannot set positions before the integrator is added to a Context");
    checkCopy(copy);
    kernel.getAs<IntegrateRPMDStepKernel>().setPositions(copy, positions);
    // Recorded only after the kernel call returns, so if that call throws, the first step still
    // fills this bead from the Context.
    positionsSet[copy] = true;
    // The bead forces belonged to the old positions. setVelocities has no such line, because new
    // velocities do not move the bead.
    beadForcesValid = false;
}

void RPMDIntegrator::setVelocities(int copy, const std::vector<Vec3>& velocities) {
    if (context == nullptr)
        throw RaduVOException("RPMDIntegrator: Cannot set velocities before the integrator is added to a Context");
    checkCopy(copy);
    kernel.getAs<IntegrateRPMDStepKernel>().setVelocities(copy, velocities);
    velocitiesSet[copy] = true;
}

void RPMDIntegrator::copyToContext(int copy) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    checkCopy(copy);
    kernel.getAs<IntegrateRPMDStepKernel>().copyToContext(copy, *context);
    // The Context now holds another bead's state, so forces it computed before do not apply.
    context->setForcesValid(false);
}

void RPMDIntegrator::step(int steps) {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    if (steps < 0)
        throw RaduVOException("RPMDIntegrator: the number of steps must not be negative");
    checkStepSize("RPMDIntegrator");
    IntegrateRPMDStepKernel& rpmd = kernel.getAs<IntegrateRPMDStepKernel>();
    for (int i = 0; i < steps; i++) {
        // Sits inside the loop so that step(0) does not count as the first step; beads left unset
        // then still take the Context's state as it is when a step really runs.
        if (!hasStepped) {
            // Beads the user did not set start from the context's state. Positions
            // and velocities are tracked apart: a bead whose positions were set
            // still needs velocities that carry the particles' inverse masses.
            std::vector<Vec3> positions, velocities;
            context->getPositions(positions);
            context->getVelocities(velocities);
            for (int copy = 0; copy < numCopies; copy++) {
                // With 4 copies and only setPositions(0) called, copies 1 to 3 get the Context's
                // positions and all four get its velocities.
                if (!positionsSet[copy]) {
                    rpmd.setPositions(copy, positions);
                    beadForcesValid = false;
                }
                if (!velocitiesSet[copy])
                    rpmd.setVelocities(copy, velocities);
            }
            hasStepped = true;
        }
        rpmd.execute(*context, *this, beadForcesValid);
        // After a step the kernel's bead forces match its positions, until setPositions or a new
        // initialize clears the flag.
        beadForcesValid = true;
        context->setForcesValid(false);
    }
}

void RPMDIntegrator::initialize(ContextImpl& contextImpl) {
    kernel = contextImpl.getPlatform().createKernel(IntegrateRPMDStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateRPMDStepKernel>().initialize(contextImpl.getSystem(), *this);
    // A negative count would convert to a huge unsigned size in assign, so it is clamped to 0.
    const int copies = (numCopies > 0 ? numCopies : 0);
    // A new Context starts with a new kernel, so beads set under an earlier one count as unset
    // again and the next step refills them.
    positionsSet.assign(copies, false);
    velocitiesSet.assign(copies, false);
    beadForcesValid = false;
    hasStepped = false;
}

void RPMDIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> RPMDIntegrator::getKernelNames() {
    return {IntegrateRPMDStepKernel::Name()};
}

double RPMDIntegrator::computeKineticEnergy() {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
    return kernel.getAs<IntegrateRPMDStepKernel>().computeKineticEnergy(*context, *this);
}

} // namespace RaduVO
