/**
 * One pass of a 3-D complex FFT by direct sums: the transform along z of every
 * (x, y) line of an XSIZE x YSIZE x ZSIZE grid stored at (x YSIZE + y) ZSIZE
 * + z, written transposed to (z XSIZE + x) YSIZE + y. Three passes, with the
 * sizes rotated ((X, Y, Z), then (Z, X, Y), then (Y, Z, X)), transform all
 * three axes and restore the layout. A line costs ZSIZE^2 operations: a
 * fallback for any grid size; the platform's 3-D FFT uses VkFFT.
 *
 * Defines: XSIZE, YSIZE, ZSIZE; SIGN -1 for the forward transform,
 * exp(-2 pi i k z / ZSIZE), or 1 for the backward one (not normalised).
 */
KERNEL void execFFT(GLOBAL const real2* RESTRICT in, GLOBAL real2* RESTRICT out) {
    const int numLines = XSIZE*YSIZE;
    for (int index = GLOBAL_ID; index < numLines*ZSIZE; index += GLOBAL_SIZE) {
        const int line = index/ZSIZE;
        const int k = index-line*ZSIZE;
        const int x = line/YSIZE;
        const int y = line-x*YSIZE;
        real2 sum = (real2) 0;
        for (int z = 0; z < ZSIZE; z++) {
            // k z reduced modulo ZSIZE keeps the angle within one turn.
            const real angle = SIGN*2*((real) M_PI)*((k*z)%ZSIZE)/(real) ZSIZE;
            const real c = cos(angle), s = sin(angle);
            const real2 v = in[line*ZSIZE+z];
            sum += (real2) (v.x*c-v.y*s, v.x*s+v.y*c);
        }
        out[(k*XSIZE+x)*YSIZE+y] = sum;
    }
}
