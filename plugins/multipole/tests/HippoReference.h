#ifndef HIPPO_REFERENCE_H_
#define HIPPO_REFERENCE_H_

// An independent double-precision reference of the HIPPO nonbonded terms,
// written in the lab frame: the multipole operators of both atoms are
// contracted with the Cartesian derivative tensors of a radial function, whose
// derivative chain B_n = -(1/r) dB_(n-1)/dr is given by the damping factors
// (charge penetration, Pauli overlap) or, with Ewald, by the erfc-screened
// forms. No pair frame is used.
//
// Units: positions in nm, charges in e, dipoles in e nm, quadrupoles in e nm^2
// (traceless, the stored convention: the potential of a quadrupole Q is
// Q:grad grad (1/r)), energies in kJ/mol (times EnergyScale), fields in e/nm^2
// (without EnergyScale).

#include "raduvo/HippoNonbondedForce.h"
#include "raduvo/Vec3.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace HippoReference {

using RaduVO::Vec3;

const double EnergyScale = 138.93545764438198;

/** One atom in the lab frame. */
struct Site {
    Vec3 pos;
    double coreCharge = 0, valenceCharge = 0, alpha = 0, epsilon = 0, damping = 0, c6 = 0, pauliK = 0, pauliQ = 0,
           pauliAlpha = 0, polarizability = 0;
    Vec3 dipole;
    /** Lab-frame, traceless and symmetric. */
    double quadrupole[3][3] = {};
};

/** The six scales of a pair (all 1 for a pair without exception). */
struct Scales {
    double multipole = 1, dipoleMultipole = 1, dipoleDipole = 1, dispersion = 1, repulsion = 1, chargeTransfer = 1;
};

/** The pair energies of the four pair terms (polarization is a whole-system term). */
struct PairTerms {
    double multipole = 0, repulsion = 0, dispersion = 0, chargeTransfer = 0;
    double total() const {
        return multipole+repulsion+dispersion+chargeTransfer;
    }
    PairTerms& operator+=(const PairTerms& o) {
        multipole += o.multipole;
        repulsion += o.repulsion;
        dispersion += o.dispersion;
        chargeTransfer += o.chargeTransfer;
        return *this;
    }
};

