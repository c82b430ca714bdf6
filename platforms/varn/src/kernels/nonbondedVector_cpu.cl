/*
 * Vector form of the interaction kernel for CPU devices, for kernels whose
 * only interaction supplies a vector pair fragment (single and mixed
 * precision). Work is shared between work groups of one work item exactly
 * as in the scalar CPU text: the exclusion tiles first, then the
 * neighbour-list tiles (with a cutoff) or every remaining tile (without).
 *
 * Within a tile the 32 atoms of the second side are held as structure of
 * arrays and evaluated as two 16-wide vectors: for each atom of the first
 * side, one pass over the two halves computes all 32 pairs with vector
 * arithmetic, masks instead of branches and the exclusion bits as per-lane
 * masks. The atom of the first side receives the lane sum of its 32
 * reactions; the atoms of the second side accumulate theirs per lane.
 *
 * Contract of the vector pair fragment, evaluated once per half (16 pairs):
 *   inputs   realv r2, r, invR; maskv isExcluded (all bits set where the
 *            pair is excluded or an atom is padding); the first atom's
 *            posq1 and <name>1 parameters as in the scalar text; the second
 *            atoms' charges posq2_w and parameters <name>2 (one component)
 *            or <name>2_x, <name>2_y, ... (several), all realv-shaped
 *            vectors of the parameter's component type;
 *   outputs  tempEnergy and dEdR (realv, added to); the force on atom 2 is
 *            dEdR*delta.
 * Conventions of the pair code are those of the scalar text: delta =
 * position 2 - position 1, diagonal tiles meet every pair twice, so their
 * energy is halved and only the first atom of each pair is pushed.
 */

#if defined(USE_PERIODIC) && defined(USE_CUTOFF)
#define NB_PERIODIC 1
#endif

typedef float16 realv;
typedef int16 maskv;
#ifdef USE_MIXED_PRECISION
typedef double16 mixedv;
#define convert_mixedv convert_double16
#else
typedef float16 mixedv;
#define convert_mixedv convert_float16
#endif

#define HALF_TILE 16

inline long tilePosition(int2 tile) {
    return tile.x+(long) tile.y*NUM_BLOCKS-(long) tile.y*(tile.y+1)/2;
}

inline real laneSum(realv v) {
    const float8 a = v.lo+v.hi;
    const float4 b = a.lo+a.hi;
    const float2 c = b.lo+b.hi;
    return c.x+c.y;
}

inline mixed mixedLaneSum(mixedv v) {
    mixed sum = 0;
    for (int i = 0; i < 16; i++)
        sum += ((mixed*) &v)[i];
    return sum;
}

/* e^x for x <= 0 (or NaN, which gives 2^-125), 16 lanes: 2^y with y = x log2(e)
   split into an integer n and f in [-1/2, 1/2], 2^f by a degree-6 polynomial
   (relative error 2e-8 on that interval, below float rounding), and n added to
   the exponent bits. y is held at -125 or above so that the result stays a
   normal float; below that the exact value is under 2.4e-38 anyway. The
   rounding of y costs at most 6e-8 |y| relative, i.e. 2.2e-8 absolute over the
   whole range, since e^x |x| <= 1/e. n is rounded by adding 1.5*2^23, which
   leaves n in the low mantissa bits of the sum (exact for |y| < 2^22); shifted
   by 23 the sum's bits are n << 23, because the constant's low 9 bits are 0. */
inline realv expNonPositive(realv x) {
    const realv y = fmax(x*1.44269504f, (realv) -125.0f);
    const realv shifted = y+12582912.0f;
    const realv f = y-(shifted-12582912.0f);
    realv p = fma((realv) 1.54614448547e-4f, f, (realv) 1.34004279971e-3f);
    p = fma(p, f, (realv) 9.61805693805e-3f);
    p = fma(p, f, (realv) 5.55032715201e-2f);
    p = fma(p, f, (realv) 2.40226507187e-1f);
    p = fma(p, f, (realv) 6.93147182465e-1f);
    p = fma(p, f, (realv) 1.0f);
    return as_float16(as_int16(p)+(as_int16(shifted) << 23));
}

#if defined(__AVX512F__)
/* Lane i of the result is entry (index_i & 31) of the 32-entry table held in
   lo (entries 0-15) and hi (16-31): one vpermi2ps. Pair fragments may test
   VECTOR_TABLE_LOOKUP and use it for tables held in registers. */
