/*
 * Holds a list of harmonic bonds, each with two particles, a length and a force constant, and the
 * flag for periodic boundaries. Accessors check the bond index but not the contents, which
 * HarmonicBondForceImpl::checkTerm examines. updateParametersInContext passes edits on to the impl
 * in an existing context.
 */
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/HarmonicBondForceImpl.h"

namespace RaduVO {

HarmonicBondForce::HarmonicBondForce() = default;

HarmonicBondForce::~HarmonicBondForce() = default;

int HarmonicBondForce::getNumBonds() const {
    return (int) bonds.size();
}

// The same pair may be added twice; each call makes a separate bond with its own index.
int HarmonicBondForce::addBond(int particle1, int particle2, double length, double k) {
    bonds.push_back(BondInfo{particle1, particle2, length, k});
    return (int) bonds.size() - 1;
}

void HarmonicBondForce::getBondParameters(int index, int& particle1, int& particle2, double& length, double& k) const {
    // Must come before bonds[index], which does no range check. With 2 bonds, index 2 throws.
    if (index < 0 || index >= (int) bonds.size())
        throw RaduVOException("HarmonicBondForce: index out of range");
    const BondInfo& bond = bonds[index];
    particle1 = bond.particle1;
    particle2 = bond.particle2;
    length = bond.length;
    k = bond.k;
}

void HarmonicBondForce::setBondParameters(int index, int particle1, int particle2, double length, double k) {
    if (index < 0 || index >= (int) bonds.size())
        throw RaduVOException("HarmonicBondForce: index out of range");
    bonds[index] = BondInfo{particle1, particle2, length, k};
}

void HarmonicBondForce::updateParametersInContext(Context& context) {
    // Throws std::bad_cast if the impl found in the context is not a HarmonicBondForceImpl.
    dynamic_cast<HarmonicBondForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void HarmonicBondForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool HarmonicBondForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

Force* HarmonicBondForce::clone() const {
    return new HarmonicBondForce(*this);
}

ForceImpl* HarmonicBondForce::createImpl() const {
    return new HarmonicBondForceImpl(*this);
}

} // namespace RaduVO