namespace detail {

/** Charge, dipole and traceless quadrupole of one charge distribution. */
struct Moments {
    double q = 0;
    Vec3 d;
    double Q[3][3] = {};
};

inline Moments core(const Site& s) {
    Moments m;
    m.q = s.coreCharge;
    return m;
}

inline Moments valence(const Site& s, double charge) {
    Moments m;
    m.q = charge;
    m.d = s.dipole;
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            m.Q[a][b] = s.quadrupole[a][b];
    return m;
}

inline double delta(int a, int b) {
    return a == b ? 1.0 : 0.0;
}

/**
 * The interaction of distribution A at the origin with distribution B at r,
 * E = [qA - dA.grad + QA:grad grad] [qB + dB.grad + QB:grad grad] T(r), for a
 * radial T whose derivative chain is B[0..4]: grad T = -r B1,
 * grad grad T = r r B2 - I B1, and so on to rank 4.
 */
inline double contract(const Moments& A, const Moments& Bm, const Vec3& r, const double B[5]) {
    double T1[3], T2[3][3], T3[3][3][3], T4[3][3][3][3];
    for (int a = 0; a < 3; a++) {
        T1[a] = -r[a]*B[1];
        for (int b = 0; b < 3; b++) {
            T2[a][b] = r[a]*r[b]*B[2]-delta(a, b)*B[1];
            for (int c = 0; c < 3; c++) {
                T3[a][b][c] = -r[a]*r[b]*r[c]*B[3]+(delta(a, b)*r[c]+delta(a, c)*r[b]+delta(b, c)*r[a])*B[2];
                for (int d = 0; d < 3; d++)
                    T4[a][b][c][d] = r[a]*r[b]*r[c]*r[d]*B[4]
                                     -(delta(a, b)*r[c]*r[d]+delta(a, c)*r[b]*r[d]+delta(a, d)*r[b]*r[c]
                                       +delta(b, c)*r[a]*r[d]+delta(b, d)*r[a]*r[c]+delta(c, d)*r[a]*r[b])*B[3]
                                     +(delta(a, b)*delta(c, d)+delta(a, c)*delta(b, d)+delta(a, d)*delta(b, c))*B[2];
            }
        }
    }
    double e = A.q*Bm.q*B[0];
    for (int a = 0; a < 3; a++) {
        e += A.q*Bm.d[a]*T1[a]-A.d[a]*Bm.q*T1[a];
        for (int b = 0; b < 3; b++) {
            e += (A.q*Bm.Q[a][b]+A.Q[a][b]*Bm.q)*T2[a][b]-A.d[a]*Bm.d[b]*T2[a][b];
            for (int c = 0; c < 3; c++) {
                e += (A.Q[a][b]*Bm.d[c]-A.d[a]*Bm.Q[b][c])*T3[a][b][c];
                for (int d = 0; d < 3; d++)
                    e += A.Q[a][b]*Bm.Q[c][d]*T4[a][b][c][d];
            }
        }
    }
    return e;
}

/**
 * Field at s (relative to the source) of distribution M, E = -grad phi with
 * phi = [q - d.grad + Q:grad grad] T(s); coreB1 is the B1 of an extra core
 * charge qCore.
 */
inline Vec3 field(const Moments& M, double qCore, double coreB1, const Vec3& s, const double B[4]) {
    double Qs[3] = {0, 0, 0}, sQs = 0;
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++)
            Qs[a] += M.Q[a][b]*s[b];
        sQs += s[a]*Qs[a];
    }
    const double radial = qCore*coreB1+M.q*B[1]+M.d.dot(s)*B[2]+sQs*B[3];
    Vec3 E;
    for (int a = 0; a < 3; a++)
        E[a] = s[a]*radial-M.d[a]*B[1]-2*Qs[a]*B[2];
    return E;
}

/** Undamped 1/r chain: (2n-1)!!/r^(2n+1), n = 0 ... 5. */
inline void coulombChain(double r, double rr[6]) {
    rr[0] = 1/r;
    for (int n = 1; n < 6; n++)
        rr[n] = rr[n-1]*(2*n-1)/(r*r);
}

/** Real-space Ewald chain: bn0 = erfc(a r)/r, bn_n = ((2n-1) bn_(n-1) + (2a^2)^n/(sqrt(pi) a) exp(-a^2 r^2))/r^2. */
inline void ewaldChain(double a, double r, double bn[6]) {
    const double e = std::exp(-a*a*r*r), sqrtPi = std::sqrt(M_PI);
    bn[0] = std::erfc(a*r)/r;
    double an = 1/(sqrtPi*a);
    for (int n = 1; n < 6; n++) {
        an *= 2*a*a;
        bn[n] = ((2*n-1)*bn[n-1]+an*e)/(r*r);
    }
}

/**
 * Charge-penetration factors: one-sided f (a Slater valence density of
 * exponent alpha meeting a point multipole), index n = (N-1)/2 for N = 1 ... 9.
 */
inline void oneSided(double alpha, double r, double f[5]) {
    const double a = alpha*r, E = std::exp(-a), a2 = a*a, a3 = a2*a, a4 = a3*a, a5 = a4*a;
    f[0] = 1-(1+a/2)*E;
    f[1] = 1-(1+a+a2/2)*E;
    f[2] = 1-(1+a+a2/2+a3/6)*E;
    f[3] = 1-(1+a+a2/2+a3/6+a4/30)*E;
    f[4] = 1-(1+a+a2/2+a3/6+4*a4/105+a5/210)*E;
}

/** The polynomials P_N and R_N (n = (N-1)/2 = 1 ... 5) of the two-exponent overlap factors. */
inline double mutualP(int n, double t) {
    const double t2 = t*t, t3 = t2*t, t4 = t3*t, t5 = t4*t, t6 = t5*t;
    switch (n) {
    case 1: return 1+t+t2/2;
    case 2: return 1+t+t2/2+t3/6;
    case 3: return 1+t+t2/2+t3/6+t4/30;
    case 4: return 1+t+t2/2+t3/6+4*t4/105+t5/210;
    default: return 1+t+t2/2+t3/6+5*t4/126+2*t5/315+t6/1890;
    }
}

