/*
 * Holds torsion-torsion terms and the grids they refer to by index. Terms and grids live in
 * separate lists, and a term may be added before its grid exists. The contents of both are stored
 * as given here; createImpl makes the object that validates them.
 */
#include "raduvo/AmoebaTorsionTorsionForce.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/AmoebaTorsionTorsionForceImpl.h"

namespace RaduVO {

// The size is passed in, so one check serves terms, grid reads and grid writes with their
// different limits.
static void checkIndex(int index, size_t size) {
    if (index < 0 || index >= (int) size)
        throw RaduVOException("AmoebaTorsionTorsionForce: index out of range");
}

AmoebaTorsionTorsionForce::AmoebaTorsionTorsionForce() = default;

AmoebaTorsionTorsionForce::~AmoebaTorsionTorsionForce() = default;

int AmoebaTorsionTorsionForce::getNumTorsionTorsions() const {
    return (int) torsionTorsions.size();
}

int AmoebaTorsionTorsionForce::getNumTorsionTorsionGrids() const {
    return (int) grids.size();
}

int AmoebaTorsionTorsionForce::addTorsionTorsion(int particle1, int particle2, int particle3, int particle4, int particle5,
        int chiralCheckAtom, int gridIndex) {
    // The grid index is not compared with the grids here, which lets terms and grids be added in
    // either order.
    torsionTorsions.push_back(TorsionTorsionInfo{particle1, particle2, particle3, particle4, particle5, chiralCheckAtom, gridIndex});
    return (int) torsionTorsions.size()-1;
}

void AmoebaTorsionTorsionForce::getTorsionTorsionParameters(int index, int& particle1, int& particle2, int& particle3,
        int& particle4, int& particle5, int& chiralCheckAtom, int& gridIndex) const {
    checkIndex(index, torsionTorsions.size());
    const TorsionTorsionInfo& t = torsionTorsions[index];
    particle1 = t.particle1;
    particle2 = t.particle2;
    particle3 = t.particle3;
    particle4 = t.particle4;
    particle5 = t.particle5;
    chiralCheckAtom = t.chiralCheckAtom;
    gridIndex = t.gridIndex;
}

void AmoebaTorsionTorsionForce::setTorsionTorsionParameters(int index, int particle1, int particle2, int particle3,
        int particle4, int particle5, int chiralCheckAtom, int gridIndex) {
    checkIndex(index, torsionTorsions.size());
    // Replaces the whole record, so the caller has to supply all seven values even to change one.
    torsionTorsions[index] = TorsionTorsionInfo{particle1, particle2, particle3, particle4, particle5, chiralCheckAtom, gridIndex};
}

void AmoebaTorsionTorsionForce::setTorsionTorsionGrid(int gridIndex, const Grid& grid) {
    // The limit is one larger than the count, so the next free index is allowed. With two grids, 0
    // and 1 replace a grid, 2 appends one and 3 throws; the list therefore never has gaps.
    checkIndex(gridIndex, grids.size()+1);
    if (gridIndex == (int) grids.size())
        grids.push_back(grid);
    else
        grids[gridIndex] = grid;
}

const AmoebaTorsionTorsionForce::Grid& AmoebaTorsionTorsionForce::getTorsionTorsionGrid(int gridIndex) const {
    // Reading uses the plain count, so the append position accepted by the setter throws here.
    checkIndex(gridIndex, grids.size());
    return grids[gridIndex];
}

void AmoebaTorsionTorsionForce::setUsesPeriodicBoundaryConditions(bool periodic) {
    usePeriodic = periodic;
}

bool AmoebaTorsionTorsionForce::usesPeriodicBoundaryConditions() const {
    return usePeriodic;
}

Force* AmoebaTorsionTorsionForce::clone() const {
    return new AmoebaTorsionTorsionForce(*this);
}

ForceImpl* AmoebaTorsionTorsionForce::createImpl() const {
    return new AmoebaTorsionTorsionForceImpl(*this);
}

} // namespace RaduVO
