#ifndef RADUVO_MIXEDPRECISION_H_
#define RADUVO_MIXEDPRECISION_H_

namespace RaduVO {

/**
 * Split a double into a float and the float nearest to the remainder: the
 * form in which "mixed" precision keeps a position (posq plus posqCorrection).
 * The rounded value passes through a volatile so that the optimiser cannot
 * fold the rounding away: GCC 12's SLP vectoriser otherwise computes
 * `v - (double) (float) v` as 0 when it pairs the x and y components.
 */
inline void splitToFloats(double value, float& high, float& low) {
    volatile float rounded = (float) value;
    high = rounded;
    low = (float) (value-(double) high);
}

} // namespace RaduVO

#endif
