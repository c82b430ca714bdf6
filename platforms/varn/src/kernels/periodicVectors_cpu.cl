/*
 * CPU devices: the minimum-image displacement of 16 pairs at once, for the
 * texts that work on the 16 lanes of the vector type realv (which they
 * define). The same steps as APPLY_PERIODIC_TO_DELTA, lane by lane, so a
 * vector kernel and a scalar one wrap a displacement identically. The host
 * puts this text in front of those texts.
 */
#ifdef TRICLINIC
#define APPLY_PERIODIC_TO_DELTA_VECTORS(dx, dy, dz) { \
    const realv scale3 = floor(dz*invPeriodicBoxSize.z+0.5f); \
    dx -= scale3*periodicBoxVecZ.x; \
    dy -= scale3*periodicBoxVecZ.y; \
    dz -= scale3*periodicBoxVecZ.z; \
    const realv scale2 = floor(dy*invPeriodicBoxSize.y+0.5f); \
    dx -= scale2*periodicBoxVecY.x; \
    dy -= scale2*periodicBoxVecY.y; \
    const realv scale1 = floor(dx*invPeriodicBoxSize.x+0.5f); \
    dx -= scale1*periodicBoxVecX.x; }
#else
#define APPLY_PERIODIC_TO_DELTA_VECTORS(dx, dy, dz) { \
    dx -= floor(dx*invPeriodicBoxSize.x+0.5f)*periodicBoxSize.x; \
    dy -= floor(dy*invPeriodicBoxSize.y+0.5f)*periodicBoxSize.y; \
    dz -= floor(dz*invPeriodicBoxSize.z+0.5f)*periodicBoxSize.z; }
#endif