inline double mutualR(int n, double t) {
    const double t2 = t*t, t3 = t2*t, t4 = t3*t, t5 = t4*t;
    switch (n) {
    case 1: return 1+t;
    case 2: return 1+t+t2/3;
    case 3: return 1+t+2*t2/5+t3/15;
    case 4: return 1+t+3*t2/7+2*t3/21+t4/105;
    default: return 1+t+4*t2/9+t3/9+t4/63+t5/945;
    }
}

/**
 * The terms of the two-exponent overlap factors, index n = (N-1)/2: each
 * factor is 1 - (terms[n][0] + ... + terms[n][3]).
 */
inline void mutualTerms(double alphaI, double alphaK, double r, double terms[6][4]) {
    const double a = alphaI*r, b = alphaK*r, Ei = std::exp(-a), Ek = std::exp(-b);
    const double ai2 = alphaI*alphaI, ak2 = alphaK*alphaK;
    const double A = ak2/(ak2-ai2), B = ai2/(ai2-ak2), A2 = A*A*Ei, B2 = B*B*Ek;
    terms[0][0] = (1+2*B+a/2)*A2;
    terms[0][1] = (1+2*A+b/2)*B2;
    terms[0][2] = terms[0][3] = 0;
    for (int n = 1; n < 6; n++) {
        terms[n][0] = mutualP(n, a)*A2;
        terms[n][1] = mutualP(n, b)*B2;
        terms[n][2] = mutualR(n, a)*2*B*A2;
        terms[n][3] = mutualR(n, b)*2*A*B2;
    }
}

/** Mutual overlap factors of two Slater densities, index n = (N-1)/2 for N = 1 ... 11. */
inline void mutual(double alphaI, double alphaK, double r, double f[6]) {
    if (alphaI == alphaK) {
        const double a = alphaI*r, Ei = std::exp(-a);
        const double a2 = a*a, a3 = a2*a, a4 = a3*a, a5 = a4*a, a6 = a5*a, a7 = a6*a, a8 = a7*a;
        f[0] = 1-(1+11*a/16+3*a2/16+a3/48)*Ei;
        f[1] = 1-(1+a+a2/2+7*a3/48+a4/48)*Ei;
        f[2] = 1-(1+a+a2/2+a3/6+a4/24+a5/144)*Ei;
        const double p7 = 1+a+a2/2+a3/6+a4/24+a5/120+a6/720;
        f[3] = 1-p7*Ei;
        f[4] = 1-(p7+a7/5040)*Ei;
        f[5] = 1-(p7+a7/5040+a8/45360)*Ei;
        return;
    }
    double terms[6][4];
    mutualTerms(alphaI, alphaK, r, terms);
    for (int n = 0; n < 6; n++)
        f[n] = 1-terms[n][0]-terms[n][1]-terms[n][2]-terms[n][3];
}

/**
 * How much rounding the mutual factors suffer relative to their size: per
 * factor, 1 plus the magnitudes of the terms that cancel in it (they grow as
 * A^3 exp(-alpha r) with A = alphaK^2/(alphaK^2 - alphaI^2)). 1 for equal
 * exponents, whose form has no cancellation.
 */
inline void mutualRounding(double alphaI, double alphaK, double r, double scale[6]) {
    for (int n = 0; n < 6; n++)
        scale[n] = 1;
    if (alphaI == alphaK)
        return;
    double terms[6][4];
    mutualTerms(alphaI, alphaK, r, terms);
    for (int n = 0; n < 6; n++)
        for (int j = 0; j < 4; j++)
            scale[n] += std::fabs(terms[n][j]);
}

