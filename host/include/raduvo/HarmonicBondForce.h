#ifndef RADUVO_HARMONICBONDFORCE_H_
#define RADUVO_HARMONICBONDFORCE_H_

#include "raduvo/Force.h"
#include <vector>

namespace RaduVO {

class Context;

/**
 * Harmonic bonds between particle pairs: E = k/2 (r - length)^2, with length in
 * nm and k in kJ/(mol nm^2). Particle indices are checked against the System
 * when a Context is created; a bad bond index throws
 * "HarmonicBondForce: index out of range".
 */
class HarmonicBondForce : public Force {
public:
    HarmonicBondForce();
    ~HarmonicBondForce() override;
    int getNumBonds() const;
    int addBond(int particle1, int particle2, double length, double k);
    void getBondParameters(int index, int& particle1, int& particle2, double& length, double& k) const;
    void setBondParameters(int index, int particle1, int particle2, double length, double k);
    /** Copies the current parameters into context (the number of bonds must not change). */
    void updateParametersInContext(Context& context);
    /** Whether bond vectors use the minimum image (default false). */
    void setUsesPeriodicBoundaryConditions(bool periodic);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    struct BondInfo {
        int particle1, particle2;
        double length, k;
    };
    std::vector<BondInfo> bonds;
    bool usePeriodic = false;
};

} // namespace RaduVO

#endif
