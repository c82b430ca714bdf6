/*
 * WCA implicit-solvent dispersion: the solvent dispersion that each atom's
 * scaled sphere (radius SHCTD x R) displaces from every other atom, in closed
 * form over spherical shells around the atom that feels it. The solvent is
 * water oxygen (density AWATER) and hydrogen (density 2 AWATER); each atom
 * meets them through the WCA-split potential, -emix inside rmix and
 * emix (rmix^14/s^14 - 2 rmix^7/s^7) beyond.
 *
 * Tiles: all block pairs (x, y), y <= x, numbered row by row; each warp of 32
 * work items takes a contiguous range of them. Lane t holds atom 32x + t in
 * private memory and atom 32y + t in local memory. Forces are added in 64-bit
 * fixed point (value x 2^32); the pair energy, with the sign and the density
 * applied, goes to the energy buffer.
 */

#define TILE_SIZE 32

typedef struct {
    real x, y, z;
    real fx, fy, fz;
    float radius, epsilon;
} WcaAtomData;

/** The mixing values of an atom with the two solvent sites. */
inline void wcaMixing(float radius, float epsilon, real* emixo, real* emixh, real* rmixo, real* rmixh) {
    const real r = radius;
    const real eps = epsilon;
    const real r2 = r*r;
    const real r3 = r2*r;
    const real rootO = SQRT((real) EPSO)+SQRT(eps);
    const real rootH = SQRT((real) EPSH)+SQRT(eps);
    *emixo = (rootO == 0 ? (real) 0 : 4*EPSO*eps/(rootO*rootO));
    *emixh = (rootH == 0 ? (real) 0 : 4*EPSH*eps/(rootH*rootH));
    *rmixo = 2*(RMINO*RMINO*RMINO+r3)/(RMINO*RMINO+r2);
    *rmixh = 2*(RMINH*RMINH*RMINH+r3)/(RMINH*RMINH+r2);
}

/*
 * The part of an integral over the sphere of radius sk at distance r that
 * lies between the shells l and u around the atom, weighted by the constant
 * inner potential (T), by s^-7 (T6) and by s^-14 (T12); the d* helpers are
 * the derivatives with respect to r of the limit terms, for a fixed limit
 * (A, C, E) and for the limit r - sk (B, D, G).
 */
inline real wcaA(real x, real r, real sk2) {
    return x*x*(-x*x+2*(r*r+sk2));
}

inline real wcaB(real x, real r, real sk2) {
    return x*(-x*x*x+4*x*x*r-6*x*r*r+2*x*sk2+4*r*r*r-4*r*sk2);
}

inline real wcaC(real x, real r, real sk2) {
    const real x2 = x*x;
    return (-5*x2+3*r*r+3*sk2)/(x2*x2*x);
}

inline real wcaD(real x, real r, real sk2) {
    const real x2 = x*x;
    return (5*x2*x-33*x*r*r-3*x*sk2+15*(x2*r+r*r*r-r*sk2))/(x2*x2*x2);
}

inline real wcaE(real x, real r, real sk2) {
    const real x2 = x*x;
    const real x6 = x2*x2*x2;
    return (6*x2-5*r*r-5*sk2)/(x6*x6);
}

inline real wcaG(real x, real r, real sk2) {
    const real x2 = x*x;
    const real x6 = x2*x2*x2;
    return (6*x2*x-125*x*r*r-5*x*sk2+60*(x2*r+r*r*r-r*sk2))/(x6*x6*x);
}

/** x^n for the small fixed powers of the closed forms. */
inline real wcaPow5(real x) {
    const real x2 = x*x;
    return x2*x2*x;
}

/**
 * The one-sided term of atom i (radius ri, its mixing values) against the
 * scaled sphere of atom k (radius rk) at d = pos_k - pos_i: returns the
 * removed solvent integral (before the factor -AWATER) and sets dSum to its
 * derivative with respect to r.
 */
