#ifndef RADUVO_FORCEIMPL_H_
#define RADUVO_FORCEIMPL_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RaduVO {

class ContextImpl;
class Force;

/**
 * The per-context side of a Force: creates and drives its kernels. Created by
 * Force::createImpl and owned by the ContextImpl.
 */
class ForceImpl {
public:
    ForceImpl() = default;
    ForceImpl(const ForceImpl&) = delete;
    ForceImpl& operator=(const ForceImpl&) = delete;
    virtual ~ForceImpl();
    /** The Force this impl belongs to. */
    virtual const Force& getOwner() const = 0;
    /** Creates and initialises the kernel(s). */
    virtual void initialize(ContextImpl& context) = 0;
    /** The force's energy contribution (0 when its group bit is not in groups). */
    virtual double calcForcesAndEnergy(ContextImpl& context, bool includeForces, bool includeEnergy, int groups) = 0;
    /** Called once per step before the forces; set forcesInvalid when the state changed. Base: nothing. */
    virtual void updateContextState(ContextImpl& context, bool& forcesInvalid);
    /** Context parameters the force defines, with their defaults. Base: none. */
    virtual std::map<std::string, double> getDefaultParameters();
    /** The names of the kernels the impl creates. */
    virtual std::vector<std::string> getKernelNames() = 0;
    /** Pairs of particles the force joins into one molecule. Base: none. */
    virtual std::vector<std::pair<int, int>> getBondedParticles() const;
};

} // namespace RaduVO

#endif
