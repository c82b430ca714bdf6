/*
 * The change of the polarization interaction of one pair between the dipoles
 * induced in solvent (uS, pS) and those induced in vacuum (u, p), with the
 * GkDual algebra of the pair function (rho = pos2 - pos1). The polarization
 * interaction of a pair is, in units of ENERGY_SCALE_FACTOR,
 *   L = -1/2 [(pScale u1 + dScale p1).E1 + (pScale u2 + dScale p2).E2]
 *       - 1/2 (u1 T p2 + u2 T p1)                 (mutual polarization only),
 * E1 being the Thole-damped field of atom 2's permanent moments at atom 1,
 * E2 the reverse, and T the damped dipole-dipole tensor; its gradient at
 * fixed dipoles gives the forces and its rotation derivatives the torques.
 * The energy is the one of the d dipoles alone: -1/2 pScale (du1.E1 + du2.E2).
 */

typedef struct {
    real q;
    real3 d, u, p, uS, pS;
    real Q[6];
    float thole, damp;
} EDiffMoments;

/*
 * The damped field of a permanent multipole (q, d, Q; dr = d.rho, Qr = Q rho,
 * rQr = rho.Q.rho): sign = +1 gives it at atom 1 for the moments of atom 2,
 * sign = -1 at atom 2 for the moments of atom 1.
 */
inline void gkDampedField(GkDual q, const GkDual d[3], const GkDual Qr[3], GkDual dr, GkDual rQr, const GkDual rho[3],
        GkDual rr3, GkDual rr5, GkDual rr7, real sign, GkDual field[3]) {
    const GkDual radial = gkAdd(gkScale(gkAdd(gkMul(rr3, q), gkMul(rr7, rQr)), -sign), gkMul(rr5, dr));
    for (int c = 0; c < 3; c++)
        field[c] = gkAdd(gkSub(gkMul(rho[c], radial), gkMul(rr3, d[c])), gkScale(gkMul(rr5, Qr[c]), 2*sign));
}

inline GkDual gkEDiffPair(const EDiffMoments* m1, const EDiffMoments* m2, real3 delta, real dScale, real pScale, real* energy) {
    GkDual rho[3];
    rho[0] = gkConst(delta.x);
    rho[1] = gkConst(delta.y);
    rho[2] = gkConst(delta.z);
    rho[0].g = (real3) (1, 0, 0);
    rho[1].g = (real3) (0, 1, 0);
    rho[2].g = (real3) (0, 0, 1);
    const real r2 = dot(delta, delta);
    const real rInvValue = RSQRT(r2);
    const real r = r2*rInvValue;
    GkDual rInv = gkConst(rInvValue);
    rInv.g = delta*(-rInvValue*rInvValue*rInvValue);
    // Thole factors as functions of r.
    GkDual l3 = gkConst(1), l5 = gkConst(1), l7 = gkConst(1);
    const real damp = (real) m1->damp*m2->damp;
    if (damp != 0) {
        const real ratio = r/damp;
        const real uValue = min(m1->thole, m2->thole)*ratio*ratio*ratio;
        if (uValue < 50) {
            GkDual u = gkConst(uValue);
            u.g = delta*(3*uValue*rInvValue*rInvValue);
            const real eValue = EXP(-uValue);
            GkDual e = gkConst(eValue);
            e.g = u.g*(-eValue);
            const GkDual one = gkConst(1);
            l3 = gkSub(one, e);
            l5 = gkSub(one, gkMul(gkAdd(one, u), e));
            l7 = gkSub(one, gkMul(gkAdd(gkAdd(one, u), gkScale(gkMul(u, u), 3/(real) 5)), e));
        }
    }
    const GkDual rInv2 = gkMul(rInv, rInv);
    const GkDual rInv3 = gkMul(rInv2, rInv);
    const GkDual rInv5 = gkMul(rInv3, rInv2);
    const GkDual rr3 = gkMul(l3, rInv3);
    const GkDual rr5 = gkScale(gkMul(l5, rInv5), 3);
    const GkDual rr7 = gkScale(gkMul(l7, gkMul(rInv5, rInv2)), 15);

    GkDual d1[3], d2[3], Q1[6], Q2[6], Q1r[3], Q2r[3];
    gkDipoleDual(m1->d, 1, d1);
    gkDipoleDual(m2->d, 2, d2);
    gkQuadrupoleDual(m1->Q, 1, Q1);
    gkQuadrupoleDual(m2->Q, 2, Q2);
    gkMatVec(Q1, rho, Q1r);
    gkMatVec(Q2, rho, Q2r);
    const GkDual d1r = gkDot(d1, rho), d2r = gkDot(d2, rho), rQ1r = gkDot(rho, Q1r), rQ2r = gkDot(rho, Q2r);
    GkDual E1[3], E2[3];
    gkDampedField(gkConst(m2->q), d2, Q2r, d2r, rQ2r, rho, rr3, rr5, rr7, 1, E1);
    gkDampedField(gkConst(m1->q), d1, Q1r, d1r, rQ1r, rho, rr3, rr5, rr7, -1, E2);

    // Linear terms with the dipole differences.
    const real3 du1 = m1->uS-m1->u, du2 = m2->uS-m2->u, dp1 = m1->pS-m1->p, dp2 = m2->pS-m2->p;
    GkDual w1[3], w2[3], e1[3], e2[3];
    gkDipoleDual(pScale*du1+dScale*dp1, 0, w1);
    gkDipoleDual(pScale*du2+dScale*dp2, 0, w2);
    gkDipoleDual(du1, 0, e1);
    gkDipoleDual(du2, 0, e2);
    GkDual result = gkScale(gkAdd(gkDot(w1, E1), gkDot(w2, E2)), -0.5f);
    *energy = -0.5f*pScale*(gkDot(e1, E1).v+gkDot(e2, E2).v);
#ifdef MUTUAL_POLARIZATION
    {
        // a T b = -rr3 (a.b) + rr5 (a.rho)(b.rho), solvent pairs minus vacuum pairs.
        const real3 a[4] = {m1->uS, m2->uS, m1->u, m2->u};
        const real3 b[4] = {m2->pS, m1->pS, m2->p, m1->p};
        GkDual sum = gkConst(0);
        for (int k = 0; k < 4; k++) {
            GkDual ar = gkConst(dot(a[k], delta)), br = gkConst(dot(b[k], delta));
            ar.g = a[k];
            br.g = b[k];
            GkDual t = gkSub(gkMul(rr5, gkMul(ar, br)), gkScale(rr3, dot(a[k], b[k])));
            sum = (k < 2 ? gkAdd(sum, t) : gkSub(sum, t));
        }
        result = gkSub(result, gkScale(sum, 0.5f));
    }
#endif
    return result;
}
