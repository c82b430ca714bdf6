/**
 * Normal deviates for CPU devices: the same numbers, in the same places, with
 * the same generator states afterwards, as the one-state-per-work-item form
 * launched as RANDOM_STATES_PER_GROUP x min(ceil(numValues /
 * RANDOM_STATES_PER_GROUP), RANDOM_MAX_GROUPS) items. That launch's item g
 * owns seed[g] and fills random[g], random[g+S], ... (S its item count).
 *
 * Here a work item takes 16 consecutive states at a time as the lanes of
 * 16-wide vectors: the integer recurrences, square roots and products are
 * lane-wise the operations of the scalar form. The logarithm, sine and cosine
 * are the prelude's randomLog, randomSin and randomCos, which the
 * one-state-per-item form takes too on CPU devices: the library's vector log
 * rounds differently from its scalar one in a few cases, the prelude's two
 * forms do not. A lane whose next index is past the end keeps its state, as
 * the scalar item leaves its loop. Any launch size covers every state; S is a multiple of 16.
 */
KERNEL void generateRandomNumbers(int numValues, GLOBAL float4* RESTRICT random, GLOBAL uint4* RESTRICT seed) {
    const int numStates = RANDOM_STATES_PER_GROUP*min((numValues+RANDOM_STATES_PER_GROUP-1)/RANDOM_STATES_PER_GROUP, RANDOM_MAX_GROUPS);
    const int numBlocks = numStates/16;
    const int16 lane = (int16) (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int block = GLOBAL_ID; block < numBlocks; block += GLOBAL_SIZE) {
        const int first = 16*block;
        uint16 sx, sy, sz, sw;
        for (int k = 0; k < 16; k++) {
            uint4 s = seed[first+k];
            sx[k] = s.x;
            sy[k] = s.y;
            sz[k] = s.z;
            sw[k] = s.w;
        }
        uint16 carry = (uint16) 0;
        for (int base = first; base < numValues; base += numStates) {
            // Lanes whose index is in range; they are a leading run of the block.
            const int16 active = (base+lane < numValues);
            float16 u[4];
            for (int k = 0; k < 4; k++) {
                const uint16 nx = sx*69069+1;
                uint16 ny = sy;
                ny ^= ny<<13;
                ny ^= ny>>17;
                ny ^= ny<<5;
                const uint16 m = (sz>>2)+(sw>>3)+(carry>>2);
                const uint16 sum = sw+sw+sz+carry;
                sx = select(sx, nx, active);
                sy = select(sy, ny, active);
                sz = select(sz, sw, active);
                sw = select(sw, sum, active);
                carry = select(carry, m>>30, active);
                const uint16 raw = sx+sy+sw;
                u[k] = (k%2 == 0 ? convert_float16(max(raw, (uint16) 1)) : convert_float16(raw))/(float) 4294967295.0;
            }
            const float16 rho1 = sqrt(-2.0f*randomLog(u[0]));
            const float16 phi1 = 2.0f*3.14159265f*u[1];
            const float16 rho2 = sqrt(-2.0f*randomLog(u[2]));
            const float16 phi2 = 2.0f*3.14159265f*u[3];
            const float16 x = rho1*randomCos(phi1), y = rho1*randomSin(phi1), z = rho2*randomCos(phi2), w = rho2*randomSin(phi2);
            const int count = min(16, numValues-base);
            if (count == 16) {
                // The 16 float4 values as four 16-float stores (x, y, z, w interleaved).
                GLOBAL float* out = (GLOBAL float*) (random+base);
                vstore16((float16) (x.s0, y.s0, z.s0, w.s0, x.s1, y.s1, z.s1, w.s1, x.s2, y.s2, z.s2, w.s2, x.s3, y.s3, z.s3, w.s3), 0, out);
                vstore16((float16) (x.s4, y.s4, z.s4, w.s4, x.s5, y.s5, z.s5, w.s5, x.s6, y.s6, z.s6, w.s6, x.s7, y.s7, z.s7, w.s7), 1, out);
                vstore16((float16) (x.s8, y.s8, z.s8, w.s8, x.s9, y.s9, z.s9, w.s9, x.sa, y.sa, z.sa, w.sa, x.sb, y.sb, z.sb, w.sb), 2, out);
                vstore16((float16) (x.sc, y.sc, z.sc, w.sc, x.sd, y.sd, z.sd, w.sd, x.se, y.se, z.se, w.se, x.sf, y.sf, z.sf, w.sf), 3, out);
            }
            else
                for (int k = 0; k < count; k++)
                    random[base+k] = (float4) (x[k], y[k], z[k], w[k]);
        }
        for (int k = 0; k < 16; k++)
            seed[first+k] = (uint4) (sx[k], sy[k], sz[k], sw[k]);
    }
}
