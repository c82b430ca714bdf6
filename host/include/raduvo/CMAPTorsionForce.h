#ifndef RADUVO_CMAPTORSIONFORCE_H_
#define RADUVO_CMAPTORSIONFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * CMAP torsion-torsion corrections: each term couples torsion a1-a2-a3-a4
 * (angle A) and torsion b1-b2-b3-b4 (angle B) through a periodic energy map.
 * A map of size S holds S*S energies (kJ/mol), energy[i + S*j] at
 * (A, B) = (2 pi i/S, 2 pi j/S); S must be at least 2. Bad map or torsion
 * indices throw "CMAPTorsionForce: index out of range".
 */
class CMAPTorsionForce : public Force {
public:
    CMAPTorsionForce();
    ~CMAPTorsionForce() override;
    int getNumMaps() const;
    int getNumTorsions() const;
    int addMap(int size, const std::vector<double>& energy);
    void getMapParameters(int index, int& size, std::vector<double>& energy) const;
    void setMapParameters(int index, int size, const std::vector<double>& energy);
    int addTorsion(int map, int a1, int a2, int a3, int a4, int b1, int b2, int b3, int b4);
    void getTorsionParameters(int index, int& map, int& a1, int& a2, int& a3, int& a4,
                              int& b1, int& b2, int& b3, int& b4) const;
    void setTorsionParameters(int index, int map, int a1, int a2, int a3, int a4, int b1, int b2, int b3, int b4);
    /** Copies maps and map assignments into context (counts and map sizes must not change). */
    void updateParametersInContext(Context& context);
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct MapInfo {
        int size;
        std::vector<double> energy;
    };
    struct TorsionInfo {
        int map, a1, a2, a3, a4, b1, b2, b3, b4;
    };
    std::vector<MapInfo> maps;
    std::vector<TorsionInfo> torsions;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
