#ifndef RADUVO_CMMOTIONREMOVER_H_
#define RADUVO_CMMOTIONREMOVER_H_

#include "raduvo/Force.h"

namespace RaduVO {

/**
 * Removes the centre-of-mass velocity every frequency-th step (frequency >= 1,
 * else "CMMotionRemover: the frequency must be at least 1"). It adds no energy
 * and no force.
 */
class CMMotionRemover : public Force {
public:
    explicit CMMotionRemover(int frequency = 1);
    ~CMMotionRemover() override;
    int getFrequency() const;
    void setFrequency(int frequency);
    bool usesPeriodicBoundaryConditions() const override;
    Force* clone() const override;
protected:
    ForceImpl* createImpl() const override;
private:
    int frequency;
};

} // namespace RaduVO

#endif