/**
 * The overlap functions of two Slater densities with exponents pauliAlpha/2
 * before their normalisation (s[0 ... 4]), and the magnitudes of the two
 * exponentials' parts that cancel in each (pieces, the sum of |part|).
 */
inline double pauliOverlap(double alphaI, double alphaK, double r, double s[5], double pieces[5]) {
    const double ai = alphaI/2, Ei = std::exp(-ai*r);
    const double r2 = r*r, r3 = r2*r, r4 = r3*r, r5 = r4*r, r6 = r5*r, r7 = r6*r;
    if (alphaI == alphaK) {
        const double ai2 = ai*ai, ai3 = ai2*ai, ai4 = ai3*ai, ai5 = ai4*ai, ai6 = ai5*ai;
        s[0] = (r+ai*r2+ai2*r3/3)*Ei;
        s[1] = (ai2*r3+ai3*r4)*Ei/3;
        s[2] = ai4*r5*Ei/9;
        s[3] = ai5*r6*Ei/45;
        s[4] = (ai5*r6+ai6*r7)*Ei/315;
        for (int n = 0; n < 5; n++)
            pieces[n] = std::fabs(s[n]);
        return 128;
    }
    const double ak = alphaK/2, Ek = std::exp(-ak*r);
    const double sc = 1/(ai*ai-ak*ak);
    const double tmp = 4*ai*ak*sc, PI = ai*ak*Ei, PK = ai*ak*Ek;
    // The polynomial of one exponent t; sign +1 for the Ei side (t = ai), -1 for the Ek side (t = ak).
    auto poly = [&](int n, double t, double sign) {
        const double t2 = t*t, t3 = t2*t, t4 = t3*t;
        switch (n) {
        case 1: return r2+sign*(4*t*r+4)*sc;
        case 2: return r2/3+t*r3/3+sign*(4.0/3.0*t2*r2+4*t*r+4)*sc;
        case 3: return t2*r4/15+t*r3/5+r2/5+sign*(4.0/15.0*t3*r3+8.0/5.0*t2*r2+4*t*r+4)*sc;
        default: return t3*r5/105+2.0/35.0*t2*r4+t*r3/7+r2/7
                        +sign*(4.0/105.0*t4*r4+8.0/21.0*t3*r3+12.0/7.0*t2*r2+4*t*r+4)*sc;
        }
    };
    s[0] = (ai*r-tmp)*Ek+(ak*r+tmp)*Ei;
    pieces[0] = std::fabs((ai*r-tmp)*Ek)+std::fabs((ak*r+tmp)*Ei);
    for (int n = 1; n < 5; n++) {
        const double k = poly(n, ak, -1)*PK, i = poly(n, ai, 1)*PI;
        s[n] = k+i;
        pieces[n] = std::fabs(k)+std::fabs(i);
    }
    return 8192*ai*ai*ai*ak*ak*ak*sc*sc*sc*sc;
}

/**
 * Pauli overlap chain: the radial factors fdamp_N (N = 1 ... 9) of the
 * squared overlap of two Slater densities with exponents pauliAlpha/2.
 */
inline void pauliChain(double alphaI, double alphaK, double r, double fd[5]) {
    double s[5], pieces[5];
    const double pre = pauliOverlap(alphaI, alphaK, r, s, pieces);
    const double r3 = r*r*r, r5 = r3*r*r, r7 = r5*r*r, r9 = r7*r*r;
    const double s0 = s[0]/r, s1 = s[1]/r3, s2 = 3*s[2]/r5, s3 = 15*s[3]/r7, s4 = 105*s[4]/r9;
    fd[0] = pre*s0*s0/2;
    fd[1] = pre*s0*s1;
    fd[2] = pre*(s0*s2+s1*s1);
    fd[3] = pre*(s0*s3+3*s1*s2);
    fd[4] = pre*(s0*s4+4*s1*s3+3*s2*s2);
}

/** How much rounding the Pauli chain suffers relative to its size: 1 + twice the largest cancellation ratio. */
inline double pauliRounding(double alphaI, double alphaK, double r) {
    double s[5], pieces[5], worst = 1;
    pauliOverlap(alphaI, alphaK, r, s, pieces);
    for (int n = 0; n < 5; n++)
        worst = std::max(worst, pieces[n]/std::fabs(s[n]));
    return 1+2*worst;
}

