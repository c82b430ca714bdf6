/*
 * Particle-mesh Ewald of the AMOEBA multipoles and induced dipoles, PME
 * order 5.
 *
 * Grids: point (x, y, z) is element (x*GRID_SIZE_Y + y)*GRID_SIZE_Z + z. The
 * complex grid carries in .x the density of the permanent multipoles or of
 * the d induced dipoles and in .y that of the p induced dipoles; the
 * fixed-point spreading grid holds the two parts as consecutive 64-bit values
 * (value x 2^32) per point.
 *
 * Fractional potentials (phi, phid, phip, phidp) are stored by component:
 * component k of atom m at m + k*NUM_ATOMS, in the order 000, 100, 010, 001,
 * 200, 020, 002, 110, 101, 011, 300, 030, 003, 210, 201, 120, 021, 102, 012,
 * 111 (derivative orders along the three grid axes). Cartesian potentials
 * (cphi) hold 10 values per atom: potential, x, y, z, xx, yy, zz, xy, xz, yz.
 *
 * fracToCart[i][j] = GRID_SIZE_j * recipBoxVec_i[j] is the derivative of grid
 * coordinate j by Cartesian coordinate i. Each work item builds it itself.
 *
 * With HIPPO defined the kernels take HIPPO's arrays: the charge is the core
 * plus the valence charge, the lab quadrupole comes in five arrays (xx, xy,
 * xz, yy, yz), there is one set of induced dipoles, and the grid is real (one
 * value per point, one 64-bit value per point when spreading) with the
 * half-complex spectrum of a real-to-complex transform: GRID_SIZE_X x
 * GRID_SIZE_Y x (GRID_SIZE_Z/2+1) values, element (kx*GRID_SIZE_Y + ky)*
 * (GRID_SIZE_Z/2+1) + kz. The potentials of the extrapolated dipoles of
 * order j (first 10 components) are kept at 10*NUM_ATOMS*j + m + k*NUM_ATOMS.
 */

#ifdef HIPPO
#define GRID_STRIDE 1
#define SPECTRUM_SIZE_Z (GRID_SIZE_Z/2+1)
typedef real PmeGridValue;
#define LAB_QUADRUPOLE_PARAMS __global const real* restrict labQXX, __global const real* restrict labQXY, \
        __global const real* restrict labQXZ, __global const real* restrict labQYY, __global const real* restrict labQYZ
#define LAB_QUADRUPOLE_ARGS labQXX, labQXY, labQXZ, labQYY, labQYZ
#define CHARGE_PARAMS , __global const real* restrict coreCharge, __global const real* restrict valenceCharge
#define ATOM_CHARGE(atom) (coreCharge[atom]+valenceCharge[atom])

/* The lab quadrupole (xx, xy, xz, yy, yz) of an atom. */
inline void loadLabQuadrupole(int atom, LAB_QUADRUPOLE_PARAMS, real Q[5]) {
    Q[0] = labQXX[atom];
    Q[1] = labQXY[atom];
    Q[2] = labQXZ[atom];
    Q[3] = labQYY[atom];
    Q[4] = labQYZ[atom];
}
#else
#define GRID_STRIDE 2
#define SPECTRUM_SIZE_Z GRID_SIZE_Z
typedef real2 PmeGridValue;
#define LAB_QUADRUPOLE_PARAMS __global const real* restrict labQuadrupole
#define LAB_QUADRUPOLE_ARGS labQuadrupole
#define CHARGE_PARAMS
#define ATOM_CHARGE(atom) (posq[atom].w)

inline void loadLabQuadrupole(int atom, LAB_QUADRUPOLE_PARAMS, real Q[5]) {
    for (int k = 0; k < 5; k++)
        Q[k] = labQuadrupole[5*atom+k];
}
#endif

#define FRAC_TO_CART_ARGS real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ

inline void computeFracToCart(real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, real fracToCart[3][3]) {
    const real4 r[3] = {recipBoxVecX, recipBoxVecY, recipBoxVecZ};
    for (int i = 0; i < 3; i++) {
        fracToCart[i][0] = GRID_SIZE_X*r[i].x;
        fracToCart[i][1] = GRID_SIZE_Y*r[i].y;
        fracToCart[i][2] = GRID_SIZE_Z*r[i].z;
    }
}

/* Raises a row of cardinal B-spline values of order k (k entries) to order k+1. */
inline void raiseSplineOrder(real* row, int k, real w) {
    real previous = 0;
    for (int i = 0; i <= k; i++) {
        const real current = (i < k ? row[i] : 0);
        row[i] = ((w+k-i)*previous+(i+1-w)*current)/k;
        previous = current;
    }
}

/* Differences a row of k entries into k+1 entries: the derivative of the next order. */
inline void differenceSplineRow(real* row, int k) {
    real previous = 0;
    for (int i = 0; i <= k; i++) {
        const real current = (i < k ? row[i] : 0);
        row[i] = previous-current;
        previous = current;
    }
}

/*
 * The order-5 B-spline at the five grid points of one axis for offset w in
 * [0, 1) from the point at or below the atom: (value, first, second, third
 * derivative) per point, point 0 the farthest below.
 */