#define VECTOR_TABLE_LOOKUP 1
typedef float lookupFloat16 __attribute__((vector_size(64)));
typedef int lookupInt16 __attribute__((vector_size(64)));
inline realv lookup32(realv lo, realv hi, uint16 index) {
    return __builtin_astype(__builtin_ia32_vpermi2varps512(__builtin_astype(lo, lookupFloat16), __builtin_astype(index, lookupInt16),
            __builtin_astype(hi, lookupFloat16)), float16);
}
/* 1/sqrt(x) of the pair distances: the estimate (relative error below 2^-14)
   refined by one Newton step, a few float roundings from the exact value;
   it keeps the square root and the division off the divider. */
inline realv pairRsqrt(realv x) {
    const realv y = __builtin_astype(__builtin_ia32_rsqrt14ps512_mask(__builtin_astype(x, lookupFloat16),
            __builtin_astype((realv) 0, lookupFloat16), (unsigned short) 0xFFFF), float16);
    return y*fma(-0.5f*x, y*y, (realv) 1.5f);
}
#define PAIR_RSQRT(x) pairRsqrt(x)
#else
#define PAIR_RSQRT(x) RSQRT(x)
#endif

/* Staged positions (arrays of TILE_SIZE) moved to the periodic copy nearest a
   block's centre, two halves at a time, in the same steps as the scalar form. */
#define WRAP_STAGED_TO_CENTER(ax, ay, az, center) \
    for (int h = 0; h < 2; h++) { \
        realv px = vload16(h, ax), py = vload16(h, ay), pz = vload16(h, az); \
        APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(px, py, pz, center) \
        vstore16(px, h, ax); \
        vstore16(py, h, ay); \
        vstore16(pz, h, az); \
    }

/* Adds a fixed-point force component to the shared buffer; adding zero is skipped (it changes nothing). */
#define ADD_FORCE(index, value) { \
    const long fixedValue = realToFixedPoint(value); \
    if (fixedValue != 0) \
        ATOMIC_ADD(&forceBuffers[index], (mm_ulong) fixedValue); }

#ifdef NUM_FORCE_COPIES
/* A block of TILE_SIZE atoms of a private copy holds forces of the evaluation
   whose epoch it carries: written first in a later epoch, it is zeroed. */
inline void claimCopyBlock(__global mm_ulong* restrict forces, __global unsigned int* restrict epochs, unsigned int block,
        unsigned int epoch) {
    if (epochs[block] != epoch) {
        for (int k = 0; k < TILE_SIZE; k++) {
            forces[block*TILE_SIZE+k] = 0;
            forces[block*TILE_SIZE+k+PADDED_NUM_ATOMS] = 0;
            forces[block*TILE_SIZE+k+2*PADDED_NUM_ATOMS] = 0;
        }
        epochs[block] = epoch;
    }
}

/* Adds an atom's force in fixed point: plain integer adds to the work group's
   private copy when it holds one, else atomic adds to the shared buffer. Both
   are exact integer sums, so the total does not depend on which copy or order
   an add takes. */
#define ADD_ATOM_FORCE(atom, fx, fy, fz) { \
    const unsigned int forceAtom = (atom); \
    if (ownForceCopy) { \
        claimCopyBlock(ownForces, ownEpochs, forceAtom/TILE_SIZE, pairForceCopyEpoch); \
        ownForces[forceAtom] += (mm_ulong) realToFixedPoint(fx); \
        ownForces[forceAtom+PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(fy); \
        ownForces[forceAtom+2*PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(fz); \
    } \
    else { \
        ADD_FORCE(forceAtom, fx) \
        ADD_FORCE(forceAtom+PADDED_NUM_ATOMS, fy) \
        ADD_FORCE(forceAtom+2*PADDED_NUM_ATOMS, fz) \
    } }

/* Gives the private copy back (its writes made visible first). */
#define RELEASE_FORCE_COPY \
    if (ownForceCopy) { \
        mem_fence(CLK_GLOBAL_MEM_FENCE); \
        atomic_xchg(&pairForceCopyLocks[copyIndex], 0); \
    }
#else
#define ADD_ATOM_FORCE(atom, fx, fy, fz) { \
    const unsigned int forceAtom = (atom); \
    ADD_FORCE(forceAtom, fx) \
    ADD_FORCE(forceAtom+PADDED_NUM_ATOMS, fy) \
    ADD_FORCE(forceAtom+2*PADDED_NUM_ATOMS, fz) }
