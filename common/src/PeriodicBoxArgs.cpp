#include "PeriodicBoxArgs.h"
#include "ComputeContext.h"
#include "ComputeVectorTypes.h"
#include "raduvo/Vec3.h"

namespace RaduVO {

void setPeriodicBoxArgs(ComputeContext& context, ComputeKernel kernel, int index) {
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    if (context.getUseDoublePrecision()) {
        kernel->setPrimitiveArg(index, mm_double4(a.x, b.y, c.z, 0.0));
        kernel->setPrimitiveArg(index+1, mm_double4(1.0/a.x, 1.0/b.y, 1.0/c.z, 0.0));
        kernel->setPrimitiveArg(index+2, mm_double4(a.x, a.y, a.z, 0.0));
        kernel->setPrimitiveArg(index+3, mm_double4(b.x, b.y, b.z, 0.0));
        kernel->setPrimitiveArg(index+4, mm_double4(c.x, c.y, c.z, 0.0));
    }
    else {
        const float ax = (float) a.x, by = (float) b.y, cz = (float) c.z;
        kernel->setPrimitiveArg(index, mm_float4(ax, by, cz, 0.0f));
        kernel->setPrimitiveArg(index+1, mm_float4(1.0f/ax, 1.0f/by, 1.0f/cz, 0.0f));
        kernel->setPrimitiveArg(index+2, mm_float4((float) a.x, (float) a.y, (float) a.z, 0.0f));
        kernel->setPrimitiveArg(index+3, mm_float4((float) b.x, (float) b.y, (float) b.z, 0.0f));
        kernel->setPrimitiveArg(index+4, mm_float4((float) c.x, (float) c.y, (float) c.z, 0.0f));
    }
}

} // namespace RaduVO