inline void computeBSplinePoint(real4 theta[PME_ORDER], real w) {
    real row[PME_ORDER], d1[PME_ORDER], d2[PME_ORDER], d3[PME_ORDER];
    row[0] = 1-w;
    row[1] = w;
    d3[0] = row[0];
    d3[1] = row[1];
    raiseSplineOrder(row, 2, w);
    for (int i = 0; i < 3; i++)
        d2[i] = row[i];
    raiseSplineOrder(row, 3, w);
    for (int i = 0; i < 4; i++)
        d1[i] = row[i];
    raiseSplineOrder(row, 4, w);
    differenceSplineRow(d1, 4);
    differenceSplineRow(d2, 3);
    differenceSplineRow(d2, 4);
    differenceSplineRow(d3, 2);
    differenceSplineRow(d3, 3);
    differenceSplineRow(d3, 4);
    for (int i = 0; i < PME_ORDER; i++)
        theta[i] = (real4) (row[i], d1[i], d2[i], d3[i]);
}

/*
 * The first grid index and spline coefficients of one axis for fractional
 * coordinate u (in cell lengths, any value). The index lies in
 * [0, gridSize); index + i needs at most one subtraction of gridSize because
 * every grid dimension is at least PME_ORDER.
 */
inline int computeAxisSpline(real u, int gridSize, real4 theta[PME_ORDER]) {
    const real fr = gridSize*(u-floor(u));
    int ifr = (int) floor(fr);
    const real w = fr-ifr;
    int igrid = ifr-PME_ORDER+1;
    if (igrid < 0)
        igrid += gridSize;
    if (igrid >= gridSize)
        igrid -= gridSize;
    computeBSplinePoint(theta, w);
    return igrid;
}

/* Grid indices and splines of an atom along x, y and z. */
inline int3 computeAtomSplines(real4 pos, FRAC_TO_CART_ARGS, real4 thetaX[PME_ORDER], real4 thetaY[PME_ORDER],
        real4 thetaZ[PME_ORDER]) {
    const real ux = pos.x*recipBoxVecX.x+pos.y*recipBoxVecY.x+pos.z*recipBoxVecZ.x;
    const real uy = pos.y*recipBoxVecY.y+pos.z*recipBoxVecZ.y;
    const real uz = pos.z*recipBoxVecZ.z;
    return (int3) (computeAxisSpline(ux, GRID_SIZE_X, thetaX), computeAxisSpline(uy, GRID_SIZE_Y, thetaY),
                   computeAxisSpline(uz, GRID_SIZE_Z, thetaZ));
}

inline int wrapIndex(int index, int gridSize) {
    return (index >= gridSize ? index-gridSize : index);
}

/*
 * Adds a value to the .x (part 0) or .y (part 1) of a grid point of the
 * fixed-point spreading grid (HIPPO: to the one value of the point, part 0).
 * Spreading is always in fixed point (the sums are then independent of the
 * order of the atoms).
 */
#ifndef USE_FIXED_POINT_CHARGE_SPREADING
#error "The multipole PME program spreads in fixed point only"
#endif
#define GRID_TYPE mm_ulong
inline void addToGrid(__global mm_ulong* restrict grid, int index, int part, real value) {
    ATOMIC_ADD(&grid[GRID_STRIDE*index+part], (mm_ulong) realToFixedPoint(value));
}

/* Cartesian vector v to fractional components: sum_i v_i fracToCart[i][j]. */
inline real3 toFractional(real3 v, real fracToCart[3][3]) {
    return (real3) (v.x*fracToCart[0][0]+v.y*fracToCart[1][0]+v.z*fracToCart[2][0],
                    v.x*fracToCart[0][1]+v.y*fracToCart[1][1]+v.z*fracToCart[2][1],
                    v.x*fracToCart[0][2]+v.y*fracToCart[1][2]+v.z*fracToCart[2][2]);
}

/* Cartesian gradient of fractional first derivatives g: sum_j fracToCart[i][j] g_j. */
inline real3 toCartesian(real3 g, real fracToCart[3][3]) {
    return (real3) (fracToCart[0][0]*g.x+fracToCart[0][1]*g.y+fracToCart[0][2]*g.z,
                    fracToCart[1][0]*g.x+fracToCart[1][1]*g.y+fracToCart[1][2]*g.z,
                    fracToCart[2][0]*g.x+fracToCart[2][1]*g.y+fracToCart[2][2]*g.z);
}

/*
 * Lab-frame dipoles (3 per atom) and quadrupoles (xx, xy, xz, yy, yz per
 * atom) to fractional coordinates: the dipole as the coefficients of the
 * first grid derivatives, the quadrupole (6 per atom: xx, xy, xz, yy, yz,
 * zz) as the coefficients of the second grid derivatives, off-diagonal ones
 * counting both orders.
 */
__kernel void transformMultipolesToFractionalCoordinates(__global const real* restrict labDipole,
        LAB_QUADRUPOLE_PARAMS, __global real* restrict fracDipole, __global real* restrict fracQuadrupole,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    const int i1[6] = {0, 0, 0, 1, 1, 2}, i2[6] = {0, 1, 2, 1, 2, 2};
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real3 d = toFractional((real3) (labDipole[3*atom], labDipole[3*atom+1], labDipole[3*atom+2]), fracToCart);
        fracDipole[3*atom] = d.x;
        fracDipole[3*atom+1] = d.y;
        fracDipole[3*atom+2] = d.z;
        real q[5];
        loadLabQuadrupole(atom, LAB_QUADRUPOLE_ARGS, q);
        const real Q[3][3] = {{q[0], q[1], q[2]}, {q[1], q[3], q[4]}, {q[2], q[4], -(q[0]+q[3])}};
        for (int k = 0; k < 6; k++) {
            const int j = i1[k], l = i2[k];
            real sum = 0;
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++)
                    sum += Q[a][b]*fracToCart[a][j]*fracToCart[b][l];
            fracQuadrupole[6*atom+k] = (j == l ? sum : 2*sum);
        }
    }
}

