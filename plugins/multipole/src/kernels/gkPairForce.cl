/*
 * Generalized Kirkwood pair energy with its derivatives, by forward-mode
 * differentiation: every quantity is a GkDual holding its value, its gradient
 * with respect to the pair separation rho = pos2 - pos1, its derivative with
 * respect to the product of the two Born radii, and its derivatives with
 * respect to infinitesimal rotations (theta1, theta2) of the permanent
 * moments of atoms 1 and 2. The torque on an atom's moments is minus the
 * derivative of the energy with respect to its rotation.
 *
 * Reaction potential of a source (charge q, dipole d, quadrupole Q) at rho
 * from it: fc q A0 - fd (d.rho) A1 + fq (rho.Q.rho) A2, with
 * A_n = (-1)^n (2n-1)!! / f^(2n+1), f^2 = rho^2 + b1 b2 exp(-rho^2/(GK_C b1 b2)).
 * A probe takes q phi + d.grad phi + Q:grad grad phi. The ladder
 * A_{n,m+1} = (1/rho) dA_{n,m}/drho gives grad A_{n,m} = rho A_{n,m+1}.
 */

typedef struct {
    real v;
    real3 g;
    real b;
    real3 t1, t2;
} GkDual;

inline GkDual gkConst(real v) {
    GkDual r;
    r.v = v;
    r.g = (real3) 0;
    r.b = 0;
    r.t1 = (real3) 0;
    r.t2 = (real3) 0;
    return r;
}

inline GkDual gkAdd(GkDual a, GkDual b) {
    GkDual r;
    r.v = a.v+b.v;
    r.g = a.g+b.g;
    r.b = a.b+b.b;
    r.t1 = a.t1+b.t1;
    r.t2 = a.t2+b.t2;
    return r;
}

inline GkDual gkSub(GkDual a, GkDual b) {
    GkDual r;
    r.v = a.v-b.v;
    r.g = a.g-b.g;
    r.b = a.b-b.b;
    r.t1 = a.t1-b.t1;
    r.t2 = a.t2-b.t2;
    return r;
}

inline GkDual gkScale(GkDual a, real s) {
    GkDual r;
    r.v = a.v*s;
    r.g = a.g*s;
    r.b = a.b*s;
    r.t1 = a.t1*s;
    r.t2 = a.t2*s;
    return r;
}

inline GkDual gkMul(GkDual a, GkDual b) {
    GkDual r;
    r.v = a.v*b.v;
    r.g = a.g*b.v+b.g*a.v;
    r.b = a.b*b.v+b.b*a.v;
    r.t1 = a.t1*b.v+b.t1*a.v;
    r.t2 = a.t2*b.v+b.t2*a.v;
    return r;
}

/* a*b + c*d */
inline GkDual gkMulAdd2(GkDual a, GkDual b, GkDual c, GkDual d) {
    return gkAdd(gkMul(a, b), gkMul(c, d));
}

inline GkDual gkDot(const GkDual a[3], const GkDual b[3]) {
    return gkAdd(gkAdd(gkMul(a[0], b[0]), gkMul(a[1], b[1])), gkMul(a[2], b[2]));
}

/* Q rho for a symmetric Q held as xx, xy, xz, yy, yz, zz. */
inline void gkMatVec(const GkDual Q[6], const GkDual r[3], GkDual out[3]) {
    out[0] = gkAdd(gkAdd(gkMul(Q[0], r[0]), gkMul(Q[1], r[1])), gkMul(Q[2], r[2]));
    out[1] = gkAdd(gkAdd(gkMul(Q[1], r[0]), gkMul(Q[3], r[1])), gkMul(Q[4], r[2]));
    out[2] = gkAdd(gkAdd(gkMul(Q[2], r[0]), gkMul(Q[4], r[1])), gkMul(Q[5], r[2]));
}

/* Q1:Q2 of two symmetric matrices. */
inline GkDual gkContract(const GkDual a[6], const GkDual b[6]) {
    GkDual diag = gkAdd(gkAdd(gkMul(a[0], b[0]), gkMul(a[3], b[3])), gkMul(a[5], b[5]));
    GkDual off = gkAdd(gkAdd(gkMul(a[1], b[1]), gkMul(a[2], b[2])), gkMul(a[4], b[4]));
    return gkAdd(diag, gkScale(off, 2));
}

