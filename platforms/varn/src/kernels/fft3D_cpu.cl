/**
 * 3-D FFT for CPU devices: mixed-radix in-place decimation in time on whole
 * lines held in private memory, LANES lines at a time in the lanes of a
 * vector type, so every butterfly is vector arithmetic.
 *
 * Layouts as in VarnFFT3D: element (x, y, z) at (x*YSIZE + y)*ZSIZE + z; the
 * spectrum of a real-to-complex transform keeps kz = 0 ... ZSIZE/2 only, at
 * (x*YSIZE + y)*ZOUT + kz (ZOUT = ZSIZE/2+1, else ZOUT = ZSIZE). Complex
 * values are interleaved (re, im) pairs of `real`.
 *
 * A transform takes two launches. Forward: fftPlanesForward transforms every
 * x plane of `in` along z, then along y, into `out` (one work item per plane,
 * the plane stays in cache); fftLinesXForward then transforms `out` along x
 * in place (one work item per LANES adjacent kz of one y). Backward runs the
 * same passes in the reverse order: along x in place in `in`, then per plane
 * along y in place in `in` and along z from `in` into `out`.
 *
 * The real axis packs two real lines into one complex line (the first into
 * the real part, the second into the imaginary part): one complex transform
 * serves both, and the two half spectra are separated (or, backward, joined)
 * through the Hermitian symmetry. Backward, the imaginary parts of the kz = 0
 * and kz = ZSIZE/2 terms are taken as zero: they contribute only to the
 * imaginary part of the result, which a real transform drops.
 *
 * With FFT_FUNCTIONS_ONLY defined the text holds the functions (the vector
 * helpers, transformLinesX and the plane passes) and no kernel, for a program
 * that fuses the x passes of both directions with an operation on the
 * spectrum between them (VarnFFT3D::execFusedLinesX), or the forward plane
 * passes with the producer of the planes.
 *
 * Defines: XSIZE, YSIZE, ZSIZE, ZOUT, REAL_TO_COMPLEX (0 or 1), LANES (8 or
 * 16); STAGES_X, STAGES_Y, STAGES_Z: the passes of each axis as a sequence of
 * STAGE(radix, span, twiddle offset, size); PERM_X, PERM_Y, PERM_Z: offsets
 * of each axis's load order in `perms`. The host computes in double
 * precision the twiddles (cos, sin of 2 pi j q / (span radix), at offset +
 * j*(radix-1) + q-1 of a stage) and, for radices above 5, the roots of unity
 * of the radix (cos, sin of 2 pi t / radix). Twiddles are applied with the
 * transform's sign: -1 forward, exp(-2 pi i ...), +1 backward.
 */

#if LANES == 16
typedef float16 vec;
#define VLOAD vload16
#define VSTORE vstore16
#elif LANES == 8
#ifdef USE_DOUBLE_LANES
typedef double8 vec;
#else
typedef float8 vec;
#endif
#define VLOAD vload8
#define VSTORE vstore8
#else
#error "LANES must be 8 or 16"
#endif

/**
 * Lane l of the result is p[l*stride] for l < count, 0 beyond. The vector is
 * built from its elements directly: going through a private array would
 * store lanes one by one and load them back as one vector, which stalls.
 */
inline vec gatherLanes(GLOBAL const real* p, int stride, int count) {
#define AT(l) ((l) < count ? p[(l)*stride] : (real) 0)
#if LANES == 16
    return (vec) (AT(0), AT(1), AT(2), AT(3), AT(4), AT(5), AT(6), AT(7),
                  AT(8), AT(9), AT(10), AT(11), AT(12), AT(13), AT(14), AT(15));
#else
    return (vec) (AT(0), AT(1), AT(2), AT(3), AT(4), AT(5), AT(6), AT(7));
#endif
#undef AT
}

/** Stores lanes l < count of v to p[l*stride]. */
inline void scatterLanes(vec v, GLOBAL real* p, int stride, int count) {
#define PUT(l, lane) if ((l) < count) p[(l)*stride] = v.lane;
    PUT(0, s0) PUT(1, s1) PUT(2, s2) PUT(3, s3) PUT(4, s4) PUT(5, s5) PUT(6, s6) PUT(7, s7)
#if LANES == 16
    PUT(8, s8) PUT(9, s9) PUT(10, sa) PUT(11, sb) PUT(12, sc) PUT(13, sd) PUT(14, se) PUT(15, sf)
#endif
#undef PUT
}