/** Damping of dispersion: 1.5 f5 - 0.5 f3 of the mutual overlap. */
inline double dispersionDamping(double alphaI, double alphaK, double r) {
    double f[6];
    mutual(alphaI, alphaK, r, f);
    return 1.5*f[2]-0.5*f[1];
}

/** The quintic switch 1 - 10t^3 + 15t^4 - 6t^5, t = (r - s)/(c - s), 1 below s. */
inline double switchFactor(double r, double switchingDistance, double cutoff) {
    if (cutoff <= 0 || r <= switchingDistance)
        return 1;
    const double t = (r-switchingDistance)/(cutoff-switchingDistance);
    return 1-t*t*t*(10-15*t+6*t*t);
}

/** B_n = [Ewald: bn_n - rr_n +] scale f_n rr_n. */
inline void chain(const double rr[6], const double* bn, const double* f, double scale, int count, double B[]) {
    for (int n = 0; n < count; n++)
        B[n] = (bn ? bn[n]-rr[n] : 0.0)+scale*(f ? f[n] : 1.0)*rr[n];
}

} // namespace detail

/**
 * The four pair terms of a and b. cutoff <= 0: no cutoff, no switching.
 * Otherwise r >= cutoff gives 0 and repulsion and charge transfer are
 * multiplied by the quintic switch from switchingDistance to cutoff.
 * ewaldAlpha / dispersionEwaldAlpha > 0: the real-space Ewald forms of the
 * multipole and dispersion terms (the whole 1/r or 1/r^6 minus its screened
 * long-range part, with the scale acting on the damped interaction only).
 */
inline PairTerms pairEnergy(const Site& a, const Site& b, const Scales& s = {}, double cutoff = 0,
                            double switchingDistance = 0, double ewaldAlpha = 0, double dispersionEwaldAlpha = 0) {
    using namespace detail;
    PairTerms t;
    const Vec3 d = b.pos-a.pos;
    const double r = std::sqrt(d.dot(d));
    if (cutoff > 0 && r >= cutoff)
        return t;
    double rr[6], bn[6], fI[5], fK[5], fIK[6];
    coulombChain(r, rr);
    if (ewaldAlpha > 0)
        ewaldChain(ewaldAlpha, r, bn);
    const double* ew = (ewaldAlpha > 0 ? bn : nullptr);
    oneSided(a.alpha, r, fI);
    oneSided(b.alpha, r, fK);
    mutual(a.alpha, b.alpha, r, fIK);
    double Bcc[5], Bi[5], Bk[5], Bik[5];
    chain(rr, ew, nullptr, s.multipole, 5, Bcc);
    chain(rr, ew, fI, s.multipole, 5, Bi);
    chain(rr, ew, fK, s.multipole, 5, Bk);
    chain(rr, ew, fIK, s.multipole, 5, Bik);
    const Moments ca = core(a), cb = core(b), va = valence(a, a.valenceCharge), vb = valence(b, b.valenceCharge);
    t.multipole = EnergyScale*(contract(ca, cb, d, Bcc)+contract(ca, vb, d, Bk)+contract(va, cb, d, Bi)
                               +contract(va, vb, d, Bik));

    const double sw = switchFactor(r, switchingDistance, cutoff);
    double fd[5];
    pauliChain(a.pauliAlpha, b.pauliAlpha, r, fd);
    t.repulsion = s.repulsion*sw*a.pauliK*b.pauliK*contract(valence(a, a.pauliQ), valence(b, b.pauliQ), d, fd)/r;

    const double C = a.c6*b.c6, fdamp = dispersionDamping(a.alpha, b.alpha, r), r6 = r*r*r*r*r*r;
    if (dispersionEwaldAlpha > 0) {
        const double rho = dispersionEwaldAlpha*dispersionEwaldAlpha*r*r;
        const double screened = std::exp(-rho)*(1+rho+rho*rho/2);
        t.dispersion = -C*(screened+s.dispersion*fdamp*fdamp-1)/r6;
    }
    else
        t.dispersion = -s.dispersion*C*fdamp*fdamp/r6;

    t.chargeTransfer = -s.chargeTransfer*sw*(a.epsilon*std::exp(-b.damping*r)+b.epsilon*std::exp(-a.damping*r));
    return t;
}