/*
 * The Cartesian second derivatives (xx, yy, zz, xy, xz, yz) of the potential
 * whose second fractional derivatives are components 4-9 (200, 020, 002,
 * 110, 101, 011) of phi, stored by component.
 */
inline void cartesianSecondDerivatives(__global const real* restrict phi, int atom, real fracToCart[3][3], real out[6]) {
    const real h00 = phi[atom+4*NUM_ATOMS], h11 = phi[atom+5*NUM_ATOMS], h22 = phi[atom+6*NUM_ATOMS];
    const real h01 = phi[atom+7*NUM_ATOMS], h02 = phi[atom+8*NUM_ATOMS], h12 = phi[atom+9*NUM_ATOMS];
    const real H[3][3] = {{h00, h01, h02}, {h01, h11, h12}, {h02, h12, h22}};
    const int i1[6] = {0, 1, 2, 0, 0, 1}, i2[6] = {0, 1, 2, 1, 2, 2};
    for (int k = 0; k < 6; k++) {
        real sum = 0;
        for (int j = 0; j < 3; j++)
            for (int l = 0; l < 3; l++)
                sum += fracToCart[i1[k]][j]*fracToCart[i2[k]][l]*H[j][l];
        out[k] = sum;
    }
}

/* The Cartesian potential, field derivatives and second derivatives of 10 fractional components (stored by component). */
__kernel void transformPotentialToCartesianCoordinates(__global const real* restrict fphi, __global real* restrict cphi,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        cphi[10*atom] = fphi[atom];
        const real3 g = toCartesian((real3) (fphi[atom+NUM_ATOMS], fphi[atom+2*NUM_ATOMS], fphi[atom+3*NUM_ATOMS]), fracToCart);
        cphi[10*atom+1] = g.x;
        cphi[10*atom+2] = g.y;
        cphi[10*atom+3] = g.z;
        real second[6];
        cartesianSecondDerivatives(fphi, atom, fracToCart, second);
        for (int k = 0; k < 6; k++)
            cphi[10*atom+4+k] = second[k];
    }
}

__kernel void gridSpreadFixedMultipoles(__global const real4* restrict posq, __global const real* restrict fracDipole,
        __global const real* restrict fracQuadrupole, __global GRID_TYPE* restrict pmeGrid CHARGE_PARAMS,
        real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, FRAC_TO_CART_ARGS) {
    real4 thetaX[PME_ORDER], thetaY[PME_ORDER], thetaZ[PME_ORDER];
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real4 pos = posq[atom];
        const int3 first = computeAtomSplines(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ, thetaX, thetaY, thetaZ);
        const real q = ATOM_CHARGE(atom);
        const real dx = fracDipole[3*atom], dy = fracDipole[3*atom+1], dz = fracDipole[3*atom+2];
        const real qxx = fracQuadrupole[6*atom], qxy = fracQuadrupole[6*atom+1], qxz = fracQuadrupole[6*atom+2];
        const real qyy = fracQuadrupole[6*atom+3], qyz = fracQuadrupole[6*atom+4], qzz = fracQuadrupole[6*atom+5];
        for (int ix = 0; ix < PME_ORDER; ix++) {
            const int x = wrapIndex(first.x+ix, GRID_SIZE_X);
            const real4 t = thetaX[ix];
            for (int iy = 0; iy < PME_ORDER; iy++) {
                const int y = wrapIndex(first.y+iy, GRID_SIZE_Y);
                const real4 u = thetaY[iy];
                const real term0 = q*t.x*u.x+dy*t.x*u.y+qyy*t.x*u.z+dx*t.y*u.x+qxy*t.y*u.y+qxx*t.z*u.x;
                const real term1 = dz*t.x*u.x+qyz*t.x*u.y+qxz*t.y*u.x;
                const real term2 = qzz*t.x*u.x;
                for (int iz = 0; iz < PME_ORDER; iz++) {
                    const int z = wrapIndex(first.z+iz, GRID_SIZE_Z);
                    const real4 v = thetaZ[iz];
                    addToGrid(pmeGrid, (x*GRID_SIZE_Y+y)*GRID_SIZE_Z+z, 0, term0*v.x+term1*v.y+term2*v.z);
                }
            }
        }
    }
}

/* The induced dipoles on the grid: d into part 0, p into part 1 (HIPPO: its one set into the real grid). */
__kernel void gridSpreadInducedDipoles(__global const real4* restrict posq, __global const real* restrict inducedDipole,
#ifndef HIPPO
        __global const real* restrict inducedDipolePolar,
#endif
        __global GRID_TYPE* restrict pmeGrid, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    real4 thetaX[PME_ORDER], thetaY[PME_ORDER], thetaZ[PME_ORDER];
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real4 pos = posq[atom];
        const int3 first = computeAtomSplines(pos, recipBoxVecX, recipBoxVecY, recipBoxVecZ, thetaX, thetaY, thetaZ);
        const real3 d = toFractional((real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]), fracToCart);
#ifndef HIPPO
        const real3 p = toFractional((real3) (inducedDipolePolar[3*atom], inducedDipolePolar[3*atom+1],
                                              inducedDipolePolar[3*atom+2]), fracToCart);