inline real wcaOneSided(real r2, real ri, real rk, real emixo, real emixh, real rmixo, real rmixh, real* dSum) {
    *dSum = 0;
    if (r2 <= 0)
        return 0;
    const real r = SQRT(r2);
    const real sk = rk*SHCTD;
    if (ri >= r+sk)
        return 0;
    const real sk2 = sk*sk;
    const real rmax = max(ri, r-sk);
    const bool inner = (ri > r-sk);
    const real pi = M_PI;
    real sum = 0;
    real de = 0;

    /* Inner regions: the constant part of the potential, oxygen then hydrogen (twice the density). */
    for (int site = 0; site < 2; site++) {
        const real rmix = (site == 0 ? rmixo : rmixh);
        const real emix = (site == 0 ? emixo : 2*emixh);
        const real l = rmax;
        const real u = min(r+sk, rmix);
        if (l < rmix) {
            const real l2 = l*l, u2 = u*u;
            const real t = pi/(12*r)*(3*(l2*l2-u2*u2)-8*r*(l2*l-u2*u)+6*(r2-sk2)*(l2-u2));
            const real dl = (inner ? wcaA(l, r, sk2) : wcaB(l, r, sk2));
            const real du = (r+sk > rmix ? -wcaA(u, r, sk2) : -wcaB(u, r, sk2));
            sum -= emix*t;
            de -= emix*pi*(dl+du)/(4*r2);
        }
    }

    /* Outer regions: the r^-7 and r^-14 parts beyond rmix. */
    for (int site = 0; site < 2; site++) {
        const real rmix = (site == 0 ? rmixo : rmixh);
        const real emix = (site == 0 ? emixo : emixh);
        const real u = r+sk;
        if (u > rmix) {
            const real l = max(rmax, rmix);
            const bool outer = (inner || rmax < rmix);
            const real rmix7 = rmix*rmix*rmix*rmix*rmix*rmix*rmix;
            const real a = emix*rmix7;
            const real l5 = wcaPow5(l), u5 = wcaPow5(u);
            const real ul = u*l;
            const real t6 = 4*pi/(120*r*l5*u5)*(15*ul*r*(u*u*u*u-l*l*l*l)-10*ul*ul*(u*u*u-l*l*l)+6*(sk2-r2)*(u5-l5));
            const real dl6 = (outer ? -wcaC(l, r, sk2) : wcaD(l, r, sk2));
            const real du6 = -wcaD(u, r, sk2);
            const real l10 = l5*l5, u10 = u5*u5;
            const real l11 = l10*l, u11 = u10*u;
            const real l12 = l11*l, u12 = u11*u;
            const real t12 = 4*pi/(2640*r*l12*u12)*(120*ul*r*(u11-l11)-66*ul*ul*(u10-l10)+55*(sk2-r2)*(u12-l12));
            const real dl12 = (outer ? wcaE(l, r, sk2) : wcaG(l, r, sk2));
            const real du12 = -wcaG(u, r, sk2);
            /* Oxygen counts once, hydrogen twice (its density). */
            const real weight = (site == 0 ? 1 : 2);
            sum += weight*(a*rmix7*t12-2*a*t6);
            de -= weight*2*a*pi*(dl6+du6)/(15*r2);
            de += weight*a*rmix7*pi*(dl12+du12)/(60*r2);
        }
    }
    *dSum = de;
    return sum;
}

