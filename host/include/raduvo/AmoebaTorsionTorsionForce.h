#ifndef RADUVO_AMOEBATORSIONTORSIONFORCE_H_
#define RADUVO_AMOEBATORSIONTORSIONFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

/**
 * The AMOEBA torsion-torsion coupling: for five consecutive atoms p1..p5 the
 * energy is a bicubic interpolation, in the two dihedral angles p1-p2-p3-p4
 * and p2-p3-p4-p5, of a tabulated grid.
 *
 * A grid is indexed [row][column]; each point holds six numbers in degrees
 * and kJ/mol: {angle1, angle2, E, dE/dangle1, dE/dangle2, d2E/dangle1 dangle2}.
 * A grid must be square (at least two rows) and span both angles with the
 * same start and spacing. A term with a chirality-check atom (>= 0) flips the
 * sign of both angles when that atom lies on the negative side of the plane
 * of p2, p3 and p4.
 *
 * Bad indices throw "AmoebaTorsionTorsionForce: index out of range".
 */
class AmoebaTorsionTorsionForce : public Force {
public:
    typedef std::vector<std::vector<std::vector<double>>> Grid;

    AmoebaTorsionTorsionForce();
    ~AmoebaTorsionTorsionForce() override;
    int getNumTorsionTorsions() const;
    int getNumTorsionTorsionGrids() const;
    /** chiralCheckAtom: -1 for none. Returns the index of the new term. */
    int addTorsionTorsion(int particle1, int particle2, int particle3, int particle4, int particle5, int chiralCheckAtom,
                          int gridIndex);
    void getTorsionTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4,
                                     int& particle5, int& chiralCheckAtom, int& gridIndex) const;
    void setTorsionTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4, int particle5,
                                     int chiralCheckAtom, int gridIndex);
    /** Sets grid gridIndex; an index equal to the number of grids appends one. */
    void setTorsionTorsionGrid(int gridIndex, const Grid& grid);
    const Grid& getTorsionTorsionGrid(int gridIndex) const;
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TorsionTorsionInfo {
        int particle1, particle2, particle3, particle4, particle5, chiralCheckAtom, gridIndex;
    };
    std::vector<TorsionTorsionInfo> torsionTorsions;
    std::vector<Grid> grids;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