#endif
        for (int ix = 0; ix < PME_ORDER; ix++) {
            const int x = wrapIndex(first.x+ix, GRID_SIZE_X);
            const real4 t = thetaX[ix];
            for (int iy = 0; iy < PME_ORDER; iy++) {
                const int y = wrapIndex(first.y+iy, GRID_SIZE_Y);
                const real4 u = thetaY[iy];
                const real term01 = d.y*t.x*u.y+d.x*t.y*u.x, term11 = d.z*t.x*u.x;
#ifndef HIPPO
                const real term02 = p.y*t.x*u.y+p.x*t.y*u.x, term12 = p.z*t.x*u.x;
#endif
                for (int iz = 0; iz < PME_ORDER; iz++) {
                    const int z = wrapIndex(first.z+iz, GRID_SIZE_Z);
                    const real4 v = thetaZ[iz];
                    const int index = (x*GRID_SIZE_Y+y)*GRID_SIZE_Z+z;
                    addToGrid(pmeGrid, index, 0, term01*v.x+term11*v.y);
#ifndef HIPPO
                    addToGrid(pmeGrid, index, 1, term02*v.x+term12*v.y);
#endif
                }
            }
        }
    }
}

/* The fixed-point grid to reals, value by value (both parts of every point; HIPPO: one value per point). */
__kernel void finishSpreadCharge(__global const mm_long* restrict pmeGridLong, __global real* restrict pmeGrid) {
    const real scale = 1/(real) 0x100000000;
    for (int index = get_global_id(0); index < GRID_STRIDE*GRID_SIZE_X*GRID_SIZE_Y*GRID_SIZE_Z; index += get_global_size(0))
        pmeGrid[index] = scale*pmeGridLong[index];
}

/*
 * The spectrum times exp(-pi^2 m^2/alpha^2)/(pi V m^2 B(m)), m the
 * reciprocal lattice vector and B the product of the three axes' B-spline
 * moduli; the m = 0 term is removed. HIPPO's half-complex spectrum holds the
 * z indices 0 ... GRID_SIZE_Z/2 only.
 */
__kernel void reciprocalConvolution(__global real2* restrict pmeGrid, __global const real* restrict pmeBsplineModuliX,
        __global const real* restrict pmeBsplineModuliY, __global const real* restrict pmeBsplineModuliZ,
        real4 periodicBoxSize, FRAC_TO_CART_ARGS) {
    const unsigned int gridSize = GRID_SIZE_X*GRID_SIZE_Y*SPECTRUM_SIZE_Z;
    const real expFactor = M_PI*M_PI/(EWALD_ALPHA*EWALD_ALPHA);
    const real scaleFactor = 1/(M_PI*periodicBoxSize.x*periodicBoxSize.y*periodicBoxSize.z);
    for (unsigned int index = get_global_id(0); index < gridSize; index += get_global_size(0)) {
        const int kx = index/(GRID_SIZE_Y*SPECTRUM_SIZE_Z);
        const int remainder = index-kx*GRID_SIZE_Y*SPECTRUM_SIZE_Z;
        const int ky = remainder/SPECTRUM_SIZE_Z;
        const int kz = remainder-ky*SPECTRUM_SIZE_Z;
        if (kx == 0 && ky == 0 && kz == 0) {
            pmeGrid[index] = (real2) (0, 0);
            continue;
        }
        const int mx = (kx < (GRID_SIZE_X+1)/2 ? kx : kx-GRID_SIZE_X);
        const int my = (ky < (GRID_SIZE_Y+1)/2 ? ky : ky-GRID_SIZE_Y);
        const int mz = (kz < (GRID_SIZE_Z+1)/2 ? kz : kz-GRID_SIZE_Z);
        const real hx = mx*recipBoxVecX.x;
        const real hy = mx*recipBoxVecY.x+my*recipBoxVecY.y;
        const real hz = mx*recipBoxVecZ.x+my*recipBoxVecZ.y+mz*recipBoxVecZ.z;
        const real m2 = hx*hx+hy*hy+hz*hz;
        const real denom = m2*pmeBsplineModuliX[kx]*pmeBsplineModuliY[ky]*pmeBsplineModuliZ[kz];
        pmeGrid[index] *= scaleFactor*EXP(-expFactor*m2)/denom;
    }
}

/*
 * The potential and its derivatives up to third order at an atom from one
 * part (0 = .x, 1 = .y) of the complex grid (HIPPO: the real grid, part 0),
 * 20 values in fractional order.
 */
inline void computePotentialAtAtom(__global const PmeGridValue* restrict pmeGrid, int part, int3 first, real4 thetaX[PME_ORDER],
        real4 thetaY[PME_ORDER], real4 thetaZ[PME_ORDER], real phi[20]) {
    for (int k = 0; k < 20; k++)
        phi[k] = 0;
    __global const real* grid = (__global const real*) pmeGrid;
    for (int ix = 0; ix < PME_ORDER; ix++) {
        const int x = wrapIndex(first.x+ix, GRID_SIZE_X);
        const real4 t = thetaX[ix];
        real ty[10];
        for (int k = 0; k < 10; k++)
            ty[k] = 0;
        for (int iy = 0; iy < PME_ORDER; iy++) {
            const int y = wrapIndex(first.y+iy, GRID_SIZE_Y);
            const real4 u = thetaY[iy];
            real4 tz = (real4) 0;
            for (int iz = 0; iz < PME_ORDER; iz++) {
                const int z = wrapIndex(first.z+iz, GRID_SIZE_Z);
                tz += grid[GRID_STRIDE*((x*GRID_SIZE_Y+y)*GRID_SIZE_Z+z)+part]*thetaZ[iz];
            }
            // Products over y and z, by derivative orders (y, z).
            ty[0] += tz.x*u.x;   // 00
            ty[1] += tz.x*u.y;   // 10
            ty[2] += tz.y*u.x;   // 01
            ty[3] += tz.x*u.z;   // 20
            ty[4] += tz.z*u.x;   // 02
            ty[5] += tz.y*u.y;   // 11
            ty[6] += tz.x*u.w;   // 30
            ty[7] += tz.w*u.x;   // 03
            ty[8] += tz.y*u.z;   // 21
            ty[9] += tz.z*u.y;   // 12
        }
        phi[0] += t.x*ty[0];
        phi[1] += t.y*ty[0];
        phi[2] += t.x*ty[1];
        phi[3] += t.x*ty[2];
        phi[4] += t.z*ty[0];
        phi[5] += t.x*ty[3];
        phi[6] += t.x*ty[4];
        phi[7] += t.y*ty[1];
        phi[8] += t.y*ty[2];
        phi[9] += t.x*ty[5];
        phi[10] += t.w*ty[0];
        phi[11] += t.x*ty[6];
        phi[12] += t.x*ty[7];
        phi[13] += t.z*ty[1];
        phi[14] += t.z*ty[2];
        phi[15] += t.y*ty[3];
        phi[16] += t.x*ty[8];
        phi[17] += t.y*ty[4];
        phi[18] += t.x*ty[9];
        phi[19] += t.y*ty[5];
    }
}