/*
 * The moments of an atom as duals: a dipole component c changes under a
 * rotation theta by (theta x d)_c, a quadrupole by [theta x]Q - Q[theta x].
 * which = 1 or 2 selects the rotation slot; 0 gives plain values (induced
 * dipoles, which do not turn with the frame).
 */
inline void gkDipoleDual(real3 d, int which, GkDual out[3]) {
    out[0] = gkConst(d.x);
    out[1] = gkConst(d.y);
    out[2] = gkConst(d.z);
    const real3 t0 = (real3) (0, d.z, -d.y), t1 = (real3) (-d.z, 0, d.x), t2 = (real3) (d.y, -d.x, 0);
    if (which == 1) {
        out[0].t1 = t0;
        out[1].t1 = t1;
        out[2].t1 = t2;
    }
    else if (which == 2) {
        out[0].t2 = t0;
        out[1].t2 = t1;
        out[2].t2 = t2;
    }
}

inline void gkQuadrupoleDual(const real q[6], int which, GkDual out[6]) {
    // Full matrix for the rotation derivative dQ_ac/dtheta_b = eps_abe Q_ec - Q_ae eps_ebc.
    real Q[3][3];
    Q[0][0] = q[0]; Q[0][1] = q[1]; Q[0][2] = q[2];
    Q[1][0] = q[1]; Q[1][1] = q[3]; Q[1][2] = q[4];
    Q[2][0] = q[2]; Q[2][1] = q[4]; Q[2][2] = q[5];
    const int rows[6] = {0, 0, 0, 1, 1, 2}, cols[6] = {0, 1, 2, 1, 2, 2};
    for (int k = 0; k < 6; k++) {
        const int a = rows[k], c = cols[k];
        real t[3];
        for (int b = 0; b < 3; b++) {
            // eps_abe Q_ec: e is the remaining index when a != b.
            real s = 0;
            if (a != b) {
                const int e = 3-a-b;
                const real eps = ((b-a+3)%3 == 1 ? 1 : -1);
                s += eps*Q[e][c];
            }
            if (c != b) {
                // Q_ae eps_ebc with e the remaining index of (b, c).
                const int e = 3-b-c;
                const real eps = ((b-e+3)%3 == 1 ? 1 : -1);
                s -= Q[a][e]*eps;
            }
            t[b] = s;
        }
        out[k] = gkConst(q[k]);
        if (which == 1)
            out[k].t1 = (real3) (t[0], t[1], t[2]);
        else if (which == 2)
            out[k].t2 = (real3) (t[0], t[1], t[2]);
    }
}

/* The radial ladder A_{n,m} (n, m = 0..2) as duals, each multiplied by its order's Kirkwood factor. */
inline void gkRadialTerms(real3 delta, real bornProduct, GkDual A[3][3]) {
    const real r2 = dot(delta, delta);
    const real P = bornProduct;
    const real e = EXP(-r2/(GK_C*P));
    const real f2 = r2+P*e;
    const real f = SQRT(f2);
    real a[6][4], bb[5][3];
    a[0][0] = 1/f;
    for (int n = 1; n < 6; n++)
        a[n][0] = -(2*n-1)*a[n-1][0]/f2;
    const real ec = e/GK_C, ec1 = 1-ec, dc = -2/(GK_C*P);
    for (int n = 0; n < 5; n++)
        a[n][1] = ec1*a[n+1][0];
    for (int n = 0; n < 4; n++)
        a[n][2] = ec1*a[n+1][1]-ec*dc*a[n+1][0];
    for (int n = 0; n < 3; n++)
        a[n][3] = ec1*a[n+1][2]-2*ec*dc*a[n+1][1]-ec*dc*dc*a[n+1][0];
    // Derivatives with respect to the product of the Born radii.
    const real g = 0.5f*e*(1+r2/(P*GK_C));
    const real er = r2*e/(GK_C*GK_C*P*P), dr = 2/(GK_C*P*P);
    for (int n = 0; n < 5; n++)
        bb[n][0] = g*a[n+1][0];
    for (int n = 0; n < 4; n++)
        bb[n][1] = bb[n+1][0]-er*a[n+1][0]-ec*bb[n+1][0];
    for (int n = 0; n < 3; n++)
        bb[n][2] = bb[n+1][1]-(er*(a[n+1][1]+dc*a[n+1][0])+ec*(bb[n+1][1]+dr*a[n+1][0]+dc*bb[n+1][0]));
    const real factor[3] = {EPSILON_FACTOR*GK_FC, EPSILON_FACTOR*GK_FD, EPSILON_FACTOR*GK_FQ};
    for (int n = 0; n < 3; n++)
        for (int m = 0; m < 3; m++) {
            A[n][m] = gkConst(factor[n]*a[n][m]);
            A[n][m].g = delta*(factor[n]*a[n][m+1]);
            A[n][m].b = factor[n]*bb[n][m];
        }
}