#define RELEASE_FORCE_COPY
#endif

/* The first side's forces of a run of tiles of block bx: one lane sum per atom. */
#define FLUSH_FIRST_SIDE(bx) \
    for (unsigned int i = 0; i < TILE_SIZE; i++) { \
        ADD_ATOM_FORCE((bx)*TILE_SIZE+i, laneSum(acc_fx[i]), laneSum(acc_fy[i]), laneSum(acc_fz[i])) \
    }

/* The second side's forces of one tile (fx2, fy2, fz2), padding atoms skipped. */
#define FLUSH_SECOND_SIDE { \
    for (int h = 0; h < 2; h++) { \
        vstore16(fx2[h], h, stage_fx); \
        vstore16(fy2[h], h, stage_fy); \
        vstore16(fz2[h], h, stage_fz); \
    } \
    for (unsigned int j = 0; j < TILE_SIZE; j++) { \
        const unsigned int atom2 = stage_atom[j]; \
        if (atom2 < PADDED_NUM_ATOMS) { \
            ADD_FORCE(atom2, stage_fx[j]) \
            ADD_FORCE(atom2+PADDED_NUM_ATOMS, stage_fy[j]) \
            ADD_FORCE(atom2+2*PADDED_NUM_ATOMS, stage_fz[j]) \
        } \
    } }