/* Stores a vector as fixed point into a per-atom buffer (blocks of PADDED_NUM_ATOMS). */
inline void storeVector(__global mm_long* restrict buffer, int atom, real3 value) {
    buffer[atom] = realToFixedPoint(value.x);
    buffer[atom+PADDED_NUM_ATOMS] = realToFixedPoint(value.y);
    buffer[atom+2*PADDED_NUM_ATOMS] = realToFixedPoint(value.z);
}

inline void addVector(__global mm_long* restrict buffer, int atom, real3 value) {
    buffer[atom] += realToFixedPoint(value.x);
    buffer[atom+PADDED_NUM_ATOMS] += realToFixedPoint(value.y);
    buffer[atom+2*PADDED_NUM_ATOMS] += realToFixedPoint(value.z);
}

/*
 * The reciprocal potential of the permanent multipoles, and the reciprocal
 * plus self field (4/3 alpha^3/sqrt(pi) times the own dipole) stored into
 * both field buffers (HIPPO: the one field buffer), which the real-space
 * field kernel then adds to.
 */
__kernel void computeFixedPotentialFromGrid(__global const PmeGridValue* restrict pmeGrid, __global real* restrict phi,
        __global mm_long* restrict fieldBuffers,
#ifndef HIPPO
        __global mm_long* restrict fieldPolarBuffers,
#endif
        __global const real4* restrict posq,
        __global const real* restrict labDipole, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    real4 thetaX[PME_ORDER], thetaY[PME_ORDER], thetaZ[PME_ORDER];
    const real dipoleScale = (4/(real) 3)*(EWALD_ALPHA*EWALD_ALPHA*EWALD_ALPHA)/SQRT_PI;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int3 first = computeAtomSplines(posq[atom], recipBoxVecX, recipBoxVecY, recipBoxVecZ, thetaX, thetaY, thetaZ);
        real p[20];
        computePotentialAtAtom(pmeGrid, 0, first, thetaX, thetaY, thetaZ, p);
        for (int k = 0; k < 20; k++)
            phi[atom+k*NUM_ATOMS] = p[k];
        const real3 dipole = (real3) (labDipole[3*atom], labDipole[3*atom+1], labDipole[3*atom+2]);
        const real3 field = dipoleScale*dipole-toCartesian((real3) (p[1], p[2], p[3]), fracToCart);
        storeVector(fieldBuffers, atom, field);
#ifndef HIPPO
        storeVector(fieldPolarBuffers, atom, field);
#endif
    }
}

#ifdef HIPPO
/*
 * The reciprocal potential of the induced dipoles of extrapolation order
 * `order`: all 20 components into phidp, the first 10 also into that order's
 * block of extrapolatedPhi.
 */
__kernel void computeInducedPotentialFromGrid(__global const real* restrict pmeGrid, __global real* restrict extrapolatedPhi,
        int order, __global real* restrict phidp, __global const real4* restrict posq, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, FRAC_TO_CART_ARGS) {
    real4 thetaX[PME_ORDER], thetaY[PME_ORDER], thetaZ[PME_ORDER];
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int3 first = computeAtomSplines(posq[atom], recipBoxVecX, recipBoxVecY, recipBoxVecZ, thetaX, thetaY, thetaZ);
        real p[20];
        computePotentialAtAtom(pmeGrid, 0, first, thetaX, thetaY, thetaZ, p);
        for (int k = 0; k < 20; k++)
            phidp[atom+k*NUM_ATOMS] = p[k];
        for (int k = 0; k < 10; k++)
            extrapolatedPhi[10*NUM_ATOMS*order+atom+k*NUM_ATOMS] = p[k];
    }
}
#else
/*
 * The reciprocal potentials of the induced dipoles: from .x (d) the first
 * and second derivatives into phid, from .y (p) into phip (their component 0
 * is 0), and all 20 components of the sum into phidp.
 */
