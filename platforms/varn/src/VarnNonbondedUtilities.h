#ifndef VARN_NONBONDED_UTILITIES_H_
#define VARN_NONBONDED_UTILITIES_H_

#include "NonbondedUtilities.h"
#include <CL/opencl.hpp>
#include <string>

namespace RaduVO {

class VarnContext;

/**
 * The device context's nonbonded engine. This form holds the launch shape of
 * the interaction kernel and the pinned interaction-count buffer that the
 * device context's set-up needs; registration, exclusions and the neighbour
 * list join it with the nonbonded engine.
 */
class VarnNonbondedUtilities : public NonbondedUtilities {
public:
    explicit VarnNonbondedUtilities(VarnContext& context);
    ~VarnNonbondedUtilities() override;
    VarnNonbondedUtilities(const VarnNonbondedUtilities&) = delete;
    VarnNonbondedUtilities& operator=(const VarnNonbondedUtilities&) = delete;
    int getNumForceBuffers() override {
        return 1;
    }
    bool getUseCutoff() override {
        return useCutoff;
    }
    bool getUsePeriodic() override {
        return usePeriodic;
    }
    int getNumForceThreadBlocks() override {
        return numForceThreadBlocks;
    }
    int getForceThreadBlockSize() override {
        return forceThreadBlockSize;
    }
    void setUsePadding(bool padding) override {
        usePadding = padding;
    }
    void initialize(const System& system) override;
    void setKernelSource(const std::string& source) override {
        kernelSource = source;
    }
private:
    VarnContext& context;
    cl::Buffer* pinnedCountBuffer;       // 4 bytes, host allocated, receives the interaction count
    int* pinnedCountMemory;              // its mapped address, mapped for the object's life
    bool useCutoff, usePeriodic, deviceIsCpu, usePadding;
    int numForceThreadBlocks, forceThreadBlockSize;
    std::string kernelSource;            // interaction kernel template
};

} // namespace RaduVO

#endif