/**
 * Field at `at` of the permanent moments of `source`: the valence charge,
 * dipole and quadrupole damped with source's alpha, the core charge undamped;
 * everything times scale (with Ewald: the scale acts on the damped part and
 * the screened long-range part is removed).
 */
inline Vec3 permanentField(const Site& at, const Site& source, double scale = 1, double ewaldAlpha = 0) {
    using namespace detail;
    const Vec3 s = at.pos-source.pos;
    const double r = std::sqrt(s.dot(s));
    double rr[6], bn[6], f[5], B[4], Bc[2];
    coulombChain(r, rr);
    if (ewaldAlpha > 0)
        ewaldChain(ewaldAlpha, r, bn);
    oneSided(source.alpha, r, f);
    chain(rr, ewaldAlpha > 0 ? bn : nullptr, f, scale, 4, B);
    chain(rr, ewaldAlpha > 0 ? bn : nullptr, nullptr, scale, 2, Bc);
    return field(valence(source, source.valenceCharge), source.coreCharge, Bc[1], s, B);
}

/** Field at `at` of an induced dipole on `source`, with the mutual damping of both alphas. */
inline Vec3 dipoleField(const Site& at, const Site& source, const Vec3& dipole, double scale = 1,
                        double ewaldAlpha = 0) {
    using namespace detail;
    const Vec3 s = at.pos-source.pos;
    const double r = std::sqrt(s.dot(s));
    double rr[6], bn[6], f[6], B[4];
    coulombChain(r, rr);
    if (ewaldAlpha > 0)
        ewaldChain(ewaldAlpha, r, bn);
    mutual(at.alpha, source.alpha, r, f);
    chain(rr, ewaldAlpha > 0 ? bn : nullptr, f, scale, 4, B);
    Moments m;
    m.d = dipole;
    return field(m, 0, 0, s, B);
}

/**
 * Lab-frame moments of one atom. axisType 0 z-then-x, 1 bisector, 2 z-bisect,
 * 3 three-fold, 4 z-only, 5 none; z, x, y the positions of its axis atoms or
 * null. A z-then-x frame with a y atom is mirrored when its chirality volume
 * is negative. Without a z atom (or axis type 5) the moments are copied.
 */
inline void labFrameMoments(int axisType, const Vec3& p, const Vec3* z, const Vec3* x, const Vec3* y,
                            const double localDipole[3], const double localQuadrupole[9], Vec3& dipole,
                            double quadrupole[3][3]) {
    double mu[3] = {localDipole[0], localDipole[1], localDipole[2]};
    double Q[3][3];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++)
            Q[a][b] = localQuadrupole[3*a+b];
    Q[2][2] = -(Q[0][0]+Q[1][1]);
    Vec3 X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);
    if (z != nullptr && axisType >= 0 && axisType <= 4) {
        auto unit = [](const Vec3& v) { return v/std::sqrt(v.dot(v)); };
        Vec3 uz = unit(*z-p), ux;
        if (axisType == 4)
            ux = (std::fabs(uz[0]) < 0.866 ? Vec3(1, 0, 0) : Vec3(0, 1, 0));
        else
            ux = unit(*x-p);
        if (axisType == 1)
            uz = unit(uz+ux);
        else if (axisType == 2 && y != nullptr)
            ux = unit(ux+unit(*y-p));
        else if (axisType == 3 && y != nullptr)
            uz = unit(uz+ux+unit(*y-p));
        Z = uz;
        X = unit(ux-Z*ux.dot(Z));
        Y = Z.cross(X);
        if (axisType == 0 && x != nullptr && y != nullptr) {
            const Vec3 d0 = p-*y, d1 = *z-*y, d2 = *x-*y;
            if (d0.dot(d1.cross(d2)) < 0) {
                mu[1] = -mu[1];
                Q[0][1] = Q[1][0] = -Q[0][1];
                Q[1][2] = Q[2][1] = -Q[1][2];
            }
        }
    }
    const Vec3 e[3] = {X, Y, Z};
    dipole = X*mu[0]+Y*mu[1]+Z*mu[2];
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            double sum = 0;
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    sum += e[i][a]*Q[i][j]*e[j][b];
            quadrupole[a][b] = sum;
        }
}

