/*
 * Keeps the particles, virtual sites, constraints, forces and default periodic box of a simulated
 * system. Items are numbered from zero in the order they are added, and the index an add method
 * returns is what the matching getters and setters accept. Masses and virtual sites are parallel
 * lists that must stay the same length. Forces and virtual sites arrive as raw pointers and are
 * owned here from the moment of the call, even when the call throws. Checks run before anything is
 * stored, so a refused call leaves the system as it was.
 */
#include "raduvo/System.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/BoxVectorCheck.h"
#include <cmath>
#include <string>

namespace RaduVO {

void checkReducedBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) {
    // Written as negated comparisons so that NaN components fail.
    bool reduced = a.y == 0 && a.z == 0 && b.z == 0 && a.x > 0 && b.y > 0 && c.z > 0 &&
                   std::isfinite(a.x) && std::isfinite(b.y) && std::isfinite(c.z) &&
                   std::fabs(b.x) <= 0.5 * a.x && std::fabs(c.x) <= 0.5 * a.x && std::fabs(c.y) <= 0.5 * b.y;
    if (!reduced)
        throw RaduVOException("Periodic box vectors are not in reduced form");
}

System::System() {
    boxVectors[0] = Vec3(2, 0, 0);
    boxVectors[1] = Vec3(0, 2, 0);
    boxVectors[2] = Vec3(0, 0, 2);
}

System::~System() = default;

System::System(System&&) noexcept = default;

System& System::operator=(System&&) noexcept = default;

void System::checkIndex(int index) const {
    if (index < 0 || index >= getNumParticles())
        throw RaduVOException("System: index out of range");
}

int System::addParticle(double mass) {
    // NaN compares false with everything, so this form refuses it along with negative masses. Zero
    // is allowed.
    if (!(mass >= 0))
        throw RaduVOException("System: particle mass must be a non-negative number");
    // Only positive infinity can still fail here. The particle is not stored yet, so the current
    // count is the index it would have had.
    if (std::isinf(mass))
        throw RaduVOException("System: the mass of particle " + std::to_string(getNumParticles()) + " must be finite, not inf");
    masses.push_back(mass);
    // The empty slot keeps virtualSites as long as masses, so checkIndex, which looks only at
    // masses, guards both lists.
    virtualSites.emplace_back();
    return getNumParticles() - 1;
}

int System::getNumParticles() const {
    return static_cast<int>(masses.size());
}

double System::getParticleMass(int index) const {
    checkIndex(index);
    return masses[index];
}

void System::setParticleMass(int index, double mass) {
    checkIndex(index);
    if (!(mass >= 0))
        throw RaduVOException("System: particle mass must be a non-negative number");
    if (std::isinf(mass))
        throw RaduVOException("System: the mass of particle " + std::to_string(index) + " must be finite, not inf");
    masses[index] = mass;
}

void System::setVirtualSite(int index, VirtualSite* site) {
    std::unique_ptr<VirtualSite> owned(site);   // owned even when the index is bad
    checkIndex(index);
    if (site == nullptr)
        throw RaduVOException("System: the virtual site must not be null");
    // Destroys any earlier site of this particle, so references to it from getVirtualSite must not
    // be used afterwards.
    virtualSites[index] = std::move(owned);
}

bool System::isVirtualSite(int index) const {
    checkIndex(index);
    return virtualSites[index] != nullptr;
}

const VirtualSite& System::getVirtualSite(int index) const {
    checkIndex(index);
    if (!virtualSites[index])
        throw RaduVOException("System: particle " + std::to_string(index) + " is not a virtual site");
    return *virtualSites[index];
}

int System::addConstraint(int particle1, int particle2, double distance) {
    constraints.push_back({particle1, particle2, distance});
    return getNumConstraints() - 1;
}

int System::getNumConstraints() const {
    return static_cast<int>(constraints.size());
}

void System::getConstraintParameters(int index, int& particle1, int& particle2, double& distance) const {
    if (index < 0 || index >= getNumConstraints())
        throw RaduVOException("System: index out of range");
    particle1 = constraints[index].particle1;
    particle2 = constraints[index].particle2;
    distance = constraints[index].distance;
}

void System::setConstraintParameters(int index, int particle1, int particle2, double distance) {
    if (index < 0 || index >= getNumConstraints())
        throw RaduVOException("System: index out of range");
    constraints[index] = {particle1, particle2, distance};
}

int System::addForce(Force* force) {
    std::unique_ptr<Force> owned(force);
    if (force == nullptr)
        throw RaduVOException("System: the force must not be null");
    // The list holds pointers, so a reference from getForce stays valid when later additions make
    // the list grow.
    forces.push_back(std::move(owned));
    return getNumForces() - 1;
}

int System::getNumForces() const {
    return static_cast<int>(forces.size());
}

const Force& System::getForce(int index) const {
    if (index < 0 || index >= getNumForces())
        throw RaduVOException("System: index out of range");
    return *forces[index];
}

Force& System::getForce(int index) {
    if (index < 0 || index >= getNumForces())
        throw RaduVOException("System: index out of range");
    return *forces[index];
}

void System::getDefaultPeriodicBoxVectors(Vec3& a, Vec3& b, Vec3& c) const {
    a = boxVectors[0];
    b = boxVectors[1];
    c = boxVectors[2];
}

void System::setDefaultPeriodicBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c) {
    checkReducedBoxVectors(a, b, c);
    boxVectors[0] = a;
    boxVectors[1] = b;
    boxVectors[2] = c;
}

// One periodic force is enough for true, and a system with no forces gives false.
bool System::usesPeriodicBoundaryConditions() const {
    for (const auto& force : forces)
        if (force->usesPeriodicBoundaryConditions())
            return true;
    return false;
}

} // namespace RaduVO
