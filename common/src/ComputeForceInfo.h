#ifndef RADUVO_COMPUTEFORCEINFO_H_
#define RADUVO_COMPUTEFORCEINFO_H_

#include <vector>

namespace RaduVO {

/**
 * Describes which particles and which particle groups (bonds, angles,
 * exclusions, sites ...) a force treats interchangeably. Molecule
 * identification uses it to decide which molecules are identical, and the
 * re-check after a parameter change asks it again. Every force kernel hands
 * one object of its own subclass to ComputeContext::addForce, which owns it
 * from then on and deletes it through the virtual destructor.
 *
 * The operations may be called concurrently from the host thread pool; they
 * only read the force's parameters.
 */
class ComputeForceInfo {
public:
    /** Whether the force treats the two particles identically. Default: true. */
    virtual bool areParticlesIdentical(int particle1, int particle2);
    /** The number of particle groups the force defines. Default: 0. */
    virtual int getNumParticleGroups();
    /** Write the particles of group `index` into `particles`. Default: leaves it unchanged. */
    virtual void getParticlesInGroup(int index, std::vector<int>& particles);
    /** Whether two groups have identical parameters. Default: true. */
    virtual bool areGroupsIdentical(int group1, int group2);
    virtual ~ComputeForceInfo();
};

} // namespace RaduVO

#endif
