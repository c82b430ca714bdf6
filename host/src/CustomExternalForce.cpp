/*
 * Stores an energy expression that is applied to single particles, as a list of items that each
 * pair a particle index with its parameter values. The per-particle names are kept as term
 * parameters in CustomBondedForceBase.
 */
#include "raduvo/CustomExternalForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomExternalForceImpl.h"

namespace RaduVO {

CustomExternalForce::CustomExternalForce(const std::string& energy) : CustomBondedForceBase("CustomExternalForce", energy) {
}

CustomExternalForce::~CustomExternalForce() = default;

int CustomExternalForce::addPerParticleParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomExternalForce::getNumPerParticleParameters() const {
    return getNumTermParameters();
}

const std::string& CustomExternalForce::getPerParticleParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomExternalForce::setPerParticleParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

// Counts the items added to this force, not the particles of the system.
int CustomExternalForce::getNumParticles() const {
    return (int) items.size();
}

// Returns the position of the item in the list, which is not the particle index: adding particle 7
// first returns 0. The later get and set calls expect that position.
int CustomExternalForce::addParticle(int particle, const std::vector<double>& parameters) {
    TermInfo item;
    item.particles[0] = particle;
    item.parameters = parameters;
    items.push_back(item);
    return (int) items.size()-1;
}

void CustomExternalForce::getParticleParameters(int index, int& particle, std::vector<double>& parameters) const {
    checkIndex(index, items.size());
    particle = items[index].particles[0];
    parameters = items[index].parameters;
}

void CustomExternalForce::setParticleParameters(int index, int particle, const std::vector<double>& parameters) {
    checkIndex(index, items.size());
    TermInfo& item = items[index];
    item.particles[0] = particle;
    item.parameters = parameters;
}

void CustomExternalForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomExternalForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// Goes by the energy expression, not by the flag stored in the base class, so setEnergyFunction()
// can change the answer.
bool CustomExternalForce::usesPeriodicBoundaryConditions() const {
    return getEnergyFunction().find("periodicdistance") != std::string::npos;
}

Force* CustomExternalForce::clone() const {
    return new CustomExternalForce(*this);
}

ForceImpl* CustomExternalForce::createImpl() const {
    return new CustomExternalForceImpl(*this);
}

} // namespace RaduVO
