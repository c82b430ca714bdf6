/*
 * Pairwise kernels of the OBC generalized-Born force for CPU devices.
 * Work group g of NUM_GROUPS (one work item each: the nonbonded engine's
 * force thread-block size is 1 on a CPU) takes its share of the exclusion
 * tiles, then of the neighbour-list tiles (with a cutoff) or of the other
 * tiles of the all-pairs walk (without), and walks each 32 x 32 tile itself.
 * There are no barriers in this text.
 *
 * A pair counts when both atoms are below NUM_ATOMS and, with a cutoff,
 * r^2 < CUTOFF_SQUARED. Diagonal tiles meet every pair from both sides and
 * accumulate only for the first atom; other tiles accumulate for both.
 * bornSum, bornForce and the forces are 64-bit fixed point (value x 2^32).
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define OBC_PERIODIC 1
#endif

typedef struct {
    real x, y, z;
    real q;
    float radius, scaledRadius;
    real bornRadius;
    real fx, fy, fz, fw;
} ObcAtomData;

/* Linear position of the tile (x, y), x >= y, in the order of the all-pairs walk. */
inline long obcTilePosition(int2 tile) {
    return tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
}

/* Decodes a position of the all-pairs walk into its tile (x >= y). */
inline int2 obcDecodeTile(long pos) {
    int y = (int) floor(NUM_BLOCKS+0.5-sqrt((NUM_BLOCKS+0.5)*(NUM_BLOCKS+0.5)-2.0*(double) pos));
    int x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
    if (x < y || x >= NUM_BLOCKS) {
        y += (x < y ? -1 : 1);
        x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
    }
    return (int2) (x, y);
}

/* Descreening of an atom of offset radius rho by a neighbour of scaled radius s at distance r. */
inline real obcDescreening(real rho, real s, real r, real invR) {
    if (!(rho < r+s))
        return 0;
    const real l = RECIP(max(rho, fabs(r-s)));
    const real u = RECIP(r+s);
    const real l2 = l*l;
    const real u2 = u*u;
    real term = l-u+0.5f*invR*LOG(u/l)+0.25f*(r*(u2-l2)+s*s*invR*(l2-u2));
    if (rho < s-r)
        term += 2*(RECIP(rho)-l);
    return term;
}

/* Loads block y (or the listed atoms) into the local records; returns through `indices`. */
#define OBC_LOAD_TILE(INDEX_OF) \
    for (unsigned int k = 0; k < TILE_SIZE; k++) { \
        const unsigned int j = INDEX_OF; \
        indices[k] = j; \
        if (j < PADDED_NUM_ATOMS) { \
            const real4 p = posq[j]; \
            localData[k].x = p.x; \
            localData[k].y = p.y; \
            localData[k].z = p.z; \
            localData[k].q = charges[j]; \
            OBC_LOAD_EXTRA(j) \
        } \
        else { \
            localData[k].x = localData[k].y = localData[k].z = 0; \
            localData[k].q = 0; \
            localData[k].radius = localData[k].scaledRadius = 1; \
            localData[k].bornRadius = 1; \
        } \
        localData[k].fx = localData[k].fy = localData[k].fz = localData[k].fw = 0; \
    }

#ifdef USE_CUTOFF
#define OBC_TILE_ARGUMENTS GLOBAL const int* RESTRICT tiles, GLOBAL const unsigned int* RESTRICT interactionCount, \
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, \
        real4 periodicBoxVecZ, unsigned int maxTiles, GLOBAL const real4* RESTRICT blockCenter, \
        GLOBAL const real4* RESTRICT blockSize, GLOBAL const int* RESTRICT interactingAtoms, \
        GLOBAL const int2* RESTRICT exclusionTiles
#else
#define OBC_TILE_ARGUMENTS unsigned int numTiles, GLOBAL const int2* RESTRICT exclusionTiles
#endif

/*
 * The tile walk shared by both kernels. PAIR(isDiagonal) is the body for
 * atom1 (record posq1/index atom1) against local record j (index atom2) with
 * delta, r2 set; FINISH_ATOM1 and FINISH_ATOM2(k) store the accumulators.
 */
#ifdef USE_CUTOFF
#define OBC_NEIGHBOR_TILES_SETUP \
    const unsigned int numNeighborTiles = interactionCount[0]; \
    const bool overflow = (numNeighborTiles > maxTiles); \
    const long tileStart = (long) (group*(mm_ulong) numNeighborTiles/totalGroups); \
    const long tileEnd = (overflow ? tileStart : (long) ((group+1)*(mm_ulong) numNeighborTiles/totalGroups));
#else
#define OBC_NEIGHBOR_TILES_SETUP \
    const long tileStart = (long) (group*(mm_ulong) numTiles/totalGroups); \
    const long tileEnd = (long) ((group+1)*(mm_ulong) numTiles/totalGroups); \
    int skipIndex = 0;
