/*
 * Pairwise kernels of the OBC generalized-Born force for GPU devices. A warp
 * (32 consecutive work items) processes one tile at a time: lane tgx owns
 * atom x*32+tgx; the atoms of the other block sit in the work group's local
 * array. In off-diagonal tiles the lanes visit the local entries in the
 * rotated order tgx, tgx+1, ... (mod 32), so at every step the 32 lanes
 * touch 32 different entries and may update their accumulators without
 * atomics; the warp synchronises after every step.
 *
 * A pair counts when both atoms are below NUM_ATOMS and, with a cutoff,
 * r^2 < CUTOFF_SQUARED. bornSum, bornForce and the forces are 64-bit fixed
 * point (value x 2^32).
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

/* Descreening of an atom of offset radius rho by a neighbour of scaled radius s at distance r. */
inline DEVICE real obcDescreening(real rho, real s, real r, real invR) {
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

#ifdef USE_CUTOFF
#define OBC_TILE_ARGUMENTS GLOBAL const int* RESTRICT tiles, GLOBAL const unsigned int* RESTRICT interactionCount, \
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, \
        real4 periodicBoxVecZ, unsigned int maxTiles, GLOBAL const real4* RESTRICT blockCenter, \
        GLOBAL const real4* RESTRICT blockSize, GLOBAL const int* RESTRICT interactingAtoms, \
        GLOBAL const int2* RESTRICT exclusionTiles
#define OBC_WITHIN_CUTOFF(r2) (r2 < CUTOFF_SQUARED)
#else
#define OBC_TILE_ARGUMENTS unsigned int numTiles, GLOBAL const int2* RESTRICT exclusionTiles
#define OBC_WITHIN_CUTOFF(r2) true
#endif

#ifdef OBC_PERIODIC
#define OBC_WRAP(delta) APPLY_PERIODIC_TO_DELTA(delta)
#else
#define OBC_WRAP(delta)
#endif

/*
 * The tile walk of both kernels, per warp. LOAD_EXTRA(k, j) fills the extra
 * fields of local entry k from atom j; ATOM1_SETUP, PAIR (atom1 against local
 * entry `tj`, with delta and r2), FINISH_ATOM1 and FINISH_ATOM2 (entry
 * LOCAL_ID to atom `atom2`) are the kernel's own parts.
 */
#define OBC_CLEAR_ENTRY(k) localData[k].fx = localData[k].fy = localData[k].fz = localData[k].fw = 0;

#define OBC_LOAD_ENTRY(k, j) { \
        const real4 p = posq[j]; \
        localData[k].x = p.x; \
        localData[k].y = p.y; \
        localData[k].z = p.z; \
        localData[k].q = charges[j]; \
        OBC_LOAD_EXTRA(k, j) \
        OBC_CLEAR_ENTRY(k) \
    }

#ifdef USE_CUTOFF
#define OBC_TILE_SETUP \
    const unsigned int numNeighborTiles = interactionCount[0]; \
    const bool overflow = (numNeighborTiles > maxTiles); \
    const long tileStart = (overflow ? 0 : (long) (warp*(mm_ulong) numNeighborTiles/totalWarps)); \
    const long tileEnd = (overflow ? 0 : (long) ((warp+1)*(mm_ulong) numNeighborTiles/totalWarps));
#define OBC_TILE_OF(pos) \
        const unsigned int x = tiles[pos]; \
        const unsigned int atom2Index = interactingAtoms[pos*TILE_SIZE+tgx]; \
        const bool includeTile = true;
#else
#define OBC_TILE_SETUP \
    const long tileStart = (long) (warp*(mm_ulong) numTiles/totalWarps); \
    const long tileEnd = (long) ((warp+1)*(mm_ulong) numTiles/totalWarps); \
    unsigned int skipBase = 0; \
    LOCAL int* skipTiles = (LOCAL int*) skipTileStore; \
    int currentSkipIndex = tbx; \
    skipTiles[LOCAL_ID] = -1;
