/*
 * Neighbour list for CPU devices: bounding boxes of the atom blocks, the copy
 * of the boxes into sorted order with the rebuild test, and the search for
 * interacting atoms, one work item per work group; and the one-launch form of
 * the same list that the engine runs on a CPU device (findBlocksAndInteractions).
 * There are no barriers in this text.
 */

#define BUFFER_SIZE (BUFFER_GROUPS*GROUP_SIZE)

/* The 32 atoms of a block as two 16-wide vectors, for the atom test. */
#ifdef USE_DOUBLE_PRECISION
typedef double16 realv;
typedef long16 maskv;
#else
typedef float16 realv;
typedef int16 maskv;
#endif

/*
 * Bounding box of the block `index` (atoms base to last-1): half extents and
 * centre, written to blockBoundingBox and blockCenter; returns the half
 * extents. Under periodic boundaries every atom after the first is taken at
 * its periodic copy nearest the centre of the box found so far. The centre's
 * w holds the midpoint of the atoms' w values; it is not read.
 */
static real4 boundBlock(int index, int base, int last, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global const real4* restrict posq, __global real4* restrict blockCenter,
        __global real4* restrict blockBoundingBox) {
    real4 pos = posq[base];
#ifdef USE_PERIODIC
    APPLY_PERIODIC_TO_POS(pos)
#endif
    real4 minPos = pos;
    real4 maxPos = pos;
    for (int i = base+1; i < last; i++) {
        pos = posq[i];
#ifdef USE_PERIODIC
        real4 center = 0.5f*(maxPos+minPos);
        APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)
#endif
        minPos = min(minPos, pos);
        maxPos = max(maxPos, pos);
    }
    const real4 blockSize = 0.5f*(maxPos-minPos);
    blockBoundingBox[index] = blockSize;
    blockCenter[index] = 0.5f*(maxPos+minPos);
    return blockSize;
}

/* Bounding box of every atom block, see boundBlock. */
__kernel void findBlockBounds(int numAtoms, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global const real4* restrict posq, __global real4* restrict blockCenter,
        __global real4* restrict blockBoundingBox, __global int* restrict rebuildNeighborList, __global real2* restrict sortedBlocks) {
    int index = get_global_id(0);
    int base = index*TILE_SIZE;
    while (base < numAtoms) {
        const int last = min(base+TILE_SIZE, numAtoms);
        const real4 blockSize = boundBlock(index, base, last, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY,
                periodicBoxVecZ, posq, blockCenter, blockBoundingBox);
        sortedBlocks[index] = (real2) (blockSize.x+blockSize.y+blockSize.z, index);
        index += get_global_size(0);
        base = index*TILE_SIZE;
    }
    if (get_global_id(0) == 0)
        rebuildNeighborList[0] = 0;
}

/*
 * Copy the boxes into sorted order, and decide whether the list must be
 * rebuilt: some atom moved more than half the padding since the last build,
 * or a rebuild was forced.
 */
__kernel void sortBoxData(__global const real2* restrict sortedBlock, __global const real4* restrict blockCenter,
        __global const real4* restrict blockBoundingBox, __global real4* restrict sortedBlockCenter,
        __global real4* restrict sortedBlockBoundingBox, __global const real4* restrict posq, __global const real4* restrict oldPositions,
        __global unsigned int* restrict interactionCount, __global int* restrict rebuildNeighborList, int forceRebuild) {
    for (int i = get_global_id(0); i < NUM_BLOCKS; i += get_global_size(0)) {
        int index = (int) sortedBlock[i].y;
        sortedBlockCenter[i] = blockCenter[index];
        sortedBlockBoundingBox[i] = blockBoundingBox[index];
    }
    // Every atom is also checked for a non-finite coordinate, which sets
    // interactionCount[1] for the host to report; a NaN distance (from such a
    // position now or when the list was built) rebuilds the list.
    bool rebuild = (forceRebuild != 0);
    bool nonFinite = false;
    for (int i = get_global_id(0); i < NUM_ATOMS; i += get_global_size(0)) {
        const real4 pos = posq[i];
        real4 delta = oldPositions[i]-pos;
        if (!(delta.x*delta.x+delta.y*delta.y+delta.z*delta.z <= 0.25f*PADDING*PADDING))
            rebuild = true;
        if (!isfinite(pos.x) || !isfinite(pos.y) || !isfinite(pos.z))
            nonFinite = true;
    }
    if (nonFinite)
        interactionCount[1] = 1;
    if (rebuild) {
        rebuildNeighborList[0] = 1;
        interactionCount[0] = 0;
    }
}

/*
 * The lanes of two comparison results (all bits set or none) as the bits 0-15
 * (first) and 16-31 (second) of an int: one reduction for both.
 */
static unsigned int laneBits32(maskv hit0, maskv hit1) {
    const maskv bits = (hit0 & (maskv) (1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768)) |
            (hit1 & (maskv) (0x10000, 0x20000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000,
                             0x4000000, 0x8000000, 0x10000000, 0x20000000, 0x40000000, 0x80000000));
#ifdef USE_DOUBLE_PRECISION
    const long8 b8 = bits.lo | bits.hi;
    const long4 b4 = b8.lo | b8.hi;
    const long2 b2 = b4.lo | b4.hi;
#else
    const int8 b8 = bits.lo | bits.hi;
    const int4 b4 = b8.lo | b8.hi;
    const int2 b2 = b4.lo | b4.hi;
#endif
    return (unsigned int) (b2.x | b2.y);
}

/* The lanes of a comparison result (all bits set or none) as the bits 0-15 of an int. */
static unsigned int laneBits(maskv hit) {
    return laneBits32(hit, (maskv) 0);
}

/* The smallest and largest lane of a vector. */
static real minLane(realv v) {
#ifdef USE_DOUBLE_PRECISION
    const double8 v8 = min(v.lo, v.hi);
    const double4 v4 = min(v8.lo, v8.hi);
    const double2 v2 = min(v4.lo, v4.hi);
#else
    const float8 v8 = min(v.lo, v.hi);
    const float4 v4 = min(v8.lo, v8.hi);
    const float2 v2 = min(v4.lo, v4.hi);
#endif
    return min(v2.x, v2.y);
}

static real maxLane(realv v) {
#ifdef USE_DOUBLE_PRECISION
    const double8 v8 = max(v.lo, v.hi);
    const double4 v4 = max(v8.lo, v8.hi);
    const double2 v2 = max(v4.lo, v4.hi);
#else
    const float8 v8 = max(v.lo, v.hi);
    const float4 v4 = max(v8.lo, v8.hi);
    const float2 v2 = max(v4.lo, v4.hi);
#endif
    return max(v2.x, v2.y);
}

