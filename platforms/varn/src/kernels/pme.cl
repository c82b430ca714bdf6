/**
 * Particle-mesh Ewald pipeline of the standard nonbonded force (electrostatics,
 * or under USE_LJPME dispersion). Grid layouts, with GX, GY, GZ the grid sizes:
 * - plain real grid: (x GY + y) GZ + z;
 * - blocked charge grid: five blocks, one per z mod 5, each GX x GY x
 *   ceil(GZ/5): point (x, y, z) at (x GY + y) blockSize + z/5 +
 *   (z mod 5) GX GY blockSize, 64-bit fixed point (x 2^32) under
 *   USE_FIXED_POINT_CHARGE_SPREADING;
 * - half-complex grid of the real-to-complex transform:
 *   (kx GY + ky)(GZ/2 + 1) + kz.
 * The reciprocal box vectors are lower triangular: recipBoxVecX = (a*.x, 0, 0),
 * recipBoxVecY = (a*.y, b*.y, 0), recipBoxVecZ = (a*.z, b*.z, c*.z).
 */

#define PME_BLOCK_SIZE ((GRID_SIZE_Z+PME_ORDER-1)/PME_ORDER)

#ifdef CHARGE_FROM_SIGEPS
// Dispersion strength 8 s^3 e of (s, e) = (sigma/2, 2 sqrt(epsilon)): the
// product of two strengths is the geometric-combination c6.
#define PME_STRENGTH_ARG GLOBAL const float2* RESTRICT sigmaEpsilon
#define PME_STRENGTH_NAME sigmaEpsilon
#define PME_STRENGTH(atom, pos) (8*sigmaEpsilon[atom].x*sigmaEpsilon[atom].x*sigmaEpsilon[atom].x*sigmaEpsilon[atom].y)
#else
#define PME_STRENGTH_ARG GLOBAL const real* RESTRICT charges
#define PME_STRENGTH_NAME charges
#define PME_STRENGTH(atom, pos) ((CHARGE)*EPSILON_FACTOR)
#endif

/** Fractional grid coordinates of a wrapped position, scaled by the grid size. */
inline real3 pmeGridCoordinates(real4 pos, real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) {
    real3 t = (real3) (pos.x*recipBoxVecX.x+pos.y*recipBoxVecY.x+pos.z*recipBoxVecZ.x,
                       pos.y*recipBoxVecY.y+pos.z*recipBoxVecZ.y,
                       pos.z*recipBoxVecZ.z);
    t.x = (t.x-floor(t.x))*GRID_SIZE_X;
    t.y = (t.y-floor(t.y))*GRID_SIZE_Y;
    t.z = (t.z-floor(t.z))*GRID_SIZE_Z;
    // A finite coordinate lies in [0, grid size]; a non-finite one (a blown-up
    // simulation, which the evaluation reports) is put at 0, so that no
    // index taken from it can leave the grid.
    t.x = (t.x >= 0 && t.x <= GRID_SIZE_X ? t.x : 0);
    t.y = (t.y >= 0 && t.y <= GRID_SIZE_Y ? t.y : 0);
    t.z = (t.z >= 0 && t.z <= GRID_SIZE_Z ? t.z : 0);
    return t;
}

/** The grid point below fractional grid coordinates t, as pmeGridCoordinates returns them. */
inline int3 pmeGridIndex(real3 t) {
    return (int3) (((int) t.x) % GRID_SIZE_X, ((int) t.y) % GRID_SIZE_Y, ((int) t.z) % GRID_SIZE_Z);
}

/**
 * Defines the order-5 B-spline weights at fractional offsets dr, and (when
 * ddata is not null) their derivatives, as function NAME of type T: for the
 * three axes of one atom (pmeComputeBSplines, real3) and, on CPU devices,
 * for one axis of eight atoms (pmeRowBSplines, pmeRow), with the same
 * expressions lane by lane. UNROLL precedes each loop: nothing, or a
 * request to unroll it.
 */
#define PME_DEFINE_BSPLINES(NAME, T, UNROLL) \
inline void NAME(T dr, T* data, T* ddata) { \
    data[PME_ORDER-1] = (T) 0; \
    data[1] = dr; \
    data[0] = 1-dr; \
    UNROLL for (int j = 3; j < PME_ORDER; j++) { \
        const real div = RECIP((real) (j-1)); \
        data[j-1] = div*dr*data[j-2]; \
        UNROLL for (int k = 1; k < j-1; k++) \
            data[j-k-1] = div*((dr+(real) k)*data[j-k-2]+((real) (j-k)-dr)*data[j-k-1]); \
        data[0] = div*(1-dr)*data[0]; \
    } \
    if (ddata != 0) { \
        ddata[0] = -data[0]; \
        UNROLL for (int j = 1; j < PME_ORDER; j++) \
            ddata[j] = data[j-1]-data[j]; \
    } \
    const real scale = RECIP((real) (PME_ORDER-1)); \
    data[PME_ORDER-1] = scale*dr*data[PME_ORDER-2]; \
    UNROLL for (int j = 1; j < PME_ORDER-1; j++) \
        data[PME_ORDER-j-1] = scale*((dr+(real) j)*data[PME_ORDER-j-2]+((real) (PME_ORDER-j)-dr)*data[PME_ORDER-j-1]); \
    data[0] = scale*(1-dr)*data[0]; \
}

PME_DEFINE_BSPLINES(pmeComputeBSplines, real3, )

#ifdef PME_SPREAD_SLABS
// CPU devices: eight consecutive grid points of a z row as one vector (of
// complex values: sixteen reals).
#ifdef USE_DOUBLE_PRECISION
typedef double8 pmeRow;
typedef double16 pmeRowPairs;
typedef long8 pmeRowIndex;
#define convert_pmeRow convert_double8
#define convert_pmeRowIndex convert_long8
#else
typedef float8 pmeRow;
typedef float16 pmeRowPairs;
typedef int8 pmeRowIndex;
#define convert_pmeRow convert_float8
#define convert_pmeRowIndex convert_int8
#endif
#endif

#if defined(PME_SPREAD_SLABS) && GRID_SIZE_Z >= 8
/**
 * CPU devices: the PME_ORDER z points of a stencil row lie in at most two
 * windows of eight consecutive points of that row, handled as one vector
 * each: window A from min(z0, GRID_SIZE_Z-8), and, when the stencil wraps
 * around z, window B from 0. A window never leaves its row.
 */

/**
 * The start of window A of an atom whose stencil starts at z0, and the z
 * weights zData (and, when zDeriv is not null, their derivatives) as lanes of
 * the two windows; lanes outside the stencil are 0. Returns whether the
 * stencil wraps, i.e. whether window B holds any point.
 */