#if LANES == 16
#define LANE_BITS 4
#define REVERSE_LANE(i) ((((i)&1)<<3) | (((i)&2)<<1) | (((i)&4)>>1) | (((i)&8)>>3))
#else
#define LANE_BITS 3
#define REVERSE_LANE(i) ((((i)&1)<<2) | ((i)&2) | (((i)&4)>>2))
#endif

/**
 * Transposes a LANES x LANES tile in registers, with the indices of both axes
 * bit-reversed: element c of t[r] ends as element REVERSE_LANE(r) of
 * t[REVERSE_LANE(c)]. Each round takes the even elements of t[i] and
 * t[i+LANES/2] into t[2i] and the odd ones into t[2i+1]; LANE_BITS rounds
 * move every row bit into the lane index and back, reversed.
 */
inline void transposeTile(vec* t) {
    _Pragma("unroll")
    for (int round = 0; round < LANE_BITS; round++) {
        vec u[LANES];
        _Pragma("unroll")
        for (int i = 0; i < LANES/2; i++) {
            u[2*i] = (vec) (t[i].even, t[i+LANES/2].even);
            u[2*i+1] = (vec) (t[i].odd, t[i+LANES/2].odd);
        }
        _Pragma("unroll")
        for (int i = 0; i < LANES; i++)
            t[i] = u[i];
    }
}

#if ZSIZE >= LANES
/**
 * LANES elements from each of count rows of p (row stride `stride`, rows
 * l >= count read as 0) as columns: element c of every row goes to the lanes
 * of t[REVERSE_LANE(c)], row l in lane l.
 */
inline void loadColumnTile(GLOBAL const real* p, int stride, int count, vec* t) {
    _Pragma("unroll")
    for (int s = 0; s < LANES; s++) {
        const int l = REVERSE_LANE(s);
        t[s] = (l < count ? VLOAD(0, p+l*stride) : (vec) 0);
    }
    transposeTile(t);
}

/**
 * The reverse: lane l of t[REVERSE_LANE(c)] goes to element c of row l of p,
 * for the rows l < count; t is overwritten.
 */
inline void storeColumnTile(vec* t, GLOBAL real* p, int stride, int count) {
    transposeTile(t);
    _Pragma("unroll")
    for (int l = 0; l < LANES; l++)
        if (l < count)
            VSTORE(t[REVERSE_LANE(l)], 0, p+l*stride);
}

/*
 * The z passes below read and write whole rows in tiles of LANES elements.
 * The last tile of a row is the one that ends at the row's end (it overlaps
 * the tile before when LANES does not divide the row), so no load or store
 * leaves the rows; overlapped elements are stored twice with the same value.
 */
#define ROW_TILE(j0, length) min(j0, (length)-LANES)

/** slot[z] = the position of z in the load order of the z passes. */
inline void loadOrderSlots(GLOBAL const int* perms, int* slot) {
    for (int p = 0; p < ZSIZE; p++)
        slot[perms[PERM_Z+p]] = p;
}
#endif

/** count (at most LANES) consecutive complex values, split into parts. */
inline void loadComplexRun(GLOBAL const real* p, int count, vec* re, vec* im) {
    if (count == LANES) {
        vec lo = VLOAD(0, p), hi = VLOAD(1, p);
        *re = (vec) (lo.even, hi.even);
        *im = (vec) (lo.odd, hi.odd);
    }
    else {
        *re = gatherLanes(p, 2, count);
        *im = gatherLanes(p+1, 2, count);
    }
}

inline void storeComplexRun(GLOBAL real* p, int count, vec re, vec im) {
    if (count == LANES) {
        vec lo, hi;
        lo.even = re.lo;
        lo.odd = im.lo;
        hi.even = re.hi;
        hi.odd = im.hi;
        VSTORE(lo, 0, p);
        VSTORE(hi, 1, p);
    }
    else {
        scatterLanes(re, p, 2, count);
        scatterLanes(im, p+1, 2, count);
    }
}

