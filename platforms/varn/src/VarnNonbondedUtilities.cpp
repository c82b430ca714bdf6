#include "VarnNonbondedUtilities.h"
#include "VarnContext.h"

namespace RaduVO {

VarnNonbondedUtilities::VarnNonbondedUtilities(VarnContext& context) : context(context), pinnedCountBuffer(nullptr), pinnedCountMemory(nullptr),
        useCutoff(false), usePeriodic(false), deviceIsCpu(false), usePadding(true), numForceThreadBlocks(0), forceThreadBlockSize(0) {
    deviceIsCpu = (context.getDevice().getInfo<CL_DEVICE_TYPE>() == CL_DEVICE_TYPE_CPU);
    if (deviceIsCpu) {
        numForceThreadBlocks = context.getNumThreadBlocks();
        forceThreadBlockSize = 1;
    }
    else if (context.getSIMDWidth() == 32) {
        std::string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
        int factor = 4;
        if (vendor.compare(0, 5, "Apple") == 0)
            factor = 6;
        else if (vendor.compare(0, 3, "AMD") == 0 || vendor.compare(0, 28, "Advanced Micro Devices, Inc.") == 0)
            factor = 16;
        numForceThreadBlocks = factor*context.getDevice().getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>();
        forceThreadBlockSize = 256;
    }
    else {
        numForceThreadBlocks = context.getNumThreadBlocks();
        forceThreadBlockSize = (context.getSIMDWidth() < 32 ? 32 : VarnContext::ThreadBlockSize);
    }
    pinnedCountBuffer = new cl::Buffer(context.getContext(), CL_MEM_ALLOC_HOST_PTR, sizeof(int));
    try {
        pinnedCountMemory = (int*) context.getQueue().enqueueMapBuffer(*pinnedCountBuffer, CL_TRUE, CL_MAP_READ, 0, sizeof(int));
    }
    catch (...) {
        delete pinnedCountBuffer;
        throw;
    }
}

VarnNonbondedUtilities::~VarnNonbondedUtilities() {
    if (pinnedCountBuffer != nullptr) {
        try {
            context.getQueue().enqueueUnmapMemObject(*pinnedCountBuffer, pinnedCountMemory);
            context.getQueue().finish();
        }
        catch (...) {
            // Releasing the buffer below frees it in any case.
        }
        delete pinnedCountBuffer;
    }
}

void VarnNonbondedUtilities::initialize(const System& system) {
    (void) system;
    // Small systems do not fill the device: fewer interaction work groups.
    std::string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
    int numAtoms = context.getNumAtoms();
    bool amd = (vendor.compare(0, 3, "AMD") == 0);
    bool amdFull = (vendor.compare(0, 28, "Advanced Micro Devices, Inc.") == 0);
    if ((context.getSIMDWidth() == 32 && amd) || amdFull) {
        if (numAtoms < 10000)
            numForceThreadBlocks /= 4;
        else if (numAtoms <= 19999)
            numForceThreadBlocks /= 2;
    }
    if (context.getSIMDWidth() == 32 && vendor.compare(0, 5, "Apple") == 0 && numAtoms <= 9999)
        numForceThreadBlocks /= 2;
}

} // namespace RaduVO