__kernel void computeNonbonded(
        __global mm_ulong* restrict forceBuffers, __global mixed* restrict energyBuffer, __global const real4* restrict posq,
        __global const unsigned int* restrict exclusions, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, mm_ulong numTileIndices
#ifdef USE_CUTOFF
        , __global const int* restrict tiles, __global const unsigned int* restrict interactionCount,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        unsigned int maxTiles, __global const real4* restrict blockCenter, __global const real4* restrict blockSize,
        __global const int* restrict interactingAtoms
#endif
        PARAMETER_ARGUMENTS
#ifdef NUM_FORCE_COPIES
        , __global mm_ulong* restrict pairForceCopies, __global int* restrict pairForceCopyLocks,
        __global unsigned int* restrict pairForceCopyEpochs, unsigned int pairForceCopyEpoch
#endif
        ) {
    const unsigned int totalGroups = get_num_groups(0);
    const unsigned int group = get_group_id(0);
#ifdef NUM_FORCE_COPIES
    /* A private fixed-point copy of the force array, one per work group running
       at a time: the group takes a free one for its whole life (the reduction
       folds the blocks written in this epoch). If none is free it adds to the
       shared buffer. */
    int copyIndex = -1;
    for (int k = 0; k < NUM_FORCE_COPIES && copyIndex < 0; k++) {
        const int c = (int) ((group*NUM_FORCE_COPIES/totalGroups+k)%NUM_FORCE_COPIES);
        if (atomic_cmpxchg(&pairForceCopyLocks[c], 0, 1) == 0)
            copyIndex = c;
    }
    const bool ownForceCopy = (copyIndex >= 0);
    __global mm_ulong* restrict ownForces = pairForceCopies+(size_t) (ownForceCopy ? copyIndex : 0)*3*PADDED_NUM_ATOMS;
    __global unsigned int* restrict ownEpochs = pairForceCopyEpochs+(ownForceCopy ? copyIndex : 0)*NUM_BLOCKS;
#endif
    mixed energy = 0;
#ifdef INCLUDE_ENERGY
    mixedv energyLanes = 0;
#endif
    INIT_DERIVATIVES
    /* The second side of the current tile, one entry per lane. */
    real stage_x[TILE_SIZE], stage_y[TILE_SIZE], stage_z[TILE_SIZE], stage_q[TILE_SIZE];
    real stage_fx[TILE_SIZE], stage_fy[TILE_SIZE], stage_fz[TILE_SIZE];
    unsigned int stage_atom[TILE_SIZE];
    DECLARE_VECTOR_PARAMETERS
    const maskv laneBit = (maskv) (1<<0, 1<<1, 1<<2, 1<<3, 1<<4, 1<<5, 1<<6, 1<<7,
                                   1<<8, 1<<9, 1<<10, 1<<11, 1<<12, 1<<13, 1<<14, 1<<15);

    /* The first side of the current tile (exclusion tiles whose positions are
       moved to the block centre, and each run of list tiles). */
    real first_x[TILE_SIZE], first_y[TILE_SIZE], first_z[TILE_SIZE], first_q[TILE_SIZE];

    /* Tiles that contain exclusions. */
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+group*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(group+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalGroups;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x;
        const unsigned int y = tileIndices.y;
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
            const unsigned int j = y*TILE_SIZE+localAtomIndex;
            const real4 tempPosq = posq[j];
            stage_x[localAtomIndex] = tempPosq.x;
            stage_y[localAtomIndex] = tempPosq.y;
            stage_z[localAtomIndex] = tempPosq.z;
            stage_q[localAtomIndex] = tempPosq.w;
            stage_atom[localAtomIndex] = j;
            LOAD_VECTOR_PARAMETERS_FROM_GLOBAL
        }
        const bool isDiagonal = (x == y);
        const real interactionScale = (isDiagonal ? (real) 0.5f : (real) 1);
        realv fx2[2], fy2[2], fz2[2];
        for (int h = 0; h < 2; h++)
            fx2[h] = fy2[h] = fz2[h] = 0;
#ifdef NB_PERIODIC
        /* As for the list tiles: when every pair within the cutoff is found by
           moving both sides to the copy nearest block x's centre, that is done
           once per tile instead of wrapping each pair. Pairs beyond the cutoff
           may then see another copy; they are masked either way. */
        const real4 excludedBlockSize = blockSize[x];
        const bool excludedSingleCopy = (0.5f*periodicBoxSize.x-excludedBlockSize.x >= MAX_CUTOFF &&
                                         0.5f*periodicBoxSize.y-excludedBlockSize.y >= MAX_CUTOFF &&
                                         0.5f*periodicBoxSize.z-excludedBlockSize.z >= MAX_CUTOFF);
        if (excludedSingleCopy) {
            const real4 excludedCenter = blockCenter[x];
            for (unsigned int i = 0; i < TILE_SIZE; i++) {
                const real4 p = posq[x*TILE_SIZE+i];
                first_x[i] = p.x;
                first_y[i] = p.y;
                first_z[i] = p.z;
                first_q[i] = p.w;
            }
            WRAP_STAGED_TO_CENTER(first_x, first_y, first_z, excludedCenter)
            WRAP_STAGED_TO_CENTER(stage_x, stage_y, stage_z, excludedCenter)
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int atom1 = x*TILE_SIZE+tgx;
                const real4 posq1 = (real4) (first_x[tgx], first_y[tgx], first_z[tgx], first_q[tgx]);
                LOAD_ATOM1_PARAMETERS
                const unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
                realv fx1 = 0, fy1 = 0, fz1 = 0;
                #pragma unroll
                for (int h = 0; h < 2; h++) {
                    realv dx = vload16(h, stage_x)-posq1.x;
                    realv dy = vload16(h, stage_y)-posq1.y;
                    realv dz = vload16(h, stage_z)-posq1.z;
                    const realv r2 = dx*dx+dy*dy+dz*dz;
                    const realv invR = PAIR_RSQRT(r2);
                    const realv r = r2*invR;
                    const realv posq2_w = vload16(h, stage_q);
                    LOAD_ATOM2_VECTOR_PARAMETERS
                    const uint16 atom2 = vload16(h, stage_atom);
                    const maskv isExcluded = ((((maskv) (excl >> (HALF_TILE*h))) & laneBit) == 0) | (atom2 >= (unsigned int) NUM_ATOMS) |
                            (maskv) (atom1 >= NUM_ATOMS ? -1 : 0);
                    realv dEdR = 0;
                    realv tempEnergy = 0;
                    VECTOR_INTERACTION
#ifdef INCLUDE_ENERGY
                    energyLanes += convert_mixedv(interactionScale*tempEnergy);
#endif
                    dx *= dEdR;
                    dy *= dEdR;
                    dz *= dEdR;
                    fx1 -= dx;
                    fy1 -= dy;
                    fz1 -= dz;
                    fx2[h] += dx;
                    fy2[h] += dy;
                    fz2[h] += dz;
                }
                ADD_ATOM_FORCE(atom1, laneSum(fx1), laneSum(fy1), laneSum(fz1))
            }
        }
        else
