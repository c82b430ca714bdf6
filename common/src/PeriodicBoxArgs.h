#ifndef RADUVO_PERIODICBOXARGS_H_
#define RADUVO_PERIODICBOXARGS_H_

#include "ComputeKernel.h"
#include "ComputeVectorTypes.h"
#include "raduvo/Vec3.h"

namespace RaduVO {

class ComputeContext;

/**
 * The five periodic-box arguments of a device kernel, declared as real4
 * periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY and
 * periodicBoxVecZ, for box vectors a, b, c: (a.x, b.y, c.z, 0),
 * (1/a.x, 1/b.y, 1/c.z, 0), (a.x, a.y, a.z, 0), (b.x, b.y, b.z, 0),
 * (c.x, c.y, c.z, 0). Both precisions are kept: double4 for "double"
 * precision, and float4 with each component converted to float first (the
 * inverse sizes are 1.0f over the converted sizes).
 *
 * This is the one place these values are formed; every kernel that takes the
 * box binds them through setPeriodicBoxArgs (or, for raw OpenCL kernels, the
 * Varn form of it).
 */
class PeriodicBoxArgs {
public:
    /** A box of zero size. */
    PeriodicBoxArgs();
    PeriodicBoxArgs(const Vec3& a, const Vec3& b, const Vec3& c);
    /** The box vectors the values were formed from. */
    void getBoxVectors(Vec3& a, Vec3& b, Vec3& c) const;
    /** Argument i (0-4) as float4 (single and mixed precision). */
    const mm_float4& getFloat(int i) const {
        return floats[i];
    }
    /** Argument i (0-4) as double4 (double precision). */
    const mm_double4& getDouble(int i) const {
        return doubles[i];
    }
    /**
     * Calls setArg(index+i, pointer, size) for the five arguments in order,
     * as double4 (32 bytes) when useDouble, else as float4 (16 bytes).
     */
    template <class Setter>
    void bind(bool useDouble, int index, Setter setArg) const {
        for (int i = 0; i < 5; i++) {
            if (useDouble)
                setArg(index+i, (const void*) &doubles[i], (int) sizeof(mm_double4));
            else
                setArg(index+i, (const void*) &floats[i], (int) sizeof(mm_float4));
        }
    }
private:
    mm_float4 floats[5];
    mm_double4 doubles[5];
};

/**
 * Sets the primitive arguments index ... index+4 of a kernel to the context's
 * current periodic box (PeriodicBoxArgs), in the context's precision.
 */
void setPeriodicBoxArgs(ComputeContext& context, ComputeKernel kernel, int index);

} // namespace RaduVO

#endif
