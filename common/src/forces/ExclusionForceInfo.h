#ifndef VARN_EXCLUSION_FORCE_INFO_H_
#define VARN_EXCLUSION_FORCE_INFO_H_

#include "ComputeForceInfo.h"
#include <vector>

namespace RaduVO {

/**
 * Force information of a custom force whose only particle groups are its
 * exclusions: each excluded pair is a group, and all groups are alike (the
 * exclusion itself carries no parameters). Subclasses say which particles
 * are identical.
 */
template <class F>
class ExclusionForceInfo : public ComputeForceInfo {
public:
    explicit ExclusionForceInfo(const F& force) : force(force) {
    }
    int getNumParticleGroups() override {
        return force.getNumExclusions();
    }
    void getParticlesInGroup(int index, std::vector<int>& particles) override {
        int p1, p2;
        force.getExclusionParticles(index, p1, p2);
        particles = {p1, p2};
    }
    bool areGroupsIdentical(int group1, int group2) override {
        (void) group1;
        (void) group2;
        return true;
    }
protected:
    const F& force;
};

} // namespace RaduVO

#endif
