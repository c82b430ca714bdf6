#ifndef RADUVO_BOXVECTORCHECK_H_
#define RADUVO_BOXVECTORCHECK_H_

#include "raduvo/Vec3.h"

namespace RaduVO {

/**
 * Throws "Periodic box vectors are not in reduced form" unless
 * a = (ax, 0, 0), b = (bx, by, 0), c = (cx, cy, cz) with ax, by, cz > 0,
 * |bx| <= ax/2, |cx| <= ax/2 and |cy| <= by/2, all finite (NaN fails every test).
 */
void checkReducedBoxVectors(const Vec3& a, const Vec3& b, const Vec3& c);

} // namespace RaduVO

#endif