inline bool pmeRowWeights(int z0, const real* zData, const real* zDeriv, int* start,
        pmeRow* weightA, pmeRow* weightB, pmeRow* derivA, pmeRow* derivB) {
    const int s = min(z0, GRID_SIZE_Z-8);
#if PME_ORDER == 5
    if (s == z0) {
        // The stencil at the start of window A, which holds all of it.
        *start = s;
        *weightA = (pmeRow) (zData[0], zData[1], zData[2], zData[3], zData[4], 0, 0, 0);
        *weightB = 0;
        if (zDeriv != 0)
            *derivA = (pmeRow) (zDeriv[0], zDeriv[1], zDeriv[2], zDeriv[3], zDeriv[4], 0, 0, 0);
        *derivB = 0;
        return false;
    }
#endif
    // The stencil index of each lane's grid point in either window (any
    // value outside 0 ... PME_ORDER-1 for a point outside the stencil). The
    // lanes are filled by selects: scattered stores into a private array
    // that is then loaded as a vector stall the loads on CPUs.
    const pmeRowIndex lane = (pmeRowIndex) (0, 1, 2, 3, 4, 5, 6, 7);
    const pmeRowIndex indexA = lane+(pmeRowIndex) (s-z0);
    const pmeRowIndex indexB = lane+(pmeRowIndex) (GRID_SIZE_Z-z0);
    pmeRow a = 0, b = 0, da = 0, db = 0;
    for (int k = 0; k < PME_ORDER; k++) {
        a = select(a, (pmeRow) zData[k], indexA == (pmeRowIndex) k);
        b = select(b, (pmeRow) zData[k], indexB == (pmeRowIndex) k);
        if (zDeriv != 0) {
            da = select(da, (pmeRow) zDeriv[k], indexA == (pmeRowIndex) k);
            db = select(db, (pmeRow) zDeriv[k], indexB == (pmeRowIndex) k);
        }
    }
    *start = s;
    *weightA = a;
    *weightB = b;
    *derivA = da;
    *derivB = db;
    return z0+PME_ORDER > GRID_SIZE_Z;
}

/**
 * The stencils of a group of up to eight consecutive atoms, worked out for
 * all of them at once as vectors (one lane per atom): grid points and
 * B-spline weights (and their derivatives when asked for) per axis, lane by
 * lane the same values as pmeGridCoordinates, pmeGridIndex and
 * pmeComputeBSplines give one atom at a time. Element [k][lane] of a weight
 * array is stencil point k of the atom in that lane.
 */
typedef struct {
    int x[8], y[8], z[8];
    real wx[PME_ORDER][8], wy[PME_ORDER][8], wz[PME_ORDER][8];
    real dx[PME_ORDER][8], dy[PME_ORDER][8], dz[PME_ORDER][8];
} PmeGroupStencils;

/**
 * pmeComputeBSplines of one axis for eight atoms, with every loop unrolled,
 * so that the weights stay in registers (a loop over a private array keeps
 * it in memory, and each step then waits for the store of the one before).
 */
PME_DEFINE_BSPLINES(pmeRowBSplines, pmeRow, _Pragma("unroll"))

/** One axis of a group: fractional grid coordinates t (already wrapped) to grid points and weights. */
inline void pmeRowAxis(pmeRow t, int gridSize, int* index, real (*weights)[8], real (*derivs)[8], bool withDerivatives) {
    t = (t-floor(t))*(real) gridSize;
    t = select((pmeRow) 0, t, (t >= (pmeRow) 0) & (t <= (pmeRow) gridSize));
    const pmeRowIndex cell = convert_pmeRowIndex(t);
    vstore8(convert_int8(cell%(pmeRowIndex) gridSize), 0, index);
    pmeRow data[PME_ORDER], ddata[PME_ORDER];
    pmeRowBSplines(t-convert_pmeRow(cell), data, withDerivatives ? ddata : 0);
    _Pragma("unroll")
    for (int k = 0; k < PME_ORDER; k++) {
        vstore8(data[k], 0, weights[k]);
        if (withDerivatives)
            vstore8(ddata[k], 0, derivs[k]);
    }
}

/**
 * The stencils of atoms first ... first+7; atoms beyond last are taken as
 * copies of atom last (their lanes are not to be used).
 */
inline void pmeGroupStencils(GLOBAL const real4* RESTRICT posq, int first, int last,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, PmeGroupStencils* stencils, bool withDerivatives) {
    real4 p[8];
    for (int j = 0; j < 8; j++) {
        p[j] = posq[min(first+j, last)];
        APPLY_PERIODIC_TO_POS(p[j])
    }
    const pmeRow x = (pmeRow) (p[0].x, p[1].x, p[2].x, p[3].x, p[4].x, p[5].x, p[6].x, p[7].x);
    const pmeRow y = (pmeRow) (p[0].y, p[1].y, p[2].y, p[3].y, p[4].y, p[5].y, p[6].y, p[7].y);
    const pmeRow z = (pmeRow) (p[0].z, p[1].z, p[2].z, p[3].z, p[4].z, p[5].z, p[6].z, p[7].z);
    // The expressions of pmeGridCoordinates, lane by lane.
    pmeRowAxis(x*recipBoxVecX.x+y*recipBoxVecY.x+z*recipBoxVecZ.x, GRID_SIZE_X, stencils->x, stencils->wx, stencils->dx, withDerivatives);
    pmeRowAxis(y*recipBoxVecY.y+z*recipBoxVecZ.y, GRID_SIZE_Y, stencils->y, stencils->wy, stencils->dy, withDerivatives);
    pmeRowAxis(z*recipBoxVecZ.z, GRID_SIZE_Z, stencils->z, stencils->wz, stencils->dz, withDerivatives);
}

/**
 * The y rows of the stencil of the atom in `lane`: the offset of each row in
 * its x plane, worked out once per atom, and the row's y weight (and, when
 * asked for, its derivative).
 */
inline void pmeStencilRows(const PmeGroupStencils* stencils, int lane, int* rowOffset, real* wy, real* dy, bool withDerivatives) {
    _Pragma("unroll")
    for (int iy = 0; iy < PME_ORDER; iy++) {
        int yindex = stencils->y[lane]+iy;
        yindex -= (yindex >= GRID_SIZE_Y ? GRID_SIZE_Y : 0);
        rowOffset[iy] = yindex*GRID_SIZE_Z;
        wy[iy] = stencils->wy[iy][lane];
        if (withDerivatives)
            dy[iy] = stencils->dy[iy][lane];
    }
}

/** The sum of the eight lanes of a row vector. */
inline real pmeRowSum(pmeRow v) {
    const real4 h = v.lo+v.hi;
    return (h.x+h.y)+(h.z+h.w);
}
#endif

