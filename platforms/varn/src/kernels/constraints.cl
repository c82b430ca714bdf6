/**
 * Adds the displacements of the integration utilities to the positions, after
 * position constraints have been applied to a zero displacement. In mixed
 * precision positions are posq + posqCorrection.
 *
 * The platform's form of this text: under USE_DOUBLE_SINGLE (mixed precision
 * held as float pairs, with the arithmetic of the fp64 text written ahead of
 * this one) a position is the double-single value posq + posqCorrection and
 * the displacement is added to it in that arithmetic. This platform keeps
 * `mixed` as double in mixed precision and never defines USE_DOUBLE_SINGLE.
 */
KERNEL void applyPositionDeltas(int numAtoms, GLOBAL real4* RESTRICT posq, GLOBAL const mixed4* RESTRICT posDelta
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
#if defined(USE_MIXED_PRECISION) && defined(USE_DOUBLE_SINGLE)
        const real4 high = posq[index];
        const real4 low = posqCorrection[index];
        const mixed4 delta = posDelta[index];
        const DS x = DS_add_float_rhs(DS_init(high.x, low.x), (float) delta.x);
        const DS y = DS_add_float_rhs(DS_init(high.y, low.y), (float) delta.y);
        const DS z = DS_add_float_rhs(DS_init(high.z, low.z), (float) delta.z);
        posq[index] = (real4) (x.x, y.x, z.x, high.w);
        posqCorrection[index] = (real4) (x.y, y.y, z.y, 0);
#else
#ifdef USE_MIXED_PRECISION
        real4 pos1 = posq[index];
        real4 pos2 = posqCorrection[index];
        mixed4 pos = make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
        real4 pos = posq[index];
#endif
        mixed4 delta = posDelta[index];
        pos.x += delta.x;
        pos.y += delta.y;
        pos.z += delta.z;
#ifdef USE_MIXED_PRECISION
        posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
        posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
        posq[index] = pos;
#endif
#endif
    }
}