#endif

#define OBC_TILE_WALK(ATOM1_SETUP, PAIR, FINISH_ATOM1, FINISH_ATOM2) \
    const unsigned int totalGroups = NUM_GROUPS; \
    const unsigned int group = GROUP_ID; \
    LOCAL ObcAtomData localData[TILE_SIZE]; \
    unsigned int indices[TILE_SIZE]; \
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+group*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups; \
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(group+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups; \
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) { \
        const int2 tile = exclusionTiles[pos]; \
        const unsigned int x = tile.x, y = tile.y; \
        const bool isDiagonal = (x == y); \
        OBC_LOAD_TILE(y*TILE_SIZE+k) \
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) { \
            const unsigned int atom1 = x*TILE_SIZE+tgx; \
            const real4 posq1 = posq[atom1]; \
            ATOM1_SETUP \
            for (unsigned int j = 0; j < TILE_SIZE; j++) { \
                const unsigned int atom2 = y*TILE_SIZE+j; \
                real4 delta = (real4) (localData[j].x-posq1.x, localData[j].y-posq1.y, localData[j].z-posq1.z, 0); \
                OBC_WRAP_DELTA(delta) \
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z; \
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && OBC_WITHIN_CUTOFF(r2)) { \
                    PAIR \
                } \
            } \
            FINISH_ATOM1 \
        } \
        if (!isDiagonal) \
            for (unsigned int k = 0; k < TILE_SIZE; k++) { \
                const unsigned int atom2 = indices[k]; \
                FINISH_ATOM2 \
            } \
    } \
    OBC_NEIGHBOR_TILES_SETUP \
    for (long pos = tileStart; pos < tileEnd; pos++) { \
        OBC_TILE_OF(pos) \
        const bool isDiagonal = false; \
        OBC_LOAD_NEIGHBORS \
        OBC_SINGLE_COPY_SETUP \
        for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) { \
            const unsigned int atom1 = x*TILE_SIZE+tgx; \
            real4 posq1 = posq[atom1]; \
            OBC_SINGLE_COPY_ATOM1 \
            ATOM1_SETUP \
            for (unsigned int j = 0; j < TILE_SIZE; j++) { \
                const unsigned int atom2 = indices[j]; \
                real4 delta = (real4) (localData[j].x-posq1.x, localData[j].y-posq1.y, localData[j].z-posq1.z, 0); \
                OBC_WRAP_DELTA_UNLESS_SINGLE(delta) \
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z; \
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && OBC_WITHIN_CUTOFF(r2)) { \
                    PAIR \
                } \
            } \
            FINISH_ATOM1 \
        } \
        for (unsigned int k = 0; k < TILE_SIZE; k++) { \
            const unsigned int atom2 = indices[k]; \
            if (atom2 < PADDED_NUM_ATOMS) { \
                FINISH_ATOM2 \
            } \
        } \
    }

#ifdef USE_CUTOFF
#define OBC_WITHIN_CUTOFF(r2) (r2 < CUTOFF_SQUARED)
#define OBC_TILE_OF(pos) const unsigned int x = tiles[pos];
#define OBC_LOAD_NEIGHBORS OBC_LOAD_TILE(interactingAtoms[pos*TILE_SIZE+k])
#else
#define OBC_WITHIN_CUTOFF(r2) true
/* Tiles with exclusions were computed above; their list is in ascending position order. */
#define OBC_TILE_OF(pos) \
        const int2 tileXY = obcDecodeTile(pos); \
        const unsigned int x = tileXY.x, y = tileXY.y; \
        while (skipIndex < NUM_TILES_WITH_EXCLUSIONS && obcTilePosition(exclusionTiles[skipIndex]) < pos) \
            skipIndex++; \
        if (skipIndex < NUM_TILES_WITH_EXCLUSIONS && obcTilePosition(exclusionTiles[skipIndex]) == pos) \
            continue;
#define OBC_LOAD_NEIGHBORS OBC_LOAD_TILE(y*TILE_SIZE+k)
#endif

#ifdef OBC_PERIODIC
#define OBC_WRAP_DELTA(delta) APPLY_PERIODIC_TO_DELTA(delta)
#define OBC_SINGLE_COPY_SETUP \
        const real4 blockSizeX = blockSize[x]; \
        const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= CUTOFF && \
                                         0.5f*periodicBoxSize.y-blockSizeX.y >= CUTOFF && \
                                         0.5f*periodicBoxSize.z-blockSizeX.z >= CUTOFF); \
        const real4 blockCenterX = blockCenter[x]; \
        if (singlePeriodicCopy) \
            for (unsigned int k = 0; k < TILE_SIZE; k++) { \
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[k], blockCenterX) \
            }