/* Per-atom data of the pair function: charge, dipole, quadrupole (xx, xy, xz, yy, yz, zz) and the induced dipoles. */
typedef struct {
    real q;
    real3 d, u, p;
    real Q[6];
} GkMoments;

/*
 * The pair of atoms 1 and 2 (rho = pos2 - pos1; rho = 0 for an atom with
 * itself, passed as both atoms):
 *   energy = 1/2 (W12 + W21) + 1/4 X(u),
 *   return = 1/2 (W12 + W21) + 1/4 X(u + p) [- 1/2 (u1 G p2 + u2 G p1) unless DIRECT_POLARIZATION],
 * W12 being atom 2's permanent moments in the reaction potential of atom 1's,
 * X(v) the terms that pair one permanent moment with one induced dipole v
 * (both as source and as probe, both directions) and G the dipole-dipole
 * reaction tensor. An atom's self energy is half the pair value.
 */
inline GkDual gkPairEnergy(const GkMoments* m1, const GkMoments* m2, real3 delta, real bornProduct, real* energy) {
    GkDual A[3][3];
    gkRadialTerms(delta, bornProduct, A);
    GkDual rho[3];
    rho[0] = gkConst(delta.x);
    rho[1] = gkConst(delta.y);
    rho[2] = gkConst(delta.z);
    rho[0].g = (real3) (1, 0, 0);
    rho[1].g = (real3) (0, 1, 0);
    rho[2].g = (real3) (0, 0, 1);
    GkDual d1[3], d2[3], Q1[6], Q2[6];
    gkDipoleDual(m1->d, 1, d1);
    gkDipoleDual(m2->d, 2, d2);
    gkQuadrupoleDual(m1->Q, 1, Q1);
    gkQuadrupoleDual(m2->Q, 2, Q2);
    const GkDual q1 = gkConst(m1->q), q2 = gkConst(m2->q);
    GkDual Q1r[3], Q2r[3];
    gkMatVec(Q1, rho, Q1r);
    gkMatVec(Q2, rho, Q2r);
    const GkDual d1r = gkDot(d1, rho), d2r = gkDot(d2, rho);
    const GkDual rQ1r = gkDot(rho, Q1r), rQ2r = gkDot(rho, Q2r);
    const GkDual d1d2 = gkDot(d1, d2), d1Q2r = gkDot(d1, Q2r), d2Q1r = gkDot(d2, Q1r);
    const GkDual Q1Q2 = gkContract(Q1, Q2), Q1rQ2r = gkDot(Q1r, Q2r);

    // W12 + W21 grouped by radial term.
    GkDual c00 = gkScale(gkMul(q1, q2), 2);
    GkDual c01 = gkSub(gkMul(q1, d2r), gkMul(q2, d1r));
    GkDual c02 = gkAdd(gkMul(q1, rQ2r), gkMul(q2, rQ1r));
    GkDual c10 = gkAdd(gkSub(gkMul(q2, d1r), gkMul(q1, d2r)), gkScale(d1d2, 2));
    GkDual c11 = gkAdd(gkScale(gkMul(d1r, d2r), 2), gkScale(gkSub(d1Q2r, d2Q1r), 2));
    GkDual c12 = gkSub(gkMul(d1r, rQ2r), gkMul(d2r, rQ1r));
    GkDual c20 = gkAdd(gkAdd(gkMul(q2, rQ1r), gkMul(q1, rQ2r)), gkAdd(gkScale(gkSub(d2Q1r, d1Q2r), 2), gkScale(Q1Q2, 4)));
    GkDual c21 = gkAdd(gkSub(gkMul(rQ1r, d2r), gkMul(rQ2r, d1r)), gkScale(Q1rQ2r, 8));
    GkDual c22 = gkScale(gkMul(rQ1r, rQ2r), 2);
    GkDual w = gkAdd(gkAdd(gkMul(c00, A[0][0]), gkMul(c01, A[0][1])), gkMul(c02, A[0][2]));
    w = gkSub(w, gkAdd(gkAdd(gkMul(c10, A[1][0]), gkMul(c11, A[1][1])), gkMul(c12, A[1][2])));
    w = gkAdd(w, gkAdd(gkAdd(gkMul(c20, A[2][0]), gkMul(c21, A[2][1])), gkMul(c22, A[2][2])));
    GkDual result = gkScale(w, 0.5f);
    *energy = result.v;

    // X(v): its value for v = u gives the energy, its derivatives for v = u + p the forces.
    {
        const real3 u1 = m1->u, u2 = m2->u;
        const real3 q1r = (real3) (Q1r[0].v, Q1r[1].v, Q1r[2].v), q2r = (real3) (Q2r[0].v, Q2r[1].v, Q2r[2].v);
        const real v1r = dot(u1, delta), v2r = dot(u2, delta);
        const real x01 = q1.v*v2r-q2.v*v1r;
        const real x10 = 2*(dot(u2, m1->d)+dot(u1, m2->d))+q2.v*v1r-q1.v*v2r;
        const real x11 = 2*(d1r.v*v2r+d2r.v*v1r)+2*(dot(u1, q2r)-dot(u2, q1r));
        const real x12 = v1r*rQ2r.v-v2r*rQ1r.v;
        const real x20 = 2*(dot(u2, q1r)-dot(u1, q2r));
        const real x21 = rQ1r.v*v2r-rQ2r.v*v1r;
        *energy += 0.25f*(x01*A[0][1].v-(x10*A[1][0].v+x11*A[1][1].v+x12*A[1][2].v)+x20*A[2][0].v+x21*A[2][1].v);
    }
    {
        GkDual v1[3], v2[3];
        gkDipoleDual(m1->u+m1->p, 0, v1);
        gkDipoleDual(m2->u+m2->p, 0, v2);
        const GkDual v1r = gkDot(v1, rho), v2r = gkDot(v2, rho);
        const GkDual v2d1 = gkDot(v2, d1), v1d2 = gkDot(v1, d2);
        const GkDual v2Q1r = gkDot(v2, Q1r), v1Q2r = gkDot(v1, Q2r);
        GkDual x01 = gkSub(gkMul(q1, v2r), gkMul(q2, v1r));
        GkDual x10 = gkAdd(gkAdd(gkScale(gkAdd(v2d1, v1d2), 2), gkMul(q2, v1r)), gkScale(gkMul(q1, v2r), -1));
        GkDual x11 = gkAdd(gkScale(gkAdd(gkMul(d1r, v2r), gkMul(d2r, v1r)), 2), gkScale(gkSub(v1Q2r, v2Q1r), 2));
        GkDual x12 = gkSub(gkMul(v1r, rQ2r), gkMul(v2r, rQ1r));
        GkDual x20 = gkScale(gkSub(v2Q1r, v1Q2r), 2);
        GkDual x21 = gkSub(gkMul(rQ1r, v2r), gkMul(rQ2r, v1r));
        GkDual x = gkMul(x01, A[0][1]);
        x = gkSub(x, gkAdd(gkAdd(gkMul(x10, A[1][0]), gkMul(x11, A[1][1])), gkMul(x12, A[1][2])));
        x = gkAdd(x, gkAdd(gkMul(x20, A[2][0]), gkMul(x21, A[2][1])));
        result = gkAdd(result, gkScale(x, 0.25f));
    }
#ifndef DIRECT_POLARIZATION
    {
        // Mutual term: the reaction tensor G = fd (A10 + rho rho A11) between u of one atom and p of the other.
        const GkDual u1r = gkConst(dot(m1->u, delta)), u2r = gkConst(dot(m2->u, delta));
        const GkDual p1r = gkConst(dot(m1->p, delta)), p2r = gkConst(dot(m2->p, delta));
        GkDual u1pr = u1r, u2pr = u2r, p1pr = p1r, p2pr = p2r;
        u1pr.g = m1->u;
        u2pr.g = m2->u;
        p1pr.g = m1->p;
        p2pr.g = m2->p;
        const GkDual up = gkConst(dot(m1->u, m2->p)+dot(m2->u, m1->p));
        const GkDual radial = gkAdd(gkMul(u1pr, p2pr), gkMul(u2pr, p1pr));
        const GkDual g = gkAdd(gkMul(up, A[1][0]), gkMul(radial, A[1][1]));
        result = gkSub(result, gkScale(g, 0.5f));
    }
#endif
    return result;
}
