/*
 * Stores the energy maps and the torsion pairs of a CMAP force, each torsion naming its map by
 * index. Adding an entry returns its index, which the getters and setters then take and check.
 * Edits change only this object; updateParametersInContext carries them into an existing context.
 * Spline coefficients are not computed here but in CMAPTorsionForceImpl.
 */
#include "raduvo/CMAPTorsionForce.h"
#include "raduvo/Platform.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CMAPTorsionForceImpl.h"

namespace RaduVO {

static void checkMap(int size, const std::vector<double>& energy) {
    if (size < 2)
        throw RaduVOException("CMAPTorsionForce: a map must have at least 2 points per axis");
    // The product is taken in long long because size * size can overflow int: 50000 * 50000 is
    // 2500000000, above the 32-bit limit of 2147483647.
    if ((long long) energy.size() != (long long) size * size)
        throw RaduVOException("CMAPTorsionForce: a map of size S must have S*S energies");
}

CMAPTorsionForce::CMAPTorsionForce() = default;

CMAPTorsionForce::~CMAPTorsionForce() = default;

int CMAPTorsionForce::getNumMaps() const {
    return (int) maps.size();
}

int CMAPTorsionForce::getNumTorsions() const {
    return (int) torsions.size();
}

int CMAPTorsionForce::addMap(int size, const std::vector<double>& energy) {
    // Checked before the push_back, so a rejected map leaves the list and its indices unchanged.
    checkMap(size, energy);
    maps.push_back(MapInfo{size, energy});
    return (int) maps.size() - 1;
}

void CMAPTorsionForce::getMapParameters(int index, int& size, std::vector<double>& energy) const {
    if (index < 0 || index >= (int) maps.size())
        throw RaduVOException("CMAPTorsionForce: index out of range");
    size = maps[index].size;
    energy = maps[index].energy;
}

void CMAPTorsionForce::setMapParameters(int index, int size, const std::vector<double>& energy) {
    if (index < 0 || index >= (int) maps.size())
        throw RaduVOException("CMAPTorsionForce: index out of range");
    checkMap(size, energy);
    // Size and energies are replaced together, which keeps the S*S relation true; the new map may
    // have another size than the old one.
    maps[index] = MapInfo{size, energy};
}

int CMAPTorsionForce::addTorsion(int map, int a1, int a2, int a3, int a4, int b1, int b2, int b3, int b4) {
    // The map and particle indices are stored unchecked, so a torsion can be added before its map.
    // CMAPTorsionForceImpl::checkTerm later rejects a map index out of range. The values are
    // filled in by position and must follow the member order of TorsionInfo.
    torsions.push_back(TorsionInfo{map, a1, a2, a3, a4, b1, b2, b3, b4});
    return (int) torsions.size() - 1;
}

void CMAPTorsionForce::getTorsionParameters(int index, int& map, int& a1, int& a2, int& a3, int& a4,
                                            int& b1, int& b2, int& b3, int& b4) const {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("CMAPTorsionForce: index out of range");
    const TorsionInfo& t = torsions[index];
    map = t.map;
    a1 = t.a1;
    a2 = t.a2;
    a3 = t.a3;
    a4 = t.a4;
    b1 = t.b1;
    b2 = t.b2;
    b3 = t.b3;
    b4 = t.b4;
}

void CMAPTorsionForce::setTorsionParameters(int index, int map, int a1, int a2, int a3, int a4,
                                            int b1, int b2, int b3, int b4) {
    if (index < 0 || index >= (int) torsions.size())
        throw RaduVOException("CMAPTorsionForce: index out of range");
    torsions[index] = TorsionInfo{map, a1, a2, a3, a4, b1, b2, b3, b4};
}

void CMAPTorsionForce::updateParametersInContext(Context& context) {
    // The cast is to a reference, so an impl of another type raises std::bad_cast instead of
    // yielding a null pointer.
    dynamic_cast<CMAPTorsionForceImpl&>(implInContext(context)).updateParametersInContext(Platform::getContextImpl(context));
}

void CMAPTorsionForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool CMAPTorsionForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

Force* CMAPTorsionForce::clone() const {
    return new CMAPTorsionForce(*this);
}

ForceImpl* CMAPTorsionForce::createImpl() const {
    return new CMAPTorsionForceImpl(*this);
}

} // namespace RaduVO
