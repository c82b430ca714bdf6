/*
 * The particle-mesh Ewald part of the electrostatics program, appended to
 * multipoleElectrostatics (which calls these functions when USE_EWALD is
 * defined): the Ewald-screened real-space pair terms within the cutoff and
 * the Ewald self terms of every atom. Scaled pairs (exclusion tiles) take
 * m + erfc-like terms in place of m, i.e. the screened interaction minus
 * (1 - m) times the full one, so the reciprocal part of excluded
 * interactions is removed here.
 */

/*
 * The screened pair terms of a pair at distance r (rInvVec[n] = r^-n) in
 * the pair frame, with the scale factors and Thole factors of the pair, and
 * the coefficients (e0, g0, e1, g1) of the terms between induced dipoles.
 */
void addEwaldPairTerms(PairPotentials* pv, real r, const real rInvVec[8], real mScale, real pScale, real dScale,
        const Thole* thole, const real M1[9], const real M2[9], const real U1[3], const real U2[3], const real P1[3],
        const real P2[3], real mutual[4]) {
    PairPotentials v = *pv;
    const real sqrtThree = SQRT((real) 3);
    const real tc = thole->tc, td0 = thole->td0, td1 = thole->td1, tq0 = thole->tq0, tq1 = thole->tq1;
    const real dtc = thole->dtc, dtd0 = thole->dtd0, dtd1 = thole->dtd1, dtq0 = thole->dtq0, dtq1 = thole->dtq1;
    // Ewald screening: a = alpha r, X = 2 exp(-a^2)/sqrt(pi), b2..b4 the
    // erf-based corrections of the charge, dipole and quadrupole orders.
    const real a = EWALD_ALPHA*r;
    const real a2 = a*a, a3 = a2*a, a5 = a3*a2, a7 = a5*a2;
    const real expa2 = EXP(-a2);
#ifdef USE_DOUBLE_PRECISION
    const real erfa = erf(a);
#else
    const real t = RECIP(1.0f+0.3275911f*a);
    const real erfa = 1-(0.254829592f+(-0.284496736f+(1.421413741f+(-1.453152027f+1.061405429f*t)*t)*t)*t)*t*expa2;
#endif
    const real X = 2*expa2/SQRT_PI;
    const real b2 = -erfa+a*X;
    const real b3 = b2+(2/(real) 3)*a3*X;
    const real b4 = b3+(4/(real) 15)*a5*X;
    const real m = mScale, p = pScale, d = dScale;
    // Charge-charge.
    addTerm(&v, 0, 0, 1, rInvVec[1]*(m+b2-a*X), 0, 0, -0.5f*(m+b2)*rInvVec[2], 0, 0, M1, M2, U1, U2, P1, P2);
    // Charge-dipole and dipole-charge.
    {
        const real E = rInvVec[2]*(m+b2), Ed = rInvVec[2]*(p*tc+b2), Ep = rInvVec[2]*(d*tc+b2);
        const real D = -rInvVec[3]*(m+b2+a3*X);
        const real Dd = -2*rInvVec[3]*(p*dtc+b2+a3*X), Dp = -2*rInvVec[3]*(d*dtc+b2+a3*X);
        addTerm(&v, 0, 1, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        addTerm(&v, 1, 0, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
    }
    // Dipole-dipole.
    {
        const real c = -(2/(real) 3)*rInvVec[3];
        addTerm(&v, 1, 1, 1, c*(3*(m+b3)+a3*X), c*(3*(p*td0+b3)+a3*X), c*(3*(d*td0+b3)+a3*X),
                rInvVec[4]*(3*(m+b3)+2*a5*X), rInvVec[4]*(6*(p*dtd0+b3)+4*a5*X), rInvVec[4]*(6*(d*dtd0+b3)+4*a5*X),
                M1, M2, U1, U2, P1, P2);
    }
    for (int s = 2; s <= 3; s++)
        addTerm(&v, s, s, 1, rInvVec[3]*(m+b3-(2/(real) 3)*a3*X), rInvVec[3]*(p*td1+b3-(2/(real) 3)*a3*X),
                rInvVec[3]*(d*td1+b3-(2/(real) 3)*a3*X), -1.5f*rInvVec[4]*(m+b3), -3*rInvVec[4]*(p*dtd1+b3),
                -3*rInvVec[4]*(d*dtd1+b3), M1, M2, U1, U2, P1, P2);
#ifdef INCLUDE_QUADRUPOLES
    // Charge-quadrupole and quadrupole-charge.
    {
        const real E = (m+b3)*rInvVec[3], D = -(1/(real) 3)*rInvVec[4]*(4.5f*(m+b3)+2*a5*X);
        addTerm(&v, 0, 4, 1, E, 0, 0, D, 0, 0, M1, M2, U1, U2, P1, P2);
        addTerm(&v, 4, 0, 1, E, 0, 0, D, 0, 0, M1, M2, U1, U2, P1, P2);
    }
    // Dipole-quadrupole and quadrupole-dipole.
    {
        const real f = (4/(real) 3)*a5*X, g = (1+a2)*a5*X, c = -(4/(real) 3)*rInvVec[5];
        const real E = rInvVec[4]*(3*(m+b3)+f), Ed = rInvVec[4]*(3*(p*tq0+b3)+f), Ep = rInvVec[4]*(3*(d*tq0+b3)+f);
        const real D = c*(4.5f*(m+b3)+g), Dd = c*(9*(p*dtq0+b3)+2*g), Dp = c*(9*(d*dtq0+b3)+2*g);
        addTerm(&v, 1, 4, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        addTerm(&v, 4, 1, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
    }
    {
        const real c = (4/sqrtThree)*rInvVec[5];
        const real E = -sqrtThree*rInvVec[4]*(m+b3), Ed = -sqrtThree*rInvVec[4]*(p*tq1+b3);
        const real Ep = -sqrtThree*rInvVec[4]*(d*tq1+b3);
        const real D = c*(1.5f*(m+b3)+0.5f*a5*X), Dd = c*(3*(p*dtq1+b3)+a5*X), Dp = c*(3*(d*dtq1+b3)+a5*X);
        for (int s = 2; s <= 3; s++) {
            addTerm(&v, s, s+3, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
            addTerm(&v, s+3, s, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        }
    }
    // Quadrupole-quadrupole.
    addTerm(&v, 4, 4, 1, rInvVec[5]*(6*(m+b4)+(4/(real) 45)*(-3+10*a2)*a5*X), 0, 0,
            -rInvVec[6]*(135*(m+b4)+4*(1+2*a2)*a7*X)/9, 0, 0, M1, M2, U1, U2, P1, P2);
    for (int s = 5; s <= 6; s++)
        addTerm(&v, s, s, 1, -(4/(real) 15)*rInvVec[5]*(15*(m+b4)+a5*X), 0, 0,
                rInvVec[6]*(10*(m+b4)+(4/(real) 3)*a7*X), 0, 0, M1, M2, U1, U2, P1, P2);
    for (int s = 7; s <= 8; s++)
        addTerm(&v, s, s, 1, rInvVec[5]*(m+b4-(4/(real) 15)*a5*X), 0, 0, -2.5f*(m+b4)*rInvVec[6], 0, 0,
                M1, M2, U1, U2, P1, P2);
#endif
    mutual[0] = -(4/(real) 3)*rInvVec[3]*(3*(td0+b3)+a3*X);
    mutual[1] = rInvVec[4]*(6*(dtd0+b3)+4*a5*X);
    mutual[2] = 2*rInvVec[3]*(td1+b3-(2/(real) 3)*a3*X);
    mutual[3] = -3*rInvVec[4]*(dtd1+b3);
    *pv = v;
}

/*
 * The Ewald self energy of an atom's permanent multipoles and of their
 * interaction with its own induced dipoles, and the self torque, in units
 * before the scaling by ENERGY_SCALE_FACTOR.
 */
void addSelfTerms(AtomData* data, mixed* energy) {
    const real alpha2 = EWALD_ALPHA*EWALD_ALPHA;
    const real3 dipole = (real3) (data->sphericalDipole.y, data->sphericalDipole.z, data->sphericalDipole.x);
    const real3 induced = data->inducedDipole+data->inducedDipolePolar;
    real quadrupoleSum = 0;
#ifdef INCLUDE_QUADRUPOLES
    for (int i = 0; i < 5; i++)
        quadrupoleSum += data->sphericalQuadrupole[i]*data->sphericalQuadrupole[i];
#endif
    const real q = data->posq.w;
    *energy -= (EWALD_ALPHA/SQRT_PI)*(q*q+(2/(real) 3)*alpha2*dot(dipole, dipole+0.5f*induced)
                                      +(4/(real) 15)*alpha2*alpha2*quadrupoleSum);
    data->torque += ((2/(real) 3)*alpha2*EWALD_ALPHA/SQRT_PI)*cross(dipole, induced);
}

