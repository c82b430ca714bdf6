#ifndef RADUVO_NONBONDEDUTILITIES_H_
#define RADUVO_NONBONDEDUTILITIES_H_

#include <string>

namespace RaduVO {

class System;

/**
 * The device-independent interface of the nonbonded engine: pair
 * interactions, exclusions, per-atom parameters and the neighbour list. The
 * registration and neighbour-list operations join it with the nonbonded
 * engine; these are the operations the device context needs for its set-up.
 */
class NonbondedUtilities {
public:
    virtual ~NonbondedUtilities() {}
    /** Number of real4 force buffers the engine writes (forces go to the fixed-point buffer). */
    virtual int getNumForceBuffers() = 0;
    virtual bool getUseCutoff() = 0;
    virtual bool getUsePeriodic() = 0;
    /** Work groups of the interaction kernel launch. */
    virtual int getNumForceThreadBlocks() = 0;
    /** Work-group size of the interaction kernel launch. */
    virtual int getForceThreadBlockSize() = 0;
    /** Whether padCutoff adds 10 per cent; affects kernels made afterwards. */
    virtual void setUsePadding(bool padding) = 0;
    /** Called once by the device context's initialize, after every force registered. */
    virtual void initialize(const System& system) = 0;
    /** Replace the interaction kernel template; affects kernels made afterwards. */
    virtual void setKernelSource(const std::string& source) = 0;
};

} // namespace RaduVO

#endif