/*
 * The block boxes as structure-of-arrays copies, NUM_BLOCKS_PADDED entries
 * per array: centre x, y, z, then half extents x, y, z.
 */
#define NUM_BLOCKS_PADDED ((NUM_BLOCKS+15)/16*16)

/* The 32 positions of a block from its structure-of-arrays copy (32 x, 32 y, 32 z), as two vectors per axis. */
static void loadBlockAtoms(__global const real* a, realv* x0, realv* y0, realv* z0, realv* x1, realv* y1, realv* z1) {
    *x0 = vload16(0, a);
    *x1 = vload16(1, a);
    *y0 = vload16(2, a);
    *y1 = vload16(3, a);
    *z0 = vload16(4, a);
    *z1 = vload16(5, a);
}

/*
 * Claim `count` tiles and, when they fit the capacity, write them: block x on
 * the first side, the atoms on the second.
 */
static void storeTiles(int x, int count, const int* atoms, __global unsigned int* interactionCount,
        __global int* interactingTiles, __global int* interactingAtoms, unsigned int maxTiles) {
    unsigned int first = atomic_add(interactionCount, (unsigned int) count);
    if (first+count <= maxTiles) {
        for (int t = 0; t < count; t++)
            interactingTiles[first+t] = x;
        for (int k = 0; k < count*TILE_SIZE; k++)
            interactingAtoms[(mm_ulong) first*TILE_SIZE+k] = atoms[k];
    }
}

/*
 * The search of one block x at position i of the block order: x is compared
 * with every block at a later position; partners in the exclusion list are
 * dropped (those tiles are evaluated from the exclusion tiles), the box test
 * selects candidates, and every candidate atom within the padded cutoff of an
 * atom of the block joins the list. With inSortedOrder the order is that of
 * sortedBlocks and the boxes are read from the sorted copies; without it the
 * order is the blocks' own and the boxes are read from the unsorted arrays.
 */
static void searchBlock(unsigned int i, bool inSortedOrder, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, __global const real2* restrict sortedBlocks, __global const real4* restrict boxCenter,
        __global const real4* restrict boxSize, __global const unsigned int* restrict exclusionIndices,
        __global const unsigned int* restrict exclusionRowIndices) {
    int candidates[BUFFER_SIZE];
    int atoms[BUFFER_SIZE+TILE_SIZE];
    real4 posX[TILE_SIZE];
    real posXx[TILE_SIZE], posXy[TILE_SIZE], posXz[TILE_SIZE];
    real posYx[TILE_SIZE], posYy[TILE_SIZE], posYz[TILE_SIZE];
    const int x = (inSortedOrder ? (int) sortedBlocks[i].y : (int) i);
    const real4 blockCenterX = boxCenter[i];
    const real4 blockSizeX = boxSize[i];
    const unsigned int exclusionStart = exclusionRowIndices[x];
    const unsigned int exclusionEnd = exclusionRowIndices[x+1];
#ifdef USE_PERIODIC
    const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= PADDED_CUTOFF &&
                                     0.5f*periodicBoxSize.y-blockSizeX.y >= PADDED_CUTOFF &&
                                     0.5f*periodicBoxSize.z-blockSizeX.z >= PADDED_CUTOFF);
#endif
    const int firstAtomX = x*TILE_SIZE;
    const int numAtomsX = min(TILE_SIZE, NUM_ATOMS-firstAtomX);
    for (int k = 0; k < numAtomsX; k++) {
        real4 p = posq[firstAtomX+k];
#ifdef USE_PERIODIC
        if (singlePeriodicCopy) {
            APPLY_PERIODIC_TO_POS_WITH_CENTER(p, blockCenterX)
        }
#endif
        posX[k] = p;
        posXx[k] = p.x;
        posXy[k] = p.y;
        posXz[k] = p.z;
    }
    for (int k = numAtomsX; k < TILE_SIZE; k++) {
        posXx[k] = posXx[0];
        posXy[k] = posXy[0];
        posXz[k] = posXz[0];
    }
    const realv xx0 = vload16(0, posXx), xy0 = vload16(0, posXy), xz0 = vload16(0, posXz);
    const realv xx1 = vload16(1, posXx), xy1 = vload16(1, posXy), xz1 = vload16(1, posXz);
    /*
     * For the atom test, per atom k of block x relative to its box centre c:
     * -2 (x_k-c) and PADDED_CUTOFF_SQUARED-|x_k-c|^2, so that a candidate atom
     * y is within the padded cutoff of x_k when |y-c|^2-2 (x_k-c).(y-c) is
     * below the latter: three multiply-adds per test. Relative to the centre
     * the terms are of the size of the cutoff, so the rounding is that of the
     * plain distance.
     */
    real scaledX[TILE_SIZE], scaledY[TILE_SIZE], scaledZ[TILE_SIZE], reachX[TILE_SIZE];
    for (int k = 0; k < TILE_SIZE; k++) {
        const real dx = posXx[k]-blockCenterX.x, dy = posXy[k]-blockCenterX.y, dz = posXz[k]-blockCenterX.z;
        scaledX[k] = -2*dx;
        scaledY[k] = -2*dy;
        scaledZ[k] = -2*dz;
        reachX[k] = PADDED_CUTOFF_SQUARED-(dx*dx+dy*dy+dz*dz);
    }
    /* See covers below: the padded cutoff plus the half diagonal of block x's box, squared. */
    const real coverReach = PADDED_CUTOFF+sqrt(blockSizeX.x*blockSizeX.x+blockSizeX.y*blockSizeX.y+blockSizeX.z*blockSizeX.z);
    const real coverReachSquared = coverReach*coverReach;
    /* Bit k: atom k of block x exists. */
    const unsigned int validX = (numAtomsX == TILE_SIZE ? 0xFFFFFFFFu : (1u << numAtomsX)-1);
#ifdef USE_PERIODIC
    const bool vectorTest = singlePeriodicCopy;
#else
    const bool vectorTest = true;
