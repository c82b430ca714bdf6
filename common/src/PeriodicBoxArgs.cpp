/*
 * Turns three box vectors into five four-component rows in both precisions, then binds the set
 * matching the context's precision to consecutive kernel arguments.
 */
#include "PeriodicBoxArgs.h"
#include "ComputeContext.h"

namespace RaduVO {

// Zero vectors make the three inverse sizes infinite, not zero.
PeriodicBoxArgs::PeriodicBoxArgs() : PeriodicBoxArgs(Vec3(), Vec3(), Vec3()) {
}

PeriodicBoxArgs::PeriodicBoxArgs(const Vec3& a, const Vec3& b, const Vec3& c) {
    doubles[0] = mm_double4(a.x, b.y, c.z, 0.0);
    doubles[1] = mm_double4(1.0/a.x, 1.0/b.y, 1.0/c.z, 0.0);
    doubles[2] = mm_double4(a.x, a.y, a.z, 0.0);
    doubles[3] = mm_double4(b.x, b.y, b.z, 0.0);
    doubles[4] = mm_double4(c.x, c.y, c.z, 0.0);
    const float ax = (float) a.x, by = (float) b.y, cz = (float) c.z;
    floats[0] = mm_float4(ax, by, cz, 0.0f);
    // Dividing the rounded sizes can differ in the last bit from rounding the double inverse in
    // doubles[1].
    floats[1] = mm_float4(1.0f/ax, 1.0f/by, 1.0f/cz, 0.0f);
    floats[2] = mm_float4((float) a.x, (float) a.y, (float) a.z, 0.0f);
    floats[3] = mm_float4((float) b.x, (float) b.y, (float) b.z, 0.0f);
    floats[4] = mm_float4((float) c.x, (float) c.y, (float) c.z, 0.0f);
}

// Reads the double rows, so the vectors come back unrounded even when floats are bound.
void PeriodicBoxArgs::getBoxVectors(Vec3& a, Vec3& b, Vec3& c) const {
    a = Vec3(doubles[2].x, doubles[2].y, doubles[2].z);
    b = Vec3(doubles[3].x, doubles[3].y, doubles[3].z);
    c = Vec3(doubles[4].x, doubles[4].y, doubles[4].z);
}

void setPeriodicBoxArgs(ComputeContext& context, ComputeKernel kernel, int index) {
    Vec3 a, b, c;
    context.getPeriodicBoxVectors(a, b, c);
    // Each value pointer refers to this temporary, which is destroyed when the statement ends.
    PeriodicBoxArgs(a, b, c).bind(context.getUseDoublePrecision(), index, [&](int i, const void* value, int size) {
        kernel->setPrimitiveArg(i, value, size);
    });
}

} // namespace RaduVO