__kernel void computeInducedPotentialFromGrid(__global const real2* restrict pmeGrid, __global real* restrict phid,
        __global real* restrict phip, __global real* restrict phidp, __global const real4* restrict posq,
        real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, FRAC_TO_CART_ARGS) {
    real4 thetaX[PME_ORDER], thetaY[PME_ORDER], thetaZ[PME_ORDER];
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int3 first = computeAtomSplines(posq[atom], recipBoxVecX, recipBoxVecY, recipBoxVecZ, thetaX, thetaY, thetaZ);
        real pd[20], pp[20];
        computePotentialAtAtom(pmeGrid, 0, first, thetaX, thetaY, thetaZ, pd);
        computePotentialAtAtom(pmeGrid, 1, first, thetaX, thetaY, thetaZ, pp);
        phid[atom] = 0;
        phip[atom] = 0;
        for (int k = 1; k < 10; k++) {
            phid[atom+k*NUM_ATOMS] = pd[k];
            phip[atom+k*NUM_ATOMS] = pp[k];
        }
        for (int k = 0; k < 20; k++)
            phidp[atom+k*NUM_ATOMS] = pd[k]+pp[k];
    }
}
#endif

/* Grid-derivative components (in fractional order) of the derivatives along u, v and w of the first 10 components. */
__constant int derivative1[10] = {1, 4, 7, 8, 10, 15, 17, 13, 14, 19};
__constant int derivative2[10] = {2, 7, 5, 9, 13, 11, 18, 15, 19, 16};
__constant int derivative3[10] = {3, 8, 9, 6, 14, 16, 12, 19, 17, 18};

/* The fractional multipole (q, dipole x y z, quadrupole xx yy zz xy xz yz) of an atom. */
inline void loadFractionalMultipole(int atom, real charge, __global const real* restrict fracDipole,
        __global const real* restrict fracQuadrupole, real F[10]) {
    F[0] = charge;
    for (int c = 0; c < 3; c++)
        F[1+c] = fracDipole[3*atom+c];
    F[4] = fracQuadrupole[6*atom];
    F[5] = fracQuadrupole[6*atom+3];
    F[6] = fracQuadrupole[6*atom+5];
    F[7] = fracQuadrupole[6*atom+1];
    F[8] = fracQuadrupole[6*atom+2];
    F[9] = fracQuadrupole[6*atom+4];
}

/* The torque on the permanent multipole of an atom in the Cartesian potential c (10 values), times scale. */
inline real3 computeMultipoleTorque(int atom, __global const real* restrict labDipole, LAB_QUADRUPOLE_PARAMS,
        __global const real* restrict cphi, real scale) {
    real Q[5];
    loadLabQuadrupole(atom, LAB_QUADRUPOLE_ARGS, Q);
    const real M1 = labDipole[3*atom], M2 = labDipole[3*atom+1], M3 = labDipole[3*atom+2];
    const real M4 = Q[0], M5 = Q[3], M6 = -(M4+M5);
    const real M7 = 2*Q[1], M8 = 2*Q[2], M9 = 2*Q[4];
    real c[10];
    for (int k = 0; k < 10; k++)
        c[k] = cphi[10*atom+k];
    return scale*(real3) (M3*c[2]-M2*c[3]+2*(M6-M5)*c[9]+M8*c[7]+M9*c[5]-M7*c[8]-M9*c[6],
                          M1*c[3]-M3*c[1]+2*(M4-M6)*c[8]+M7*c[9]+M8*c[6]-M8*c[4]-M9*c[7],
                          M2*c[1]-M1*c[2]+2*(M5-M4)*c[7]+M7*c[4]+M9*c[8]-M7*c[5]-M8*c[9]);
}

/*
 * Reciprocal energy, forces and torques of the permanent multipoles. The
 * torques are stored (the real-space kernels add to them afterwards); the
 * forces are subtracted from the force buffer by the one work item of the
 * atom.
 */
__kernel void computeFixedMultipoleForceAndEnergy(__global const real4* restrict posq, __global mm_long* restrict forceBuffers,
        __global mm_long* restrict torqueBuffers, __global mixed* restrict energyBuffer, __global const real* restrict labDipole
        CHARGE_PARAMS, LAB_QUADRUPOLE_PARAMS, __global const real* restrict fracDipole,
        __global const real* restrict fracQuadrupole, __global const real* restrict phi, __global const real* restrict cphi,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    mixed energy = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        storeVector(torqueBuffers, atom, computeMultipoleTorque(atom, labDipole, LAB_QUADRUPOLE_ARGS, cphi, EPSILON_FACTOR));
        real F[10];
        loadFractionalMultipole(atom, ATOM_CHARGE(atom), fracDipole, fracQuadrupole, F);
        real3 f = (real3) 0;
        for (int k = 0; k < 10; k++) {
            energy += F[k]*phi[atom+k*NUM_ATOMS];
            f.x += F[k]*phi[atom+derivative1[k]*NUM_ATOMS];
            f.y += F[k]*phi[atom+derivative2[k]*NUM_ATOMS];
            f.z += F[k]*phi[atom+derivative3[k]*NUM_ATOMS];
        }
        addVector(forceBuffers, atom, -EPSILON_FACTOR*toCartesian(f, fracToCart));
    }
    energyBuffer[get_global_id(0)] += 0.5f*EPSILON_FACTOR*energy;
}

#ifdef HIPPO
/*
 * Reciprocal forces and torques of the induced dipoles (the polarization
 * energy is formed elsewhere): the induced dipoles in the permanent
 * potential, the multipoles in the induced potential (phidp; its Cartesian
 * form in cphi gives the torques, which are added), and the response of the
 * extrapolated dipoles, pairs of iterates (m, j) weighted by the coefficient
 * sum of order j+m+1: the dipoles of iterate m in the potential of iterate j.
 */