KERNEL void findAtomGridIndex(GLOBAL const real4* RESTRICT posq, GLOBAL int2* RESTRICT pmeAtomGridIndex,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) {
    for (int atom = GLOBAL_ID; atom < NUM_ATOMS; atom += GLOBAL_SIZE) {
        real4 pos = posq[atom];
        APPLY_PERIODIC_TO_POS(pos)
        const real3 t = pmeGridCoordinates(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        const int3 gridIndex = pmeGridIndex(t);
        pmeAtomGridIndex[atom] = (int2) (atom, gridIndex.x*GRID_SIZE_Y*GRID_SIZE_Z+gridIndex.y*GRID_SIZE_Z+gridIndex.z);
    }
}

#ifdef PME_SPREAD_SLABS
// CPU devices: one slab of the spread grid (gridSpreadCharge runs this for
// each slab, gridSpreadChargePlanesForward also transforms the slab's planes).
// The grid is cut along x into PME_SPREAD_SLABS slabs of whole x planes, and
// one work item owns a slab. It adds, with plain
// stores, the terms of every atom whose stencil reaches into its planes,
// found by a scan of all atoms in their order (which the context keeps
// spatially coherent), so this form needs neither the grid-index list
// nor its sort. Without atomics the blocked layout buys nothing, so it
// fills the plain layout, where the five z points of a column share
// cache lines (and finishSpreadCharge reads it as such). Every grid
// point receives the same fixed-point terms as from atomic adds, and
// integer sums do not depend on their order: the grid is the same.
// Without fixed point it adds reals into the plain real grid, which then
// needs no conversion: each point is summed by its slab's work item in
// atom order, so that grid does not depend on the slab count either.
inline void pmeSpreadSlab(const int slab, GLOBAL const real4* RESTRICT posq,
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
        GLOBAL mm_ulong* RESTRICT pmeGrid,
#else
        GLOBAL real* RESTRICT pmeGrid,
#endif
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, PME_STRENGTH_ARG) {
    real3 data[PME_ORDER];
    const int x0 = (slab*GRID_SIZE_X)/PME_SPREAD_SLABS;
    const int x1 = ((slab+1)*GRID_SIZE_X)/PME_SPREAD_SLABS;
    {
        // The slab's planes start from zero here (the context does not
        // clear this grid on CPU devices): only this work item writes them.
        const int end = x1*GRID_SIZE_Y*GRID_SIZE_Z;
        int index = x0*GRID_SIZE_Y*GRID_SIZE_Z;
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
        for (; index+8 <= end; index += 8)
            vstore8((ulong8) 0, 0, pmeGrid+index);
#else
        for (; index+8 <= end; index += 8)
            vstore8((pmeRow) 0, 0, pmeGrid+index);
#endif
        for (; index < end; index++)
            pmeGrid[index] = 0;
    }
    // The atoms in groups of eight: the cheap test below, done for a
    // whole group as vectors, skips a group none of whose atoms can
    // reach the slab (most groups, as the atoms are in spatially
    // coherent order); the others go atom by atom.
    for (int group = 0; group < NUM_ATOMS; group += 8) {
        const int groupEnd = min(group+8, NUM_ATOMS);
        // With one slab every atom reaches it.
        if (PME_SPREAD_SLABS > 1 && groupEnd == group+8) {
            const pmeRowPairs first = vload16(0, (GLOBAL const real*) (posq+group));
            const pmeRowPairs second = vload16(0, (GLOBAL const real*) (posq+group+4));
            const pmeRow x = (pmeRow) (first.s048c, second.s048c);
            const pmeRow y = (pmeRow) (first.s159d, second.s159d);
            const pmeRow z = (pmeRow) (first.s26ae, second.s26ae);
            const pmeRow sx = x*recipBoxVecX.x+y*recipBoxVecY.x+z*recipBoxVecZ.x;
            pmeRowIndex start = convert_pmeRowIndex((sx-floor(sx))*GRID_SIZE_X)-(pmeRowIndex) 1;
            start = select(start, start+(pmeRowIndex) GRID_SIZE_X, start < (pmeRowIndex) 0);
            start = select(start, start-(pmeRowIndex) GRID_SIZE_X, start >= (pmeRowIndex) GRID_SIZE_X);
            pmeRowIndex offset = (pmeRowIndex) x0-start;
            offset = select(offset, offset+(pmeRowIndex) GRID_SIZE_X, offset < (pmeRowIndex) 0);
            const pmeRowIndex far = (fabs(sx) < (pmeRow) 1000) & (offset >= (pmeRowIndex) (PME_ORDER+2)) &
                    ((start < (pmeRowIndex) x0) | (start >= (pmeRowIndex) x1));
            if (all(far))
                continue;
        }
#if GRID_SIZE_Z >= 8
        // The stencils of the group's atoms as vectors, and the exact test
        // below (the stencil covers planes x ... x+PME_ORDER-1, wrapped:
        // it meets the slab when it starts inside it or reaches x0).
        PmeGroupStencils stencils;
        pmeGroupStencils(posq, group, groupEnd-1, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ,
                recipBoxVecX, recipBoxVecY, recipBoxVecZ, &stencils, false);
        const int8 startX = vload8(0, stencils.x);
        int8 offsetX = (int8) x0-startX;
        offsetX = select(offsetX, offsetX+(int8) GRID_SIZE_X, offsetX < (int8) 0);
        int reaches[8];
        vstore8((offsetX < (int8) PME_ORDER) | ((startX >= (int8) x0) & (startX < (int8) x1)), 0, reaches);
        for (int atom = group; atom < groupEnd; atom++) {
            const int lane = atom-group;
            const real4 pos = posq[atom];
            const real charge = PME_STRENGTH(atom, pos);
            if (charge == 0 || (PME_SPREAD_SLABS > 1 && reaches[lane] == 0))
                continue;
            // Each stencil row is one vector update per z window (see
            // pmeRowWeights). Every grid point of the stencil receives the
            // same term as in the scalar form; the other lanes, points of
            // the same row and so of this slab, add 0. The grid's 8-byte
            // elements make each window one 64-byte vector.
            real zData[PME_ORDER];
            for (int k = 0; k < PME_ORDER; k++)
                zData[k] = stencils.wz[k][lane];
            int zStart;
            pmeRow weightA, weightB, unusedA, unusedB;
            const bool wraps = pmeRowWeights(stencils.z[lane], zData, 0, &zStart, &weightA, &weightB, &unusedA, &unusedB);
            int rowOffset[PME_ORDER];
            real wy[PME_ORDER], unusedDy[PME_ORDER];
            pmeStencilRows(&stencils, lane, rowOffset, wy, unusedDy, false);
            _Pragma("unroll")
            for (int ix = 0; ix < PME_ORDER; ix++) {
                int xindex = stencils.x[lane]+ix;
                xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
                if (PME_SPREAD_SLABS > 1 && (xindex < x0 || xindex >= x1))
                    continue;
                const real dx = charge*stencils.wx[ix][lane];
                _Pragma("unroll")
                for (int iy = 0; iy < PME_ORDER; iy++) {
                    const real dxdy = dx*wy[iy];
                    const int base = xindex*GRID_SIZE_Y*GRID_SIZE_Z+rowOffset[iy];
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
                    // The vector form of realToFixedPoint: times 2^32, truncated toward zero.
                    GLOBAL mm_ulong* rowA = pmeGrid+base+zStart;
                    vstore8(vload8(0, rowA)+as_ulong8(convert_long8((dxdy*weightA)*(real) 4294967296)), 0, rowA);
                    if (wraps) {
                        GLOBAL mm_ulong* rowB = pmeGrid+base;
                        vstore8(vload8(0, rowB)+as_ulong8(convert_long8((dxdy*weightB)*(real) 4294967296)), 0, rowB);
                    }
#else
                    GLOBAL real* rowA = pmeGrid+base+zStart;
                    vstore8(vload8(0, rowA)+dxdy*weightA, 0, rowA);
                    if (wraps) {
                        GLOBAL real* rowB = pmeGrid+base;
                        vstore8(vload8(0, rowB)+dxdy*weightB, 0, rowB);
                    }
#endif
                }
            }
        }
#else
        for (int atom = group; atom < groupEnd; atom++) {
            real4 pos = posq[atom];
            const real charge = PME_STRENGTH(atom, pos);
            if (charge == 0)
                continue;
            {
                // A cheap first test from the unwrapped position: its x grid
                // plane differs from the exact one by rounding only, so a
                // stencil widened by one plane on each side misses no atom
                // that reaches the slab. Far or non-finite positions go on
                // to the exact test.
                const real sx = pos.x*recipBoxVecX.x+pos.y*recipBoxVecY.x+pos.z*recipBoxVecZ.x;
                int start = (int) ((sx-floor(sx))*GRID_SIZE_X)-1;
                start += (start < 0 ? GRID_SIZE_X : 0);
                start -= (start >= GRID_SIZE_X ? GRID_SIZE_X : 0);
                int offset = x0-start;
                offset += (offset < 0 ? GRID_SIZE_X : 0);
                if (fabs(sx) < 1000 && offset >= PME_ORDER+2 && (start < x0 || start >= x1))
                    continue;
            }
            APPLY_PERIODIC_TO_POS(pos)
            const real3 t = pmeGridCoordinates(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
            const int3 gridIndex = pmeGridIndex(t);
            // The stencil covers planes gridIndex.x ... +PME_ORDER-1 (wrapped):
            // it meets the slab when it starts inside it or reaches x0.
            int offset = x0-gridIndex.x;
            offset += (offset < 0 ? GRID_SIZE_X : 0);
            if (offset >= PME_ORDER && (gridIndex.x < x0 || gridIndex.x >= x1))
                continue;
            const real3 dr = (real3) (t.x-(int) t.x, t.y-(int) t.y, t.z-(int) t.z);
            pmeComputeBSplines(dr, data, 0);
            int zindex[PME_ORDER];
            for (int iz = 0; iz < PME_ORDER; iz++) {
                zindex[iz] = gridIndex.z+iz;
                zindex[iz] -= (zindex[iz] >= GRID_SIZE_Z ? GRID_SIZE_Z : 0);
            }
            for (int ix = 0; ix < PME_ORDER; ix++) {
                int xindex = gridIndex.x+ix;
                xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
                if (xindex < x0 || xindex >= x1)
                    continue;
                const real dx = charge*data[ix].x;
                for (int iy = 0; iy < PME_ORDER; iy++) {
                    int yindex = gridIndex.y+iy;
                    yindex -= (yindex >= GRID_SIZE_Y ? GRID_SIZE_Y : 0);
                    const real dxdy = dx*data[iy].y;
                    const int base = (xindex*GRID_SIZE_Y+yindex)*GRID_SIZE_Z;
                    for (int iz = 0; iz < PME_ORDER; iz++) {
                        const int index = base+zindex[iz];
                        const real add = dxdy*data[iz].z;
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
                        pmeGrid[index] += (mm_ulong) realToFixedPoint(add);
#else
                        pmeGrid[index] += add;
#endif
                    }
                }
            }
        }
#endif
    }
}
#endif

KERNEL void gridSpreadCharge(GLOBAL const real4* RESTRICT posq,
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
        GLOBAL mm_ulong* RESTRICT pmeGrid,
#else
        GLOBAL real* RESTRICT pmeGrid,
#endif
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, GLOBAL const int2* RESTRICT pmeAtomGridIndex, PME_STRENGTH_ARG) {
#ifdef PME_SPREAD_SLABS
    for (int slab = GLOBAL_ID; slab < PME_SPREAD_SLABS; slab += GLOBAL_SIZE)
        pmeSpreadSlab(slab, posq, pmeGrid, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ,
                recipBoxVecX, recipBoxVecY, recipBoxVecZ, PME_STRENGTH_NAME);
#else
    // Offset of every (wrapped) z index in the blocked layout.
    LOCAL int zindexTable[GRID_SIZE_Z+PME_ORDER];
    for (int i = LOCAL_ID; i < GRID_SIZE_Z+PME_ORDER; i += LOCAL_SIZE) {
        const int zindex = i % GRID_SIZE_Z;
        zindexTable[i] = zindex/PME_ORDER + (zindex%PME_ORDER)*GRID_SIZE_X*GRID_SIZE_Y*PME_BLOCK_SIZE;
    }
    SYNC_THREADS;
    real3 data[PME_ORDER];
    for (int i = GLOBAL_ID; i < NUM_ATOMS; i += GLOBAL_SIZE) {
        const int atom = pmeAtomGridIndex[i].x;
        real4 pos = posq[atom];
        const real charge = PME_STRENGTH(atom, pos);
        if (charge == 0)
            continue;
        APPLY_PERIODIC_TO_POS(pos)
        const real3 t = pmeGridCoordinates(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        const int3 gridIndex = pmeGridIndex(t);
        const real3 dr = (real3) (t.x-(int) t.x, t.y-(int) t.y, t.z-(int) t.z);
        pmeComputeBSplines(dr, data, 0);
        // At step iz every work item writes into z block iz.
        const int izoffset = (PME_ORDER-(gridIndex.z%PME_ORDER)) % PME_ORDER;
        for (int ix = 0; ix < PME_ORDER; ix++) {
            int xindex = gridIndex.x+ix;
            xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
            const real dx = charge*data[ix].x;
            for (int iy = 0; iy < PME_ORDER; iy++) {
                int yindex = gridIndex.y+iy;
                yindex -= (yindex >= GRID_SIZE_Y ? GRID_SIZE_Y : 0);
                const real dxdy = dx*data[iy].y;
                const int base = (xindex*GRID_SIZE_Y+yindex)*PME_BLOCK_SIZE;
                for (int i2 = 0; i2 < PME_ORDER; i2++) {
                    const int iz = (i2+izoffset) % PME_ORDER;
                    const int index = base+zindexTable[gridIndex.z+iz];
                    const real add = dxdy*data[iz].z;
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
                    ATOMIC_ADD(&pmeGrid[index], (mm_ulong) realToFixedPoint(add));
#else
                    pmeGrid[index] += add;
#endif
                }
            }
        }
    }
#endif
}

KERNEL void finishSpreadCharge(
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
        GLOBAL const mm_long* RESTRICT grid1,
#else
        GLOBAL const real* RESTRICT grid1,
#endif
        GLOBAL real* RESTRICT grid2) {
#ifdef PME_SPREAD_SLABS
    // CPU devices: the slab form of gridSpreadCharge fills the plain layout.
    // Each work item converts one contiguous run of points, eight at a time
    // (the same conversion and product as one at a time).
    const int gridSize = GRID_SIZE_X*GRID_SIZE_Y*GRID_SIZE_Z;
    const int last = (int) (((long) (GLOBAL_ID+1)*gridSize)/GLOBAL_SIZE);
    int index = (int) (((long) GLOBAL_ID*gridSize)/GLOBAL_SIZE);
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
    const real scale = 1/(real) 0x100000000;
    for (; index+8 <= last; index += 8)
        vstore8(scale*convert_pmeRow(vload8(0, grid1+index)), 0, grid2+index);
    for (; index < last; index++)
        grid2[index] = scale*grid1[index];
#else
    for (; index+8 <= last; index += 8)
        vstore8(vload8(0, grid1+index), 0, grid2+index);
    for (; index < last; index++)
        grid2[index] = grid1[index];
#endif
#else
    // Offset of every z index in the blocked layout.
    LOCAL int zindexTable[GRID_SIZE_Z];
    for (int i = LOCAL_ID; i < GRID_SIZE_Z; i += LOCAL_SIZE)
        zindexTable[i] = i/PME_ORDER + (i%PME_ORDER)*GRID_SIZE_X*GRID_SIZE_Y*PME_BLOCK_SIZE;
    SYNC_THREADS;
    const unsigned int gridSize = GRID_SIZE_X*GRID_SIZE_Y*GRID_SIZE_Z;
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
    const real scale = 1/(real) 0x100000000;
#endif
    for (unsigned int index = GLOBAL_ID; index < gridSize; index += GLOBAL_SIZE) {
        const int blocked = zindexTable[index%GRID_SIZE_Z] + PME_BLOCK_SIZE*(index/GRID_SIZE_Z);
#ifdef USE_FIXED_POINT_CHARGE_SPREADING
        grid2[index] = scale*grid1[blocked];
#else
        grid2[index] = grid1[blocked];
#endif
    }
#endif
}

/** |m|^2 of the reciprocal vector of grid point (kx, ky, kz). */
inline real pmeWaveVector(int kx, int ky, int kz, real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) {
    const int mx = (kx < (GRID_SIZE_X+1)/2) ? kx : (kx-GRID_SIZE_X);
    const int my = (ky < (GRID_SIZE_Y+1)/2) ? ky : (ky-GRID_SIZE_Y);
    const int mz = (kz < (GRID_SIZE_Z+1)/2) ? kz : (kz-GRID_SIZE_Z);
    const real mhx = mx*recipBoxVecX.x;
    const real mhy = mx*recipBoxVecY.x+my*recipBoxVecY.y;
    const real mhz = mx*recipBoxVecZ.x+my*recipBoxVecZ.y+mz*recipBoxVecZ.z;
    return mhx*mhx+mhy*mhy+mhz*mhz;
}

/**
 * Defines the convolution factor of grid points with |m|^2 = m2 and modulus
 * products b, as function NAME of type T: pmeEterm of one point (real) and,
 * on CPU devices, pmeEtermRow of eight points at once (pmeRow).
 */
#ifdef USE_LJPME
#define PME_DEFINE_ETERM(NAME, T) \
inline T NAME(T m2, T b, real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) { \
    const real pi = (real) M_PI; \
    const real recipVolume = recipBoxVecX.x*recipBoxVecY.y*recipBoxVecZ.z; \
    const T m = SQRT(m2); \
    const T bb = (pi/((real) EWALD_ALPHA))*m; \
    const real alpha = (real) EWALD_ALPHA; \
    return (2*pi*pi*pi*SQRT(pi)*ERFC(bb)*m2*m + EXP(-bb*bb)*(alpha*alpha*alpha-2*alpha*pi*pi*m2)) \
            * (-(2*pi/6)*SQRT(pi)*recipVolume)/b; \
}
#else
#define PME_DEFINE_ETERM(NAME, T) \
inline T NAME(T m2, T b, real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) { \
    const real pi = (real) M_PI; \
    const real recipVolume = recipBoxVecX.x*recipBoxVecY.y*recipBoxVecZ.z; \
    return recipVolume*EXP(-((real) RECIP_EXP_FACTOR)*m2)/(pi*m2*b); \
}
#endif
PME_DEFINE_ETERM(pmeEterm, real)
#ifdef PME_SPREAD_SLABS
PME_DEFINE_ETERM(pmeEtermRow, pmeRow)
#endif

KERNEL void reciprocalConvolution(GLOBAL real2* RESTRICT pmeGrid, GLOBAL const real* RESTRICT pmeBsplineModuliX,
        GLOBAL const real* RESTRICT pmeBsplineModuliY, GLOBAL const real* RESTRICT pmeBsplineModuliZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) {
    const unsigned int halfZ = GRID_SIZE_Z/2+1;
#ifdef PME_SPREAD_SLABS
    // CPU devices: each work item takes one contiguous run of whole kz rows
    // (kx, ky) and does eight kz points of a row at a time as vectors, with
    // the expressions of the point-by-point form; the rest of a row goes
    // point by point.
    const int rows = GRID_SIZE_X*GRID_SIZE_Y;
    const int lastRow = (int) (((long) (GLOBAL_ID+1)*rows)/GLOBAL_SIZE);
    const pmeRowIndex lane = (pmeRowIndex) (0, 1, 2, 3, 4, 5, 6, 7);
    for (int row = (int) (((long) GLOBAL_ID*rows)/GLOBAL_SIZE); row < lastRow; row++) {
        const int kx = row/GRID_SIZE_Y;
        const int ky = row-kx*GRID_SIZE_Y;
        const int mx = (kx < (GRID_SIZE_X+1)/2) ? kx : (kx-GRID_SIZE_X);
        const int my = (ky < (GRID_SIZE_Y+1)/2) ? ky : (ky-GRID_SIZE_Y);
        const real mhx = mx*recipBoxVecX.x;
        const real mhy = mx*recipBoxVecY.x+my*recipBoxVecY.y;
        const real mhz0 = mx*recipBoxVecZ.x+my*recipBoxVecZ.y;
        const real bxy = pmeBsplineModuliX[kx]*pmeBsplineModuliY[ky];
        GLOBAL real* rowGrid = (GLOBAL real*) (pmeGrid+row*halfZ);
        int kz = 0;
        for (; kz+8 <= (int) halfZ; kz += 8) {
            const pmeRowIndex k = lane+(pmeRowIndex) kz;
            const pmeRow mz = convert_pmeRow(k < (pmeRowIndex) ((GRID_SIZE_Z+1)/2) ? k : k-(pmeRowIndex) GRID_SIZE_Z);
            const pmeRow mhz = mhz0+mz*recipBoxVecZ.z;
            const pmeRow m2 = mhx*mhx+mhy*mhy+mhz*mhz;
            const pmeRow b = bxy*vload8(0, pmeBsplineModuliZ+kz);
            pmeRow eterm = pmeEtermRow(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
#ifndef USE_LJPME
            // The k = 0 term of the electrostatic grid is left as it is.
            if (row == 0)
                eterm = select(eterm, (pmeRow) 1, k == (pmeRowIndex) 0);
#endif
            // Real and imaginary parts interleaved: each lane's factor twice.
            GLOBAL real* values = rowGrid+2*kz;
            pmeRowPairs v = vload16(0, values);
            v.even = v.even*eterm;
            v.odd = v.odd*eterm;
            vstore16(v, 0, values);
        }
        for (; kz < (int) halfZ; kz++) {
            const real m2 = pmeWaveVector(kx, ky, kz, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
            const real b = bxy*pmeBsplineModuliZ[kz];
#ifdef USE_LJPME
            pmeGrid[row*halfZ+kz] = pmeGrid[row*halfZ+kz]*pmeEterm(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
#else
            if (row != 0 || kz != 0)
                pmeGrid[row*halfZ+kz] = pmeGrid[row*halfZ+kz]*pmeEterm(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
#endif
        }
    }
#else
    const unsigned int gridSize = GRID_SIZE_X*GRID_SIZE_Y*halfZ;
    for (unsigned int index = GLOBAL_ID; index < gridSize; index += GLOBAL_SIZE) {
        const int kx = index/(GRID_SIZE_Y*halfZ);
        const int remainder = index-kx*GRID_SIZE_Y*halfZ;
        const int ky = remainder/halfZ;
        const int kz = remainder-ky*halfZ;
        const real m2 = pmeWaveVector(kx, ky, kz, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        const real b = pmeBsplineModuliX[kx]*pmeBsplineModuliY[ky]*pmeBsplineModuliZ[kz];
#ifdef USE_LJPME
        pmeGrid[index] = pmeGrid[index]*pmeEterm(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
#else
        // The k = 0 term of the electrostatic grid is left as it is.
        if (kx != 0 || ky != 0 || kz != 0)
            pmeGrid[index] = pmeGrid[index]*pmeEterm(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
#endif
    }
#endif
}

KERNEL void gridEvaluateEnergy(GLOBAL const real2* RESTRICT pmeGrid, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real* RESTRICT pmeBsplineModuliX, GLOBAL const real* RESTRICT pmeBsplineModuliY, GLOBAL const real* RESTRICT pmeBsplineModuliZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ) {
    // Sum over the full grid; points of the missing half are read at their
    // conjugates in the half-complex grid.
    const unsigned int halfZ = GRID_SIZE_Z/2+1;
    const unsigned int gridSize = GRID_SIZE_X*GRID_SIZE_Y*GRID_SIZE_Z;
    DECLARE_ENERGY
    for (unsigned int index = GLOBAL_ID; index < gridSize; index += GLOBAL_SIZE) {
        int kx = index/(GRID_SIZE_Y*GRID_SIZE_Z);
        const int remainder = index-kx*GRID_SIZE_Y*GRID_SIZE_Z;
        int ky = remainder/GRID_SIZE_Z;
        int kz = remainder-ky*GRID_SIZE_Z;
        const real m2 = pmeWaveVector(kx, ky, kz, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        const real b = pmeBsplineModuliX[kx]*pmeBsplineModuliY[ky]*pmeBsplineModuliZ[kz];
#ifndef USE_LJPME
        if (kx == 0 && ky == 0 && kz == 0)
            continue;
#endif
        const real eterm = pmeEterm(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        if (kz >= (int) halfZ) {
            kx = (kx == 0 ? 0 : GRID_SIZE_X-kx);
            ky = (ky == 0 ? 0 : GRID_SIZE_Y-ky);
            kz = GRID_SIZE_Z-kz;
        }
        const real2 value = pmeGrid[(kx*GRID_SIZE_Y+ky)*halfZ+kz];
        energy += eterm*(value.x*value.x+value.y*value.y);
    }
#if defined(USE_PME_STREAM) && !defined(USE_LJPME)
    energyBuffer[GLOBAL_ID] = 0.5f*energy;
#else
    energyBuffer[GLOBAL_ID] += 0.5f*energy;
#endif
}

/**
 * The force of atom `atom` of strength `charge` from the gradient `force` of
 * the potential in grid units (the reciprocal vectors are lower triangular),
 * added to the fixed-point force buffers.
 */
#ifdef PME_FORCE_COPIES
// CPU devices: a work item adds its forces with plain integer adds to a
// private fixed-point copy of the force array that it holds for its whole
// run, taken from the context's pair force copies (the pair kernel's
// protocol: lock PME_FORCE_COPIES entries, a block of PME_FORCE_BLOCK_SIZE
// atoms valid in the epoch it carries, zeroed when first written in
// another). reduceForces folds the copies after the PME queue's marker.
// Without a free copy it adds atomically to the shared buffer. Both are
// exact integer sums, so the total does not depend on copy or order.
#define PME_FORCE_COPY_ARGS , GLOBAL mm_ulong* RESTRICT pairForceCopies, GLOBAL int* RESTRICT pairForceCopyLocks, \
        GLOBAL unsigned int* RESTRICT pairForceCopyEpochs, unsigned int pairForceCopyEpoch
#define PME_CLAIM_FORCE_BLOCK(atom) \
    if (ownCopy && ownEpochs[(atom)/PME_FORCE_BLOCK_SIZE] != pairForceCopyEpoch) { \
        const int blockStart = ((atom)/PME_FORCE_BLOCK_SIZE)*PME_FORCE_BLOCK_SIZE; \
        for (int k = 0; k < PME_FORCE_BLOCK_SIZE; k++) { \
            ownForces[blockStart+k] = 0; \
            ownForces[blockStart+k+PADDED_NUM_ATOMS] = 0; \
            ownForces[blockStart+k+2*PADDED_NUM_ATOMS] = 0; \
        } \
        ownEpochs[(atom)/PME_FORCE_BLOCK_SIZE] = pairForceCopyEpoch; \
    }
#define PME_ADD_FORCE(index, value) { \
    const mm_ulong fixedValue = (mm_ulong) realToFixedPoint(value); \
    if (ownCopy) \
        ownForces[index] += fixedValue; \
    else \
        ATOMIC_ADD(&forceBuffers[index], fixedValue); }
#else
#define PME_FORCE_COPY_ARGS
#define PME_CLAIM_FORCE_BLOCK(atom)
#ifdef USE_PME_STREAM
// Kernels of the main queue may add to the same entries concurrently.
#define PME_ADD_FORCE(index, value) ATOMIC_ADD(&forceBuffers[index], (mm_ulong) realToFixedPoint(value));
#else
#define PME_ADD_FORCE(index, value) forceBuffers[index] += (mm_ulong) realToFixedPoint(value);
#endif
#endif
#if defined(PME_SPREAD_SLABS) && GRID_SIZE_Z >= 8
// CPU devices: the add of a force already in fixed point.
#ifdef PME_FORCE_COPIES
#define PME_ADD_FIXED(index, fixedValue) { \
    if (ownCopy) \
        ownForces[index] += (fixedValue); \
    else \
        ATOMIC_ADD(&forceBuffers[index], (fixedValue)); }
#elif defined(USE_PME_STREAM)
#define PME_ADD_FIXED(index, fixedValue) ATOMIC_ADD(&forceBuffers[index], (fixedValue));
#else
#define PME_ADD_FIXED(index, fixedValue) forceBuffers[index] += (fixedValue);
#endif
#endif
#define PME_STORE_FORCE \
    PME_CLAIM_FORCE_BLOCK(atom) \
    const real forceX = -charge*(force.x*GRID_SIZE_X*recipBoxVecX.x); \
    const real forceY = -charge*(force.x*GRID_SIZE_X*recipBoxVecY.x+force.y*GRID_SIZE_Y*recipBoxVecY.y); \
    const real forceZ = -charge*(force.x*GRID_SIZE_X*recipBoxVecZ.x+force.y*GRID_SIZE_Y*recipBoxVecZ.y+force.z*GRID_SIZE_Z*recipBoxVecZ.z); \
    PME_ADD_FORCE(atom, forceX) \
    PME_ADD_FORCE(atom+PADDED_NUM_ATOMS, forceY) \
    PME_ADD_FORCE(atom+2*PADDED_NUM_ATOMS, forceZ)

KERNEL void gridInterpolateForce(GLOBAL const real4* RESTRICT posq, GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL const real* RESTRICT pmeGrid,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, GLOBAL const int2* RESTRICT pmeAtomGridIndex, PME_STRENGTH_ARG
        PME_FORCE_COPY_ARGS) {
#ifdef PME_FORCE_COPIES
    // Take a free copy, starting from the one that the work items nearby in
    // the launch prefer, so that they share blocks.
    int copyIndex = -1;
    for (int k = 0; k < PME_FORCE_COPIES && copyIndex < 0; k++) {
        const int c = (int) ((((long) GLOBAL_ID*PME_FORCE_COPIES)/GLOBAL_SIZE+k)%PME_FORCE_COPIES);
        if (atomic_cmpxchg(&pairForceCopyLocks[c], 0, 1) == 0)
            copyIndex = c;
    }
    const bool ownCopy = (copyIndex >= 0);
    GLOBAL mm_ulong* RESTRICT ownForces = pairForceCopies+(size_t) (ownCopy ? copyIndex : 0)*3*PADDED_NUM_ATOMS;
    GLOBAL unsigned int* RESTRICT ownEpochs = pairForceCopyEpochs+(ownCopy ? copyIndex : 0)*PME_FORCE_BLOCKS;
#endif
#if defined(PME_SPREAD_SLABS) && GRID_SIZE_Z >= 8
    // CPU devices: each work item takes one contiguous run of the atoms in
    // their order, which the context keeps spatially coherent, so that
    // consecutive atoms read neighbouring grid points; the grid-index list
    // is not used. The stencils are worked out for groups of eight atoms at
    // once as vectors (pmeGroupStencils).
    const int first = (int) (((long) GLOBAL_ID*NUM_ATOMS)/GLOBAL_SIZE);
    const int last = (int) (((long) (GLOBAL_ID+1)*NUM_ATOMS)/GLOBAL_SIZE);
    for (int group = first; group < last; group += 8) {
        PmeGroupStencils stencils;
        pmeGroupStencils(posq, group, last-1, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ,
                recipBoxVecX, recipBoxVecY, recipBoxVecZ, &stencils, true);
        const int groupEnd = min(group+8, last);
        // Per lane: the gradient in grid units and the strength (0 for
        // lanes past the end of the run).
        real gradientX[8], gradientY[8], gradientZ[8], strengths[8];
        for (int lane = 0; lane < 8; lane++)
            strengths[lane] = 0;
        for (int atom = group; atom < groupEnd; atom++) {
            const int lane = atom-group;
            const real4 pos = posq[atom];
            const real charge = PME_STRENGTH(atom, pos);
            // The sums factored axis by axis, with whole stencil rows as
            // vectors (see pmeRowWeights): the rows of an x plane summed
            // with the y weights, the planes with the x weights, lane by
            // lane, and the z weights applied once per atom at the end.
            real zData[PME_ORDER], zDeriv[PME_ORDER];
            for (int k = 0; k < PME_ORDER; k++) {
                zData[k] = stencils.wz[k][lane];
                zDeriv[k] = stencils.dz[k][lane];
            }
            int zStart;
            pmeRow weightA, weightB, derivA, derivB;
            const bool wraps = pmeRowWeights(stencils.z[lane], zData, zDeriv, &zStart, &weightA, &weightB, &derivA, &derivB);
            int rowOffset[PME_ORDER];
            real wys[PME_ORDER], dys[PME_ORDER];
            pmeStencilRows(&stencils, lane, rowOffset, wys, dys, true);
            pmeRow sumXA = 0, sumYA = 0, sumZA = 0, sumXB = 0, sumYB = 0, sumZB = 0;
            for (int ix = 0; ix < PME_ORDER; ix++) {
                int xindex = stencils.x[lane]+ix;
                xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
                pmeRow planeA = 0, planeDA = 0, planeB = 0, planeDB = 0;
                _Pragma("unroll")
                for (int iy = 0; iy < PME_ORDER; iy++) {
                    const int base = xindex*GRID_SIZE_Y*GRID_SIZE_Z+rowOffset[iy];
                    const real wy = wys[iy], dy = dys[iy];
                    const pmeRow rowA = vload8(0, pmeGrid+base+zStart);
                    planeA += wy*rowA;
                    planeDA += dy*rowA;
                    if (wraps) {
                        const pmeRow rowB = vload8(0, pmeGrid+base);
                        planeB += wy*rowB;
                        planeDB += dy*rowB;
                    }
                }
                const real wx = stencils.wx[ix][lane], dx = stencils.dx[ix][lane];
                sumXA += dx*planeA;
                sumYA += wx*planeDA;
                sumZA += wx*planeA;
                sumXB += dx*planeB;
                sumYB += wx*planeDB;
                sumZB += wx*planeB;
            }
            gradientX[lane] = pmeRowSum(sumXA*weightA+sumXB*weightB);
            gradientY[lane] = pmeRowSum(sumYA*weightA+sumYB*weightB);
            gradientZ[lane] = pmeRowSum(sumZA*derivA+sumZB*derivB);
            strengths[lane] = charge;
        }
        // The forces of the group's atoms as vectors, with the expressions
        // of PME_STORE_FORCE lane by lane, and realToFixedPoint's product
        // and truncation.
        const pmeRow charge = vload8(0, strengths);
        const pmeRow gx = vload8(0, gradientX), gy = vload8(0, gradientY), gz = vload8(0, gradientZ);
        const pmeRow forceX = -charge*(gx*GRID_SIZE_X*recipBoxVecX.x);
        const pmeRow forceY = -charge*(gx*GRID_SIZE_X*recipBoxVecY.x+gy*GRID_SIZE_Y*recipBoxVecY.y);
        const pmeRow forceZ = -charge*(gx*GRID_SIZE_X*recipBoxVecZ.x+gy*GRID_SIZE_Y*recipBoxVecZ.y+gz*GRID_SIZE_Z*recipBoxVecZ.z);
        long fixedX[8], fixedY[8], fixedZ[8];
        vstore8(convert_long8(forceX*(real) 4294967296), 0, fixedX);
        vstore8(convert_long8(forceY*(real) 4294967296), 0, fixedY);
        vstore8(convert_long8(forceZ*(real) 4294967296), 0, fixedZ);
        for (int atom = group; atom < groupEnd; atom++) {
            const int lane = atom-group;
            PME_CLAIM_FORCE_BLOCK(atom)
            PME_ADD_FIXED(atom, (mm_ulong) fixedX[lane])
            PME_ADD_FIXED(atom+PADDED_NUM_ATOMS, (mm_ulong) fixedY[lane])
            PME_ADD_FIXED(atom+2*PADDED_NUM_ATOMS, (mm_ulong) fixedZ[lane])
        }
    }
#else
    real3 data[PME_ORDER];
    real3 ddata[PME_ORDER];
#ifdef PME_SPREAD_SLABS
    // CPU devices: each work item takes one contiguous run of the atoms in
    // their order, which the context keeps spatially coherent, so that
    // consecutive atoms read neighbouring grid points; the grid-index list
    // is not used.
    const int first = (int) (((long) GLOBAL_ID*NUM_ATOMS)/GLOBAL_SIZE);
    const int last = (int) (((long) (GLOBAL_ID+1)*NUM_ATOMS)/GLOBAL_SIZE);
    for (int atom = first; atom < last; atom++) {
#else
    for (int i = GLOBAL_ID; i < NUM_ATOMS; i += GLOBAL_SIZE) {
        const int atom = pmeAtomGridIndex[i].x;
#endif
        real4 pos = posq[atom];
        const real charge = PME_STRENGTH(atom, pos);
        APPLY_PERIODIC_TO_POS(pos)
        const real3 t = pmeGridCoordinates(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
        const int3 gridIndex = pmeGridIndex(t);
        const real3 dr = (real3) (t.x-(int) t.x, t.y-(int) t.y, t.z-(int) t.z);
        pmeComputeBSplines(dr, data, ddata);
        int zindex[PME_ORDER];
        for (int iz = 0; iz < PME_ORDER; iz++) {
            zindex[iz] = gridIndex.z+iz;
            zindex[iz] -= (zindex[iz] >= GRID_SIZE_Z ? GRID_SIZE_Z : 0);
        }
        real3 force = (real3) 0;
#ifdef PME_SPREAD_SLABS
        // CPU form: the sums factored axis by axis (a z column first, then
        // the columns of an x plane, then the planes), in scalar running
        // sums, which keeps the vector force out of the inner loop's
        // dependency chain and needs a third of the products.
        for (int ix = 0; ix < PME_ORDER; ix++) {
            int xindex = gridIndex.x+ix;
            xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
            real planeY = 0, planeDY = 0, planeDZ = 0;
            for (int iy = 0; iy < PME_ORDER; iy++) {
                int yindex = gridIndex.y+iy;
                yindex -= (yindex >= GRID_SIZE_Y ? GRID_SIZE_Y : 0);
                const int base = (xindex*GRID_SIZE_Y+yindex)*GRID_SIZE_Z;
                real column = 0, columnDZ = 0;
                for (int iz = 0; iz < PME_ORDER; iz++) {
                    const real gridValue = pmeGrid[base+zindex[iz]];
                    column += data[iz].z*gridValue;
                    columnDZ += ddata[iz].z*gridValue;
                }
                planeY += data[iy].y*column;
                planeDY += ddata[iy].y*column;
                planeDZ += data[iy].y*columnDZ;
            }
            force.x += ddata[ix].x*planeY;
            force.y += data[ix].x*planeDY;
            force.z += data[ix].x*planeDZ;
        }
#else
        for (int ix = 0; ix < PME_ORDER; ix++) {
            int xindex = gridIndex.x+ix;
            xindex -= (xindex >= GRID_SIZE_X ? GRID_SIZE_X : 0);
            const real dx = data[ix].x, ddx = ddata[ix].x;
            for (int iy = 0; iy < PME_ORDER; iy++) {
                int yindex = gridIndex.y+iy;
                yindex -= (yindex >= GRID_SIZE_Y ? GRID_SIZE_Y : 0);
                const real dy = data[iy].y, ddy = ddata[iy].y;
                const int base = (xindex*GRID_SIZE_Y+yindex)*GRID_SIZE_Z;
                for (int iz = 0; iz < PME_ORDER; iz++) {
                    const real gridValue = pmeGrid[base+zindex[iz]];
                    force.x += ddx*dy*data[iz].z*gridValue;
                    force.y += dx*ddy*data[iz].z*gridValue;
                    force.z += dx*dy*ddata[iz].z*gridValue;
                }
            }
        }
#endif
        PME_STORE_FORCE
    }
#endif
#ifdef PME_FORCE_COPIES
    if (ownCopy) {
        mem_fence(CLK_GLOBAL_MEM_FENCE);
        atomic_xchg(&pairForceCopyLocks[copyIndex], 0);
    }
#endif
}

/** Adds forces computed on the host (4 floats per atom) to the fixed-point buffer. */
KERNEL void addForces(GLOBAL const float4* RESTRICT forces, GLOBAL mm_ulong* RESTRICT forceBuffers) {
    for (int atom = GLOBAL_ID; atom < NUM_ATOMS; atom += GLOBAL_SIZE) {
        const float4 f = forces[atom];
        forceBuffers[atom] += (mm_ulong) realToFixedPoint(f.x);
        forceBuffers[atom+PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(f.y);
        forceBuffers[atom+2*PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(f.z);
    }
}

/** Folds the energies of the separate PME queue into the context's energy buffer. */
KERNEL void addEnergy(GLOBAL const mixed* RESTRICT pmeEnergyBuffer, GLOBAL mixed* RESTRICT energyBuffer, int bufferSize) {
    for (int i = GLOBAL_ID; i < bufferSize; i += GLOBAL_SIZE)
        energyBuffer[i] += pmeEnergyBuffer[i];
}
