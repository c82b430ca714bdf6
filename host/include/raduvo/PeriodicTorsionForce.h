#ifndef RADUVO_PERIODICTORSIONFORCE_H_
#define RADUVO_PERIODICTORSIONFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Periodic torsions over particles 1-2-3-4: E = k (1 + cos(n phi - phase)),
 * phase in radians, k in kJ/mol. A bad torsion index throws
 * "PeriodicTorsionForce: index out of range".
 */
class PeriodicTorsionForce : public Force {
public:
    PeriodicTorsionForce();
    ~PeriodicTorsionForce() override;
    int getNumTorsions() const;
    int addTorsion(int particle1, int particle2, int particle3, int particle4, int periodicity, double phase, double k);
    void getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4,
                              int& periodicity, double& phase, double& k) const;
    void setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4,
                              int periodicity, double phase, double k);
    /** Copies the current parameters into context (the number of torsions must not change). */
    void updateParametersInContext(Context& context);
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TorsionInfo {
        int particle1, particle2, particle3, particle4, periodicity;
        double phase, k;
    };
    std::vector<TorsionInfo> torsions;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