/** (re, im) *= (c, s) */
#define CMUL(re, im, c, s) { const vec t_ = (re)*(c)-(im)*(s); (im) = (re)*(s)+(im)*(c); (re) = t_; }

/**
 * One pass of radix r over a line of n held in re/im: every block of span*r
 * combines r transforms of length span, the one at q multiplied by the
 * twiddle of (j, q) first.
 */
inline void twiddleInputs(vec* re, vec* im, int base, int span, int r, GLOBAL const real2* tw, real sign) {
    for (int q = 1; q < r; q++) {
        const real2 w = tw[q-1];
        CMUL(re[base+q*span], im[base+q*span], w.x, sign*w.y);
    }
}

inline void stage2(vec* re, vec* im, int n, int span, GLOBAL const real2* tw, real sign) {
    for (int b = 0; b < n; b += 2*span)
        for (int j = 0; j < span; j++) {
            const int i0 = b+j, i1 = i0+span;
            if (j > 0)
                twiddleInputs(re, im, i0, span, 2, tw+j, sign);
            const vec ar = re[i0], ai = im[i0], br = re[i1], bi = im[i1];
            re[i0] = ar+br;
            im[i0] = ai+bi;
            re[i1] = ar-br;
            im[i1] = ai-bi;
        }
}

inline void stage3(vec* re, vec* im, int n, int span, GLOBAL const real2* tw, real sign) {
    const real c = (real) -0.5, s = sign*(real) 0.86602540378443864676;
    for (int b = 0; b < n; b += 3*span)
        for (int j = 0; j < span; j++) {
            const int i0 = b+j, i1 = i0+span, i2 = i1+span;
            if (j > 0)
                twiddleInputs(re, im, i0, span, 3, tw+2*j, sign);
            const vec tr = re[i1]+re[i2], ti = im[i1]+im[i2];
            const vec dr = re[i1]-re[i2], di = im[i1]-im[i2];
            const vec mr = re[i0]+c*tr, mi = im[i0]+c*ti;
            re[i0] += tr;
            im[i0] += ti;
            re[i1] = mr-s*di;
            im[i1] = mi+s*dr;
            re[i2] = mr+s*di;
            im[i2] = mi-s*dr;
        }
}

inline void stage4(vec* re, vec* im, int n, int span, GLOBAL const real2* tw, real sign) {
    for (int b = 0; b < n; b += 4*span)
        for (int j = 0; j < span; j++) {
            const int i0 = b+j, i1 = i0+span, i2 = i1+span, i3 = i2+span;
            if (j > 0)
                twiddleInputs(re, im, i0, span, 4, tw+3*j, sign);
            const vec t0r = re[i0]+re[i2], t0i = im[i0]+im[i2];
            const vec t1r = re[i0]-re[i2], t1i = im[i0]-im[i2];
            const vec t2r = re[i1]+re[i3], t2i = im[i1]+im[i3];
            // (a1 - a3) times exp(sign 2 pi i / 4) = sign i.
            const vec t3r = -sign*(im[i1]-im[i3]), t3i = sign*(re[i1]-re[i3]);
            re[i0] = t0r+t2r;
            im[i0] = t0i+t2i;
            re[i2] = t0r-t2r;
            im[i2] = t0i-t2i;
            re[i1] = t1r+t3r;
            im[i1] = t1i+t3i;
            re[i3] = t1r-t3r;
            im[i3] = t1i-t3i;
        }
}

