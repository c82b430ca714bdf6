#ifndef RADUVO_PERIODICBOXARGS_H_
#define RADUVO_PERIODICBOXARGS_H_

#include "ComputeKernel.h"

namespace RaduVO {

class ComputeContext;

/**
 * Sets the primitive arguments index ... index+4 of a kernel, declared as
 * real4 periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY
 * and periodicBoxVecZ, from the context's current box vectors a, b, c:
 * (a.x, b.y, c.z, 0), (1/a.x, 1/b.y, 1/c.z, 0), (a.x, a.y, a.z, 0),
 * (b.x, b.y, b.z, 0), (c.x, c.y, c.z, 0). As double4 in "double" precision;
 * otherwise as float4, each component converted to float first (the inverse
 * sizes are 1.0f over the converted sizes).
 */
void setPeriodicBoxArgs(ComputeContext& context, ComputeKernel kernel, int index);

} // namespace RaduVO

#endif