/* Decodes the position into its tile and tests it against the warp's window of exclusion tiles. */
#define OBC_TILE_OF(pos) \
        int y = (int) floor(NUM_BLOCKS+0.5f-SQRT((NUM_BLOCKS+0.5f)*(NUM_BLOCKS+0.5f)-2*pos)); \
        int xi = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2); \
        if (xi < y || xi >= NUM_BLOCKS) { \
            y += (xi < y ? -1 : 1); \
            xi = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2); \
        } \
        const unsigned int x = xi; \
        while (skipTiles[tbx+TILE_SIZE-1] < pos) { \
            SYNC_WARPS; \
            if (skipBase+tgx < NUM_TILES_WITH_EXCLUSIONS) { \
                int2 tile = exclusionTiles[skipBase+tgx]; \
                skipTiles[LOCAL_ID] = tile.x+tile.y*NUM_BLOCKS-tile.y*(tile.y+1)/2; \
            } \
            else \
                skipTiles[LOCAL_ID] = end; \
            skipBase += TILE_SIZE; \
            currentSkipIndex = tbx; \
            SYNC_WARPS; \
        } \
        while (skipTiles[currentSkipIndex] < pos) \
            currentSkipIndex++; \
        const bool includeTile = (skipTiles[currentSkipIndex] != pos); \
        const unsigned int atom2Index = y*TILE_SIZE+tgx;
#endif

#define OBC_TILE_WALK(ATOM1_SETUP, PAIR, FINISH_ATOM1, FINISH_ATOM2) \
    const unsigned int totalWarps = GLOBAL_SIZE/TILE_SIZE; \
    const unsigned int warp = GLOBAL_ID/TILE_SIZE; \
    const unsigned int tgx = LOCAL_ID & (TILE_SIZE-1); \
    const unsigned int tbx = LOCAL_ID - tgx; \
    LOCAL ObcAtomData localData[FORCE_WORK_GROUP_SIZE]; \
    LOCAL int skipTileStore[FORCE_WORK_GROUP_SIZE]; \
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps; \
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps; \
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) { \
        const int2 tile = exclusionTiles[pos]; \
        const unsigned int x = tile.x, y = tile.y; \
        const unsigned int atom1 = x*TILE_SIZE+tgx; \
        const real4 posq1 = posq[atom1]; \
        ATOM1_SETUP \
        if (x == y) { \
            const bool isDiagonal = true; \
            OBC_LOAD_ENTRY(LOCAL_ID, atom1) \
            SYNC_WARPS; \
            for (unsigned int j = 0; j < TILE_SIZE; j++) { \
                const unsigned int le = tbx+j; \
                const unsigned int atom2 = y*TILE_SIZE+j; \
                real4 delta = (real4) (localData[le].x-posq1.x, localData[le].y-posq1.y, localData[le].z-posq1.z, 0); \
                OBC_WRAP(delta) \
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z; \
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && OBC_WITHIN_CUTOFF(r2)) { \
                    PAIR \
                } \
            } \
        } \
        else { \
            const bool isDiagonal = false; \
            const unsigned int j0 = y*TILE_SIZE+tgx; \
            OBC_LOAD_ENTRY(LOCAL_ID, j0) \
            SYNC_WARPS; \
            unsigned int tj = tgx; \
            for (unsigned int j = 0; j < TILE_SIZE; j++) { \
                const unsigned int atom2 = y*TILE_SIZE+tj; \
                const unsigned int le = tbx+tj; \
                real4 delta = (real4) (localData[le].x-posq1.x, localData[le].y-posq1.y, localData[le].z-posq1.z, 0); \
                OBC_WRAP(delta) \
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z; \
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && OBC_WITHIN_CUTOFF(r2)) { \
                    PAIR \
                } \
                tj = (tj+1) & (TILE_SIZE-1); \
                SYNC_WARPS; \
            } \
        } \
        FINISH_ATOM1 \
        if (x != y) { \
            const unsigned int atom2 = y*TILE_SIZE+tgx; \
            FINISH_ATOM2 \
        } \
        SYNC_WARPS; \
    } \
    OBC_TILE_SETUP \
    for (long pos = tileStart; pos < tileEnd; pos++) { \
        OBC_TILE_OF(pos) \
        if (includeTile) { \
            const bool isDiagonal = false; \
            const unsigned int atom1 = x*TILE_SIZE+tgx; \
            real4 posq1 = posq[atom1]; \
            ATOM1_SETUP \
            const unsigned int j0 = atom2Index; \
            if (j0 < PADDED_NUM_ATOMS) \
                OBC_LOAD_ENTRY(LOCAL_ID, j0) \
            else { \
                localData[LOCAL_ID].x = localData[LOCAL_ID].y = localData[LOCAL_ID].z = 0; \
                localData[LOCAL_ID].q = 0; \
                localData[LOCAL_ID].radius = localData[LOCAL_ID].scaledRadius = 1; \
                localData[LOCAL_ID].bornRadius = 1; \
                OBC_CLEAR_ENTRY(LOCAL_ID) \
            } \
            OBC_SINGLE_COPY \
            SYNC_WARPS; \
            unsigned int tj = tgx; \
            for (unsigned int j = 0; j < TILE_SIZE; j++) { \
                const unsigned int le = tbx+tj; \
                OBC_ATOM2_OF(tj) \
                real4 delta = (real4) (localData[le].x-posq1.x, localData[le].y-posq1.y, localData[le].z-posq1.z, 0); \
                OBC_WRAP_UNLESS_SINGLE(delta) \
                const real r2 = delta.x*delta.x+delta.y*delta.y+delta.z*delta.z; \
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && OBC_WITHIN_CUTOFF(r2)) { \
                    PAIR \
                } \
                tj = (tj+1) & (TILE_SIZE-1); \
                SYNC_WARPS; \
            } \
            FINISH_ATOM1 \
            if (j0 < PADDED_NUM_ATOMS) { \
                const unsigned int atom2 = j0; \
                FINISH_ATOM2 \
            } \
        } \
        SYNC_WARPS; \
    }