inline void stage5(vec* re, vec* im, int n, int span, GLOBAL const real2* tw, real sign) {
    const real c1 = (real) 0.30901699437494742410, c2 = (real) -0.80901699437494742410;
    const real s1 = sign*(real) 0.95105651629515357212, s2 = sign*(real) 0.58778525229247312917;
    for (int b = 0; b < n; b += 5*span)
        for (int j = 0; j < span; j++) {
            const int i0 = b+j, i1 = i0+span, i2 = i1+span, i3 = i2+span, i4 = i3+span;
            if (j > 0)
                twiddleInputs(re, im, i0, span, 5, tw+4*j, sign);
            const vec t1r = re[i1]+re[i4], t1i = im[i1]+im[i4];
            const vec t2r = re[i2]+re[i3], t2i = im[i2]+im[i3];
            const vec d1r = re[i1]-re[i4], d1i = im[i1]-im[i4];
            const vec d2r = re[i2]-re[i3], d2i = im[i2]-im[i3];
            const vec ar = re[i0], ai = im[i0];
            const vec m1r = ar+c1*t1r+c2*t2r, m1i = ai+c1*t1i+c2*t2i;
            const vec m2r = ar+c2*t1r+c1*t2r, m2i = ai+c2*t1i+c1*t2i;
            // i (s1 d1 + s2 d2) and i (s2 d1 - s1 d2)
            const vec n1r = -(s1*d1i+s2*d2i), n1i = s1*d1r+s2*d2r;
            const vec n2r = -(s2*d1i-s1*d2i), n2i = s2*d1r-s1*d2r;
            re[i0] = ar+t1r+t2r;
            im[i0] = ai+t1i+t2i;
            re[i1] = m1r+n1r;
            im[i1] = m1i+n1i;
            re[i4] = m1r-n1r;
            im[i4] = m1i-n1i;
            re[i2] = m2r+n2r;
            im[i2] = m2i+n2i;
            re[i3] = m2r-n2r;
            im[i3] = m2i-n2i;
        }
}

/**
 * Any radix r up to 13 by a direct sum over its r inputs; the roots of unity
 * of r follow the (span, r) twiddles of the stage in the table.
 */
inline void stageGeneric(vec* re, vec* im, int n, int span, int r, GLOBAL const real2* tw, real sign) {
    GLOBAL const real2* roots = tw+span*(r-1);
    for (int b = 0; b < n; b += r*span)
        for (int j = 0; j < span; j++) {
            const int i0 = b+j;
            if (j > 0)
                twiddleInputs(re, im, i0, span, r, tw+(r-1)*j, sign);
            vec inr[13], ini[13];
            for (int q = 0; q < r; q++) {
                inr[q] = re[i0+q*span];
                ini[q] = im[i0+q*span];
            }
            for (int p = 0; p < r; p++) {
                vec sr = inr[0], si = ini[0];
                for (int q = 1; q < r; q++) {
                    const real2 w = roots[(p*q)%r];
                    const real ws = sign*w.y;
                    sr += inr[q]*w.x-ini[q]*ws;
                    si += inr[q]*ws+ini[q]*w.x;
                }
                re[i0+p*span] = sr;
                im[i0+p*span] = si;
            }
        }
}

#define STAGE(radix, span, offset, size) \
    if (radix == 2) stage2(re, im, size, span, twiddles+offset, sign); \
    else if (radix == 3) stage3(re, im, size, span, twiddles+offset, sign); \
    else if (radix == 4) stage4(re, im, size, span, twiddles+offset, sign); \
    else if (radix == 5) stage5(re, im, size, span, twiddles+offset, sign); \
    else stageGeneric(re, im, size, span, radix, twiddles+offset, sign);

/**
 * The passes along x of LANES lines held in re/im in the axis's load order
 * (perms from PERM_X); the result is in natural order.
 */
inline void transformLinesX(vec* re, vec* im, GLOBAL const real2* twiddles, real sign) {
    STAGES_X
}

/**
 * Transform along y of one plane (ZOUT complex values per y) in place: LANES
 * adjacent kz at a time.
 */
inline void planeAlongY(GLOBAL real* plane, GLOBAL const real2* twiddles, GLOBAL const int* perms, real sign) {
    vec re[YSIZE], im[YSIZE];
    for (int k0 = 0; k0 < ZOUT; k0 += LANES) {
        const int count = min(LANES, ZOUT-k0);
        for (int p = 0; p < YSIZE; p++)
            loadComplexRun(plane+2*(perms[PERM_Y+p]*ZOUT+k0), count, &re[p], &im[p]);
        STAGES_Y
        for (int y = 0; y < YSIZE; y++)
            storeComplexRun(plane+2*(y*ZOUT+k0), count, re[y], im[y]);
    }
}

