/**
 * CPU devices: the reciprocal convolution of PME fused with the x passes of
 * the 3-D FFT on both sides of it, so that the forward x pass, the
 * convolution (with its energy) and the backward x pass take one launch.
 *
 * The text follows pme.cl (for the convolution factor and the PME defines)
 * and fft3D_cpu.cl compiled with FFT_FUNCTIONS_ONLY and the defines of the
 * real-to-complex plan of the PME grid (for vec, LANES, XSIZE, YSIZE, ZOUT,
 * PERM_X, the load and store helpers and transformLinesX). VarnFFT3D's
 * execFusedLinesX launches it between the plane passes of the two
 * directions: on entry `data` holds the half spectrum transformed along z
 * and y only, on exit the convolved spectrum transformed back along x.
 *
 * Each work item takes LANES adjacent kz of one ky (the shape of the x
 * passes): it transforms its x lines forward, multiplies each point by the
 * factor of reciprocalConvolution (the k = 0 term of the electrostatic grid
 * kept as it is), and transforms them back along x in place. The energy
 * 1/2 sum over the full grid of factor*|value|^2 (gridEvaluateEnergy) is
 * summed over the half spectrum instead: a point with 0 < kz and 2 kz <
 * GRID_SIZE_Z stands for itself and its conjugate, so it counts twice.
 */

#ifdef USE_MIXED_ENERGY_LANES
typedef double16 energyLanes;
#define convert_energyLanes convert_double16
#else
typedef vec energyLanes;
#define convert_energyLanes(x) (x)
#endif

PME_DEFINE_ETERM(pmeEtermLanes, vec)

/** Sum of the lanes of v, in mixed. */
inline mixed sumEnergyLanes(energyLanes v) {
    mixed sum = 0;
#define ADD(l) sum += v.l;
    ADD(s0) ADD(s1) ADD(s2) ADD(s3) ADD(s4) ADD(s5) ADD(s6) ADD(s7)
#if LANES == 16
    ADD(s8) ADD(s9) ADD(sa) ADD(sb) ADD(sc) ADD(sd) ADD(se) ADD(sf)
#endif
#undef ADD
    return sum;
}

