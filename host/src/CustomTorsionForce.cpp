/*
 * Describes a set of custom torsions: each is four particle indices plus a list of parameter
 * values, under one energy string shared by the whole force. The parameter names are kept through
 * the base class, and the methods here give its "term" calls their torsion wording. Changing a
 * torsion alters just this description. A context that already exists gets the change when
 * updateParametersInContext passes it to the CustomTorsionForceImpl found there.
 */
#include "raduvo/CustomTorsionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomTorsionForceImpl.h"

namespace RaduVO {

CustomTorsionForce::CustomTorsionForce(const std::string& energy) : CustomBondedForceBase("CustomTorsionForce", energy) {
}

CustomTorsionForce::~CustomTorsionForce() = default;

int CustomTorsionForce::addPerTorsionParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomTorsionForce::getNumPerTorsionParameters() const {
    return getNumTermParameters();
}

const std::string& CustomTorsionForce::getPerTorsionParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomTorsionForce::setPerTorsionParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

int CustomTorsionForce::getNumTorsions() const {
    return (int) items.size();
}

// Neither the particle indices nor the number of values is checked here. The result is the
// position of the new entry, so the first torsion gets 0 and the third gets 2.
int CustomTorsionForce::addTorsion(int particle1, int particle2, int particle3, int particle4, const std::vector<double>& parameters) {
    TermInfo item;
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    item.particles[2] = particle3;
    item.particles[3] = particle4;
    item.parameters = parameters;
    items.push_back(item);
    return (int) items.size()-1;
}

void CustomTorsionForce::getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4, std::vector<double>& parameters) const {
    // items[index] does no range check of its own, so this call has to come first.
    checkIndex(index, items.size());
    particle1 = items[index].particles[0];
    particle2 = items[index].particles[1];
    particle3 = items[index].particles[2];
    particle4 = items[index].particles[3];
    parameters = items[index].parameters;
}

void CustomTorsionForce::setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4, const std::vector<double>& parameters) {
    checkIndex(index, items.size());
    TermInfo& item = items[index];
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    item.particles[2] = particle3;
    item.particles[3] = particle4;
    item.parameters = parameters;
}

void CustomTorsionForce::updateParametersInContext(Context& context) {
    // The cast to a reference throws std::bad_cast if the impl found for this force has another
    // type, so no null test is needed.
    dynamic_cast<CustomTorsionForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

Force* CustomTorsionForce::clone() const {
    return new CustomTorsionForce(*this);
}

ForceImpl* CustomTorsionForce::createImpl() const {
    return new CustomTorsionForceImpl(*this);
}

} // namespace RaduVO
