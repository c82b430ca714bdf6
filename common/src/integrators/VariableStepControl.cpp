/*
 * Bounds, launches and books a step whose size the device chooses. setLimits stores the time limit
 * that finish later compares with the step read back, and finish stores the step that the next
 * select consults, so the calls must keep that order.
 */
#include "VariableStepControl.h"
#include "IntegrationUtilities.h"
#include "raduvo/RaduVOException.h"

#include <algorithm>
#include <cmath>

namespace RaduVO {

VariableStepControl::VariableStepControl(ComputeContext& cc, const std::string& integratorName) :
        cc(cc), integratorName(integratorName), lastStepSize(0), maxTime(0), timeLimit(0), stepLimit(0) {
}

double VariableStepControl::asMixed(double value) const {
    // In single precision 0.1 becomes about 0.1000000015. Rounding the host's limit the same way
    // lets finish compare it exactly with the step read back.
    return (cc.getUseDoublePrecision() || cc.getUseMixedPrecision() ? value : (double) (float) value);
}

void VariableStepControl::setLimits(ComputeKernel& selectKernel, double maxTime, double maximumStepSize, double errorTol) {
    this->maxTime = maxTime;
    timeLimit = maxTime-cc.getTime();
    // A maximum of 0 means no cap. With 0.0005 left and a maximum of 0.002 the limit is 0.0005.
    stepLimit = (maximumStepSize > 0 ? std::min(timeLimit, maximumStepSize) : timeLimit);
    if (cc.getUseDoublePrecision() || cc.getUseMixedPrecision()) {
        selectKernel->setPrimitiveArg(2, stepLimit);
        selectKernel->setPrimitiveArg(3, errorTol);
    }
    else {
        selectKernel->setPrimitiveArg(2, (float) stepLimit);
        selectKernel->setPrimitiveArg(3, (float) errorTol);
    }
}

void VariableStepControl::select(ComputeKernel& selectKernel, int blockSize) {
    selectKernel->execute(blockSize, blockSize);
    // Returning here spares a device read-back in the usual case; an unbounded step is possible
    // only before the first finished step.
    if (std::isfinite(stepLimit) || lastStepSize > 0)
        return;
    IntegrationUtilities& integration = cc.getIntegrationUtilities();
    if (std::isinf(integration.getLastStepSize())) {
        integration.setNextStepSize(lastStepSize);
        throw RaduVOException(integratorName+": no force acts on any particle and no maximum step size is set, so the "
                "step size is unbounded; set a maximum step size or use stepTo()");
    }
}

double VariableStepControl::finish() {
    const double dt = cc.getIntegrationUtilities().getLastStepSize();
    // Kept for the next select, where a positive value shows that growth is already bounded by the
    // previous step.
    lastStepSize = dt;
    // Snap to maxTime only when the time limit decided the step: a step cut
    // by the maximum step size alone advances the clock by itself.
    cc.setTime(dt == asMixed(timeLimit) ? maxTime : cc.getTime()+dt);
    cc.setStepCount(cc.getStepCount()+1);
    cc.reorderAtoms();
    return dt;
}

} // namespace RaduVO