#endif
    int numCandidates = 0;
    int numAtomsInList = 0;
    /*
     * In the blocks' own order a pair belongs to the block with the smaller
     * size key (the sum of the half extents, the key of the sort), the lower
     * index on a tie: the same side of each pair as in sorted order, which
     * keeps the list as short as there.
     */
    const real keyX = blockSizeX.x+blockSizeX.y+blockSizeX.z;
    for (int j = (inSortedOrder ? i+1 : 0); j <= NUM_BLOCKS; j++) {
        bool finishing = (j == NUM_BLOCKS);
        if (!finishing && !inSortedOrder) {
            const real4 sizeY = boxSize[j];
            const real keyY = sizeY.x+sizeY.y+sizeY.z;
            if (!(keyX < keyY || (keyX == keyY && (int) i < j)))
                continue;
        }
        if (!finishing) {
            const int y = (inSortedOrder ? (int) sortedBlocks[j].y : j);
            bool partner = false;
            for (unsigned int e = exclusionStart; e < exclusionEnd; e++)
                if (exclusionIndices[e] == y)
                    partner = true;
            if (!partner) {
                const real4 blockCenterY = boxCenter[j];
                const real4 blockSizeY = boxSize[j];
                real4 blockDelta = blockCenterX-blockCenterY;
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(blockDelta)
#endif
                blockDelta.x = max((real) 0, fabs(blockDelta.x)-blockSizeX.x-blockSizeY.x);
                blockDelta.y = max((real) 0, fabs(blockDelta.y)-blockSizeX.y-blockSizeY.y);
                blockDelta.z = max((real) 0, fabs(blockDelta.z)-blockSizeX.z-blockSizeY.z);
                bool include = (blockDelta.x*blockDelta.x+blockDelta.y*blockDelta.y+blockDelta.z*blockDelta.z < PADDED_CUTOFF_SQUARED);
#if defined(USE_PERIODIC) && defined(TRICLINIC)
                /* Near the tilted faces the centre image may not be the closest one. */
                include = include || (0.5f*periodicBoxSize.z-blockSizeX.z-blockSizeY.z < PADDED_CUTOFF ||
                                      0.5f*periodicBoxSize.y-blockSizeX.y-blockSizeY.y < PADDED_CUTOFF);
#endif
                if (include)
                    candidates[numCandidates++] = y;
            }
        }
        if (numCandidates == BUFFER_SIZE || (finishing && numCandidates > 0)) {
            for (int c = 0; c < numCandidates && vectorTest; c++) {
                /* The 32 atoms of the candidate as vectors against each atom of block x. */
                const int y = candidates[c];
                const int firstAtomY = y*TILE_SIZE;
                const int numAtomsY = min(TILE_SIZE, NUM_ATOMS-firstAtomY);
                const unsigned int validY = (numAtomsY == TILE_SIZE ? 0xFFFFFFFFu : (1u << numAtomsY)-1);
                realv yx0, yy0, yz0, yx1, yy1, yz1;
                for (int k = 0; k < numAtomsY; k++) {
                    const real4 p = posq[firstAtomY+k];
                    posYx[k] = p.x;
                    posYy[k] = p.y;
                    posYz[k] = p.z;
                }
                /* Padding lanes repeat the first atom, so they do not widen the bounds below. */
                for (int k = numAtomsY; k < TILE_SIZE; k++) {
                    posYx[k] = posYx[0];
                    posYy[k] = posYy[0];
                    posYz[k] = posYz[0];
                }
                yx0 = vload16(0, posYx);
                yy0 = vload16(0, posYy);
                yz0 = vload16(0, posYz);
                yx1 = vload16(1, posYx);
                yy1 = vload16(1, posYy);
                yz1 = vload16(1, posYz);
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(yx0, yy0, yz0, blockCenterX)
                APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(yx1, yy1, yz1, blockCenterX)
#endif
                const real3 minY = (real3) (minLane(min(yx0, yx1)), minLane(min(yy0, yy1)), minLane(min(yz0, yz1)));
                const real3 maxY = (real3) (maxLane(max(yx0, yx1)), maxLane(max(yy0, yy1)), maxLane(max(yz0, yz1)));
                /*
                 * Only atoms of block x within the padded cutoff of the box
                 * around these positions can reach one of them. The box test
                 * is wider by a relative 1e-4, so that rounding in it never
                 * drops an atom the exact test below would keep.
                 */
                const realv gx0 = max((realv) 0, max(minY.x-xx0, xx0-maxY.x)), gx1 = max((realv) 0, max(minY.x-xx1, xx1-maxY.x));
                const realv gy0 = max((realv) 0, max(minY.y-xy0, xy0-maxY.y)), gy1 = max((realv) 0, max(minY.y-xy1, xy1-maxY.y));
                const realv gz0 = max((realv) 0, max(minY.z-xz0, xz0-maxY.z)), gz1 = max((realv) 0, max(minY.z-xz1, xz1-maxY.z));
                unsigned int near = (laneBits(gx0*gx0+gy0*gy0+gz0*gz0 < (real) (1.0001f*PADDED_CUTOFF_SQUARED)) |
                                     (laneBits(gx1*gx1+gy1*gy1+gz1*gz1 < (real) (1.0001f*PADDED_CUTOFF_SQUARED)) << 16)) & validX;
                /*
                 * An atom of block x from which the farthest corner of that box
                 * is within the padded cutoff (narrowed by a relative 1e-4 for
                 * rounding) reaches every atom of the candidate: no need to test
                 * them one by one. Such an atom lies within the half diagonal
                 * of block x's box from its centre, so every corner must then be
                 * within coverReach of the centre; only then is the vector
                 * test made (it seldom passes, and leaving it out is always safe).
                 */
                unsigned int covers = 0;
                const real3 farY = max(fabs(minY-blockCenterX.xyz), fabs(maxY-blockCenterX.xyz));
                if (farY.x*farY.x+farY.y*farY.y+farY.z*farY.z < coverReachSquared) {
                    const realv fx0 = max(fabs(minY.x-xx0), fabs(maxY.x-xx0)), fx1 = max(fabs(minY.x-xx1), fabs(maxY.x-xx1));
                    const realv fy0 = max(fabs(minY.y-xy0), fabs(maxY.y-xy0)), fy1 = max(fabs(minY.y-xy1), fabs(maxY.y-xy1));
                    const realv fz0 = max(fabs(minY.z-xz0), fabs(maxY.z-xz0)), fz1 = max(fabs(minY.z-xz1), fabs(maxY.z-xz1));
                    covers = (laneBits(fx0*fx0+fy0*fy0+fz0*fz0 < (real) (0.9999f*PADDED_CUTOFF_SQUARED)) |
                              (laneBits(fx1*fx1+fy1*fy1+fz1*fz1 < (real) (0.9999f*PADDED_CUTOFF_SQUARED)) << 16)) & validX;
                }
                /* One bit per atom of the candidate, in atom order. */
                unsigned int hits = validY;
                if (covers == 0 && near == 0)
                    hits = 0;
                else if (covers == 0) {
                    yx0 -= blockCenterX.x;
                    yy0 -= blockCenterX.y;
                    yz0 -= blockCenterX.z;
                    yx1 -= blockCenterX.x;
                    yy1 -= blockCenterX.y;
                    yz1 -= blockCenterX.z;
                    const realv r0 = yx0*yx0+yy0*yy0+yz0*yz0, r1 = yx1*yx1+yy1*yy1+yz1*yz1;
                    maskv hit0 = (maskv) 0, hit1 = (maskv) 0;
                    while (near != 0) {
                        const int k = 31-clz(near & (0u-near));
                        near &= near-1;
                        const real sx = scaledX[k], sy = scaledY[k], sz = scaledZ[k], reach = reachX[k];
                        hit0 |= (fma(yx0, sx, fma(yy0, sy, fma(yz0, sz, r0))) < reach);
                        hit1 |= (fma(yx1, sx, fma(yy1, sy, fma(yz1, sz, r1))) < reach);
                    }
                    hits = (laneBits(hit0) | (laneBits(hit1) << 16)) & validY;
                }
                /*
                 * The atoms go to the list buffer, which has room for one
                 * candidate more than BUFFER_SIZE; once it holds BUFFER_SIZE or
                 * more, its first BUFFER_SIZE atoms are stored and the rest move
                 * to the front (the same tiles as storing at every BUFFER_SIZE-th atom).
                 */
                for (unsigned int rest = hits; rest != 0; rest &= rest-1)
                    atoms[numAtomsInList++] = firstAtomY+31-clz(rest & (0u-rest));
                if (numAtomsInList >= BUFFER_SIZE) {
                    storeTiles(x, BUFFER_SIZE/TILE_SIZE, atoms, interactionCount, interactingTiles, interactingAtoms, maxTiles);
                    numAtomsInList -= BUFFER_SIZE;
                    for (int k = 0; k < numAtomsInList; k++)
                        atoms[k] = atoms[BUFFER_SIZE+k];
                }
            }
            for (int c = 0; c < numCandidates && !vectorTest; c++) {
                const int y = candidates[c];
                const int lastAtom = min((y+1)*TILE_SIZE, NUM_ATOMS);
                for (int atom = y*TILE_SIZE; atom < lastAtom; atom++) {
                    real4 p = posq[atom];
#ifdef USE_PERIODIC
                    if (singlePeriodicCopy) {
                        APPLY_PERIODIC_TO_POS_WITH_CENTER(p, blockCenterX)
                    }
#endif
                    bool interacts = false;
                    for (int k = 0; k < numAtomsX && !interacts; k++) {
                        real4 d = p-posX[k];
#ifdef USE_PERIODIC
                        if (!singlePeriodicCopy) {
                            APPLY_PERIODIC_TO_DELTA(d)
                        }
#endif
                        interacts = (d.x*d.x+d.y*d.y+d.z*d.z < PADDED_CUTOFF_SQUARED);
                    }
                    if (interacts) {
                        atoms[numAtomsInList++] = atom;
                        if (numAtomsInList == BUFFER_SIZE) {
                            storeTiles(x, BUFFER_SIZE/TILE_SIZE, atoms, interactionCount, interactingTiles, interactingAtoms, maxTiles);
                            numAtomsInList = 0;
                        }
                    }
                }
            }
            numCandidates = 0;
        }
    }
    if (numAtomsInList > 0) {
        const int count = (numAtomsInList+TILE_SIZE-1)/TILE_SIZE;
        for (int k = numAtomsInList; k < count*TILE_SIZE; k++)
            atoms[k] = NUM_ATOMS;
        storeTiles(x, count, atoms, interactionCount, interactingTiles, interactingAtoms, maxTiles);
    }
}