/* Partner indices of the neighbour-list tiles: each lane broadcasts its own through local memory. */
#ifdef USE_CUTOFF
#define OBC_ATOM2_OF(tj) const unsigned int atom2 = localAtom2[tbx+tj];
#else
#define OBC_ATOM2_OF(tj) const unsigned int atom2 = y*TILE_SIZE+tj;
#endif

#ifdef OBC_PERIODIC
#define OBC_SINGLE_COPY \
            const real4 blockSizeX = blockSize[x]; \
            const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= CUTOFF && \
                                             0.5f*periodicBoxSize.y-blockSizeX.y >= CUTOFF && \
                                             0.5f*periodicBoxSize.z-blockSizeX.z >= CUTOFF); \
            if (singlePeriodicCopy) { \
                const real4 blockCenterX = blockCenter[x]; \
                APPLY_PERIODIC_TO_POS_WITH_CENTER(posq1, blockCenterX) \
                APPLY_PERIODIC_TO_POS_WITH_CENTER(localData[LOCAL_ID], blockCenterX) \
            } \
            localAtom2[LOCAL_ID] = j0;
#define OBC_WRAP_UNLESS_SINGLE(delta) \
                if (!singlePeriodicCopy) { \
                    APPLY_PERIODIC_TO_DELTA(delta) \
                }
#elif defined(USE_CUTOFF)
#define OBC_SINGLE_COPY localAtom2[LOCAL_ID] = j0;
#define OBC_WRAP_UNLESS_SINGLE(delta)
#else
#define OBC_SINGLE_COPY
#define OBC_WRAP_UNLESS_SINGLE(delta)
#endif

