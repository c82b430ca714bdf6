/*
 * Forwards the public operations of a simulation context to a ContextImpl that it owns. The
 * system, integrator and platform are only referenced and must outlive the context. Calls that
 * need the implementation go through getImpl, which throws when there is none. Energies and forces
 * are calculated on request for the chosen groups, and reinitialize swaps the implementation for a
 * new one while the Context object stays the same.
 */
#include "raduvo/Context.h"
#include "raduvo/Integrator.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/System.h"
#include "raduvo/internal/ContextImpl.h"
#include <sstream>

namespace RaduVO {

Context::Context(const System& system, Integrator& integrator, Platform& platform,
                 const std::map<std::string, std::string>& properties)
        : system(system), integrator(integrator), platform(platform) {
    // The ContextImpl already sets impl before its first step (and clears it on failure).
    impl = new ContextImpl(*this, system, integrator, platform, properties, nullptr);
}

Context::Context(const System& system, Integrator& integrator, ContextImpl& linked)
        : system(system), integrator(integrator), platform(linked.getPlatform()) {
    // A linked context takes its platform from the other context and passes no properties of its
    // own; the pointer tells the new implementation which context it is linked to.
    impl = new ContextImpl(*this, system, integrator, platform, {}, &linked);
}

Context::~Context() {
    // impl may be null after a failed reinitialize, and deleting a null pointer does nothing.
    delete impl;
}

ContextImpl& Context::getImpl() {
    if (impl == nullptr)
        throw RaduVOException("Context is not initialized");
    return *impl;
}

const ContextImpl& Context::getImpl() const {
    if (impl == nullptr)
        throw RaduVOException("Context is not initialized");
    return *impl;
}

const System& Context::getSystem() const {
    return system;
}

Integrator& Context::getIntegrator() {
    return integrator;
}

const Integrator& Context::getIntegrator() const {
    return integrator;
}

Platform& Context::getPlatform() {
    return platform;
}

const Platform& Context::getPlatform() const {
    return platform;
}

double Context::getTime() const {
    return getImpl().getTime();
}

void Context::setTime(double time) {
    getImpl().setTime(time);
}

long long Context::getStepCount() const {
    return getImpl().getStepCount();
}

void Context::setStepCount(long long count) {
    getImpl().setStepCount(count);
}

std::vector<Vec3> Context::getPositions() const {
    std::vector<Vec3> positions;
    getImpl().getPositions(positions);
    return positions;
}

void Context::setPositions(const std::vector<Vec3>& positions) {
    getImpl().setPositions(positions);
}

std::vector<Vec3> Context::getVelocities() const {
    std::vector<Vec3> velocities;
    getImpl().getVelocities(velocities);
    return velocities;
}

void Context::setVelocities(const std::vector<Vec3>& velocities) {
    getImpl().setVelocities(velocities);
}

void Context::getPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const {
    getImpl().getPeriodicBoxVectors(a, b, c);
}

void Context::setPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) {
    getImpl().setPeriodicBoxVectors(a, b, c);
}

double Context::getParameter(const std::string& name) const {
    return getImpl().getParameter(name);
}

void Context::setParameter(const std::string& name, double value) {
    getImpl().setParameter(name, value);
}

std::map<std::string, double> Context::getParameters() const {
    return getImpl().getParameters();
}

double Context::getPotentialEnergy(int groups) {
    // Requests the energy without forces.
    return getImpl().calcForcesAndEnergy(false, true, groups);
}

std::vector<Vec3> Context::getForces(int groups) {
    ContextImpl& context = getImpl();
    // The calculation has to come first: getForces only reads out what it left behind, and the
    // result covers just the requested groups.
    context.calcForcesAndEnergy(true, false, groups);
    std::vector<Vec3> forces;
    context.getForces(forces);
    return forces;
}

std::map<std::string, double> Context::getEnergyParameterDerivatives(int groups) {
    ContextImpl& context = getImpl();
    // Forces and energy are both requested here, unlike in the two methods above, before the
    // derivatives are read.
    context.calcForcesAndEnergy(true, true, groups);
    std::map<std::string, double> derivs;
    context.getEnergyParameterDerivatives(derivs);
    return derivs;
}

double Context::getKineticEnergy() {
    return getImpl().calcKineticEnergy();
}

void Context::applyConstraints(double tolerance) {
    getImpl().applyConstraints(tolerance);
}

void Context::applyVelocityConstraints(double tolerance) {
    getImpl().applyVelocityConstraints(tolerance);
}

void Context::computeVirtualSites() {
    getImpl().computeVirtualSites();
}

void Context::createCheckpoint(std::ostream& stream) {
    getImpl().createCheckpoint(stream);
}

void Context::loadCheckpoint(std::istream& stream) {
    getImpl().loadCheckpoint(stream);
}

// Rebuilds the implementation from the current system and integrator. With preserveState the old
// state travels through an in-memory checkpoint; without it the new implementation starts afresh.
void Context::reinitialize(bool preserveState) {
    ContextImpl& old = getImpl();
    std::stringstream checkpoint;
    // The checkpoint must be written while the old implementation still exists. If writing it
    // throws, nothing has been deleted and the context remains usable.
    if (preserveState)
        old.createCheckpoint(checkpoint);
    // Copied by value, because the old implementation and its map are gone when the new one is
    // built. The link to the original context is saved for the same reason.
    std::map<std::string, std::string> properties = old.resolvedProperties;
    ContextImpl* original = old.originalContext;
    delete impl;
    // If the constructor below throws, the pointer must not still refer to the deleted object: the
    // destructor would delete it twice. With null, later calls report "Context is not
    // initialized".
    impl = nullptr;
    impl = new ContextImpl(*this, system, integrator, platform, properties, original);
    if (preserveState)
        impl->loadCheckpoint(checkpoint);
}

} // namespace RaduVO
