// CPU devices, single and mixed precision: the reciprocal-space corrections
// of the excluded pairs as one block of the bonded kernel, 16 pairs per work
// unit as the lanes of float16 vectors. The formulas are those of the
// one-pair snippet; erf comes from a series below 1 and from the
// Abramowitz-Stegun form 7.1.26 the pair kernel's erfc uses above it.
//
// Work unit u holds the pairs 16u ... 16u+15 in exclusion order. Lanes past
// the last pair point at atom 0 with a zero charge product and are masked out.
// Inputs (substituted names of the bonded kernel's extra arguments):
//   EXCL_PARAMS     float4 per pair, as in the one-pair snippet (read only
//                   without EXCL_POSQ_CHARGES, which takes the charge product
//                   from the positions' charges as the parameter kernel does);
//   EXCL_SLOTS      uchar, 32 per unit: the slots of the 16 lanes' first atoms,
//                   then of their second atoms, in the unit's atom list;
//   EXCL_SLOT_ATOMS uint, 32 per unit: the unit's distinct atoms (the first EXCL_SLOT_COUNTS[u] are used).
// Each distinct atom's position is read once per unit, and the lanes take
// theirs from the unit's private copy by slot.
// The two forces of each lane are converted to 64-bit fixed point exactly as
// the one-pair snippet's adds convert them, summed per slot as integers
// (exact in any order), and each distinct atom gets one atomic add per
// component: to a private copy of the force array taken from the context's
// pair force copies (the pair kernel's protocol: lock EXCL_COPY_LOCKS, a block
// of EXCL_BLOCK_SIZE atoms valid in the epoch pairForceCopyEpoch it carries in
// EXCL_COPY_EPOCHS, zeroed when first written in another; reduceForces folds
// the copies) with plain integer adds, or, without a free copy, with atomic
// adds to the shared buffer. Both are exact integer sums.
#define realv float16
#define maskv int16
{
int copyIndex = -1;
for (int k = 0; k < EXCL_NUM_COPIES && copyIndex < 0; k++) {
    const int c = (int) ((((long) get_global_id(0)*EXCL_NUM_COPIES)/get_global_size(0)+k)%EXCL_NUM_COPIES);
    if (atomic_cmpxchg(&EXCL_COPY_LOCKS[c], 0, 1) == 0)
        copyIndex = c;
}
const bool ownCopy = (copyIndex >= 0);
__global mm_ulong* restrict ownForces = EXCL_COPIES+(size_t) (ownCopy ? copyIndex : 0)*3*PADDED_NUM_ATOMS;
__global unsigned int* restrict ownEpochs = EXCL_COPY_EPOCHS+(ownCopy ? copyIndex : 0)*EXCL_NUM_BLOCKS;
// Each work item takes one contiguous run of units: a CPU thread runs the
// items of a group one after the other, so the tables stream in order.
const int unitsPerItem = (EXCL_NUM_UNITS+(int) get_global_size(0)-1)/(int) get_global_size(0);
const int endUnit = min((int) (get_global_id(0)+1)*unitsPerItem, EXCL_NUM_UNITS);
for (int unit = get_global_id(0)*unitsPerItem; unit < endUnit; unit++) {
    float p1x[16], p1y[16], p1z[16], p2x[16], p2y[16], p2z[16], chargeProd[16];
#if DO_LJPME
    float sigmaProd[16], epsilonProd[16];
#endif
    const int firstPair = unit*16;
    const int numSlots = EXCL_SLOT_COUNTS[unit];
    float slotX[32], slotY[32], slotZ[32];
#if EXCL_POSQ_CHARGES
    float slotQ[32];
#endif
    for (int slot = 0; slot < numSlots; slot++) {
        const real4 pos = posq[EXCL_SLOT_ATOMS[unit*32+slot]];
        slotX[slot] = pos.x;
        slotY[slot] = pos.y;
        slotZ[slot] = pos.z;
#if EXCL_POSQ_CHARGES
        slotQ[slot] = pos.w;
#endif
    }
    int slots1[16], slots2[16];
    for (int lane = 0; lane < 16; lane++) {
        const int slot1 = EXCL_SLOTS[firstPair*2+lane];
        const int slot2 = EXCL_SLOTS[firstPair*2+16+lane];
        slots1[lane] = slot1;
        slots2[lane] = slot2;
        p1x[lane] = slotX[slot1];
        p1y[lane] = slotY[slot1];
        p1z[lane] = slotZ[slot1];
        p2x[lane] = slotX[slot2];
        p2y[lane] = slotY[slot2];
        p2z[lane] = slotZ[slot2];
        const bool valid = (firstPair+lane < EXCL_NUM_PAIRS);
#if EXCL_POSQ_CHARGES
        chargeProd[lane] = (valid ? (float) (EXCL_ONE_4PI_EPS0*(slotQ[slot1]*slotQ[slot2])) : 0.0f);
#else
        const float4 params = (valid ? EXCL_PARAMS[firstPair+lane] : (float4) 0);
        chargeProd[lane] = params.x;
#if DO_LJPME
        sigmaProd[lane] = params.y;
        epsilonProd[lane] = params.z;
#endif
#endif
    }
    realv dx = vload16(0, p2x)-vload16(0, p1x);
    realv dy = vload16(0, p2y)-vload16(0, p1y);
    realv dz = vload16(0, p2z)-vload16(0, p1z);
#if USE_PERIODIC
    APPLY_PERIODIC_TO_DELTA_VECTORS(dx, dy, dz)
#endif
    const realv r2 = dx*dx+dy*dy+dz*dz;
    const realv r = sqrt(r2);
    const maskv separated = (r > 0);
    const realv invR = select((realv) 0, 1.0f/r, separated);
    const realv alphaR = EWALD_ALPHA*r;
    const maskv apart = (alphaR > 1e-6f);
    const realv expAlphaRSqr = exp(-alphaR*alphaR);
    // erf: the Maclaurin series through x^21 below 1 (truncation under 1.3e-9),
    // 1 - erfc from 7.1.26 at and above 1 (absolute error below 1.5e-7).
    const realv x2 = alphaR*alphaR;
    const realv series = alphaR*(1.1283791671f+x2*(-0.37612638903f+x2*(0.11283791671f+x2*(-0.026866170645f+x2*(0.0052239776254f
            +x2*(-0.00085483270234f+x2*(0.00012055332982f+x2*(-1.4925650358e-5f+x2*(1.6462114365e-6f+x2*(-1.6365844691e-7f
            +x2*1.4807192815e-8f))))))))));
    const realv t = 1.0f/(1.0f+0.3275911f*alphaR);
    const realv erfcOverExp = (0.254829592f+(-0.284496736f+(1.421413741f+(-1.453152027f+1.061405429f*t)*t)*t)*t)*t;
    const realv erfAlphaR = select(1.0f-erfcOverExp*expAlphaRSqr, series, alphaR < 1.0f);
    const realv q = vload16(0, chargeProd);
    const realv prefactor = q*invR;
    realv tempForce = select((realv) 0, -prefactor*(erfAlphaR-alphaR*expAlphaRSqr*TWO_OVER_SQRT_PI), apart);
    // Coincident atoms: the limit of erf(alpha r)/r, and no force.
    realv pairEnergy = select(-TWO_OVER_SQRT_PI*EWALD_ALPHA*q, -prefactor*erfAlphaR, apart);
#if DO_LJPME
    {
        const realv sigma = vload16(0, sigmaProd);
        const realv c6 = 64*sigma*sigma*sigma*vload16(0, epsilonProd);
        const realv dispersionAlphaR = EWALD_DISPERSION_ALPHA*r;
        const realv dar2 = dispersionAlphaR*dispersionAlphaR;
        const realv dar4 = dar2*dar2;
        const realv dar6 = dar4*dar2;
        const realv invR2 = invR*invR;
        const realv coef = c6*invR2*invR2*invR2;
        const realv expDar2 = exp(-dar2);
        const realv eprefac = 1+dar2+0.5f*dar4;
        const realv dprefac = eprefac+dar6/6;
        // Coincident atoms: c6 (1 - e^-x (1 + x + x^2/2))/r^6 tends to c6 alpha^6/6.
        const float alpha2 = EWALD_DISPERSION_ALPHA*EWALD_DISPERSION_ALPHA;
        pairEnergy += select(c6*(alpha2*alpha2*alpha2/6), coef*(1-expDar2*eprefac), apart);
        tempForce += select((realv) 0, 6*coef*(1-expDar2*dprefac), apart);
    }
#endif
    const realv scale = select((realv) 0, tempForce*invR*invR, separated);
    float fx[16], fy[16], fz[16], pairEnergies[16];
    vstore16(dx*scale, 0, fx);
    vstore16(dy*scale, 0, fy);
    vstore16(dz*scale, 0, fz);
    vstore16(pairEnergy, 0, pairEnergies);
    for (int lane = 0; lane < 16; lane++)
        energy += pairEnergies[lane];

    // Force on the second atom +delta*scale, on the first -delta*scale.
    long sumX[32], sumY[32], sumZ[32];
    for (int slot = 0; slot < numSlots; slot++) {
        sumX[slot] = 0;
        sumY[slot] = 0;
        sumZ[slot] = 0;
    }
    for (int lane = 0; lane < 16; lane++) {
        const int slot1 = slots1[lane];
        const int slot2 = slots2[lane];
        sumX[slot1] += realToFixedPoint(-fx[lane]);
        sumY[slot1] += realToFixedPoint(-fy[lane]);
        sumZ[slot1] += realToFixedPoint(-fz[lane]);
        sumX[slot2] += realToFixedPoint(fx[lane]);
        sumY[slot2] += realToFixedPoint(fy[lane]);
        sumZ[slot2] += realToFixedPoint(fz[lane]);
    }
    for (int slot = 0; slot < numSlots; slot++) {
        const unsigned int atom = EXCL_SLOT_ATOMS[unit*32+slot];
        if (ownCopy) {
            const unsigned int block = atom/EXCL_BLOCK_SIZE;
            if (ownEpochs[block] != pairForceCopyEpoch) {
                const unsigned int blockStart = block*EXCL_BLOCK_SIZE;
                for (int k = 0; k < EXCL_BLOCK_SIZE; k++) {
                    ownForces[blockStart+k] = 0;
                    ownForces[blockStart+k+PADDED_NUM_ATOMS] = 0;
                    ownForces[blockStart+k+2*PADDED_NUM_ATOMS] = 0;
                }
                ownEpochs[block] = pairForceCopyEpoch;
            }
            ownForces[atom] += (mm_ulong) sumX[slot];
            ownForces[atom+PADDED_NUM_ATOMS] += (mm_ulong) sumY[slot];
            ownForces[atom+2*PADDED_NUM_ATOMS] += (mm_ulong) sumZ[slot];
        }
        else {
            ATOMIC_ADD(&forceBuffers[atom], (mm_ulong) sumX[slot]);
            ATOMIC_ADD(&forceBuffers[atom+PADDED_NUM_ATOMS], (mm_ulong) sumY[slot]);
            ATOMIC_ADD(&forceBuffers[atom+2*PADDED_NUM_ATOMS], (mm_ulong) sumZ[slot]);
        }
    }
}
if (ownCopy) {
    mem_fence(CLK_GLOBAL_MEM_FENCE);
    atomic_xchg(&EXCL_COPY_LOCKS[copyIndex], 0);
}
}
#undef realv
#undef maskv
