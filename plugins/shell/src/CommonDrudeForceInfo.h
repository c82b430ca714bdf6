#ifndef RADUVO_COMMONDRUDEFORCEINFO_H_
#define RADUVO_COMMONDRUDEFORCEINFO_H_

#include "ComputeForceInfo.h"
#include "raduvo/DrudeForce.h"

namespace RaduVO {

/**
 * The particle groups of a DrudeForce for molecule identification: first one
 * group per Drude particle (the Drude particle, its parent, then each
 * anisotropy particle present), then one per screened pair (Drude particle
 * and parent of the first dipole, then of the second). Drude groups are
 * identical when charge, polarizability and both anisotropy factors are equal;
 * pair groups when their Thole factors are equal; a Drude group never equals
 * a pair group.
 */
class CommonDrudeForceInfo : public ComputeForceInfo {
public:
    explicit CommonDrudeForceInfo(const DrudeForce& force) : force(force) {
    }
    int getNumParticleGroups() override;
    void getParticlesInGroup(int index, std::vector<int>& particles) override;
    bool areGroupsIdentical(int group1, int group2) override;
private:
    const DrudeForce& force;
};

} // namespace RaduVO

#endif
