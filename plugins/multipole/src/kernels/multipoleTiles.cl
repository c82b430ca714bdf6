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