// ---------------------------------------------------------------------------
// Whole systems

/** Lab-frame sites of a force at some positions, with the scales of its exceptions. */
struct System {
    std::vector<Site> sites;
    std::map<std::pair<int, int>, Scales> exceptions;
    std::vector<double> coefficients;

    Scales scales(int i, int k) const {
        auto it = exceptions.find(std::make_pair(std::min(i, k), std::max(i, k)));
        return it == exceptions.end() ? Scales() : it->second;
    }
};

inline System buildSystem(const RaduVO::HippoNonbondedForce& force, const std::vector<Vec3>& positions) {
    System sys;
    const int n = force.getNumParticles();
    sys.sites.resize(n);
    for (int i = 0; i < n; i++) {
        double charge;
        std::vector<double> dip, quad;
        int axisType, az, ax, ay;
        Site& s = sys.sites[i];
        force.getParticleParameters(i, charge, dip, quad, s.coreCharge, s.alpha, s.epsilon, s.damping, s.c6,
                                    s.pauliK, s.pauliQ, s.pauliAlpha, s.polarizability, axisType, az, ax, ay);
        s.pos = positions[i];
        s.valenceCharge = charge-s.coreCharge;
        const Vec3* z = (az >= 0 ? &positions[az] : nullptr);
        const Vec3* x = (ax >= 0 ? &positions[ax] : nullptr);
        const Vec3* y = (ay >= 0 ? &positions[ay] : nullptr);
        labFrameMoments(axisType, positions[i], z, x, y, dip.data(), quad.data(), s.dipole, s.quadrupole);
    }
    for (int e = 0; e < force.getNumExceptions(); e++) {
        int p1, p2;
        Scales sc;
        force.getExceptionParameters(e, p1, p2, sc.multipole, sc.dipoleMultipole, sc.dipoleDipole, sc.dispersion,
                                     sc.repulsion, sc.chargeTransfer);
        sys.exceptions[std::make_pair(std::min(p1, p2), std::max(p1, p2))] = sc;
    }
    sys.coefficients = force.getExtrapolationCoefficients();
    return sys;
}

/** Sum of the pair terms over all pairs, each with its exception's scales (no cutoff, no Ewald). */
inline PairTerms pairTermsOf(const System& sys) {
    PairTerms sum;
    const int n = (int) sys.sites.size();
    for (int i = 0; i < n; i++)
        for (int k = i+1; k < n; k++)
            sum += pairEnergy(sys.sites[i], sys.sites[k], sys.scales(i, k));
    return sum;
}

/** The extrapolated induced dipoles and the polarization energy (no cutoff, no Ewald). */
struct Polarization {
    /** Permanent field at every atom, with the dipole-multipole scales. */
    std::vector<Vec3> permanentField;
    /** iterates[k][i]: iterate k of atom i. */
    std::vector<std::vector<Vec3>> iterates;
    /** sum_k s_k iterates[k], s_k = c_k + ... + c_(K-1). */
    std::vector<Vec3> induced;
    /** -(EnergyScale/2) sum_i E_i . induced_i, i.e. iterate0_i . induced_i / polarizability_i. */
    double energy = 0;
};

