/*
 * Holds one setting, how many state updates make up one removal of centre-of-mass motion, and
 * keeps it at 1 or more. The counting itself is done by CMMotionRemoverImpl, which reads the
 * setting from this object.
 */
#include "raduvo/CMMotionRemover.h"
#include "raduvo/RaduVOException.h"
#include "raduvo/internal/CMMotionRemoverImpl.h"

namespace RaduVO {

CMMotionRemover::CMMotionRemover(int frequency) : frequency(1) {
    setFrequency(frequency);
}

CMMotionRemover::~CMMotionRemover() = default;

int CMMotionRemover::getFrequency() const {
    return frequency;
}

void CMMotionRemover::setFrequency(int frequency) {
    if (frequency < 1)
        throw RaduVOException("CMMotionRemover: the frequency must be at least 1");
    this->frequency = frequency;
}

bool CMMotionRemover::usesPeriodicBoundaryConditions() const {
    return false;
}

Force* CMMotionRemover::clone() const {
    return new CMMotionRemover(*this);
}

ForceImpl* CMMotionRemover::createImpl() const {
    return new CMMotionRemoverImpl(*this);
}

} // namespace RaduVO
