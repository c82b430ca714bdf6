#ifndef RADUVO_RBTORSIONFORCE_H_
#define RADUVO_RBTORSIONFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Ryckaert-Bellemans torsions: E = sum_n c_n cos^n(psi), psi = phi - pi, the
 * coefficients in kJ/mol. A bad torsion index throws
 * "RBTorsionForce: index out of range".
 */
class RBTorsionForce : public Force {
public:
    RBTorsionForce();
    ~RBTorsionForce() override;
    int getNumTorsions() const;
    int addTorsion(int particle1, int particle2, int particle3, int particle4,
                   double c0, double c1, double c2, double c3, double c4, double c5);
    void getTorsionParameters(int index, int& particle1, int& particle2, int& particle3, int& particle4,
                              double& c0, double& c1, double& c2, double& c3, double& c4, double& c5) const;
    void setTorsionParameters(int index, int particle1, int particle2, int particle3, int particle4,
                              double c0, double c1, double c2, double c3, double c4, double c5);
    /** Copies the current parameters into context (the number of torsions must not change). */
    void updateParametersInContext(Context& context);
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct TorsionInfo {
        int particle1, particle2, particle3, particle4;
        double c[6];
    };
    std::vector<TorsionInfo> torsions;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
