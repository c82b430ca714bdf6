#ifndef RADUVO_VARIABLESTEPCONTROL_H_
#define RADUVO_VARIABLESTEPCONTROL_H_

#include "ComputeContext.h"
#include "ComputeKernel.h"
#include <string>

namespace RaduVO {

/**
 * The host side of a step whose size the device chooses, shared by the
 * variable-step Verlet and Langevin kernels. Their selection kernels take
 * (numAtoms, paddedNumAtoms, maxStepSize, errorTol, ...) and write the
 * chosen step into "stepSize".y from the error estimate, at most twice the
 * previous step and at most maxStepSize.
 *
 * Per step: setLimits, then select (instead of launching the selection
 * kernel directly), then the integrator's own kernels, then finish.
 */
class VariableStepControl {
public:
    /** integratorName prefixes the message of a refused step. */
    VariableStepControl(ComputeContext& cc, const std::string& integratorName);
    /**
     * The limit of the coming step: maxTime - the context's time, and at most
     * maximumStepSize when that is positive. Sets it and errorTol as
     * arguments 2 and 3 of the selection kernel (as `mixed`).
     */
    void setLimits(ComputeKernel& selectKernel, double maxTime, double maximumStepSize, double errorTol);
    /**
     * Launch the selection kernel as one work group of blockSize. Without a
     * finite limit and without a previous step, only the forces bound the
     * step; when no force acts the chosen step is infinite. That step is
     * refused with a RaduVOException before anything moves, and the device's
     * step size is put back as it was.
     */
    void select(ComputeKernel& selectKernel, int blockSize);
    /**
     * After the step's kernels: read back the step taken (one download),
     * advance the clock by it (landing exactly on maxTime when the time limit
     * decided the step), count the step and let the context reorder atoms.
     * Returns the step taken.
     */
    double finish();
private:
    /** A value as the device kernels receive it: `mixed` is float in "single". */
    double asMixed(double value) const;
    ComputeContext& cc;
    std::string integratorName;
    double lastStepSize;     // "stepSize".y as last read back; the utilities start it at 0
    double maxTime;
    double timeLimit;        // maxTime - time at setLimits
    double stepLimit;        // the limit given to the selection kernel
};

} // namespace RaduVO

#endif