#endif
        {
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int atom1 = x*TILE_SIZE+tgx;
                const real4 posq1 = posq[atom1];
                LOAD_ATOM1_PARAMETERS
                const unsigned int excl = exclusions[pos*TILE_SIZE+tgx];
                realv fx1 = 0, fy1 = 0, fz1 = 0;
                #pragma unroll
                for (int h = 0; h < 2; h++) {
                    realv dx = vload16(h, stage_x)-posq1.x;
                    realv dy = vload16(h, stage_y)-posq1.y;
                    realv dz = vload16(h, stage_z)-posq1.z;
#ifdef NB_PERIODIC
                    APPLY_PERIODIC_TO_DELTA_VECTORS(dx, dy, dz)
#endif
                    const realv r2 = dx*dx+dy*dy+dz*dz;
                    const realv invR = PAIR_RSQRT(r2);
                    const realv r = r2*invR;
                    const realv posq2_w = vload16(h, stage_q);
                    LOAD_ATOM2_VECTOR_PARAMETERS
                    const uint16 atom2 = vload16(h, stage_atom);
                    const maskv isExcluded = ((((maskv) (excl >> (HALF_TILE*h))) & laneBit) == 0) | (atom2 >= (unsigned int) NUM_ATOMS) |
                            (maskv) (atom1 >= NUM_ATOMS ? -1 : 0);
                    realv dEdR = 0;
                    realv tempEnergy = 0;
                    VECTOR_INTERACTION
#ifdef INCLUDE_ENERGY
                    energyLanes += convert_mixedv(interactionScale*tempEnergy);
#endif
                    dx *= dEdR;
                    dy *= dEdR;
                    dz *= dEdR;
                    fx1 -= dx;
                    fy1 -= dy;
                    fz1 -= dz;
                    fx2[h] += dx;
                    fy2[h] += dy;
                    fz2[h] += dz;
                }
                ADD_ATOM_FORCE(atom1, laneSum(fx1), laneSum(fy1), laneSum(fz1))
            }
        }
        if (!isDiagonal) {
            for (int h = 0; h < 2; h++) {
                vstore16(fx2[h], h, stage_fx);
                vstore16(fy2[h], h, stage_fy);
                vstore16(fz2[h], h, stage_fz);
            }
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                ADD_ATOM_FORCE(y*TILE_SIZE+j, stage_fx[j], stage_fy[j], stage_fz[j])
            }
        }
    }

    /* The remaining tiles: the neighbour list, or every tile without exclusions. */
#ifdef USE_CUTOFF
    const unsigned int numTiles = interactionCount[0];
    if (numTiles > maxTiles) {
        RELEASE_FORCE_COPY
        return;
    }
    long pos = (long) (group*(mm_ulong) numTiles/totalGroups);
    const long end = (long) ((group+1)*(mm_ulong) numTiles/totalGroups);
#else
    long pos = (long) (startTileIndex+group*numTileIndices/totalGroups);
    const long end = (long) (startTileIndex+(group+1)*numTileIndices/totalGroups);
    int skipIndex = 0;
#endif
    /* Tiles of one first-side block follow each other in the list: its atoms are
       staged once per run of tiles and their forces summed per lane over the run. */
    int runX = -1;
#ifdef NB_PERIODIC
    bool singlePeriodicCopy = false;
    real4 blockCenterX = 0;
