/*
 * Stores bonds that act between groups of particles. There are two lists: groups, with particle
 * indices and optional weights, and bonds, which refer to groups by index and carry their own
 * parameter values. The energy expression and the parameter names live in CustomBondedForceBase.
 * Adding groups and bonds checks nothing; CustomCentroidBondForceImpl::initialize() does so later,
 * which allows a bond to name a group that is added after it.
 */
#include "raduvo/CustomCentroidBondForce.h"
#include "raduvo/Platform.h"
#include "raduvo/internal/CustomCentroidBondForceImpl.h"

namespace RaduVO {

CustomCentroidBondForce::CustomCentroidBondForce(int numGroupsPerBond, const std::string& energy) :
        CustomBondedForceBase("CustomCentroidBondForce", energy), groupsPerBond(numGroupsPerBond) {
}

CustomCentroidBondForce::~CustomCentroidBondForce() = default;

int CustomCentroidBondForce::getNumGroupsPerBond() const {
    return groupsPerBond;
}

int CustomCentroidBondForce::addPerBondParameter(const std::string& name) {
    return addTermParameter(name);
}

int CustomCentroidBondForce::getNumPerBondParameters() const {
    return getNumTermParameters();
}

const std::string& CustomCentroidBondForce::getPerBondParameterName(int index) const {
    return getTermParameterName(index);
}

void CustomCentroidBondForce::setPerBondParameterName(int index, const std::string& name) {
    setTermParameterName(index, name);
}

int CustomCentroidBondForce::getNumGroups() const {
    return (int) groups.size();
}

// Empty weights are allowed and make computeNormalizedWeights() use the particle masses. Otherwise
// there must be one weight for each particle.
int CustomCentroidBondForce::addGroup(const std::vector<int>& particles, const std::vector<double>& weights) {
    groups.push_back(GroupInfo{particles, weights});
    return (int) groups.size()-1;
}

void CustomCentroidBondForce::getGroupParameters(int index, std::vector<int>& particles, std::vector<double>& weights) const {
    checkIndex(index, groups.size());
    particles = groups[index].particles;
    weights = groups[index].weights;
}

// Replaces both lists, so passing empty weights drops the earlier ones and returns the group to
// weighting by mass.
void CustomCentroidBondForce::setGroupParameters(int index, const std::vector<int>& particles, const std::vector<double>& weights) {
    checkIndex(index, groups.size());
    groups[index] = GroupInfo{particles, weights};
}

int CustomCentroidBondForce::getNumBonds() const {
    return (int) bonds.size();
}

// The list should have getNumGroupsPerBond() entries, each an index returned by addGroup().
int CustomCentroidBondForce::addBond(const std::vector<int>& groupList, const std::vector<double>& parameters) {
    bonds.push_back(BondInfo{groupList, parameters});
    return (int) bonds.size()-1;
}

// Both vectors are overwritten with copies, so edits to them reach the force only through
// setBondParameters().
void CustomCentroidBondForce::getBondParameters(int index, std::vector<int>& groupList, std::vector<double>& parameters) const {
    checkIndex(index, bonds.size());
    groupList = bonds[index].groups;
    parameters = bonds[index].parameters;
}

void CustomCentroidBondForce::setBondParameters(int index, const std::vector<int>& groupList, const std::vector<double>& parameters) {
    checkIndex(index, bonds.size());
    bonds[index] = BondInfo{groupList, parameters};
}

// An impl of a different type makes the reference cast throw std::bad_cast.
void CustomCentroidBondForce::updateParametersInContext(Context& context) {
    dynamic_cast<CustomCentroidBondForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

// Copying runs the base class's copy constructor, which gives the clone its own tabulated
// functions.
Force* CustomCentroidBondForce::clone() const {
    return new CustomCentroidBondForce(*this);
}

ForceImpl* CustomCentroidBondForce::createImpl() const {
    return new CustomCentroidBondForceImpl(*this);
}

} // namespace RaduVO
