/*
 * Stores bonds that each join the same number of particles and carry their own parameter values.
 * Only that number and the bond list are kept here; the energy expression, parameter names and
 * tabulated functions are in CustomBondedForceBase. createImpl() turns the definition into a
 * CustomCompoundBondForceImpl, which also checks the bonds.
 */
#include "raduvo/CustomCompoundBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomCompoundBondForceImpl.h"

namespace RaduVO {

CustomCompoundBondForce::CustomCompoundBondForce(int numParticlesPerBond, const std::string& energy) :
        CustomBondedForceBase("CustomCompoundBondForce", energy), particlesPerBond(numParticlesPerBond) {
}

CustomCompoundBondForce::~CustomCompoundBondForce() = default;

int CustomCompoundBondForce::getNumParticlesPerBond() const {
    return particlesPerBond;
}

int CustomCompoundBondForce::addPerBondParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomCompoundBondForce::getNumPerBondParameters() const {
    return getNumTermParameters();
}

const std::string& CustomCompoundBondForce::getPerBondParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomCompoundBondForce::setPerBondParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

int CustomCompoundBondForce::getNumBonds() const {
    return (int) bonds.size();
}

// A list of the wrong length is stored as it is; CustomCompoundBondForceImpl::checkTerm() is where
// it causes an exception.
int CustomCompoundBondForce::addBond(const std::vector<int>& particles, const std::vector<double>& parameters) {
    bonds.push_back(BondInfo{particles, parameters});
    return (int) bonds.size()-1;
}

void CustomCompoundBondForce::getBondParameters(int index, std::vector<int>& particles, std::vector<double>& parameters) const {
    checkIndex(index, bonds.size());
    particles = bonds[index].particles;
    parameters = bonds[index].parameters;
}

// Replaces the particles and the values together. Only the definition changes here; passing it on
// to an existing context is left to updateParametersInContext().
void CustomCompoundBondForce::setBondParameters(int index, const std::vector<int>& particles, const std::vector<double>& parameters) {
    checkIndex(index, bonds.size());
    bonds[index] = BondInfo{particles, parameters};
}

void CustomCompoundBondForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomCompoundBondForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// The clone gets its own bonds and, through the base class's copy constructor, its own tabulated
// functions.
Force* CustomCompoundBondForce::clone() const {
    return new CustomCompoundBondForce(*this);
}

ForceImpl* CustomCompoundBondForce::createImpl() const {
    return new CustomCompoundBondForceImpl(*this);
}

} // namespace RaduVO
