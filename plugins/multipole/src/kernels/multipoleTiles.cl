/*
 * Helpers shared by the tiled pair kernels of the multipole force, placed
 * ahead of their programs.
 */

/* Adds a vector to a per-atom 64-bit fixed-point buffer (blocks of PADDED_NUM_ATOMS for x, y, z). */
inline void addVectorToBuffer(__global mm_ulong* restrict buffer, int atom, real3 value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
}

/*
 * Scale factors of a pair in an exclusion tile from bit `index` of the row's
 * masks: the direct (d) scale is 0 within a polarization group; the polar (p)
 * scale 0 for 1-2 and 1-3 pairs (both covalent bits), 0.5 for a 1-4 pair
 * (x bit alone) within a group, else 1.
 */
inline real computeDScaleFactor(unsigned int polarizationGroup, int index) {
    return (polarizationGroup & (1u<<index) ? 0 : 1);
}

inline real computePScaleFactor(uint2 covalent, unsigned int polarizationGroup, int index) {
    const int mask = 1<<index;
    const bool x = (covalent.x & mask);
    const bool y = (covalent.y & mask);
    const bool p = (polarizationGroup & mask);
    return (x && y ? 0 : (x && p ? 0.5f : 1));
}

#ifdef NUM_TILES_WITH_EXCLUSIONS
/* Whether block pair (x, y) is one of the exclusion tiles (handled by the first tile loop). */
inline bool isExclusionTile(__global const int2* restrict exclusionTiles, int x, int y) {
    bool found = false;
    for (int i = 0; i < NUM_TILES_WITH_EXCLUSIONS; i++) {
        const int2 tile = exclusionTiles[i];
        if (tile.x == x && tile.y == y)
            found = true;
    }
    return found;
}

/* The block pair (x >= y) of linear tile index pos, y ascending, x from y to NUM_BLOCKS-1. */
inline int2 tileOfIndex(unsigned int pos) {
    int y = (int) floor(NUM_BLOCKS+0.5f-SQRT((NUM_BLOCKS+0.5f)*(NUM_BLOCKS+0.5f)-2*pos));
    int x = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2);
    if (x < y || x >= NUM_BLOCKS) {
        y += (x < y ? -1 : 1);
        x = (int) (pos-y*NUM_BLOCKS+y*(y+1)/2);
    }
    return (int2) (x, y);
}
#endif

#ifdef USE_CUTOFF
/*
 * The neighbour-list arguments of the tiled kernels, after startTileIndex and
 * numTileIndices: list tile p pairs block tiles[p] with the 32 atoms at
 * interactingAtoms[32 p ...] (padding entries are at least NUM_ATOMS); the
 * list holds no exclusion tiles.
 */
#define NEIGHBOR_LIST_ARGS __global const int* restrict tiles, __global const unsigned int* restrict interactionCount, \
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, \
        unsigned int maxTiles, __global const real4* restrict blockCenter, __global const int* restrict interactingAtoms,

/*
 * Opens the loop over a warp's share of the tiles without exclusions and
 * names its atoms: atom1 (this lane's), listedAtom (the lane's atom of the
 * other side, at least NUM_ATOMS for a padding entry) and partnerAtom (the
 * same, or an index inside the arrays for a padding entry, where it is only
 * loaded and given zero results). With a cutoff the share is of the neighbour list, empty when
 * the list overflowed (the evaluation is then repeated); without one it is of
 * all block pairs, exclusion tiles skipped.
 */
#define FOR_EACH_OTHER_TILE \
    const unsigned int numNeighborTiles = interactionCount[0]; \
    const bool listOverflowed = (numNeighborTiles > maxTiles); \
    const unsigned int firstTile = (listOverflowed ? 0 : (unsigned int) (warp*(mm_ulong) numNeighborTiles/totalWarps)); \
    const unsigned int lastTile = (listOverflowed ? 0 : (unsigned int) ((warp+1)*(mm_ulong) numNeighborTiles/totalWarps)); \
    for (unsigned int pos = firstTile; pos < lastTile; pos++) { \
        const unsigned int atom1 = tiles[pos]*TILE_SIZE+tgx; \
        const unsigned int listedAtom = interactingAtoms[pos*TILE_SIZE+tgx]; \
        const unsigned int partnerAtom = (listedAtom < NUM_ATOMS ? listedAtom : PADDED_NUM_ATOMS-1);
#else
#define NEIGHBOR_LIST_ARGS
#define FOR_EACH_OTHER_TILE \
    const unsigned int firstTile = startTileIndex+(unsigned int) (warp*(mm_ulong) numTileIndices/totalWarps); \
    const unsigned int lastTile = startTileIndex+(unsigned int) ((warp+1)*(mm_ulong) numTileIndices/totalWarps); \
    for (unsigned int pos = firstTile; pos < lastTile; pos++) { \
        const int2 tile = tileOfIndex(pos); \
        if (isExclusionTile(exclusionTiles, tile.x, tile.y)) \
            continue; \
        const unsigned int atom1 = tile.x*TILE_SIZE+tgx; \
        const unsigned int partnerAtom = tile.y*TILE_SIZE+tgx; \
        const unsigned int listedAtom = partnerAtom;
#endif

/* The minimum-image pair vector under periodic boundaries. */
#ifdef USE_PERIODIC
#define PAIR_DELTA(delta, pos1, pos2) real3 delta = (pos2)-(pos1); APPLY_PERIODIC_TO_DELTA(delta)
#else
#define PAIR_DELTA(delta, pos1, pos2) const real3 delta = (pos2)-(pos1);
#endif

#ifdef USE_EWALD
/*
 * The Ewald screening functions of a pair at distance r: bn[0] = erfc(alpha
 * r)/r and bn[n] = ((2n - 1) bn[n-1] + (2 alpha^2)^n exp(-alpha^2 r^2)/(alpha
 * sqrt(pi)))/r^2, which replace 1/r, 1/r^3, 3/r^5 and 15/r^7. erfc is the
 * library's in double precision, else a rational approximation (error below
 * 1.5e-7).
 */
inline void computeEwaldScreening(real r, real bn[4]) {
    const real ralpha = EWALD_ALPHA*r;
    const real exp2a = EXP(-ralpha*ralpha);
#ifdef USE_DOUBLE_PRECISION
    const real erfcAlphaR = erfc(ralpha);
#else
    const real t = RECIP(1.0f+0.3275911f*ralpha);
    const real erfcAlphaR = (0.254829592f+(-0.284496736f+(1.421413741f+(-1.453152027f+1.061405429f*t)*t)*t)*t)*t*exp2a;
#endif
    const real rr2 = RECIP(r*r);
    const real alsq2 = 2*EWALD_ALPHA*EWALD_ALPHA;
    real c = alsq2/(SQRT_PI*EWALD_ALPHA);
    bn[0] = erfcAlphaR/r;
    for (int n = 1; n < 4; n++) {
        bn[n] = ((2*n-1)*bn[n-1]+c*exp2a)*rr2;
        c *= alsq2;
    }
}
#endif