__kernel void computeWCAForce(__global mm_ulong* restrict forceBuffers, __global mixed* restrict energyBuffer,
        __global const real4* restrict posq, unsigned int startTileIndex, unsigned int numTileIndices,
        __global const float2* restrict radiusEpsilon) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local WcaAtomData localData[THREAD_BLOCK_SIZE];
    mixed energy = 0;
    const unsigned int firstTile = startTileIndex+(unsigned int) (((mm_ulong) warp*numTileIndices)/totalWarps);
    const unsigned int lastTile = startTileIndex+(unsigned int) (((mm_ulong) (warp+1)*numTileIndices)/totalWarps);
    for (unsigned int pos = firstTile; pos < lastTile; pos++) {
        /* Tile index -> block pair (x, y), y <= x, numbered row by row. */
        const real nb = NUM_BLOCKS+0.5f;
        int y = (int) floor(nb-SQRT(nb*nb-2*(real) pos));
        int x = (int) pos-y*NUM_BLOCKS+y*(y+1)/2;
        if (x < y || x >= NUM_BLOCKS) {
            y += (x < y ? -1 : 1);
            x = (int) pos-y*NUM_BLOCKS+y*(y+1)/2;
        }
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        const real4 pos1 = posq[atom1];
        const float2 params1 = radiusEpsilon[atom1];
        real emixo, emixh, rmixo, rmixh;
        wcaMixing(params1.x, params1.y, &emixo, &emixh, &rmixo, &rmixh);
        real4 force = (real4) 0;
        const unsigned int j0 = y*TILE_SIZE+tgx;
        const real4 pos2 = posq[j0];
        const float2 params2 = radiusEpsilon[j0];
        localData[get_local_id(0)].x = pos2.x;
        localData[get_local_id(0)].y = pos2.y;
        localData[get_local_id(0)].z = pos2.z;
        localData[get_local_id(0)].fx = 0;
        localData[get_local_id(0)].fy = 0;
        localData[get_local_id(0)].fz = 0;
        localData[get_local_id(0)].radius = params2.x;
        localData[get_local_id(0)].epsilon = params2.y;
        SYNC_WARPS;
        const real scale = (x == y ? 0.5f : 1.0f);
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int tj = (tgx+j) & (TILE_SIZE-1);
            const unsigned int atom2 = y*TILE_SIZE+tj;
            if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                const unsigned int local2 = tbx+tj;
                const real3 d = (real3) (localData[local2].x-pos1.x, localData[local2].y-pos1.y, localData[local2].z-pos1.z);
                const real r2 = dot(d, d);
                const real invR = (r2 > 0 ? RSQRT(r2) : (real) 0);
                real dSum;
                /* Atom 1 feels the solvent that atom 2's sphere displaces. */
                real e = wcaOneSided(r2, params1.x, localData[local2].radius, emixo, emixh, rmixo, rmixh, &dSum);
                real3 f = d*(dSum*(-AWATER)*invR);
                force.xyz += f;
                localData[local2].fx -= f.x;
                localData[local2].fy -= f.y;
                localData[local2].fz -= f.z;
                energy += scale*e;
                /* Atom 2 feels the solvent that atom 1's sphere displaces. */
                real emixo2, emixh2, rmixo2, rmixh2;
                wcaMixing(localData[local2].radius, localData[local2].epsilon, &emixo2, &emixh2, &rmixo2, &rmixh2);
                e = wcaOneSided(r2, localData[local2].radius, params1.x, emixo2, emixh2, rmixo2, rmixh2, &dSum);
                /* The term depends on r only: it pulls both atoms along d in the same sense as the first term. */
                f = d*(dSum*(-AWATER)*invR);
                force.xyz += f;
                localData[local2].fx -= f.x;
                localData[local2].fy -= f.y;
                localData[local2].fz -= f.z;
                energy += scale*e;
            }
            SYNC_WARPS;
        }
        ATOMIC_ADD(&forceBuffers[atom1], (mm_ulong) realToFixedPoint(force.x));
        ATOMIC_ADD(&forceBuffers[atom1+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.y));
        ATOMIC_ADD(&forceBuffers[atom1+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(force.z));
        if (x != y) {
            ATOMIC_ADD(&forceBuffers[j0], (mm_ulong) realToFixedPoint(localData[get_local_id(0)].fx));
            ATOMIC_ADD(&forceBuffers[j0+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[get_local_id(0)].fy));
            ATOMIC_ADD(&forceBuffers[j0+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(localData[get_local_id(0)].fz));
        }
        SYNC_WARPS;
    }
    energyBuffer[get_global_id(0)] -= AWATER*energy;
}
