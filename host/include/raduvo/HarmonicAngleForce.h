#ifndef RADUVO_HARMONICANGLEFORCE_H_
#define RADUVO_HARMONICANGLEFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Harmonic angles: E = k/2 (theta - angle)^2 with theta the angle at
 * particle2 (the vertex), angle in radians and k in kJ/(mol rad^2). A bad
 * angle index throws "HarmonicAngleForce: index out of range".
 */
class HarmonicAngleForce : public Force {
public:
    HarmonicAngleForce();
    ~HarmonicAngleForce() override;
    int getNumAngles() const;
    int addAngle(int particle1, int particle2, int particle3, double angle, double k);
    void getAngleParameters(int index, int& particle1, int& particle2, int& particle3, double& angle, double& k) const;
    void setAngleParameters(int index, int particle1, int particle2, int particle3, double angle, double k);
    /** Copies the current parameters into context (the number of angles must not change). */
    void updateParametersInContext(Context& context);
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct AngleInfo {
        int particle1, particle2, particle3;
        double angle, k;
    };
    std::vector<AngleInfo> angles;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