#ifndef FFT_FUNCTIONS_ONLY
/** Transform along x of `data` in place: LANES adjacent kz of one y per item. */
inline void linesAlongX(GLOBAL real* data, GLOBAL const real2* twiddles, GLOBAL const int* perms, real sign) {
    const int runs = (ZOUT+LANES-1)/LANES;
    vec re[XSIZE], im[XSIZE];
    for (int index = GLOBAL_ID; index < YSIZE*runs; index += GLOBAL_SIZE) {
        const int y = index/runs;
        const int k0 = (index-y*runs)*LANES;
        const int count = min(LANES, ZOUT-k0);
        for (int p = 0; p < XSIZE; p++)
            loadComplexRun(data+2*((perms[PERM_X+p]*YSIZE+y)*ZOUT+k0), count, &re[p], &im[p]);
        transformLinesX(re, im, twiddles, sign);
        for (int x = 0; x < XSIZE; x++)
            storeComplexRun(data+2*((x*YSIZE+y)*ZOUT+k0), count, re[x], im[x]);
    }
}

KERNEL void fftLinesXForward(GLOBAL real* RESTRICT data, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms) {
    linesAlongX(data, twiddles, perms, (real) -1);
}

KERNEL void fftLinesXBackward(GLOBAL real* RESTRICT data, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms) {
    linesAlongX(data, twiddles, perms, (real) 1);
}
#endif

// Two real lines per lane: lines y0+l and y0+LANES+l of the plane.
#define LINES_PER_RUN (2*LANES)

#if REAL_TO_COMPLEX
/** Forward along z of plane x of `in` into the same plane of `out`. */
inline void planeAlongZForward(GLOBAL const real* in, GLOBAL real* out, GLOBAL const real2* twiddles, GLOBAL const int* perms) {
    const real sign = (real) -1;
    vec re[ZSIZE], im[ZSIZE];
#if ZSIZE >= LANES
    int slot[ZSIZE];
    loadOrderSlots(perms, slot);
#endif
    for (int y0 = 0; y0 < YSIZE; y0 += LINES_PER_RUN) {
        const int countA = min(LANES, YSIZE-y0), countB = clamp(YSIZE-y0-LANES, 0, LANES);
#if ZSIZE >= LANES
        for (int z0 = 0; z0 < ZSIZE; z0 += LANES) {
            const int zb = ROW_TILE(z0, ZSIZE);
            vec ta[LANES], tb[LANES];
            loadColumnTile(in+y0*ZSIZE+zb, ZSIZE, countA, ta);
            loadColumnTile(in+(y0+LANES)*ZSIZE+zb, ZSIZE, countB, tb);
            _Pragma("unroll")
            for (int c = 0; c < LANES; c++) {
                re[slot[zb+c]] = ta[REVERSE_LANE(c)];
                im[slot[zb+c]] = tb[REVERSE_LANE(c)];
            }
        }
#else
        for (int p = 0; p < ZSIZE; p++) {
            const int z = perms[PERM_Z+p];
            re[p] = gatherLanes(in+y0*ZSIZE+z, ZSIZE, countA);
            im[p] = gatherLanes(in+(y0+LANES)*ZSIZE+z, ZSIZE, countB);
        }
#endif
        STAGES_Z
        // Z = A + i B with A, B the spectra of the two real lines:
        // A[k] = (Z[k] + conj(Z[n-k]))/2, B[k] = (Z[k] - conj(Z[n-k]))/(2i).
        const real oneHalf = (real) 0.5;
#if ZSIZE >= LANES
        // Rows of 2*ZOUT reals, (re, im) of each k; tiles start at even j.
        for (int j0 = 0; j0 < 2*ZOUT; j0 += LANES) {
            const int jb = ROW_TILE(j0, 2*ZOUT);
            vec ta[LANES], tb[LANES];
            _Pragma("unroll")
            for (int i = 0; i < LANES/2; i++) {
                const int k = jb/2+i, m = (k == 0 ? 0 : ZSIZE-k);
                const vec zr = re[k], zi = im[k], wr = re[m], wi = im[m];
                ta[REVERSE_LANE(2*i)] = oneHalf*(zr+wr);
                ta[REVERSE_LANE(2*i+1)] = oneHalf*(zi-wi);
                tb[REVERSE_LANE(2*i)] = oneHalf*(zi+wi);
                tb[REVERSE_LANE(2*i+1)] = oneHalf*(wr-zr);
            }
            storeColumnTile(ta, out+2*y0*ZOUT+jb, 2*ZOUT, countA);
            storeColumnTile(tb, out+2*(y0+LANES)*ZOUT+jb, 2*ZOUT, countB);
        }
#else
        for (int k = 0; k < ZOUT; k++) {
            const int m = (k == 0 ? 0 : ZSIZE-k);
            const vec zr = re[k], zi = im[k], wr = re[m], wi = im[m];
            scatterLanes(oneHalf*(zr+wr), out+2*(y0*ZOUT+k), 2*ZOUT, countA);
            scatterLanes(oneHalf*(zi-wi), out+2*(y0*ZOUT+k)+1, 2*ZOUT, countA);
            scatterLanes(oneHalf*(zi+wi), out+2*((y0+LANES)*ZOUT+k), 2*ZOUT, countB);
            scatterLanes(oneHalf*(wr-zr), out+2*((y0+LANES)*ZOUT+k)+1, 2*ZOUT, countB);
        }
#endif
    }
}

