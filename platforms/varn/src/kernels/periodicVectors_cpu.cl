/*
 * CPU devices: the minimum-image displacement of 16 pairs at once (and the
 * periodic copy of 16 positions nearest a centre), for the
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

/*
 * APPLY_PERIODIC_TO_POS_WITH_CENTER for 16 positions held as the vectors px,
 * py and pz: the same steps, lane by lane.
 */
#ifdef TRICLINIC
#define APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(px, py, pz, center) { \
    const realv scale3 = floor((pz-center.z)*invPeriodicBoxSize.z+0.5f); \
    px -= scale3*periodicBoxVecZ.x; \
    py -= scale3*periodicBoxVecZ.y; \
    pz -= scale3*periodicBoxVecZ.z; \
    const realv scale2 = floor((py-center.y)*invPeriodicBoxSize.y+0.5f); \
    px -= scale2*periodicBoxVecY.x; \
    py -= scale2*periodicBoxVecY.y; \
    const realv scale1 = floor((px-center.x)*invPeriodicBoxSize.x+0.5f); \
    px -= scale1*periodicBoxVecX.x; }
#else
#define APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(px, py, pz, center) { \
    px -= floor((px-center.x)*invPeriodicBoxSize.x+0.5f)*periodicBoxSize.x; \
    py -= floor((py-center.y)*invPeriodicBoxSize.y+0.5f)*periodicBoxSize.y; \
    pz -= floor((pz-center.z)*invPeriodicBoxSize.z+0.5f)*periodicBoxSize.z; }
#endif