__kernel void computeInducedDipoleForceAndEnergy(__global const real4* restrict posq, __global mm_long* restrict forceBuffers,
        __global mm_long* restrict torqueBuffers, __global mixed* restrict energyBuffer, __global const real* restrict labDipole
        CHARGE_PARAMS, __global const real* restrict extrapolatedDipole, __global const real* restrict extrapolatedPhi,
        LAB_QUADRUPOLE_PARAMS, __global const real* restrict fracDipole, __global const real* restrict fracQuadrupole,
        __global const real* restrict inducedDipole, __global const real* restrict phi, __global const real* restrict phidp,
        __global const real* restrict cphi, FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    const real scale = EPSILON_FACTOR;
    const real coeff[] = {EXTRAPOLATION_COEFFICIENTS_SUM};
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        addVector(torqueBuffers, atom, computeMultipoleTorque(atom, labDipole, LAB_QUADRUPOLE_ARGS, cphi, scale));
        const real3 d3 = toFractional((real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]), fracToCart);
        const real d[3] = {d3.x, d3.y, d3.z};
        real3 f = (real3) 0;
        for (int k = 0; k < 3; k++) {
            f.x += d[k]*phi[atom+derivative1[k+1]*NUM_ATOMS];
            f.y += d[k]*phi[atom+derivative2[k+1]*NUM_ATOMS];
            f.z += d[k]*phi[atom+derivative3[k+1]*NUM_ATOMS];
        }
        real F[10];
        loadFractionalMultipole(atom, ATOM_CHARGE(atom), fracDipole, fracQuadrupole, F);
        for (int k = 0; k < 10; k++) {
            f.x += F[k]*phidp[atom+derivative1[k]*NUM_ATOMS];
            f.y += F[k]*phidp[atom+derivative2[k]*NUM_ATOMS];
            f.z += F[k]*phidp[atom+derivative3[k]*NUM_ATOMS];
        }
        for (int j = 0; j < MAX_EXTRAPOLATION_ORDER-1; j++) {
            __global const real* E = &extrapolatedPhi[10*NUM_ATOMS*j+atom];
            for (int m = 0; m < MAX_EXTRAPOLATION_ORDER-1-j; m++) {
                const int base = 3*(m*NUM_ATOMS+atom);
                const real3 p3 = toFractional((real3) (extrapolatedDipole[base], extrapolatedDipole[base+1],
                                                       extrapolatedDipole[base+2]), fracToCart);
                const real p[3] = {p3.x, p3.y, p3.z};
                real3 g = (real3) 0;
                for (int c = 0; c < 3; c++) {
                    g.x += p[c]*E[derivative1[c+1]*NUM_ATOMS];
                    g.y += p[c]*E[derivative2[c+1]*NUM_ATOMS];
                    g.z += p[c]*E[derivative3[c+1]*NUM_ATOMS];
                }
                f += coeff[j+m+1]*g;
            }
        }
        addVector(forceBuffers, atom, -scale*toCartesian(f, fracToCart));
    }
}
#else
/*
 * Reciprocal energy, forces and torques of the induced dipoles: the
 * polarization energy 1/4 (d + p) . grad phi of the permanent potential, the
 * forces on the induced dipoles in the permanent potential and on the
 * multipoles in the induced potential (phidp), with mutual polarization also
 * the induced-induced forces; the torques are added.
 */
__kernel void computeInducedDipoleForceAndEnergy(__global const real4* restrict posq, __global mm_long* restrict forceBuffers,
        __global mm_long* restrict torqueBuffers, __global mixed* restrict energyBuffer, __global const real* restrict labDipole,
        __global const real* restrict labQuadrupole, __global const real* restrict fracDipole,
        __global const real* restrict fracQuadrupole, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const real* restrict phi, __global const real* restrict phid,
        __global const real* restrict phip, __global const real* restrict phidp, __global const real* restrict cphi,
        FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    const real scale = EPSILON_FACTOR/2;
    mixed energy = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        addVector(torqueBuffers, atom, computeMultipoleTorque(atom, labDipole, LAB_QUADRUPOLE_ARGS, cphi, scale));
        const real3 d3 = toFractional((real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]), fracToCart);
        const real3 p3 = toFractional((real3) (inducedDipolePolar[3*atom], inducedDipolePolar[3*atom+1],
                                               inducedDipolePolar[3*atom+2]), fracToCart);
        const real d[3] = {d3.x, d3.y, d3.z}, p[3] = {p3.x, p3.y, p3.z};
        real3 f = (real3) 0;
        for (int k = 0; k < 3; k++) {
            const int j1 = derivative1[k+1], j2 = derivative2[k+1], j3 = derivative3[k+1];
            const real sum = d[k]+p[k];
            energy += sum*phi[atom+(k+1)*NUM_ATOMS];
            f.x += sum*phi[atom+j1*NUM_ATOMS];
            f.y += sum*phi[atom+j2*NUM_ATOMS];
            f.z += sum*phi[atom+j3*NUM_ATOMS];
#ifdef MUTUAL_POLARIZATION
            f.x += d[k]*phip[atom+j1*NUM_ATOMS]+p[k]*phid[atom+j1*NUM_ATOMS];
            f.y += d[k]*phip[atom+j2*NUM_ATOMS]+p[k]*phid[atom+j2*NUM_ATOMS];
            f.z += d[k]*phip[atom+j3*NUM_ATOMS]+p[k]*phid[atom+j3*NUM_ATOMS];
#endif
        }
        real F[10];
        loadFractionalMultipole(atom, posq[atom].w, fracDipole, fracQuadrupole, F);
        for (int k = 0; k < 10; k++) {
            f.x += F[k]*phidp[atom+derivative1[k]*NUM_ATOMS];
            f.y += F[k]*phidp[atom+derivative2[k]*NUM_ATOMS];
            f.z += F[k]*phidp[atom+derivative3[k]*NUM_ATOMS];
        }
        addVector(forceBuffers, atom, -scale*toCartesian(f, fracToCart));
    }
    energyBuffer[get_global_id(0)] += 0.25f*EPSILON_FACTOR*energy;
}
#endif