/** Backward along z of plane x of `in` into the same plane of `out`. */
inline void planeAlongZBackward(GLOBAL const real* in, GLOBAL real* out, GLOBAL const real2* twiddles, GLOBAL const int* perms) {
    const real sign = (real) 1;
    vec re[ZSIZE], im[ZSIZE];
#if ZSIZE >= LANES
    int slot[ZSIZE];
    loadOrderSlots(perms, slot);
#endif
    for (int y0 = 0; y0 < YSIZE; y0 += LINES_PER_RUN) {
        const int countA = min(LANES, YSIZE-y0), countB = clamp(YSIZE-y0-LANES, 0, LANES);
        // Z[k] = A[k] + i B[k] over the whole line, with A[n-k] = conj(A[k]).
#if ZSIZE >= LANES
        for (int j0 = 0; j0 < 2*ZOUT; j0 += LANES) {
            const int jb = ROW_TILE(j0, 2*ZOUT);
            vec ta[LANES], tb[LANES];
            loadColumnTile(in+2*y0*ZOUT+jb, 2*ZOUT, countA, ta);
            loadColumnTile(in+2*(y0+LANES)*ZOUT+jb, 2*ZOUT, countB, tb);
            _Pragma("unroll")
            for (int i = 0; i < LANES/2; i++) {
                const int kk = jb/2+i;
                const vec ar = ta[REVERSE_LANE(2*i)], br = tb[REVERSE_LANE(2*i)];
                vec ai = (vec) 0, bi = (vec) 0;
                if (kk != 0 && 2*kk != ZSIZE) {
                    ai = ta[REVERSE_LANE(2*i+1)];
                    bi = tb[REVERSE_LANE(2*i+1)];
                    re[slot[ZSIZE-kk]] = ar-(-bi);
                    im[slot[ZSIZE-kk]] = (-ai)+br;
                }
                re[slot[kk]] = ar-bi;
                im[slot[kk]] = ai+br;
            }
        }
#else
        for (int p = 0; p < ZSIZE; p++) {
            const int k = perms[PERM_Z+p];
            const bool upper = (k >= ZOUT);
            const int kk = (upper ? ZSIZE-k : k);
            const vec ar = gatherLanes(in+2*(y0*ZOUT+kk), 2*ZOUT, countA);
            const vec br = gatherLanes(in+2*((y0+LANES)*ZOUT+kk), 2*ZOUT, countB);
            vec ai = (vec) 0, bi = (vec) 0;
            if (kk != 0 && 2*kk != ZSIZE) {
                ai = gatherLanes(in+2*(y0*ZOUT+kk)+1, 2*ZOUT, countA);
                bi = gatherLanes(in+2*((y0+LANES)*ZOUT+kk)+1, 2*ZOUT, countB);
            }
            if (upper) {
                ai = -ai;
                bi = -bi;
            }
            re[p] = ar-bi;
            im[p] = ai+br;
        }
#endif
        STAGES_Z
#if ZSIZE >= LANES
        for (int z0 = 0; z0 < ZSIZE; z0 += LANES) {
            const int zb = ROW_TILE(z0, ZSIZE);
            vec ta[LANES], tb[LANES];
            _Pragma("unroll")
            for (int c = 0; c < LANES; c++) {
                ta[REVERSE_LANE(c)] = re[zb+c];
                tb[REVERSE_LANE(c)] = im[zb+c];
            }
            storeColumnTile(ta, out+y0*ZSIZE+zb, ZSIZE, countA);
            storeColumnTile(tb, out+(y0+LANES)*ZSIZE+zb, ZSIZE, countB);
        }
#else
        for (int z = 0; z < ZSIZE; z++) {
            scatterLanes(re[z], out+y0*ZSIZE+z, ZSIZE, countA);
            scatterLanes(im[z], out+(y0+LANES)*ZSIZE+z, ZSIZE, countB);
        }
#endif
    }
}