/*
 * Each work item takes the sorted positions startBlockIndex + its group,
 * stepping by the number of groups, and searches that block's partners among
 * the blocks later in sorted order. Finally every atom's position is recorded.
 */
__kernel void findBlocksWithInteractions(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, unsigned int startBlockIndex, unsigned int numBlocks, __global const real2* restrict sortedBlocks,
        __global const real4* restrict sortedBlockCenter, __global const real4* restrict sortedBlockBoundingBox,
        __global const unsigned int* restrict exclusionIndices, __global const unsigned int* restrict exclusionRowIndices,
        __global real4* restrict oldPositions, __global const int* restrict rebuildNeighborList) {
    if (rebuildNeighborList[0] == 0)
        return;
    for (unsigned int i = startBlockIndex+get_group_id(0); i < startBlockIndex+numBlocks; i += get_num_groups(0))
        searchBlock(i, true, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ, interactionCount,
                interactingTiles, interactingAtoms, posq, maxTiles, sortedBlocks, sortedBlockCenter, sortedBlockBoundingBox,
                exclusionIndices, exclusionRowIndices);
    for (int i = get_global_id(0); i < NUM_ATOMS; i += get_global_size(0))
        oldPositions[i] = posq[i];
}

/*
 * The nearest whole number of each lane, for numbers well inside the range of
 * int (two conversions instead of floor's library form); a tie may go either
 * way.
 */
#ifdef USE_DOUBLE_PRECISION
#define NEAREST_WHOLE(v) convert_double16(convert_long16_rte(v))
#else
#define NEAREST_WHOLE(v) convert_float16(convert_int16_rte(v))
#endif

/*
 * The minimum-image displacements of the centres of 16 blocks from a block
 * centre. The centres lie within a block's extent of the box, so the scales
 * are small numbers; at a tie (both copies equally near) either copy serves.
 */
#ifdef TRICLINIC
#define WRAP_CENTER_DELTAS(dx, dy, dz) { \
    const realv scale3 = NEAREST_WHOLE(dz*invPeriodicBoxSize.z); \
    dx -= scale3*periodicBoxVecZ.x; \
    dy -= scale3*periodicBoxVecZ.y; \
    dz -= scale3*periodicBoxVecZ.z; \
    const realv scale2 = NEAREST_WHOLE(dy*invPeriodicBoxSize.y); \
    dx -= scale2*periodicBoxVecY.x; \
    dy -= scale2*periodicBoxVecY.y; \
    dx -= NEAREST_WHOLE(dx*invPeriodicBoxSize.x)*periodicBoxVecX.x; }
#else
#define WRAP_CENTER_DELTAS(dx, dy, dz) { \
    dx -= NEAREST_WHOLE(dx*invPeriodicBoxSize.x)*periodicBoxSize.x; \
    dy -= NEAREST_WHOLE(dy*invPeriodicBoxSize.y)*periodicBoxSize.y; \
    dz -= NEAREST_WHOLE(dz*invPeriodicBoxSize.z)*periodicBoxSize.z; }
#endif