#endif
    /* The second side of the previous list tile, added one atom per row of the
       next tile (pend_atom >= PADDED_NUM_ATOMS: nothing to add). */
    unsigned int pend_atom[TILE_SIZE];
    for (int i = 0; i < TILE_SIZE; i++)
        pend_atom[i] = 0xFFFFFFFFu;
    realv acc_fx[TILE_SIZE], acc_fy[TILE_SIZE], acc_fz[TILE_SIZE];
    for (; pos < end; pos++) {
        int x, y;
#ifdef USE_CUTOFF
        x = tiles[pos];
        y = 0;
#else
        y = (int) floor(NUM_BLOCKS+0.5-sqrt((NUM_BLOCKS+0.5)*(NUM_BLOCKS+0.5)-2.0*(double) pos));
        x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        while (x < y) {
            y--;
            x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        while (x >= NUM_BLOCKS) {
            y++;
            x = (int) (pos-(long) y*NUM_BLOCKS+(long) y*(y+1)/2);
        }
        /* Exclusion tiles were computed above; the list is in ascending position order. */
        while (skipIndex < NUM_TILES_WITH_EXCLUSIONS && tilePosition(exclusionTiles[skipIndex]) < pos)
            skipIndex++;
        if (skipIndex < NUM_TILES_WITH_EXCLUSIONS && tilePosition(exclusionTiles[skipIndex]) == pos)
            continue;
#endif
        if (x != runX) {
            if (runX >= 0)
                FLUSH_FIRST_SIDE(runX)
            runX = x;
#ifdef NB_PERIODIC
            const real4 blockSizeX = blockSize[x];
            singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= MAX_CUTOFF &&
                                  0.5f*periodicBoxSize.y-blockSizeX.y >= MAX_CUTOFF &&
                                  0.5f*periodicBoxSize.z-blockSizeX.z >= MAX_CUTOFF);
            blockCenterX = blockCenter[x];
#endif
            for (unsigned int i = 0; i < TILE_SIZE; i++) {
                const real4 p = posq[x*TILE_SIZE+i];
                first_x[i] = p.x;
                first_y[i] = p.y;
                first_z[i] = p.z;
                first_q[i] = p.w;
            }
#ifdef NB_PERIODIC
            if (singlePeriodicCopy)
                WRAP_STAGED_TO_CENTER(first_x, first_y, first_z, blockCenterX)
#endif
            for (int i = 0; i < TILE_SIZE; i++)
                acc_fx[i] = acc_fy[i] = acc_fz[i] = 0;
        }
        for (unsigned int localAtomIndex = 0; localAtomIndex < TILE_SIZE; localAtomIndex++) {
#ifdef USE_CUTOFF
            const unsigned int j = interactingAtoms[pos*TILE_SIZE+localAtomIndex];
#else
            const unsigned int j = y*TILE_SIZE+localAtomIndex;
#endif
            stage_atom[localAtomIndex] = j;
            if (j < PADDED_NUM_ATOMS) {
                const real4 tempPosq = posq[j];
                stage_x[localAtomIndex] = tempPosq.x;
                stage_y[localAtomIndex] = tempPosq.y;
                stage_z[localAtomIndex] = tempPosq.z;
                stage_q[localAtomIndex] = tempPosq.w;
                LOAD_VECTOR_PARAMETERS_FROM_GLOBAL
            }
            else {
                stage_x[localAtomIndex] = 0;
                stage_y[localAtomIndex] = 0;
                stage_z[localAtomIndex] = 0;
                stage_q[localAtomIndex] = 0;
                CLEAR_VECTOR_PARAMETERS
            }
        }
#ifdef NB_PERIODIC
        if (singlePeriodicCopy)
            WRAP_STAGED_TO_CENTER(stage_x, stage_y, stage_z, blockCenterX)
#endif
        const real interactionScale = 1;
        realv fx2[2], fy2[2], fz2[2];
        for (int h = 0; h < 2; h++)
            fx2[h] = fy2[h] = fz2[h] = 0;
        /* The row loop is written once per case of the periodic wrap, so that
           the loop body has no branch on it. */
#ifdef NB_PERIODIC
        if (!singlePeriodicCopy) {
            #pragma unroll 2
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int atom1 = x*TILE_SIZE+tgx;
                const real4 posq1 = (real4) (first_x[tgx], first_y[tgx], first_z[tgx], first_q[tgx]);
                LOAD_ATOM1_PARAMETERS
                realv fx1 = 0, fy1 = 0, fz1 = 0;
                #pragma unroll
                for (int h = 0; h < 2; h++) {
                    realv dx = vload16(h, stage_x)-posq1.x;
                    realv dy = vload16(h, stage_y)-posq1.y;
                    realv dz = vload16(h, stage_z)-posq1.z;
                    APPLY_PERIODIC_TO_DELTA_VECTORS(dx, dy, dz)
                    const realv r2 = dx*dx+dy*dy+dz*dz;
                    const realv invR = PAIR_RSQRT(r2);
                    const realv r = r2*invR;
                    const realv posq2_w = vload16(h, stage_q);
                    LOAD_ATOM2_VECTOR_PARAMETERS
                    const uint16 atom2 = vload16(h, stage_atom);
                    const maskv isExcluded = (atom2 >= (unsigned int) NUM_ATOMS) | (maskv) (atom1 >= NUM_ATOMS ? -1 : 0);
                    realv dEdR = 0;
                    realv tempEnergy = 0;
                    VECTOR_INTERACTION
#ifdef INCLUDE_ENERGY
                    energyLanes += convert_mixedv(interactionScale*tempEnergy);
#endif
                    dx *= dEdR;
                    dy *= dEdR;
                    dz *= dEdR;
                    fx1 -= dx;
                    fy1 -= dy;
                    fz1 -= dz;
                    fx2[h] += dx;
                    fy2[h] += dy;
                    fz2[h] += dz;
                }
                acc_fx[tgx] += fx1;
                acc_fy[tgx] += fy1;
                acc_fz[tgx] += fz1;
                {
                    const unsigned int atom2 = pend_atom[tgx];
                    if (atom2 < PADDED_NUM_ATOMS)
                        ADD_ATOM_FORCE(atom2, stage_fx[tgx], stage_fy[tgx], stage_fz[tgx])
                }
            }
        }
        else
