#ifndef VARN_UPDATE_STATE_DATA_KERNEL_H_
#define VARN_UPDATE_STATE_DATA_KERNEL_H_

#include "raduvo/internal/CoreKernels.h"
#include <vector>

namespace RaduVO {

class VarnContext;

/**
 * "UpdateTime": every transfer of simulation state between host and device.
 *
 * Device per-atom arrays hold the atoms in the context's sorted order, with
 * positions wrapped into the periodic box by a per-atom cell offset; this
 * kernel hands everything to the host in System order, with the offsets
 * taken back out, and applies the order on the way in. Values every device
 * context shares (time, step count, box, steps since the last reordering)
 * are written to all device contexts of the platform data; per-atom arrays
 * go to this kernel's device context (context 0).
 *
 * Checkpoint layout (native byte order, no padding; P = padded atom count):
 * int32 version 3 | int32 precision (2 double, 1 mixed, 0 single) | double
 * time | int64 step count | int32 steps since reorder | posq (P x 32 bytes in
 * double, else P x 16) | posqCorrection (P x 16, mixed only) | velm (P x 16
 * in single, else P x 32) | atomIndex (P x int32) | posCellOffsets (P x 4
 * int32) | box a, b, c (9 doubles) | the integration utilities' section |
 * the host random-number state.
 */
class VarnUpdateStateDataKernel : public UpdateStateDataKernel {
public:
    VarnUpdateStateDataKernel(std::string name, const Platform& platform, VarnContext& cc);
    ~VarnUpdateStateDataKernel() override;
    /** Nothing to set up. */
    void initialize(const System& system) override;
    double getTime(const ContextImpl& context) const override;
    void setTime(ContextImpl& context, double time) override;
    long long getStepCount(const ContextImpl& context) const override;
    void setStepCount(const ContextImpl& context, long long count) override;
    /** Positions in System order, free of periodic cell offsets; converted on the host thread pool. */
    void getPositions(ContextImpl& context, std::vector<Vec3>& positions) override;
    /** Keeps the charges; zeroes the padding entries; clears the cell offsets and lets the context reorder. */
    void setPositions(ContextImpl& context, const std::vector<Vec3>& positions) override;
    void getVelocities(ContextImpl& context, std::vector<Vec3>& velocities) override;
    /** Keeps the inverse masses; the padding entries become all zero. */
    void setVelocities(ContextImpl& context, const std::vector<Vec3>& velocities) override;
    void computeShiftedVelocities(ContextImpl& context, double timeShift, std::vector<Vec3>& velocities) override;
    /** The forces of the last evaluation (zero before the first). */
    void getForces(ContextImpl& context, std::vector<Vec3>& forces) override;
    /** The host workspace plus the sum of the device buffer's rows; no registered names: derivs unchanged. */
    void getEnergyParameterDerivatives(ContextImpl& context, std::map<std::string, double>& derivs) override;
    void getPeriodicBoxVectors(ContextImpl& context, Vec3& a, Vec3& b, Vec3& c) const override;
    /** Absolute positions stay the same: atoms with cell offsets are re-wrapped into the new box. */
    void setPeriodicBoxVectors(ContextImpl& context, const Vec3& a, const Vec3& b, const Vec3& c) override;
    void createCheckpoint(ContextImpl& context, std::ostream& stream) override;
    /**
     * Reads the whole checkpoint and checks it before anything changes: a
     * version other than 3, another precision, a short or damaged stream, or
     * an atom order that is not a permutation keeping the real atoms in front
     * throws RaduVOException and leaves the context's state as it was.
     */
    void loadCheckpoint(ContextImpl& context, std::istream& stream) override;
private:
    /** Host staging memory of `bytes`: the context's pinned buffer once it exists, else `local`. */
    void* staging(std::vector<char>& local, size_t bytes);
    /** 2 in "double", 1 in "mixed", 0 in "single". */
    int precisionCode() const;
    VarnContext& cc;
};

} // namespace RaduVO

#endif