KERNEL void reciprocalConvolutionLinesX(GLOBAL real* RESTRICT data, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms,
        GLOBAL const real* RESTRICT pmeBsplineModuliX, GLOBAL const real* RESTRICT pmeBsplineModuliY,
        GLOBAL const real* RESTRICT pmeBsplineModuliZ, real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ,
        GLOBAL mixed* RESTRICT energyBuffer, int includeEnergy) {
    const int runs = (ZOUT+LANES-1)/LANES;
    vec re[XSIZE], im[XSIZE], convolvedRe[XSIZE], convolvedIm[XSIZE];
#if LANES == 16
    const vec lane = (vec) (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#else
    const vec lane = (vec) (0, 1, 2, 3, 4, 5, 6, 7);
#endif
    energyLanes energy = 0;
    for (int index = GLOBAL_ID; index < YSIZE*runs; index += GLOBAL_SIZE) {
        const int ky = index/runs;
        const int k0 = (index-ky*runs)*LANES;
        const int count = min(LANES, ZOUT-k0);
        for (int p = 0; p < XSIZE; p++)
            loadComplexRun(data+2*((perms[PERM_X+p]*YSIZE+ky)*ZOUT+k0), count, &re[p], &im[p]);
        transformLinesX(re, im, twiddles, (real) -1);

        // What the lanes share along x: their kz, ky and z moduli, and their
        // weights in the energy (0 for lanes past the end of the row).
        const vec kz = lane+(real) k0;
        const vec mz = (kz < (vec) ((GRID_SIZE_Z+1)/2) ? kz : kz-(vec) GRID_SIZE_Z);
        const vec inRow = (kz < (vec) ZOUT ? (vec) 1 : (vec) 0);
        const vec bz = (kz < (vec) ZOUT ? gatherLanes(pmeBsplineModuliZ+k0, 1, count) : (vec) 1);
        vec weight = (kz == (vec) 0 || 2*kz == (vec) GRID_SIZE_Z ? (vec) 1 : (vec) 2)*inRow;
        const int my = (ky < (GRID_SIZE_Y+1)/2) ? ky : (ky-GRID_SIZE_Y);
        const real by = pmeBsplineModuliY[ky];

        // The factors are applied while the lines go back into load order.
        for (int p = 0; p < XSIZE; p++) {
            const int kx = perms[PERM_X+p];
            const int mx = (kx < (GRID_SIZE_X+1)/2) ? kx : (kx-GRID_SIZE_X);
            const real mhx = mx*recipBoxVecX.x;
            const real mhy = mx*recipBoxVecY.x+my*recipBoxVecY.y;
            const vec mhz = (mx*recipBoxVecZ.x+my*recipBoxVecZ.y)+mz*recipBoxVecZ.z;
            const vec m2 = mhx*mhx+mhy*mhy+mhz*mhz;
            const vec b = (pmeBsplineModuliX[kx]*by)*bz;
            vec eterm = pmeEtermLanes(m2, b, recipBoxVecX, recipBoxVecY, recipBoxVecZ);
            vec energyWeight = weight;
#ifndef USE_LJPME
            if (kx == 0 && ky == 0 && k0 == 0) {
                eterm.s0 = 1;
                energyWeight.s0 = 0;
            }
#endif
            const vec valueRe = re[kx], valueIm = im[kx];
            if (includeEnergy) {
                const vec term = eterm*(valueRe*valueRe+valueIm*valueIm);
                energy += convert_energyLanes(energyWeight == (vec) 0 ? (vec) 0 : energyWeight*term);
            }
            convolvedRe[p] = valueRe*eterm;
            convolvedIm[p] = valueIm*eterm;
        }
        transformLinesX(convolvedRe, convolvedIm, twiddles, (real) 1);
        for (int x = 0; x < XSIZE; x++)
            storeComplexRun(data+2*((x*YSIZE+ky)*ZOUT+k0), count, convolvedRe[x], convolvedIm[x]);
    }
    if (includeEnergy) {
#if defined(USE_PME_STREAM) && !defined(USE_LJPME)
        // The separate queue's own buffer: its first writer of the evaluation.
        energyBuffer[GLOBAL_ID] = 0.5f*sumEnergyLanes(energy);
#else
        energyBuffer[GLOBAL_ID] += 0.5f*sumEnergyLanes(energy);
#endif
    }
}

/**
 * gridSpreadCharge's slab form followed, in the same work item, by the
 * forward z and y passes of the FFT over the slab's own x planes: a slab's
 * planes are complete once its work item has spread into them (no other item
 * writes them), so the plane passes need no launch of their own and find the
 * planes still in cache. Arguments 0-11 are those of gridSpreadCharge (the
 * real grid `pmeGrid` is the transform's input); `spectrum`, `twiddles` and
 * `perms` are set by VarnFFT3D::setPlanesForwardArgs. The arithmetic is that
 * of gridSpreadCharge followed by fftPlanesForward (the same functions), and
 * each output value is written by one work item, so the result does not
 * depend on the slab count or the timing.
 */
KERNEL void gridSpreadChargePlanesForward(GLOBAL const real4* RESTRICT posq, GLOBAL real* RESTRICT pmeGrid,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ,
        real4 recipBoxVecX, real4 recipBoxVecY, real4 recipBoxVecZ, GLOBAL const int2* RESTRICT pmeAtomGridIndex, PME_STRENGTH_ARG,
        GLOBAL real* RESTRICT spectrum, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms) {
    (void) pmeAtomGridIndex;
    for (int slab = GLOBAL_ID; slab < PME_SPREAD_SLABS; slab += GLOBAL_SIZE) {
        pmeSpreadSlab(slab, posq, pmeGrid, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ,
                recipBoxVecX, recipBoxVecY, recipBoxVecZ, PME_STRENGTH_NAME);
        const int x1 = ((slab+1)*GRID_SIZE_X)/PME_SPREAD_SLABS;
        for (int x = (slab*GRID_SIZE_X)/PME_SPREAD_SLABS; x < x1; x++)
            planeForward(x, pmeGrid, spectrum, twiddles, perms);
    }
}