inline Polarization polarizationOf(const System& sys) {
    Polarization p;
    const int n = (int) sys.sites.size();
    const int K = (int) sys.coefficients.size();
    p.permanentField.assign(n, Vec3());
    for (int i = 0; i < n; i++)
        for (int k = 0; k < n; k++)
            if (k != i)
                p.permanentField[i] += permanentField(sys.sites[i], sys.sites[k], sys.scales(i, k).dipoleMultipole);
    std::vector<Vec3> current(n);
    for (int i = 0; i < n; i++)
        current[i] = p.permanentField[i]*sys.sites[i].polarizability;
    for (int order = 0; order < K; order++) {
        if (order > 0) {
            std::vector<Vec3> next(n);
            for (int i = 0; i < n; i++) {
                Vec3 f;
                for (int k = 0; k < n; k++)
                    if (k != i)
                        f += dipoleField(sys.sites[i], sys.sites[k], current[k], sys.scales(i, k).dipoleDipole);
                next[i] = f*sys.sites[i].polarizability;
            }
            current = next;
        }
        p.iterates.push_back(current);
    }
    p.induced.assign(n, Vec3());
    for (int order = 0; order < K; order++) {
        double w = 0;
        for (int j = order; j < K; j++)
            w += sys.coefficients[j];
        for (int i = 0; i < n; i++)
            p.induced[i] += p.iterates[order][i]*w;
    }
    for (int i = 0; i < n; i++)
        p.energy -= 0.5*EnergyScale*p.permanentField[i].dot(p.induced[i]);
    return p;
}

/** Total energy of a force without PME: all pair terms plus polarization. */
inline double totalEnergy(const RaduVO::HippoNonbondedForce& force, const std::vector<Vec3>& positions) {
    if (force.getNonbondedMethod() != RaduVO::HippoNonbondedForce::NoCutoff)
        throw std::logic_error("HippoReference::totalEnergy: only without PME");
    const System sys = buildSystem(force, positions);
    return pairTermsOf(sys).total()+polarizationOf(sys).energy;
}

/**
 * Damped dispersion of a periodic system (box vectors a, b, c, reduced form)
 * summed directly over lattice images out to maxDistance, plus the continuum
 * tail -C 4 pi / (3 V R^3) per ordered pair beyond it (damping is 1 there).
 * Exception pairs have their nearest image scaled by the dispersion scale.
 */
inline double dispersionLatticeSum(const System& sys, const Vec3& a, const Vec3& b, const Vec3& c,
                                   double maxDistance) {
    const int n = (int) sys.sites.size();
    const double volume = a[0]*b[1]*c[2];
    const int na = (int) std::ceil(maxDistance/a[0])+1, nb = (int) std::ceil(maxDistance/b[1])+1,
              nc = (int) std::ceil(maxDistance/c[2])+1;
    double energy = 0;
    for (int i = 0; i < n; i++)
        for (int k = i; k < n; k++) {
            const Site& si = sys.sites[i];
            const Site& sk = sys.sites[k];
            const double C = si.c6*sk.c6;
            if (C == 0)
                continue;
            Vec3 d = sk.pos-si.pos;
            d -= c*std::round(d[2]/c[2]);
            d -= b*std::round(d[1]/b[1]);
            d -= a*std::round(d[0]/a[0]);
            const double exceptionScale = (i == k ? 1.0 : sys.scales(i, k).dispersion);
            double sum = 0;
            for (int ia = -na; ia <= na; ia++)
                for (int ib = -nb; ib <= nb; ib++)
                    for (int ic = -nc; ic <= nc; ic++) {
                        if (i == k && ia == 0 && ib == 0 && ic == 0)
                            continue;
                        const Vec3 v = d+a*ia+b*ib+c*ic;
                        const double r = std::sqrt(v.dot(v));
                        if (r >= maxDistance)
                            continue;
                        const double f = detail::dispersionDamping(si.alpha, sk.alpha, r);
                        const double scale = (ia == 0 && ib == 0 && ic == 0 ? exceptionScale : 1.0);
                        sum -= scale*C*f*f/(r*r*r*r*r*r);
                    }
            sum -= C*4*M_PI/(3*volume*maxDistance*maxDistance*maxDistance);
            energy += (i == k ? 0.5 : 1.0)*sum;
        }
    return energy;
}

} // namespace HippoReference

#endif
