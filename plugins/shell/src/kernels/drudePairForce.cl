/*
 * Two Thole-screened Drude dipoles, a fragment of the merged bonded kernel.
 * Atoms: 1 Drude particle and 2 parent of the first dipole, 3 and 4 of the
 * second. PARAMS[index] = (a, y): screening factor and charge product times
 * the Coulomb constant. Each of the four charge pairs (1,3), (1,4), (2,3),
 * (2,4), with signs +, -, -, + (a parent carries the opposite of its Drude
 * charge here), adds s y S(a r)/r with S(u) = 1 - (1 + u/2) exp(-u).
 */
const float2 drudePairParams = PARAMS[index];
const real screening = drudePairParams.x;
const real chargeProduct = drudePairParams.y;
real3 force1 = make_real3(0, 0, 0);
real3 force2 = make_real3(0, 0, 0);
real3 force3 = make_real3(0, 0, 0);
real3 force4 = make_real3(0, 0, 0);
for (int term = 0; term < 4; term++) {
    const real4 posA = (term < 2 ? pos1 : pos2);
    const real4 posB = ((term&1) == 0 ? pos3 : pos4);
    const real sign = (term == 0 || term == 3 ? 1 : -1);
    real3 delta = make_real3(posA.x-posB.x, posA.y-posB.y, posA.z-posB.z);
#if APPLY_PERIODIC
    APPLY_PERIODIC_TO_DELTA(delta)
#endif
    const real rInv = RSQRT(dot(delta, delta));
    const real r = RECIP(rInv);
    const real u = screening*r;
    const real expu = EXP(-u);
    const real screen = 1-(1+0.5f*u)*expu;
    energy += sign*chargeProduct*screen*rInv;
    const real3 f = delta*(sign*chargeProduct*rInv*rInv*(screen*rInv-0.5f*(1+u)*expu*screening));
    if (term < 2)
        force1 += f;
    else
        force2 += f;
    if ((term&1) == 0)
        force3 -= f;
    else
        force4 -= f;
}