#ifdef USE_CUTOFF
#define OBC_DECLARE_ATOM2_STORE LOCAL unsigned int localAtom2[FORCE_WORK_GROUP_SIZE];
#else
#define OBC_DECLARE_ATOM2_STORE const int end = 0x7FFFFFFF;
#endif

/* The descreening integral of every atom, both directions of every pair. */
#define OBC_LOAD_EXTRA(k, j) \
        const float2 pj = params[j]; \
        localData[k].radius = pj.x; \
        localData[k].scaledRadius = pj.y;
KERNEL void computeBornSum(GLOBAL mm_ulong* RESTRICT bornSum, GLOBAL const real4* RESTRICT posq,
        GLOBAL const real* RESTRICT charges, GLOBAL const float2* RESTRICT params, OBC_TILE_ARGUMENTS) {
    OBC_DECLARE_ATOM2_STORE
    OBC_TILE_WALK(
            const float2 params1 = params[atom1];
            real sum1 = 0;,
            if (!(isDiagonal && atom1 == atom2)) {
                const unsigned int entry = le;
                const real invR = RSQRT(r2);
                const real r = r2*invR;
                sum1 += obcDescreening(params1.x, localData[entry].scaledRadius, r, invR);
                if (!isDiagonal)
                    localData[entry].fx += obcDescreening(localData[entry].radius, params1.y, r, invR);
            },
            ATOMIC_ADD(&bornSum[atom1], (mm_ulong) realToFixedPoint(sum1));,
            ATOMIC_ADD(&bornSum[atom2], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fx));)
}
#undef OBC_LOAD_EXTRA

/*
 * The generalized-Born pair energy and forces, and each atom's derivative of
 * the energy with respect to its Born radius. The self pair of a diagonal
 * tile (r = 0) gives the self energy; with a cutoff every other pair is
 * shifted by -PREFACTOR*q1*q2/CUTOFF. Energy is added only when needEnergy
 * is nonzero.
 */
#define OBC_LOAD_EXTRA(k, j) localData[k].bornRadius = bornRadii[j];
#ifdef USE_CUTOFF
#define OBC_CUTOFF_SHIFT(e) if (!(isDiagonal && atom1 == atom2)) e -= (PREFACTOR*q1*q2)/CUTOFF;
#else
#define OBC_CUTOFF_SHIFT(e)
#endif
KERNEL void computeGBSAForce1(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mm_ulong* RESTRICT bornForce,
        GLOBAL mixed* RESTRICT energyBuffer, GLOBAL const real4* RESTRICT posq, GLOBAL const real* RESTRICT charges,
        GLOBAL const real* RESTRICT bornRadii, int needEnergy, OBC_TILE_ARGUMENTS) {
    mixed energy = 0;
    OBC_DECLARE_ATOM2_STORE
    OBC_TILE_WALK(
            const real q1 = charges[atom1];
            const real bornRadius1 = bornRadii[atom1];
            real4 force = (real4) 0;,
            const unsigned int entry = le;
            const real q2 = localData[entry].q;
            const real bornRadius2 = localData[entry].bornRadius;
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
            if (needEnergy)
                energy += (isDiagonal ? 0.5f : 1.0f)*tempEnergy;
            delta.xyz *= dEdR;
            force.xyz -= delta.xyz;
            if (!isDiagonal) {
                localData[entry].fx += delta.x;
                localData[entry].fy += delta.y;
                localData[entry].fz += delta.z;
                localData[entry].fw += dGpol_dalpha2*bornRadius1;
            },
            ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
            ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
            ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
            ATOMIC_ADD(&bornForce[atom1], (mm_ulong) realToFixedPoint(force.w));,
            ATOMIC_ADD(&forceBuffers[atom2], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fx));
            ATOMIC_ADD(&forceBuffers[atom2+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fy));
            ATOMIC_ADD(&forceBuffers[atom2+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fz));
            ATOMIC_ADD(&bornForce[atom2], (mm_ulong) realToFixedPoint(localData[LOCAL_ID].fw));)
    energyBuffer[GLOBAL_ID] += energy;
}