/*
 * The search of block x of findBlocksAndInteractions, in the blocks' own order
 * (the rules of searchBlock without inSortedOrder, on the copies that
 * boundAndTestBlock wrote): the ownership, exclusion and box tests on 16
 * blocks at a time from the structure-of-arrays boxes, and each candidate that
 * passes taken at once (in block order) through the atom test.
 *
 * blockAtoms holds per block its atoms relative to its own box centre (the
 * periodic copies its box holds). A candidate whose box, moved next to block
 * x by the lattice vector of the wrapped displacement d of the centres, lies
 * inside the cell around x's centre in which a periodic wrap around that
 * centre puts each atom (see inCell) has its atoms at the stored offsets
 * less d from x's centre: exactly the copies such a wrap takes, so no wrap
 * is needed. Other candidates (wide blocks, tilted boxes) have their atoms
 * put back at their box and wrapped one by one around x's centre, as the
 * other forms do.
 */
static void searchBlockInOwnOrder(unsigned int x, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, __global const real4* restrict boxCenter, __global const real4* restrict boxSize,
        __global const unsigned int* restrict exclusionIndices, __global const unsigned int* restrict exclusionRowIndices,
        __global const real* restrict boxes, __global const real* restrict blockAtoms) {
    int atoms[BUFFER_SIZE+TILE_SIZE];
    const maskv lane = (maskv) (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const real4 blockCenterX = boxCenter[x];
    const real4 blockSizeX = boxSize[x];
    const unsigned int exclusionStart = exclusionRowIndices[x];
    const unsigned int exclusionEnd = exclusionRowIndices[x+1];
#ifdef USE_PERIODIC
    const bool singlePeriodicCopy = (0.5f*periodicBoxSize.x-blockSizeX.x >= PADDED_CUTOFF &&
                                     0.5f*periodicBoxSize.y-blockSizeX.y >= PADDED_CUTOFF &&
                                     0.5f*periodicBoxSize.z-blockSizeX.z >= PADDED_CUTOFF);
#else
    const bool singlePeriodicCopy = true;
#endif
    const int firstAtomX = x*TILE_SIZE;
    const int numAtomsX = min(TILE_SIZE, NUM_ATOMS-firstAtomX);
    /* Block x's atoms relative to its centre (padding lanes repeat the first atom). */
    realv xx0, xy0, xz0, xx1, xy1, xz1;
    loadBlockAtoms(blockAtoms+3*firstAtomX, &xx0, &xy0, &xz0, &xx1, &xy1, &xz1);
    /*
     * For the atom test, per atom k of block x relative to its box centre c:
     * -2 (x_k-c) and PADDED_CUTOFF_SQUARED-|x_k-c|^2, so that a candidate atom
     * y is within the padded cutoff of x_k when |y-c|^2-2 (x_k-c).(y-c) is
     * below the latter: three multiply-adds per test. Relative to the centre
     * the terms are of the size of the cutoff, so the rounding is that of the
     * plain distance.
     */
    real scaledX[TILE_SIZE], scaledY[TILE_SIZE], scaledZ[TILE_SIZE], reachX[TILE_SIZE];
    vstore16(-2*xx0, 0, scaledX);
    vstore16(-2*xx1, 1, scaledX);
    vstore16(-2*xy0, 0, scaledY);
    vstore16(-2*xy1, 1, scaledY);
    vstore16(-2*xz0, 0, scaledZ);
    vstore16(-2*xz1, 1, scaledZ);
    vstore16(PADDED_CUTOFF_SQUARED-(xx0*xx0+xy0*xy0+xz0*xz0), 0, reachX);
    vstore16(PADDED_CUTOFF_SQUARED-(xx1*xx1+xy1*xy1+xz1*xz1), 1, reachX);
    /* See covers below: the padded cutoff plus the half diagonal of block x's box, squared. */
    const real coverReach = PADDED_CUTOFF+sqrt(blockSizeX.x*blockSizeX.x+blockSizeX.y*blockSizeX.y+blockSizeX.z*blockSizeX.z);
    const real coverReachSquared = coverReach*coverReach;
    /* Bit k: atom k of block x exists. */
    const unsigned int validX = (numAtomsX == TILE_SIZE ? 0xFFFFFFFFu : (1u << numAtomsX)-1);
    /*
     * The partners in block x's exclusion list (those tiles are evaluated from
     * the exclusion tiles) as bits j%16 of entry j/16.
     */
    unsigned int excluded[NUM_BLOCKS_PADDED/16];
    for (int c = 0; c < NUM_BLOCKS_PADDED/16; c++)
        excluded[c] = 0;
    for (unsigned int e = exclusionStart; e < exclusionEnd; e++)
        excluded[exclusionIndices[e]/16] |= 1u << (exclusionIndices[e]%16);
    int numAtomsInList = 0;
    /*
     * A pair belongs to the block with the smaller size key (the sum of the
     * half extents), the lower index on a tie.
     */
    const real keyX = blockSizeX.x+blockSizeX.y+blockSizeX.z;
    /* The wrapped displacements of the chunk's centres from x's and the half extents: d x, y, z, size x, y, z. */
    real chunkBox[6*16];
    for (int base = 0; base < NUM_BLOCKS; base += 16) {
        const realv sx = vload16(0, boxes+3*NUM_BLOCKS_PADDED+base);
        const realv sy = vload16(0, boxes+4*NUM_BLOCKS_PADDED+base);
        const realv sz = vload16(0, boxes+5*NUM_BLOCKS_PADDED+base);
        realv dx = blockCenterX.x-vload16(0, boxes+0*NUM_BLOCKS_PADDED+base);
        realv dy = blockCenterX.y-vload16(0, boxes+1*NUM_BLOCKS_PADDED+base);
        realv dz = blockCenterX.z-vload16(0, boxes+2*NUM_BLOCKS_PADDED+base);
#ifdef USE_PERIODIC
        WRAP_CENTER_DELTAS(dx, dy, dz)
        /*
         * Bit j%16 of inCell set when the moved box lies inside the cell
         * around block x's centre in which the atom wrap puts each atom (half
         * a box edge each way along x, y and z, less a relative 1e-4 for
         * rounding).
         */
        const real4 cell = (real) (0.5f*(1.0f-1e-4f))*periodicBoxSize;
        const maskv cellLanes = (fabs(dx)+sx < cell.x) & (fabs(dy)+sy < cell.y) & (fabs(dz)+sz < cell.z);
#else
        const maskv cellLanes = (maskv) -1;
#endif
        const realv gx = max((realv) 0, fabs(dx)-blockSizeX.x-sx);
        const realv gy = max((realv) 0, fabs(dy)-blockSizeX.y-sy);
        const realv gz = max((realv) 0, fabs(dz)-blockSizeX.z-sz);
        maskv include = (gx*gx+gy*gy+gz*gz < PADDED_CUTOFF_SQUARED);
#if defined(USE_PERIODIC) && defined(TRICLINIC)
        include |= (0.5f*periodicBoxSize.z-blockSizeX.z-sz < PADDED_CUTOFF) |
                   (0.5f*periodicBoxSize.y-blockSizeX.y-sy < PADDED_CUTOFF);
#endif
        const realv keyY = sx+sy+sz;
        const maskv index = lane+(maskv) base;
        const maskv owned = (keyX < keyY) | ((keyX == keyY) & ((maskv) x < index));
        const unsigned int lanes = laneBits32(include & owned & (index < (maskv) NUM_BLOCKS), cellLanes);
        unsigned int chunk = lanes & 0xFFFFu & ~excluded[base/16];
        if (chunk == 0)
            continue;
        const unsigned int inCell = lanes >> 16;
        vstore16(dx, 0, chunkBox);
        vstore16(dy, 1, chunkBox);
        vstore16(dz, 2, chunkBox);
        vstore16(sx, 3, chunkBox);
        vstore16(sy, 4, chunkBox);
        vstore16(sz, 5, chunkBox);
        for (; chunk != 0; chunk &= chunk-1) {
            const int l = 31-clz(chunk & (0u-chunk));
            const int y = base+l;
            const int firstAtomY = y*TILE_SIZE;
            const int numAtomsY = min(TILE_SIZE, NUM_ATOMS-firstAtomY);
            const unsigned int validY = (numAtomsY == TILE_SIZE ? 0xFFFFFFFFu : (1u << numAtomsY)-1);
            unsigned int hits = 0;
            if (!singlePeriodicCopy) {
                /* Block x is too wide for one periodic copy of each atom: the minimum image pair by pair. */
                for (int k = 0; k < numAtomsY; k++) {
                    const real4 p = posq[firstAtomY+k];
                    bool interacts = false;
                    for (int i = 0; i < numAtomsX && !interacts; i++) {
                        real4 d = p-posq[firstAtomX+i];
#ifdef USE_PERIODIC
                        APPLY_PERIODIC_TO_DELTA(d)
#endif
                        interacts = (d.x*d.x+d.y*d.y+d.z*d.z < PADDED_CUTOFF_SQUARED);
                    }
                    if (interacts)
                        hits |= 1u << k;
                }
            }
            else {
                /* The candidate's atoms relative to x's centre, and their box (centre and half extents). */
                realv yx0, yy0, yz0, yx1, yy1, yz1;
                loadBlockAtoms(blockAtoms+3*firstAtomY, &yx0, &yy0, &yz0, &yx1, &yy1, &yz1);
                real3 centerY, sizeY;
                if ((inCell >> l) & 1) {
                    centerY = -(real3) (chunkBox[l], chunkBox[16+l], chunkBox[32+l]);
                    sizeY = (real3) (chunkBox[48+l], chunkBox[64+l], chunkBox[80+l]);
                    yx0 += centerY.x;
                    yy0 += centerY.y;
                    yz0 += centerY.z;
                    yx1 += centerY.x;
                    yy1 += centerY.y;
                    yz1 += centerY.z;
                }
                else {
                    const real4 ownCenter = boxCenter[y];
                    yx0 += ownCenter.x;
                    yy0 += ownCenter.y;
                    yz0 += ownCenter.z;
                    yx1 += ownCenter.x;
                    yy1 += ownCenter.y;
                    yz1 += ownCenter.z;
#ifdef USE_PERIODIC
                    APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(yx0, yy0, yz0, blockCenterX)
                    APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(yx1, yy1, yz1, blockCenterX)
#endif
                    yx0 -= blockCenterX.x;
                    yy0 -= blockCenterX.y;
                    yz0 -= blockCenterX.z;
                    yx1 -= blockCenterX.x;
                    yy1 -= blockCenterX.y;
                    yz1 -= blockCenterX.z;
                    const real3 minY = (real3) (minLane(min(yx0, yx1)), minLane(min(yy0, yy1)), minLane(min(yz0, yz1)));
                    const real3 maxY = (real3) (maxLane(max(yx0, yx1)), maxLane(max(yy0, yy1)), maxLane(max(yz0, yz1)));
                    centerY = 0.5f*(maxY+minY);
                    sizeY = 0.5f*(maxY-minY);
                }
                /*
                 * Only atoms of block x within the padded cutoff of the
                 * candidate's box can reach one of its atoms. The box test is
                 * wider by a relative 1e-4, so that rounding in it never
                 * drops an atom the exact test below would keep.
                 */
                const realv ax0 = fabs(xx0-centerY.x), ax1 = fabs(xx1-centerY.x);
                const realv ay0 = fabs(xy0-centerY.y), ay1 = fabs(xy1-centerY.y);
                const realv az0 = fabs(xz0-centerY.z), az1 = fabs(xz1-centerY.z);
                const realv gx0 = max((realv) 0, ax0-sizeY.x), gx1 = max((realv) 0, ax1-sizeY.x);
                const realv gy0 = max((realv) 0, ay0-sizeY.y), gy1 = max((realv) 0, ay1-sizeY.y);
                const realv gz0 = max((realv) 0, az0-sizeY.z), gz1 = max((realv) 0, az1-sizeY.z);
                unsigned int near = laneBits32(gx0*gx0+gy0*gy0+gz0*gz0 < (real) (1.0001f*PADDED_CUTOFF_SQUARED),
                                               gx1*gx1+gy1*gy1+gz1*gz1 < (real) (1.0001f*PADDED_CUTOFF_SQUARED)) & validX;
                /*
                 * An atom of block x from which the farthest corner of that
                 * box is within the padded cutoff (narrowed by a relative
                 * 1e-4 for rounding) reaches every atom of the candidate. Such
                 * an atom lies within the half diagonal of block x's box from
                 * its centre, so every corner must then be within coverReach
                 * of the centre; only then is the vector test made (it seldom
                 * passes, and leaving it out is always safe).
                 */
                unsigned int covers = 0;
                const real3 farY = fabs(centerY)+sizeY;
                if (near != 0 && farY.x*farY.x+farY.y*farY.y+farY.z*farY.z < coverReachSquared) {
                    const realv fx0 = ax0+sizeY.x, fx1 = ax1+sizeY.x;
                    const realv fy0 = ay0+sizeY.y, fy1 = ay1+sizeY.y;
                    const realv fz0 = az0+sizeY.z, fz1 = az1+sizeY.z;
                    covers = laneBits32(fx0*fx0+fy0*fy0+fz0*fz0 < (real) (0.9999f*PADDED_CUTOFF_SQUARED),
                                        fx1*fx1+fy1*fy1+fz1*fz1 < (real) (0.9999f*PADDED_CUTOFF_SQUARED)) & validX;
                }
                if (covers != 0)
                    hits = validY;
                else if (near != 0) {
                    const realv r0 = yx0*yx0+yy0*yy0+yz0*yz0, r1 = yx1*yx1+yy1*yy1+yz1*yz1;
                    maskv hit0 = (maskv) 0, hit1 = (maskv) 0;
                    for (; near != 0; near &= near-1) {
                        const int k = 31-clz(near & (0u-near));
                        const real tx = scaledX[k], ty = scaledY[k], tz = scaledZ[k], reach = reachX[k];
                        hit0 |= (fma(yx0, tx, fma(yy0, ty, fma(yz0, tz, r0))) < reach);
                        hit1 |= (fma(yx1, tx, fma(yy1, ty, fma(yz1, tz, r1))) < reach);
                    }
                    hits = laneBits32(hit0, hit1) & validY;
                }
            }
            /*
             * The atoms go to the list buffer, which has room for one
             * candidate more than BUFFER_SIZE; once it holds BUFFER_SIZE or
             * more, its first BUFFER_SIZE atoms are stored and the rest move
             * to the front.
             */
            for (unsigned int rest = hits; rest != 0; rest &= rest-1)
                atoms[numAtomsInList++] = firstAtomY+31-clz(rest & (0u-rest));
            if (numAtomsInList >= BUFFER_SIZE) {
                storeTiles(x, BUFFER_SIZE/TILE_SIZE, atoms, interactionCount, interactingTiles, interactingAtoms, maxTiles);
                numAtomsInList -= BUFFER_SIZE;
                for (int k = 0; k < numAtomsInList; k++)
                    atoms[k] = atoms[BUFFER_SIZE+k];
            }
        }
    }
    if (numAtomsInList > 0) {
        const int count = (numAtomsInList+TILE_SIZE-1)/TILE_SIZE;
        for (int k = numAtomsInList; k < count*TILE_SIZE; k++)
            atoms[k] = NUM_ATOMS;
        storeTiles(x, count, atoms, interactionCount, interactingTiles, interactingAtoms, maxTiles);
    }
}

/*
 * Blocks taken at a time for the bounds and the move test, which cost far
 * less per block than taking one from the shared counter when several
 * groups run.
 */
#define BOUND_CHUNK 8u

/*
 * The components of the 16 real4 values from base on as four vectors (pw may
 * be null). posq and oldPositions are padded to a whole number of blocks, so
 * all 32 values of a block can be read.
 */
static void loadComponents(__global const real4* restrict base, realv* px, realv* py, realv* pz, realv* pw) {
    __global const real* v = (__global const real*) base;
    const realv a = vload16(0, v), b = vload16(1, v), c = vload16(2, v), d = vload16(3, v);
    *px = (realv) (a.s048c, b.s048c, c.s048c, d.s048c);
    *py = (realv) (a.s159d, b.s159d, c.s159d, d.s159d);
    *pz = (realv) (a.s26ae, b.s26ae, c.s26ae, d.s26ae);
    if (pw != 0)
        *pw = (realv) (a.s37bf, b.s37bf, c.s37bf, d.s37bf);
}

/*
 * The first part of findBlocksAndInteractions for block b, on its 32 atoms as
 * vectors: the box (written to blockCenter and blockBoundingBox as
 * findBlockBounds does, and to boxes), the atoms' positions copied to
 * blockAtoms for the search (see searchBlock), and the rebuild test and the
 * non-finite check of sortBoxData for its atoms (a move sets sync[2], a
 * non-finite coordinate interactionCount[1]); then sync[6+b] = epoch marks
 * the block done. It writes the same values whenever it runs in a launch, so
 * a block may be done twice.
 *
 * Under periodic boundaries the first atom is put in the box and every other
 * atom is taken at its periodic copy nearest the first one. For a block
 * narrower than half the box along each axis these are the copies
 * findBlockBounds takes (each nearest the centre of the box so far), so the
 * box is the same; for a wider block it is another box that holds a copy of
 * every atom, which is all its readers need.
 */
static void boundAndTestBlock(unsigned int b, unsigned int epoch, real4 periodicBoxSize, real4 invPeriodicBoxSize,
        real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, __global const real4* restrict posq,
        __global real4* restrict blockCenter, __global real4* restrict blockBoundingBox, __global const real4* restrict oldPositions,
        __global unsigned int* restrict interactionCount, __global unsigned int* sync, __global real* restrict boxes,
        __global real* restrict blockAtoms) {
    const int base = b*TILE_SIZE;
    const int count = min(TILE_SIZE, NUM_ATOMS-base);
    const maskv lane = (maskv) (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const maskv valid0 = (lane < (maskv) count), valid1 = (lane+16 < (maskv) count);
    realv px0, py0, pz0, pw0, px1, py1, pz1, pw1, ox, oy, oz;
    loadComponents(posq+base, &px0, &py0, &pz0, &pw0);
    loadComponents(posq+base+16, &px1, &py1, &pz1, &pw1);
    /* Lanes past the last atom repeat the first one. */
    const real4 first = posq[base];
    px1 = select((realv) first.x, px1, valid1);
    py1 = select((realv) first.y, py1, valid1);
    pz1 = select((realv) first.z, pz1, valid1);
    pw1 = select((realv) first.w, pw1, valid1);
    px0 = select((realv) first.x, px0, valid0);
    py0 = select((realv) first.y, py0, valid0);
    pz0 = select((realv) first.z, pz0, valid0);
    pw0 = select((realv) first.w, pw0, valid0);
    /*
     * The move since the last build, with NaN counting as a move (the test is
     * !(d2 <= limit), as in sortBoxData), and the non-finite check.
     */
    const real limit = 0.25f*PADDING*PADDING;
    loadComponents(oldPositions+base, &ox, &oy, &oz, 0);
    ox -= px0;
    oy -= py0;
    oz -= pz0;
    maskv moved = ~(ox*ox+oy*oy+oz*oz <= limit) & valid0;
    maskv nonFinite = ~(isfinite(px0) & isfinite(py0) & isfinite(pz0));
    loadComponents(oldPositions+base+16, &ox, &oy, &oz, 0);
    ox -= px1;
    oy -= py1;
    oz -= pz1;
    moved |= ~(ox*ox+oy*oy+oz*oz <= limit) & valid1;
    nonFinite |= ~(isfinite(px1) & isfinite(py1) & isfinite(pz1));
    /* The box. */
#ifdef USE_PERIODIC
    real4 origin = first;
    APPLY_PERIODIC_TO_POS(origin)
    APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(px0, py0, pz0, origin)
    APPLY_PERIODIC_TO_VECTORS_WITH_CENTER(px1, py1, pz1, origin)
#endif
    const real4 minPos = (real4) (minLane(min(px0, px1)), minLane(min(py0, py1)), minLane(min(pz0, pz1)), minLane(min(pw0, pw1)));
    const real4 maxPos = (real4) (maxLane(max(px0, px1)), maxLane(max(py0, py1)), maxLane(max(pz0, pz1)), maxLane(max(pw0, pw1)));
    const real4 size = 0.5f*(maxPos-minPos);
    const real4 center = 0.5f*(maxPos+minPos);
    blockBoundingBox[b] = size;
    blockCenter[b] = center;
    boxes[0*NUM_BLOCKS_PADDED+b] = center.x;
    boxes[1*NUM_BLOCKS_PADDED+b] = center.y;
    boxes[2*NUM_BLOCKS_PADDED+b] = center.z;
    boxes[3*NUM_BLOCKS_PADDED+b] = size.x;
    boxes[4*NUM_BLOCKS_PADDED+b] = size.y;
    boxes[5*NUM_BLOCKS_PADDED+b] = size.z;
    /* The copies the box holds, relative to its centre, for the search (see searchBlockInOwnOrder). */
    __global real* atoms = blockAtoms+3*base;
    vstore16(px0-center.x, 0, atoms);
    vstore16(px1-center.x, 1, atoms);
    vstore16(py0-center.y, 2, atoms);
    vstore16(py1-center.y, 3, atoms);
    vstore16(pz0-center.z, 4, atoms);
    vstore16(pz1-center.z, 5, atoms);
    /* The flag is only ever set, so it is written only while still clear (fewer writes to a line all groups share). */
    if (laneBits(moved) != 0 && ((volatile __global unsigned int*) sync)[2] == 0)
        atomic_or(&sync[2], 1u);
    if (laneBits(nonFinite) != 0)
        interactionCount[1] = 1;
    mem_fence(CLK_GLOBAL_MEM_FENCE);
    ((volatile __global unsigned int*) sync)[6+b] = epoch;
}

/*
 * The engine's list on a CPU device takes one launch per evaluation, this
 * kernel: no block sort and no sorted copies (the search on a CPU device needs
 * no particular block order, and the atoms are kept in spatially coherent
 * order by the context), and the bounds, the rebuild test and the search in
 * the same launch.
 *
 * Every work group is one work item; the groups take their work from shared
 * counters in `sync` (unsigned ints; [0]-[5] zero between launches):
 *   [0] next run of BOUND_CHUNK blocks to bound and test, [1] unused, [2] nonzero when an atom
 *   moved more than half the padding since the last build (or its distance is
 *   NaN), [3] next block to search, [4] tiles claimed by this build, [5]
 *   groups finished, [6+b] the epoch of the launch that last finished block b.
 * epoch is a number the host changes from launch to launch (never 0).
 * First the groups take the blocks BOUND_CHUNK at a time for boundAndTestBlock. A
 * group that finds none left to take does itself every block not yet marked
 * done (those other groups are still working on), so no group ever waits for
 * another: a thread held up by the system delays only its own work. Then
 * every block is done and its flag is in sync[2]. When the list is rebuilt (a
 * move, or forceRebuild), the groups take the blocks one at a time, search
 * those in [startBlockIndex, startBlockIndex+numBlocks) as
 * findBlocksWithInteractions does but in the blocks' own order, and record the
 * positions of each taken block's atoms (a late second run of boundAndTestBlock
 * on that block can then only miss a move the first run has recorded). Tiles
 * are claimed from sync[4], so that interactionCount[0] keeps the previous
 * count until the list is replaced; the last group to finish writes the new
 * count and rebuildNeighborList[0] (read by kernels later in the evaluation)
 * and zeroes the counters for the next launch. Arguments 0-11 are those of
 * findBlocksWithInteractions.
 */
__kernel void findBlocksAndInteractions(real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, __global unsigned int* restrict interactionCount,
        __global int* restrict interactingTiles, __global int* restrict interactingAtoms, __global const real4* restrict posq,
        unsigned int maxTiles, unsigned int startBlockIndex, unsigned int numBlocks, __global real4* restrict blockCenter,
        __global real4* restrict blockBoundingBox, __global const unsigned int* restrict exclusionIndices,
        __global const unsigned int* restrict exclusionRowIndices, __global real4* restrict oldPositions,
        __global int* restrict rebuildNeighborList, __global unsigned int* sync, int forceRebuild, __global real* restrict boxes,
        __global real* restrict blockAtoms, unsigned int epoch) {
    volatile __global unsigned int* shared = sync;
    for (unsigned int first = BOUND_CHUNK*atomic_inc(&sync[0]); first < NUM_BLOCKS; first = BOUND_CHUNK*atomic_inc(&sync[0]))
        for (unsigned int b = first; b < min(first+BOUND_CHUNK, (unsigned int) NUM_BLOCKS); b++)
            boundAndTestBlock(b, epoch, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ, posq,
                    blockCenter, blockBoundingBox, oldPositions, interactionCount, sync, boxes, blockAtoms);
    for (unsigned int b = 0; b < NUM_BLOCKS; b++)
        if (shared[6+b] != epoch)
            boundAndTestBlock(b, epoch, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ, posq,
                    blockCenter, blockBoundingBox, oldPositions, interactionCount, sync, boxes, blockAtoms);
    mem_fence(CLK_GLOBAL_MEM_FENCE);
    const bool rebuild = (forceRebuild != 0 || shared[2] != 0);
    if (rebuild) {
        for (unsigned int b = atomic_inc(&sync[3]); b < NUM_BLOCKS; b = atomic_inc(&sync[3])) {
            if (b >= startBlockIndex && b < startBlockIndex+numBlocks)
                searchBlockInOwnOrder(b, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ,
                        &sync[4], interactingTiles, interactingAtoms, posq, maxTiles, blockCenter, blockBoundingBox,
                        exclusionIndices, exclusionRowIndices, boxes, blockAtoms);
            const int last = min((int) (b+1)*TILE_SIZE, NUM_ATOMS);
            for (int i = b*TILE_SIZE; i < last; i++)
                oldPositions[i] = posq[i];
        }
    }
    mem_fence(CLK_GLOBAL_MEM_FENCE);
    if (atomic_inc(&sync[5]) == get_num_groups(0)-1) {
        mem_fence(CLK_GLOBAL_MEM_FENCE);
        if (rebuild)
            interactionCount[0] = shared[4];
        rebuildNeighborList[0] = (rebuild ? 1 : 0);
        for (int k = 0; k < 6; k++)
            shared[k] = 0;
    }
}
