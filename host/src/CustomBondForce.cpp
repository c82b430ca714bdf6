/*
 * Describes a custom bond force as an energy expression, per-bond parameter names and a list of
 * two-particle terms. Parameter names and terms are kept separately, and evaluation is left to the
 * impl from createImpl, which updateParametersInContext later reaches through the context.
 */
#include "raduvo/CustomBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomBondForceImpl.h"

namespace RaduVO {

CustomBondForce::CustomBondForce(const std::string& energy) : CustomBondedForceBase("CustomBondForce", energy) {
}

CustomBondForce::~CustomBondForce() = default;

int CustomBondForce::addPerBondParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomBondForce::getNumPerBondParameters() const {
    return getNumTermParameters();
}

const std::string& CustomBondForce::getPerBondParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomBondForce::setPerBondParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

int CustomBondForce::getNumBonds() const {
    return (int) items.size();
}

// Appends without looking for an existing bond, so adding the same pair twice gives two separate
// terms. The returned index is what getBondParameters and setBondParameters expect.
int CustomBondForce::addBond(int particle1, int particle2, const std::vector<double>& parameters) {
    TermInfo item;
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    item.parameters = parameters;
    items.push_back(item);
    return (int) items.size()-1;
}

void CustomBondForce::getBondParameters(int index, int& particle1, int& particle2, std::vector<double>& parameters) const {
    checkIndex(index, items.size());
    particle1 = items[index].particles[0];
    particle2 = items[index].particles[1];
    parameters = items[index].parameters;
}

void CustomBondForce::setBondParameters(int index, int particle1, int particle2, const std::vector<double>& parameters) {
    // Comes before the reference is taken, since subscripting a vector out of range is undefined
    // behaviour.
    checkIndex(index, items.size());
    TermInfo& item = items[index];
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    // Replaces the whole vector, so its length may change along with its values.
    item.parameters = parameters;
}

void CustomBondForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomBondForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

Force* CustomBondForce::clone() const {
    // The copy is allocated with new and passes to the caller, with its own list of terms.
    return new CustomBondForce(*this);
}

ForceImpl* CustomBondForce::createImpl() const {
    return new CustomBondForceImpl(*this);
}

} // namespace RaduVO
