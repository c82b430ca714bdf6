/*
 * Holds the description of a custom angle force: an energy expression, the names of its per-angle
 * parameters, and a list of terms with three particles and their values. It computes nothing;
 * createImpl supplies the object that works inside a context, and updateParametersInContext passes
 * edited terms on to it.
 */
#include "raduvo/CustomAngleForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomAngleForceImpl.h"

namespace RaduVO {

CustomAngleForce::CustomAngleForce(const std::string& energy) : CustomBondedForceBase("CustomAngleForce", energy) {
}

CustomAngleForce::~CustomAngleForce() = default;

int CustomAngleForce::addPerAngleParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomAngleForce::getNumPerAngleParameters() const {
    return getNumTermParameters();
}

const std::string& CustomAngleForce::getPerAngleParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomAngleForce::setPerAngleParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

int CustomAngleForce::getNumAngles() const {
    return (int) items.size();
}

// Stores the indices and values as given, without checking them against a System or the declared
// parameters. The returned index is the term's position, so the first angle gets 0.
int CustomAngleForce::addAngle(int particle1, int particle2, int particle3, const std::vector<double>& parameters) {
    TermInfo item;
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    item.particles[2] = particle3;
    item.parameters = parameters;
    items.push_back(item);
    return (int) items.size()-1;
}

void CustomAngleForce::getAngleParameters(int index, int& particle1, int& particle2, int& particle3, std::vector<double>& parameters) const {
    // Checked before any output argument is written.
    checkIndex(index, items.size());
    particle1 = items[index].particles[0];
    particle2 = items[index].particles[1];
    particle3 = items[index].particles[2];
    parameters = items[index].parameters;
}

void CustomAngleForce::setAngleParameters(int index, int particle1, int particle2, int particle3, const std::vector<double>& parameters) {
    checkIndex(index, items.size());
    TermInfo& item = items[index];
    item.particles[0] = particle1;
    item.particles[1] = particle2;
    item.particles[2] = particle3;
    item.parameters = parameters;
}

void CustomAngleForce::updateParametersInContext(Context& context) {
    // Casting to a reference throws std::bad_cast if the impl found in the context is of another
    // type, where a pointer cast would give null.
    dynamic_cast<CustomAngleForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

Force* CustomAngleForce::clone() const {
    return new CustomAngleForce(*this);
}

ForceImpl* CustomAngleForce::createImpl() const {
    // The caller takes ownership; ContextImpl deletes the impl in its teardown.
    return new CustomAngleForceImpl(*this);
}

} // namespace RaduVO
