/*
 * Applies constraints and spreads virtual-site forces by launching kernels inherited from the base
 * class. applyConstraintsImpl runs up to three stages in a fixed order, SETTLE, SHAKE and CCMA,
 * and skips a stage whose atom array is not initialized. For more than 1024 CCMA constraints the
 * host drives the iteration and looks at a convergence flag, and the vendor test in the
 * constructor decides how that flag reaches the host.
 */
#include "VarnIntegrationUtilities.h"
#include "VarnContext.h"

namespace RaduVO {

VarnIntegrationUtilities::VarnIntegrationUtilities(VarnContext& context, const System& system) : IntegrationUtilities(context, system),
        amdDevice(false) {
    // Created for every vendor, because the CCMA force kernels take this buffer as argument 6 even
    // where the host reads ccmaConverged instead.
    convergedHostFlag.initialize(context, 1, 4, "CcmaConvergedHostBuffer", CL_MEM_WRITE_ONLY | CL_MEM_ALLOC_HOST_PTR);
    std::string vendor = context.getDevice().getInfo<CL_DEVICE_VENDOR>();
    amdDevice = (vendor.compare(0, 3, "AMD") == 0 || vendor.compare(0, 28, "Advanced Micro Devices, Inc.") == 0);
}

VarnIntegrationUtilities::~VarnIntegrationUtilities() {
}

VarnArray& VarnIntegrationUtilities::getPosDelta() {
    return dynamic_cast<VarnContext&>(context).unwrap(posDelta);
}

VarnArray& VarnIntegrationUtilities::getRandom() {
    return dynamic_cast<VarnContext&>(context).unwrap(random);
}

VarnArray& VarnIntegrationUtilities::getStepSize() {
    return dynamic_cast<VarnContext&>(context).unwrap(stepSize);
}

void VarnIntegrationUtilities::applyConstraintsImpl(bool constrainVelocities, double tol) {
    VarnContext& cl = dynamic_cast<VarnContext&>(context);
    const bool mixedIsDouble = (context.getUseDoublePrecision() || context.getUseMixedPrecision());
    const float floatTol = (float) tol;
    // The tolerance travels in the precision of `mixed`.
    auto setTol = [&](ComputeKernel& kernel, int index) {
        // The value must have the size of the kernel's parameter: OpenCL rejects an 8-byte double
        // for a 4-byte float.
        if (mixedIsDouble)
            kernel->setPrimitiveArg(index, tol);
        else
            kernel->setPrimitiveArg(index, floatTol);
    };
    if (settleAtoms.isInitialized()) {
        ComputeKernel& kernel = (constrainVelocities ? settleVelKernel : settlePosKernel);
        setTol(kernel, 1);
        kernel->execute((int) settleAtoms.getSize());
    }
    if (shakeAtoms.isInitialized()) {
        ComputeKernel& kernel = (constrainVelocities ? shakeVelKernel : shakePosKernel);
        setTol(kernel, 1);
        kernel->execute((int) shakeAtoms.getSize());
    }
    if (!ccmaConstraintAtoms.isInitialized())
        return;
    const int numCCMA = (int) ccmaConstraintAtoms.getSize();
    if (numCCMA <= 1024) {
        // The whole iteration in one work group: no host round trip per iteration.
        ccmaFullKernel->setPrimitiveArg(0, constrainVelocities ? 1 : 0);
        setTol(ccmaFullKernel, 14);
        ccmaFullKernel->execute(128, 128);
        return;
    }
    ComputeKernel& forceKernel = (constrainVelocities ? ccmaVelForceKernel : ccmaPosForceKernel);
    forceKernel->setArrayArg(6, convergedHostFlag);
    setTol(forceKernel, 7);
    ccmaDirectionsKernel->execute(numCCMA);
    cl::CommandQueue queue = cl.getQueue();
    int* pinned = (int*) cl.getPinnedBuffer();
    {
        // The blocking map clears what an earlier call may have left; a stale nonzero flag could
        // end the loop at its first check.
        int* flag = (int*) queue.enqueueMapBuffer(convergedHostFlag.getDeviceBuffer(), CL_TRUE, CL_MAP_WRITE, 0, sizeof(int));
        flag[0] = 0;
        queue.enqueueUnmapMemObject(convergedHostFlag.getDeviceBuffer(), flag);
    }
    // Both modes share this kernel, so its target array has to be chosen anew on each call.
    ccmaUpdateKernel->setArrayArg(4, constrainVelocities ? context.getVelm() : posDelta);
    const int maxIterations = 150;
    for (int i = 0; i < maxIterations; i++) {
        forceKernel->setPrimitiveArg(8, i);
        forceKernel->execute(numCCMA);
        // Each check makes the host wait, so only i = 3, 7, 11 and so on up to 147 are checked;
        // iterations 148 and 149 run untested and the loop then ends.
        const bool check = ((i+1)%4 == 0);
        cl::Event readEvent;
        // Does not block, so the host can queue the rest of the iteration meanwhile; pinned must
        // not be read before readEvent completes.
        if (check && !amdDevice)
            queue.enqueueReadBuffer(cl.unwrap(ccmaConverged).getDeviceBuffer(), CL_FALSE, 0, 2*sizeof(int), pinned, nullptr, &readEvent);
        ccmaMultiplyKernel->setPrimitiveArg(5, i);
        ccmaMultiplyKernel->execute(numCCMA);
        ccmaUpdateKernel->setPrimitiveArg(9, i);
        ccmaUpdateKernel->execute(context.getNumAtoms());
        if (!check)
            continue;
        if (amdDevice) {
            cl::Event mapEvent;
            int* flag = (int*) queue.enqueueMapBuffer(convergedHostFlag.getDeviceBuffer(), CL_FALSE, CL_MAP_READ, 0, sizeof(int),
                    nullptr, &mapEvent);
            // Polling an event's status does not submit queued commands, so without the flush the
            // loop below might never see the map complete.
            queue.flush();
            // Spin on the status rather than block in a wait. An error status
            // means the flag was never mapped: report it instead of reading it.
            while (true) {
                cl_int status = mapEvent.getInfo<CL_EVENT_COMMAND_EXECUTION_STATUS>();
                if (status == CL_COMPLETE)
                    break;
                if (status < 0)
                    throw cl::Error(status, "clEnqueueMapBuffer");
            }
            // Uses the slot that the common test below reads, which is pinned[1] since each
            // checked i is odd.
            pinned[i%2] = flag[0];
            queue.enqueueUnmapMemObject(convergedHostFlag.getDeviceBuffer(), flag);
        }
        else
            readEvent.wait();
        if (pinned[i%2] != 0)
            break;
    }
}

void VarnIntegrationUtilities::distributeForcesFromVirtualSites() {
    if (virtualSiteCount == 0)
        return;
    vsiteForceKernel->setArrayArg(2, context.getLongForceBuffer());
    vsiteForceKernel->execute(virtualSiteCount);
    // Launched over all atoms after the virtual-site kernel, as both work on the long force
    // buffer.
    vsiteSaveForcesKernel->setArrayArg(0, context.getLongForceBuffer());
    vsiteSaveForcesKernel->setArrayArg(1, context.getForceBuffers());
    vsiteSaveForcesKernel->execute(context.getNumAtoms());
}

} // namespace RaduVO