#endif
        {
            #pragma unroll 2
            for (unsigned int tgx = 0; tgx < TILE_SIZE; tgx++) {
                const unsigned int atom1 = x*TILE_SIZE+tgx;
                const real4 posq1 = (real4) (first_x[tgx], first_y[tgx], first_z[tgx], first_q[tgx]);
                LOAD_ATOM1_PARAMETERS
                realv fx1 = 0, fy1 = 0, fz1 = 0;
                #pragma unroll
                for (int h = 0; h < 2; h++) {
                    realv dx = vload16(h, stage_x)-posq1.x;
                    realv dy = vload16(h, stage_y)-posq1.y;
                    realv dz = vload16(h, stage_z)-posq1.z;
                    const realv r2 = dx*dx+dy*dy+dz*dz;
                    const realv invR = PAIR_RSQRT(r2);
                    const realv r = r2*invR;
                    const realv posq2_w = vload16(h, stage_q);
                    LOAD_ATOM2_VECTOR_PARAMETERS
                    const uint16 atom2 = vload16(h, stage_atom);
                    const maskv isExcluded = (atom2 >= (unsigned int) NUM_ATOMS) | (maskv) (atom1 >= NUM_ATOMS ? -1 : 0);
                    realv dEdR = 0;
                    realv tempEnergy = 0;
                    VECTOR_INTERACTION
#ifdef INCLUDE_ENERGY
                    energyLanes += convert_mixedv(interactionScale*tempEnergy);
#endif
                    dx *= dEdR;
                    dy *= dEdR;
                    dz *= dEdR;
                    fx1 -= dx;
                    fy1 -= dy;
                    fz1 -= dz;
                    fx2[h] += dx;
                    fy2[h] += dy;
                    fz2[h] += dz;
                }
                acc_fx[tgx] += fx1;
                acc_fy[tgx] += fy1;
                acc_fz[tgx] += fz1;
                {
                    const unsigned int atom2 = pend_atom[tgx];
                    if (atom2 < PADDED_NUM_ATOMS)
                        ADD_ATOM_FORCE(atom2, stage_fx[tgx], stage_fy[tgx], stage_fz[tgx])
                }
            }
        }
        for (int h = 0; h < 2; h++) {
            vstore16(fx2[h], h, stage_fx);
            vstore16(fy2[h], h, stage_fy);
            vstore16(fz2[h], h, stage_fz);
        }
        for (int i = 0; i < TILE_SIZE; i++)
            pend_atom[i] = stage_atom[i];
    }
    for (unsigned int j = 0; j < TILE_SIZE; j++) {
        const unsigned int atom2 = pend_atom[j];
        if (atom2 < PADDED_NUM_ATOMS)
            ADD_ATOM_FORCE(atom2, stage_fx[j], stage_fy[j], stage_fz[j])
    }
    if (runX >= 0)
        FLUSH_FIRST_SIDE(runX)
#ifdef INCLUDE_ENERGY
    energy += mixedLaneSum(energyLanes);
#endif
    energyBuffer[get_global_id(0)] += energy;
    SAVE_DERIVATIVES
    RELEASE_FORCE_COPY
}
