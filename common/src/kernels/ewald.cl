// The device-independent form of this text: its energy is declared and
// stored by the text itself, not through the prelude's DECLARE_ENERGY and
// STORE_ENERGY, which the platform's own form of it uses.

/**
 * Direct reciprocal-space Ewald sums over the wave vectors
 * k = 2 pi (rx/Lx, ry/Ly, rz/Lz). cosSinSum holds the structure factor
 * S(k) = sum q exp(i k.r) of every k of the flat index space
 * rx in [0, 2 KMAX_X - 1), ry, rz in [-(KMAX - 1), KMAX - 1].
 */

/** The complex product of a and b. */
inline real2 multofReal2(real2 a, real2 b) {
    return (real2) (a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);
}

KERNEL void calculateEwaldCosSinSums(GLOBAL mixed* RESTRICT energyBuffer, GLOBAL const real4* RESTRICT posq, GLOBAL real2* RESTRICT cosSinSum, real4 periodicBoxSize) {
    const unsigned int ksizex = 2*KMAX_X-1;
    const unsigned int ksizey = 2*KMAX_Y-1;
    const unsigned int ksizez = 2*KMAX_Z-1;
    const unsigned int totalK = ksizex*ksizey*ksizez;
    const real4 reciprocalBoxSize = (real4) (2*((real) M_PI)/periodicBoxSize.x, 2*((real) M_PI)/periodicBoxSize.y, 2*((real) M_PI)/periodicBoxSize.z, 0);
    const real reciprocalCoefficient = ONE_4PI_EPS0*4*((real) M_PI)/(periodicBoxSize.x*periodicBoxSize.y*periodicBoxSize.z);
    unsigned int index = GLOBAL_ID;
    // The half of the rx = 0 plane with ry < 0, and ry = 0 with rz <= 0, is
    // the mirror image of the other half and is skipped.
    while (index < (KMAX_Y-1)*ksizez+KMAX_Z)
        index += GLOBAL_SIZE;
    mixed energy = 0;
    while (index < totalK) {
        const int rx = index/(ksizey*ksizez);
        const int remainder = index-rx*ksizey*ksizez;
        const int ry = remainder/ksizez - (KMAX_Y-1);
        const int rz = remainder - (remainder/ksizez)*ksizez - (KMAX_Z-1);
        const real kx = rx*reciprocalBoxSize.x;
        const real ky = ry*reciprocalBoxSize.y;
        const real kz = rz*reciprocalBoxSize.z;
        real2 sum = (real2) (0, 0);
        for (int atom = 0; atom < NUM_ATOMS; atom++) {
            const real4 apos = posq[atom];
            const real phasex = apos.x*kx, phasey = apos.y*ky, phasez = apos.z*kz;
            const real2 tab_xy = multofReal2((real2) (cos(phasex), sin(phasex)), (real2) (cos(phasey), sin(phasey)));
            const real2 structureFactor = multofReal2(tab_xy, (real2) (cos(phasez), sin(phasez)));
            sum += apos.w*structureFactor;
        }
        cosSinSum[index] = sum;
        const real k2 = kx*kx + ky*ky + kz*kz;
        const real ak = exp(k2*EXP_COEFFICIENT)/k2;
        energy += reciprocalCoefficient*ak*(sum.x*sum.x + sum.y*sum.y);
        index += GLOBAL_SIZE;
    }
    energyBuffer[GLOBAL_ID] += energy;
}

KERNEL void calculateEwaldForces(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL const real4* RESTRICT posq, GLOBAL const real2* RESTRICT cosSinSum, real4 periodicBoxSize) {
    const unsigned int ksizey = 2*KMAX_Y-1;
    const unsigned int ksizez = 2*KMAX_Z-1;
    const real4 reciprocalBoxSize = (real4) (2*((real) M_PI)/periodicBoxSize.x, 2*((real) M_PI)/periodicBoxSize.y, 2*((real) M_PI)/periodicBoxSize.z, 0);
    const real reciprocalCoefficient = ONE_4PI_EPS0*4*((real) M_PI)/(periodicBoxSize.x*periodicBoxSize.y*periodicBoxSize.z);
    for (int atom = GLOBAL_ID; atom < NUM_ATOMS; atom += GLOBAL_SIZE) {
        real3 force = (real3) (0, 0, 0);
        const real4 apos = posq[atom];
        // The half space rx > 0, or rx = 0 and ry > 0, or rx = ry = 0 and rz > 0.
        int lowry = 0;
        int lowrz = 1;
        for (int rx = 0; rx < KMAX_X; rx++) {
            const real kx = rx*reciprocalBoxSize.x;
            const real phasex = apos.x*kx;
            const real2 tab_x = (real2) (cos(phasex), sin(phasex));
            for (int ry = lowry; ry < KMAX_Y; ry++) {
                const real ky = ry*reciprocalBoxSize.y;
                const real phasey = apos.y*ky;
                const real2 tab_xy = multofReal2(tab_x, (real2) (cos(phasey), sin(phasey)));
                for (int rz = lowrz; rz < KMAX_Z; rz++) {
                    const real kz = rz*reciprocalBoxSize.z;
                    const int index = rx*ksizey*ksizez + (ry+KMAX_Y-1)*ksizez + (rz+KMAX_Z-1);
                    const real phasez = apos.z*kz;
                    const real2 structureFactor = multofReal2(tab_xy, (real2) (cos(phasez), sin(phasez)));
                    const real k2 = kx*kx + ky*ky + kz*kz;
                    const real ak = exp(k2*EXP_COEFFICIENT)/k2;
                    const real2 sum = cosSinSum[index];
                    const real dEdR = 2*reciprocalCoefficient*ak*apos.w*(sum.x*structureFactor.y - sum.y*structureFactor.x);
                    force.x += dEdR*kx;
                    force.y += dEdR*ky;
                    force.z += dEdR*kz;
                }
                lowrz = 1-KMAX_Z;
            }
            lowry = 1-KMAX_Y;
        }
        // Each atom belongs to one work item: plain addition suffices.
        forceBuffers[atom] += (mm_ulong) realToFixedPoint(force.x);
        forceBuffers[atom+PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(force.y);
        forceBuffers[atom+2*PADDED_NUM_ATOMS] += (mm_ulong) realToFixedPoint(force.z);
    }
}
