/*
 * Connects an AndersenThermostat to one context by way of a platform kernel. initialize must run
 * first, because updateContextState executes the kernel created there. The thermostat adds no
 * energy or forces; its two settings are offered to the context as named default parameters. A
 * separate static helper groups the particles that constraints tie together.
 */
#include "raduvo/internal/AndersenThermostatImpl.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include "raduvo/internal/CoreKernels.h"
#include <string>

namespace RaduVO {

AndersenThermostatImpl::AndersenThermostatImpl(const AndersenThermostat& owner) : owner(owner) {
}

AndersenThermostatImpl::~AndersenThermostatImpl() = default;

const AndersenThermostat& AndersenThermostatImpl::getOwner() const {
    return owner;
}

void AndersenThermostatImpl::initialize(ContextImpl& context) {
    kernel = context.getPlatform().createKernel(ApplyAndersenThermostatKernel::Name(), context);
    kernel.getAs<ApplyAndersenThermostatKernel>().initialize(context.getSystem(), owner);
}

// The zero is the complete contribution to the energy: the work is done in updateContextState
// instead.
double AndersenThermostatImpl::calcForcesAndEnergy(ContextImpl&, bool, bool, int) {
    return 0.0;
}

// Runs the kernel at every call and leaves the bool argument as the caller set it.
void AndersenThermostatImpl::updateContextState(ContextImpl& context, bool&) {
    kernel.getAs<ApplyAndersenThermostatKernel>().execute(context);
}

std::map<std::string, double> AndersenThermostatImpl::getDefaultParameters() {
    return {{AndersenThermostat::Temperature(), owner.getDefaultTemperature()},
            {AndersenThermostat::CollisionFrequency(), owner.getDefaultCollisionFrequency()}};
}

std::vector<std::string> AndersenThermostatImpl::getKernelNames() {
    return {ApplyAndersenThermostatKernel::Name()};
}

Kernel& AndersenThermostatImpl::getKernel() {
    return kernel;
}

std::vector<std::vector<int>> AndersenThermostatImpl::calcParticleGroups(const System& system) {
    const int numParticles = system.getNumParticles();
    std::vector<std::vector<int>> bonds(numParticles);
    for (int i = 0; i < system.getNumConstraints(); i++) {
        int p1, p2;
        double distance;
        system.getConstraintParameters(i, p1, p2, distance);
        // Must come before the two push_back calls, since a bad index would reach outside bonds.
        if (p1 < 0 || p1 >= numParticles || p2 < 0 || p2 >= numParticles)
            throw RaduVOException("AndersenThermostat: constraint " + std::to_string(i) + " has a particle index out of range");
        // Each constraint is entered in both directions. Constraints 0-1 and 1-2 give the lists
        // {1}, {0, 2}, {1}, so particles 0, 1 and 2 form one group.
        bonds[p1].push_back(p2);
        bonds[p2].push_back(p1);
    }
    // The molecule finder's components have exactly the required order.
    return ContextImpl::findMolecules(numParticles, bonds);
}

} // namespace RaduVO
