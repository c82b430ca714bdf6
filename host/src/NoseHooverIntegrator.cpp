/*
 * Keeps a list of thermostat chains and drives the kernel that integrates a System under them.
 * Thermostats are added while no Context is bound; initialize then settles the atoms and degrees
 * of freedom of each chain before it creates the kernel and passes it this integrator. Stepping,
 * energies, chain states and checkpoints go through that kernel, so they throw until a Context is
 * bound. chains and wholeSystem are parallel lists: the index returned on adding a thermostat
 * addresses both and is also its chain ID.
 */
#include "raduvo/NoseHooverIntegrator.h"
#include "raduvo/CMMotionRemover.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"

#include <string>

namespace RaduVO {

namespace {

// The first two tests are negated comparisons so that NaN fails them too: NaN >= 0 is false, so
// its negation throws. A temperature of 0 passes, but a collision frequency of 0 does not.
void checkChainParameters(double temperature, double collisionFrequency, int chainLength, int numMTS) {
    if (!(temperature >= 0))
        throw RaduVOException("NoseHooverIntegrator: the temperature must not be negative");
    if (!(collisionFrequency > 0))
        throw RaduVOException("NoseHooverIntegrator: the collision frequency must be positive");
    if (chainLength < 1)
        throw RaduVOException("NoseHooverIntegrator: the chain length must be at least 1");
    if (numMTS < 1)
        throw RaduVOException("NoseHooverIntegrator: the number of multiple time steps must be at least 1");
}

} // namespace

NoseHooverIntegrator::NoseHooverIntegrator(double stepSize) {
    setStepSize(stepSize);
}

NoseHooverIntegrator::NoseHooverIntegrator(double temperature, double collisionFrequency, double stepSize, int chainLength,
                                           int numMTS, int numYoshidaSuzuki) {
    setStepSize(stepSize);
    addThermostat(temperature, collisionFrequency, chainLength, numMTS, numYoshidaSuzuki);
}

NoseHooverIntegrator::~NoseHooverIntegrator() = default;

// Chains are matched to the System once, in initialize. One added later would miss that pass and
// keep its initial count of 0 degrees of freedom.
void NoseHooverIntegrator::checkUnbound() const {
    if (context != nullptr)
        throw RaduVOException("NoseHooverIntegrator: thermostats cannot be added while bound to a Context");
}

// The kernel is created in initialize and its calls dereference context, so the public methods
// that use it check here first.
void NoseHooverIntegrator::checkBound() const {
    if (context == nullptr)
        throw RaduVOException("Integrator is not bound to a Context");
}

// The atom list starts empty and the degrees of freedom at 0, since both wait for resolveChains to
// see the System. The relative settings repeat the absolute ones because this chain has no pairs.
int NoseHooverIntegrator::addThermostat(double temperature, double collisionFrequency, int chainLength, int numMTS,
                                        int numYoshidaSuzuki) {
    checkUnbound();
    checkChainParameters(temperature, collisionFrequency, chainLength, numMTS);
    // Two whole-system thermostats would both take the same leftover atoms. Subsystem thermostats
    // may be added before or after the single whole-system one.
    for (bool whole : wholeSystem)
        if (whole)
            throw RaduVOException("NoseHooverIntegrator: only one whole-system thermostat is allowed");
    const int id = (int) chains.size();
    chains.emplace_back(temperature, temperature, collisionFrequency, collisionFrequency, 0, chainLength, numMTS,
                        numYoshidaSuzuki, id, std::vector<int>(), std::vector<std::pair<int, int>>());
    wholeSystem.push_back(true);
    return id;
}

// Both sets of temperature and frequency are checked now. Index range and overlap between
// thermostats are left to resolveChains, which knows the number of particles.
int NoseHooverIntegrator::addSubsystemThermostat(const std::vector<int>& thermostatedParticles,
                                                 const std::vector<std::pair<int, int>>& thermostatedPairs,
                                                 double temperature, double collisionFrequency,
                                                 double relativeTemperature, double relativeCollisionFrequency,
                                                 int chainLength, int numMTS, int numYoshidaSuzuki) {
    checkUnbound();
    checkChainParameters(temperature, collisionFrequency, chainLength, numMTS);
    checkChainParameters(relativeTemperature, relativeCollisionFrequency, chainLength, numMTS);
    // resolveChains would also refuse such a pair, as a particle thermostated twice, but only at
    // binding and with a less precise message.
    for (const auto& pair : thermostatedPairs)
        if (pair.first == pair.second)
            throw RaduVOException("NoseHooverIntegrator: the two particles of a pair must differ");
    const int id = (int) chains.size();
    chains.emplace_back(temperature, relativeTemperature, collisionFrequency, relativeCollisionFrequency, 0, chainLength,
                        numMTS, numYoshidaSuzuki, id, thermostatedParticles, thermostatedPairs);
    wholeSystem.push_back(false);
    return id;
}

int NoseHooverIntegrator::getNumThermostats() const {
    return (int) chains.size();
}

// The reference points into the chains vector, so adding another thermostat may invalidate it.
// Before initialize has run, a whole-system chain reports no atoms.
const NoseHooverChain& NoseHooverIntegrator::getThermostat(int index) const {
    if (index < 0 || index >= (int) chains.size())
        throw RaduVOException("NoseHooverIntegrator: index out of range");
    return chains[index];
}

// Filled by resolveChains, chain after chain in index order, so it describes the System of the
// latest initialize and not thermostats added since.
const std::vector<int>& NoseHooverIntegrator::getAllThermostatedIndividualParticles() const {
    return allAtoms;
}

const std::vector<std::tuple<int, int, double>>& NoseHooverIntegrator::getAllThermostatedPairs() const {
    return allPairs;
}

double NoseHooverIntegrator::getMaximumPairDistance() const {
    return maxPairDistance;
}

void NoseHooverIntegrator::setMaximumPairDistance(double distance) {
    maxPairDistance = distance;
}

// Works in two passes: subsystem chains first claim their particles, then the whole-system chain
// receives what is left. The order in which thermostats were added therefore does not matter, and
// no particle ends up in two chains. Derived values are rebuilt on each call, so the integrator
// can be bound again to a different System.
void NoseHooverIntegrator::resolveChains(const ContextImpl& contextImpl) {
    const System& system = contextImpl.getSystem();
    const int numParticles = system.getNumParticles();
    // Which thermostat lists each particle (-1: none), checked for range and repetition.
    std::vector<int> owner(numParticles, -1);
    // With atoms {0, 1} and the pair (1, 2), the second claim on particle 1 finds an owner and
    // throws. The range test must come first, as it guards the lookup in owner.
    auto claim = [&](int particle, int chain) {
        if (particle < 0 || particle >= numParticles)
            throw RaduVOException("NoseHooverIntegrator: particle index " + std::to_string(particle) + " out of range");
        if (owner[particle] != -1)
            throw RaduVOException("NoseHooverIntegrator: particle " + std::to_string(particle) + " is thermostated twice");
        owner[particle] = chain;
    };
    // Whole-system chains are skipped because their list may still hold atoms from an earlier
    // binding, which must not count as claims.
    for (size_t c = 0; c < chains.size(); c++) {
        if (wholeSystem[c])
            continue;
        for (int atom : chains[c].getThermostatedAtoms())
            claim(atom, (int) c);
        for (const auto& pair : chains[c].getThermostatedPairs()) {
            claim(pair.first, (int) c);
            claim(pair.second, (int) c);
        }
    }
    bool hasMotionRemover = false;
    for (int i = 0; i < system.getNumForces(); i++)
        if (dynamic_cast<const CMMotionRemover*>(&system.getForce(i)) != nullptr)
            hasMotionRemover = true;
    // Cleared only after the checks above, so a rejected thermostat leaves the earlier lists and
    // chains as they were.
    allAtoms.clear();
    allPairs.clear();
    for (size_t c = 0; c < chains.size(); c++) {
        NoseHooverChain& chain = chains[c];
        if (wholeSystem[c]) {
            std::vector<int> atoms;
            // Massless particles and virtual sites have no kinetic degrees of freedom of their
            // own, so counting them would inflate the total below.
            for (int i = 0; i < numParticles; i++)
                if (owner[i] == -1 && system.getParticleMass(i) != 0.0 && !system.isVirtualSite(i))
                    atoms.push_back(i);
            chain.setThermostatedAtoms(atoms);
        }
        std::vector<bool> member(numParticles, false);
        for (int atom : chain.getThermostatedAtoms())
            member[atom] = true;
        for (const auto& pair : chain.getThermostatedPairs())
            member[pair.first] = member[pair.second] = true;
        // A pair adds 3 here, the same as a single atom, not 6. Ten atoms with four constraints
        // among them start at 30 and end at 26, or at 23 in a whole-system chain when a
        // CMMotionRemover is present.
        int dof = 3*(int) (chain.getThermostatedAtoms().size()+chain.getThermostatedPairs().size());
        for (int i = 0; i < system.getNumConstraints(); i++) {
            int p1, p2;
            double distance;
            system.getConstraintParameters(i, p1, p2, distance);
            // A constraint lowers the count only of a chain that holds both of its particles.
            if (p1 >= 0 && p1 < numParticles && p2 >= 0 && p2 < numParticles && member[p1] && member[p2])
                dof--;
        }
        // The three translations removed with the centre-of-mass motion are charged to the
        // whole-system chain alone; subsystem chains keep their count.
        if (wholeSystem[c] && hasMotionRemover)
            dof -= 3;
        chain.setNumDegreesOfFreedom(dof);
        allAtoms.insert(allAtoms.end(), chain.getThermostatedAtoms().begin(), chain.getThermostatedAtoms().end());
        for (const auto& pair : chain.getThermostatedPairs())
            allPairs.emplace_back(pair.first, pair.second, chain.getRelativeTemperature());
    }
}

// The chains must be resolved first, because the kernel's initialize receives this integrator and
// can read the atom lists and degrees of freedom from it.
void NoseHooverIntegrator::initialize(ContextImpl& contextImpl) {
    resolveChains(contextImpl);
    kernel = contextImpl.getPlatform().createKernel(IntegrateNoseHooverStepKernel::Name(), contextImpl);
    kernel.getAs<IntegrateNoseHooverStepKernel>().initialize(contextImpl.getSystem(), *this);
}

// Assigning an empty Kernel drops this integrator's handle before the base class cleans up.
void NoseHooverIntegrator::cleanup() {
    kernel = Kernel();
    Integrator::cleanup();
}

std::vector<std::string> NoseHooverIntegrator::getKernelNames() {
    return {IntegrateNoseHooverStepKernel::Name()};
}

// Arguments and step size are checked before the loop, so bad input throws before any step is
// taken; 0 steps does nothing more.
void NoseHooverIntegrator::step(int steps) {
    checkBound();
    if (steps < 0)
        throw RaduVOException("NoseHooverIntegrator: the number of steps must not be negative");
    checkStepSize("NoseHooverIntegrator");
    const int groups = getIntegrationForceGroups();
    for (int i = 0; i < steps; i++) {
        // Forces left from earlier work can be reused only if they were computed for the same
        // force groups this integrator uses. The test is repeated for each step, since the context
        // state can change in between.
        bool valid = context->getForcesValid() && context->getLastForceGroups() == groups;
        // A true result means the update changed something the forces depend on, so even matching
        // forces must be computed again.
        if (context->updateContextState())
            valid = false;
        kernel.getAs<IntegrateNoseHooverStepKernel>().execute(*context, *this, valid);
        // The forces are marked stale after each step, so the next one does not take them for
        // current.
        context->setForcesValid(false);
    }
}

double NoseHooverIntegrator::computeKineticEnergy() {
    checkBound();
    return kernel.getAs<IntegrateNoseHooverStepKernel>().computeKineticEnergy(*context, *this);
}

// Sums the kernel's energy for each chain; without thermostats the result is 0.
double NoseHooverIntegrator::computeHeatBathEnergy() {
    checkBound();
    double energy = 0;
    for (const NoseHooverChain& chain : chains)
        energy += kernel.getAs<IntegrateNoseHooverStepKernel>().computeHeatBathEnergy(*context, chain);
    return energy;
}

void NoseHooverIntegrator::getChainStates(std::vector<std::vector<double>>& positions,
                                          std::vector<std::vector<double>>& velocities) const {
    checkBound();
    kernel.getAs<IntegrateNoseHooverStepKernel>().getChainStates(*context, positions, velocities);
}

// The two arrays go to the kernel unchecked, so any test of their shape is the kernel's task.
void NoseHooverIntegrator::setChainStates(const std::vector<std::vector<double>>& positions,
                                          const std::vector<std::vector<double>>& velocities) {
    checkBound();
    kernel.getAs<IntegrateNoseHooverStepKernel>().setChainStates(*context, positions, velocities);
}

void NoseHooverIntegrator::createCheckpoint(std::ostream& stream) const {
    checkBound();
    kernel.getAs<IntegrateNoseHooverStepKernel>().createCheckpoint(*context, stream);
}

void NoseHooverIntegrator::loadCheckpoint(std::istream& stream) {
    checkBound();
    kernel.getAs<IntegrateNoseHooverStepKernel>().loadCheckpoint(*context, stream);
}

} // namespace RaduVO