#else
/** Along z of plane x of `in` into the same plane of `out`, complex lines. */
inline void planeAlongZ(GLOBAL const real* in, GLOBAL real* out, GLOBAL const real2* twiddles, GLOBAL const int* perms, real sign) {
    vec re[ZSIZE], im[ZSIZE];
    for (int y0 = 0; y0 < YSIZE; y0 += LANES) {
        const int count = min(LANES, YSIZE-y0);
        for (int p = 0; p < ZSIZE; p++) {
            const int z = perms[PERM_Z+p];
            re[p] = gatherLanes(in+2*(y0*ZSIZE+z), 2*ZSIZE, count);
            im[p] = gatherLanes(in+2*(y0*ZSIZE+z)+1, 2*ZSIZE, count);
        }
        STAGES_Z
        for (int k = 0; k < ZSIZE; k++) {
            scatterLanes(re[k], out+2*(y0*ZSIZE+k), 2*ZSIZE, count);
            scatterLanes(im[k], out+2*(y0*ZSIZE+k)+1, 2*ZSIZE, count);
        }
    }
}

// Complex lines take one form in both directions.
#define planeAlongZForward(in, out, twiddles, perms) planeAlongZ(in, out, twiddles, perms, (real) -1)
#define planeAlongZBackward(in, out, twiddles, perms) planeAlongZ(in, out, twiddles, perms, (real) 1)
#endif

#if REAL_TO_COMPLEX
#define IN_PLANE (YSIZE*ZSIZE)
#else
#define IN_PLANE (2*YSIZE*ZSIZE)
#endif
#define OUT_PLANE (2*YSIZE*ZOUT)

/** The forward z and y passes of plane x of `in` into the same plane of `out`. */
inline void planeForward(int x, GLOBAL const real* in, GLOBAL real* out, GLOBAL const real2* twiddles, GLOBAL const int* perms) {
    planeAlongZForward(in+x*IN_PLANE, out+x*OUT_PLANE, twiddles, perms);
    planeAlongY(out+x*OUT_PLANE, twiddles, perms, (real) -1);
}

#ifndef FFT_FUNCTIONS_ONLY
KERNEL void fftPlanesForward(GLOBAL const real* RESTRICT in, GLOBAL real* RESTRICT out, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms) {
    for (int x = GLOBAL_ID; x < XSIZE; x += GLOBAL_SIZE)
        planeForward(x, in, out, twiddles, perms);
}

KERNEL void fftPlanesBackward(GLOBAL real* RESTRICT in, GLOBAL real* RESTRICT out, GLOBAL const real2* RESTRICT twiddles, GLOBAL const int* RESTRICT perms) {
    for (int x = GLOBAL_ID; x < XSIZE; x += GLOBAL_SIZE) {
        planeAlongY(in+x*OUT_PLANE, twiddles, perms, (real) 1);
        planeAlongZBackward(in+x*OUT_PLANE, out+x*IN_PLANE, twiddles, perms);
    }
}
#endif