#define OBC_SINGLE_COPY_ATOM1 \
            if (singlePeriodicCopy) { \
                APPLY_PERIODIC_TO_POS_WITH_CENTER(posq1, blockCenterX) \
            }
#define OBC_WRAP_DELTA_UNLESS_SINGLE(delta) \
                if (!singlePeriodicCopy) { \
                    APPLY_PERIODIC_TO_DELTA(delta) \
                }
#else
#define OBC_WRAP_DELTA(delta)
#define OBC_SINGLE_COPY_SETUP
#define OBC_SINGLE_COPY_ATOM1
#define OBC_WRAP_DELTA_UNLESS_SINGLE(delta)
#endif

/* The descreening integral of every atom, both directions of every pair. */
#define OBC_LOAD_EXTRA(j) \
            const float2 pj = params[j]; \
            localData[k].radius = pj.x; \
            localData[k].scaledRadius = pj.y;
KERNEL void computeBornSum(GLOBAL mm_ulong* RESTRICT bornSum, GLOBAL const real4* RESTRICT posq,
        GLOBAL const real* RESTRICT charges, GLOBAL const float2* RESTRICT params, OBC_TILE_ARGUMENTS) {
    OBC_TILE_WALK(
            const float2 params1 = params[atom1];
            real sum1 = 0;,
            if (!(isDiagonal && atom1 == atom2)) {
                const real invR = RSQRT(r2);
                const real r = r2*invR;
                sum1 += obcDescreening(params1.x, localData[j].scaledRadius, r, invR);
                if (!isDiagonal)
                    localData[j].fx += obcDescreening(localData[j].radius, params1.y, r, invR);
            },
            ATOMIC_ADD(&bornSum[atom1], (mm_ulong) realToFixedPoint(sum1));,
            ATOMIC_ADD(&bornSum[atom2], (mm_ulong) realToFixedPoint(localData[k].fx));)
}
#undef OBC_LOAD_EXTRA

/*
 * The generalized-Born pair energy and forces, and each atom's derivative of
 * the energy with respect to its Born radius (the fourth accumulator). The
 * self pair of a diagonal tile (r = 0) gives the self energy; with a cutoff
 * every other pair is shifted by -PREFACTOR*q1*q2/CUTOFF.
 */
#define OBC_LOAD_EXTRA(j) localData[k].bornRadius = bornRadii[j];
#ifdef USE_CUTOFF
#define OBC_CUTOFF_SHIFT(e) if (!(isDiagonal && atom1 == atom2)) e -= (PREFACTOR*q1*q2)/CUTOFF;
#else
#define OBC_CUTOFF_SHIFT(e)
#endif
KERNEL void computeGBSAForce1(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mm_ulong* RESTRICT bornForce,
        GLOBAL mixed* RESTRICT energyBuffer, GLOBAL const real4* RESTRICT posq, GLOBAL const real* RESTRICT charges,
        GLOBAL const real* RESTRICT bornRadii, int needEnergy, OBC_TILE_ARGUMENTS) {
    (void) needEnergy;
    mixed energy = 0;
    OBC_TILE_WALK(
            const real q1 = charges[atom1];
            const real bornRadius1 = bornRadii[atom1];
            real4 force = (real4) 0;,
            const real q2 = localData[j].q;
            const real bornRadius2 = localData[j].bornRadius;
            const real alpha2 = bornRadius1*bornRadius2;
            const real D = r2*RECIP(4*alpha2);
            const real expTerm = EXP(-D);
            const real denominator2 = r2+alpha2*expTerm;
            const real denominator = SQRT(denominator2);
            real tempEnergy = (PREFACTOR*q1*q2)*RECIP(denominator);
            const real Gpol = tempEnergy*RECIP(denominator2);
            const real dGpol_dalpha2 = -0.5f*Gpol*expTerm*(1+D);
            const real dEdR = Gpol*(1-0.25f*expTerm);
            force.w += dGpol_dalpha2*bornRadius2;
            OBC_CUTOFF_SHIFT(tempEnergy)
            energy += (isDiagonal ? 0.5f : 1.0f)*tempEnergy;
            delta.xyz *= dEdR;
            force.xyz -= delta.xyz;
            if (!isDiagonal) {
                localData[j].fx += delta.x;
                localData[j].fy += delta.y;
                localData[j].fz += delta.z;
                localData[j].fw += dGpol_dalpha2*bornRadius1;
            },
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
            ATOMIC_ADD(&bornForce[atom1], (mm_ulong) realToFixedPoint(force.w));,
            ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[k].fx));
            ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[k].fy));
            ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[k].fz));
            ATOMIC_ADD(&bornForce[atom2], (mm_ulong) realToFixedPoint(localData[k].fw));)
    energyBuffer[GLOBAL_ID] += energy;
}