#ifndef DIRECT_POLARIZATION
/* The reciprocal plus self field of one induced-dipole set added to its field buffer. */
inline void addInducedField(__global mm_long* restrict field, __global const real* restrict phi,
        __global const real* restrict dipole, int atom, real fracToCart[3][3]) {
    const real selfScale = (4/(real) 3)*(EWALD_ALPHA*EWALD_ALPHA*EWALD_ALPHA)/SQRT_PI;
    const real3 mu = (real3) (dipole[3*atom], dipole[3*atom+1], dipole[3*atom+2]);
    const real3 gradient = toCartesian((real3) (phi[atom+NUM_ATOMS], phi[atom+2*NUM_ATOMS], phi[atom+3*NUM_ATOMS]), fracToCart);
    addVector(field, atom, selfScale*mu-gradient);
}

#ifdef EXTRAPOLATED_POLARIZATION
/* Minus the Cartesian second derivatives (xx, yy, zz, xy, xz, yz) of the potential, added atomically. */
inline void addFieldGradient(__global mm_ulong* restrict gradient, __global const real* restrict phi, int atom,
        real fracToCart[3][3]) {
    real second[6];
    cartesianSecondDerivatives(phi, atom, fracToCart, second);
    for (int k = 0; k < 6; k++)
        ATOMIC_ADD(&gradient[6*atom+k], (mm_ulong) realToFixedPoint(-second[k]));
}
#endif

#ifdef HIPPO
/* The reciprocal plus self field of the induced dipoles (potential phidp) added to the induced field. */
__kernel void recordInducedFieldDipoles(__global const real* restrict phidp, __global mm_long* restrict inducedField,
        __global const real* restrict inducedDipole, FRAC_TO_CART_ARGS) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0))
        addInducedField(inducedField, phidp, inducedDipole, atom, fracToCart);
}
#else
__kernel void recordInducedFieldDipoles(__global const real* restrict phid, __global const real* restrict phip,
        __global mm_long* restrict inducedField, __global mm_long* restrict inducedFieldPolar,
        __global const real* restrict inducedDipole, __global const real* restrict inducedDipolePolar, FRAC_TO_CART_ARGS
#ifdef EXTRAPOLATED_POLARIZATION
        , __global mm_ulong* restrict fieldGradient, __global mm_ulong* restrict fieldGradientPolar
#endif
        ) {
    real fracToCart[3][3];
    computeFracToCart(recipBoxVecX, recipBoxVecY, recipBoxVecZ, fracToCart);
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        addInducedField(inducedField, phid, inducedDipole, atom, fracToCart);
        addInducedField(inducedFieldPolar, phip, inducedDipolePolar, atom, fracToCart);
#ifdef EXTRAPOLATED_POLARIZATION
        addFieldGradient(fieldGradient, phid, atom, fracToCart);
        addFieldGradient(fieldGradientPolar, phip, atom, fracToCart);
#endif
    }
}
#endif
#endif

#ifdef HIPPO
/*
 * The Ewald self terms: the torque of the self field of the induced dipoles
 * on the permanent dipoles, and each work item's share of the self energy of
 * the charges, dipoles and quadrupoles (Qzz = -(Qxx+Qyy)) and of the
 * dispersion PME (+ alpha_d^6 c6^2/12 per atom).
 */
__kernel void calculateSelfEnergyAndTorque(__global mm_long* restrict torqueBuffers, __global mixed* restrict energyBuffer,
        __global const real* restrict labDipole, __global const real* restrict coreCharge, __global const real* restrict valenceCharge,
        __global const real* restrict c6, __global const real* restrict inducedDipole, LAB_QUADRUPOLE_PARAMS) {
    const real torqueScale = 4*EPSILON_FACTOR*EWALD_ALPHA*EWALD_ALPHA*EWALD_ALPHA/(3*SQRT_PI);
    mixed cii = 0, dii = 0, qii = 0, c6ii = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real3 dipole = (real3) (labDipole[3*atom], labDipole[3*atom+1], labDipole[3*atom+2]);
        const real3 induced = (real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]);
        addVector(torqueBuffers, atom, torqueScale*cross(dipole, induced));
        const real q = coreCharge[atom]+valenceCharge[atom];
        real Q[5];
        loadLabQuadrupole(atom, LAB_QUADRUPOLE_ARGS, Q);
        const real qzz = -(Q[0]+Q[3]);
        cii += q*q;
        dii += dot(dipole, dipole);
        qii += Q[0]*Q[0]+Q[3]*Q[3]+qzz*qzz+2*(Q[1]*Q[1]+Q[2]*Q[2]+Q[4]*Q[4]);
        c6ii += c6[atom]*c6[atom];
    }
    const mixed alpha = EWALD_ALPHA, t = 2*alpha*alpha;
    const mixed alpha2 = DISPERSION_EWALD_ALPHA*DISPERSION_EWALD_ALPHA;
    energyBuffer[get_global_id(0)] += -(EPSILON_FACTOR*alpha/SQRT_PI)*(cii+t*(dii/3+2*t*qii/5))+alpha2*alpha2*alpha2*c6ii/12;
}
#endif
