/**
 * Real-to-complex 3-D FFT through a complex FFT of half the size. The real
 * grid is XSIZE x YSIZE x ZSIZE (ZSIZE even, H = ZSIZE/2), stored at
 * (x YSIZE + y) ZSIZE + z; its half spectrum holds kz = 0 ... H at
 * (kx YSIZE + ky)(H + 1) + kz; the packed complex grid is XSIZE x YSIZE x H,
 * at (x YSIZE + y) H + z, holding the pairs (r[2z], r[2z+1]).
 *
 * Forward: packForwardData, a complex forward FFT of the packed grid (for
 * example three execFFT passes), unpackForwardData. Backward:
 * packBackwardData, a complex backward FFT, unpackBackwardData; like the
 * complex transforms, the backward one is not normalised (it returns
 * XSIZE YSIZE ZSIZE times the original grid).
 *
 * With P the transform of the packed grid, E and O the transforms of the even
 * and odd z planes and W = exp(-2 pi i kz / ZSIZE): P = E + i O, the half
 * spectrum is F = E + W O, and E and O are recovered from P(k) and the
 * conjugate of P at the mirrored index (-kx, -ky, H - kz).
 */

#define HALF_Z (ZSIZE/2)

/** The index of (x, y, z) in the packed grid, each coordinate taken modulo its size. */
inline int packedIndex(int x, int y, int z) {
    return ((x%XSIZE)*YSIZE+(y%YSIZE))*HALF_Z+(z%HALF_Z);
}

/** The forward twiddle factor W^kz = exp(-2 pi i kz / ZSIZE). */
inline real2 forwardTwiddle(int kz) {
    const real angle = -2*((real) M_PI)*kz/(real) ZSIZE;
    return (real2) (cos(angle), sin(angle));
}

inline real2 complexProduct(real2 a, real2 b) {
    return (real2) (a.x*b.x-a.y*b.y, a.x*b.y+a.y*b.x);
}

KERNEL void packForwardData(GLOBAL const real* RESTRICT in, GLOBAL real2* RESTRICT out) {
    for (int index = GLOBAL_ID; index < XSIZE*YSIZE*HALF_Z; index += GLOBAL_SIZE)
        out[index] = (real2) (in[2*index], in[2*index+1]);
}

KERNEL void unpackForwardData(GLOBAL const real2* RESTRICT in, GLOBAL real2* RESTRICT out) {
    const int total = XSIZE*YSIZE*(HALF_Z+1);
    for (int index = GLOBAL_ID; index < total; index += GLOBAL_SIZE) {
        const int line = index/(HALF_Z+1);
        const int kz = index-line*(HALF_Z+1);
        const int kx = line/YSIZE;
        const int ky = line-kx*YSIZE;
        const real2 a = in[packedIndex(kx, ky, kz)];
        const real2 mirror = in[packedIndex(XSIZE-kx, YSIZE-ky, HALF_Z-kz)];
        const real2 b = (real2) (mirror.x, -mirror.y);
        const real2 even = 0.5f*(a+b);
        const real2 d = a-b;
        const real2 odd = (real2) (0.5f*d.y, -0.5f*d.x);      // (a - b) / 2i
        out[index] = even+complexProduct(forwardTwiddle(kz), odd);
    }
}

KERNEL void packBackwardData(GLOBAL const real2* RESTRICT in, GLOBAL real2* RESTRICT out) {
    for (int index = GLOBAL_ID; index < XSIZE*YSIZE*HALF_Z; index += GLOBAL_SIZE) {
        const int line = index/HALF_Z;
        const int kz = index-line*HALF_Z;
        const int kx = line/YSIZE;
        const int ky = line-kx*YSIZE;
        // F(k) and, for k + H, the conjugate of F at the mirrored index.
        const real2 a = in[(kx*YSIZE+ky)*(HALF_Z+1)+kz];
        const real2 mirror = in[(((XSIZE-kx)%XSIZE)*YSIZE+(YSIZE-ky)%YSIZE)*(HALF_Z+1)+HALF_Z-kz];
        const real2 b = (real2) (mirror.x, -mirror.y);
        // 2E = F(k) + F(k + H), 2O = (F(k) - F(k + H)) / W^k; P = 2E + i 2O.
        const real2 w = forwardTwiddle(kz);
        const real2 odd = complexProduct(a-b, (real2) (w.x, -w.y));
        out[index] = (a+b)+(real2) (-odd.y, odd.x);
    }
}

KERNEL void unpackBackwardData(GLOBAL const real2* RESTRICT in, GLOBAL real* RESTRICT out) {
    for (int index = GLOBAL_ID; index < XSIZE*YSIZE*HALF_Z; index += GLOBAL_SIZE) {
        const real2 value = in[index];
        out[2*index] = value.x;
        out[2*index+1] = value.y;
    }
}
