/*
 * Device functions of the HIPPO pair code: the rotation into the pair frame
 * (the frame whose z axis points from atom 1 to atom 2) and the three
 * families of damping factors, charge penetration (overlap), dispersion and
 * Pauli repulsion.
 *
 * A rotation matrix is three real3 rows: the x, y and z axes of the pair
 * frame in lab coordinates, so M*v takes a lab vector into the pair frame and
 * M^T*v takes it back.
 *
 * The damping functions compare the two exponents exactly: equal exponents
 * take the closed forms of one exponent, any other pair the general forms,
 * whose coefficients grow as 1/(alphaK^2 - alphaI^2).
 */

/** The rows of the rotation into the pair frame of the separation `delta` (rInv = 1/|delta|). */
inline void formQIRotationMatrix(real3 delta, real rInv, real3 rotationMatrix[3]) {
    const real3 vectorZ = delta*rInv;
    // The provisional x axis is the lab axis furthest from z, so it never degenerates.
    real3 vectorX = (fabs(vectorZ.y) > fabs(vectorZ.x) ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
    vectorX -= vectorZ*dot(vectorZ, vectorX);
    vectorX = normalize(vectorX);
    const real3 vectorY = cross(vectorZ, vectorX);
    rotationMatrix[0] = vectorX;
    rotationMatrix[1] = vectorY;
    rotationMatrix[2] = vectorZ;
}

/** M*v: a lab-frame vector in the pair frame. */
inline real3 rotateVectorToQI(real3 v, const real3 rotationMatrix[3]) {
    return (real3) (dot(rotationMatrix[0], v), dot(rotationMatrix[1], v), dot(rotationMatrix[2], v));
}

/** M^T*v: a pair-frame vector in the lab frame. */
inline real3 rotateVectorFromQI(real3 v, const real3 rotationMatrix[3]) {
    return rotationMatrix[0]*v.x+rotationMatrix[1]*v.y+rotationMatrix[2]*v.z;
}

/**
 * M*Q*M^T of the traceless symmetric quadrupole with components XX, XY, XZ,
 * YY, YZ (ZZ = -XX-YY); the rotated ZZ is set to -XX-YY of the result so the
 * result stays traceless.
 */
inline void rotateQuadrupoleToQI(real qXX, real qXY, real qXZ, real qYY, real qYZ, real* qiQXX, real* qiQXY, real* qiQXZ,
        real* qiQYY, real* qiQYZ, real* qiQZZ, const real3 rotationMatrix[3]) {
    const real qZZ = -qXX-qYY;
    // Columns of Q*M^T: Q times each row of M.
    const real3 row0 = (real3) (qXX, qXY, qXZ), row1 = (real3) (qXY, qYY, qYZ), row2 = (real3) (qXZ, qYZ, qZZ);
    const real3 qm0 = (real3) (dot(row0, rotationMatrix[0]), dot(row1, rotationMatrix[0]), dot(row2, rotationMatrix[0]));
    const real3 qm1 = (real3) (dot(row0, rotationMatrix[1]), dot(row1, rotationMatrix[1]), dot(row2, rotationMatrix[1]));
    const real3 qm2 = (real3) (dot(row0, rotationMatrix[2]), dot(row1, rotationMatrix[2]), dot(row2, rotationMatrix[2]));
    *qiQXX = dot(rotationMatrix[0], qm0);
    *qiQXY = dot(rotationMatrix[0], qm1);
    *qiQXZ = dot(rotationMatrix[0], qm2);
    *qiQYY = dot(rotationMatrix[1], qm1);
    *qiQYZ = dot(rotationMatrix[1], qm2);
    *qiQZZ = -(*qiQXX)-(*qiQYY);
}

/**
 * Charge-penetration damping of the Coulomb series 1/r, 1/r^3, 3/r^5, ...:
 * fdampI* damp the field of atom I's valence shell, fdampK* that of atom K's,
 * fdampIK* the interaction of both valence shells.
 */
inline void computeOverlapDampingFactors(real alphaI, real alphaJ, real r,
        real* fdampI1, real* fdampI3, real* fdampI5, real* fdampI7, real* fdampI9,
        real* fdampK1, real* fdampK3, real* fdampK5, real* fdampK7, real* fdampK9,
        real* fdampIK1, real* fdampIK3, real* fdampIK5, real* fdampIK7, real* fdampIK9, real* fdampIK11) {
    const real a = alphaI*r;
    const real a2 = a*a, a3 = a2*a, a4 = a3*a, a5 = a4*a, a6 = a5*a, a7 = a6*a, a8 = a7*a;
    const real expA = EXP(-a);
    *fdampI1 = 1-(1+a/2)*expA;
    *fdampI3 = 1-(1+a+a2/2)*expA;
    *fdampI5 = 1-(1+a+a2/2+a3/6)*expA;
    *fdampI7 = 1-(1+a+a2/2+a3/6+a4/30)*expA;
    *fdampI9 = 1-(1+a+a2/2+a3/6+4*a4/105+a5/210)*expA;
    if (alphaI == alphaJ) {
        *fdampK1 = *fdampI1;
        *fdampK3 = *fdampI3;
        *fdampK5 = *fdampI5;
        *fdampK7 = *fdampI7;
        *fdampK9 = *fdampI9;
        *fdampIK1 = 1-(1+11*a/16+3*a2/16+a3/48)*expA;
        *fdampIK3 = 1-(1+a+a2/2+7*a3/48+a4/48)*expA;
        *fdampIK5 = 1-(1+a+a2/2+a3/6+a4/24+a5/144)*expA;
        const real bracket7 = 1+a+a2/2+a3/6+a4/24+a5/120+a6/720;
        *fdampIK7 = 1-bracket7*expA;
        *fdampIK9 = 1-(bracket7+a7/5040)*expA;
        *fdampIK11 = 1-(bracket7+a7/5040+a8/45360)*expA;
    }
    else {
        const real b = alphaJ*r;
        const real b2 = b*b, b3 = b2*b, b4 = b3*b, b5 = b4*b, b6 = b5*b;
        const real expB = EXP(-b);
        *fdampK1 = 1-(1+b/2)*expB;
        *fdampK3 = 1-(1+b+b2/2)*expB;
        *fdampK5 = 1-(1+b+b2/2+b3/6)*expB;
        *fdampK7 = 1-(1+b+b2/2+b3/6+b4/30)*expB;
        *fdampK9 = 1-(1+b+b2/2+b3/6+4*b4/105+b5/210)*expB;
        const real alphaI2 = alphaI*alphaI, alphaJ2 = alphaJ*alphaJ;
        const real A = alphaJ2/(alphaJ2-alphaI2), B = alphaI2/(alphaI2-alphaJ2);
        const real A2expA = A*A*expA, B2expB = B*B*expB;
        const real twoBA2 = 2*B*A2expA, twoAB2 = 2*A*B2expB;
        *fdampIK1 = 1-(1+2*B+a/2)*A2expA-(1+2*A+b/2)*B2expB;
        *fdampIK3 = 1-(1+a+a2/2)*A2expA-(1+b+b2/2)*B2expB-(1+a)*twoBA2-(1+b)*twoAB2;
        *fdampIK5 = 1-(1+a+a2/2+a3/6)*A2expA-(1+b+b2/2+b3/6)*B2expB-(1+a+a2/3)*twoBA2-(1+b+b2/3)*twoAB2;
        *fdampIK7 = 1-(1+a+a2/2+a3/6+a4/30)*A2expA-(1+b+b2/2+b3/6+b4/30)*B2expB
                -(1+a+2*a2/5+a3/15)*twoBA2-(1+b+2*b2/5+b3/15)*twoAB2;
        *fdampIK9 = 1-(1+a+a2/2+a3/6+4*a4/105+a5/210)*A2expA-(1+b+b2/2+b3/6+4*b4/105+b5/210)*B2expB
                -(1+a+3*a2/7+2*a3/21+a4/105)*twoBA2-(1+b+3*b2/7+2*b3/21+b4/105)*twoAB2;
        *fdampIK11 = 1-(1+a+a2/2+a3/6+5*a4/126+2*a5/315+a6/1890)*A2expA
                -(1+b+b2/2+b3/6+5*b4/126+2*b5/315+b6/1890)*B2expB
                -(1+a+4*a2/9+a3/9+a4/63+a5/945)*twoBA2-(1+b+4*b2/9+b3/9+b4/63+b5/945)*twoAB2;
    }
}

/** Damping of the C6 dispersion: the factor fdamp of the 1/r^6 term and its derivative ddamp = dfdamp/dr. */
inline void computeDispersionDampingFactors(real alphaI, real alphaJ, real r, real* fdamp, real* ddamp) {
    const real a = alphaI*r;
    const real a2 = a*a, a3 = a2*a, a4 = a3*a, a5 = a4*a;
    const real expA = EXP(-a);
    real fdamp3, fdamp5;
    if (alphaI == alphaJ) {
        fdamp3 = 1-(1+a+a2/2+7*a3/48+a4/48)*expA;
        fdamp5 = 1-(1+a+a2/2+a3/6+a4/24+a5/144)*expA;
        *ddamp = alphaI*(a5-3*a3-3*a2)*expA/96;
    }
    else {
        const real b = alphaJ*r;
        const real b2 = b*b, b3 = b2*b;
        const real expB = EXP(-b);
        const real alphaI2 = alphaI*alphaI, alphaJ2 = alphaJ*alphaJ;
        const real A = alphaJ2/(alphaJ2-alphaI2), B = alphaI2/(alphaI2-alphaJ2);
        const real A2expA = A*A*expA, B2expB = B*B*expB;
        const real twoBA2 = 2*B*A2expA, twoAB2 = 2*A*B2expB;
        fdamp3 = 1-(1+a+a2/2)*A2expA-(1+b+b2/2)*B2expB-(1+a)*twoBA2-(1+b)*twoAB2;
        fdamp5 = 1-(1+a+a2/2+a3/6)*A2expA-(1+b+b2/2+b3/6)*B2expB-(1+a+a2/3)*twoBA2-(1+b+b2/3)*twoAB2;
        *ddamp = (a2*alphaI*A2expA*(r*alphaI+4*B-1)+b2*alphaJ*B2expB*(r*alphaJ+4*A-1))/4;
    }
    *fdamp = 1.5f*fdamp5-0.5f*fdamp3;
}

/**
 * Damping of the Pauli repulsion: overlap integrals of the two valence
 * densities (exponents pauliAlphaI/2 and pauliAlphaJ/2), giving the factors
 * fdamp1 ... fdamp11 that replace 1/r, 1/r^3, 3/r^5, ... in the multipole
 * series.
 */
inline void computeRepulsionDampingFactors(real pauliAlphaI, real pauliAlphaJ, real r, real* fdamp1, real* fdamp3,
        real* fdamp5, real* fdamp7, real* fdamp9, real* fdamp11) {
    const real r2 = r*r, r3 = r2*r, r4 = r3*r, r5 = r4*r, r6 = r5*r, r7 = r6*r, r8 = r7*r;
    const real dmpi2 = pauliAlphaI/2;
    const real expI = EXP(-dmpi2*r);
    real pre, s, ds, d2s, d3s, d4s, d5s;
    if (pauliAlphaI == pauliAlphaJ) {
        const real dmpi22 = dmpi2*dmpi2, dmpi23 = dmpi22*dmpi2, dmpi24 = dmpi23*dmpi2, dmpi25 = dmpi24*dmpi2;
        const real dmpi26 = dmpi25*dmpi2, dmpi27 = dmpi26*dmpi2;
        pre = 128;
        s = (r+dmpi2*r2+dmpi22*r3/3)*expI;
        ds = (dmpi22*r3+dmpi23*r4)*expI/3;
        d2s = dmpi24*r5*expI/9;
        d3s = dmpi25*r6*expI/45;
        d4s = (dmpi25*r6+dmpi26*r7)*expI/315;
        d5s = (dmpi25*r6+dmpi26*r7+dmpi27*r8/3)*expI/945;
    }
    else {
        const real dmpk2 = pauliAlphaJ/2;
        const real expK = EXP(-dmpk2*r);
        const real dmpi22 = dmpi2*dmpi2, dmpi23 = dmpi22*dmpi2, dmpi24 = dmpi23*dmpi2, dmpi25 = dmpi24*dmpi2;
        const real dmpk22 = dmpk2*dmpk2, dmpk23 = dmpk22*dmpk2, dmpk24 = dmpk23*dmpk2, dmpk25 = dmpk24*dmpk2;
        const real sc = 1/(dmpi22-dmpk22);
        const real sc2 = sc*sc;
        pre = 8192*dmpi23*dmpk23*sc2*sc2;
        const real tmp = 4*dmpi2*dmpk2*sc;
        const real termI = dmpi2*dmpk2*expI, termK = dmpi2*dmpk2*expK;
        s = (dmpi2*r-tmp)*expK+(dmpk2*r+tmp)*expI;
        ds = (r2-(4*dmpk2*r+4)*sc)*termK+(r2+(4*dmpi2*r+4)*sc)*termI;
        d2s = (r2/3+dmpk2*r3/3-((4/(real) 3)*dmpk22*r2+4*dmpk2*r+4)*sc)*termK
                +(r2/3+dmpi2*r3/3+((4/(real) 3)*dmpi22*r2+4*dmpi2*r+4)*sc)*termI;
        d3s = (dmpk22*r4/15+dmpk2*r3/5+r2/5-((4/(real) 15)*dmpk23*r3+(8/(real) 5)*dmpk22*r2+4*dmpk2*r+4)*sc)*termK
                +(dmpi22*r4/15+dmpi2*r3/5+r2/5+((4/(real) 15)*dmpi23*r3+(8/(real) 5)*dmpi22*r2+4*dmpi2*r+4)*sc)*termI;
        d4s = (dmpk23*r5/105+(2/(real) 35)*dmpk22*r4+dmpk2*r3/7+r2/7
                -((4/(real) 105)*dmpk24*r4+(8/(real) 21)*dmpk23*r3+(12/(real) 7)*dmpk22*r2+4*dmpk2*r+4)*sc)*termK
                +(dmpi23*r5/105+(2/(real) 35)*dmpi22*r4+dmpi2*r3/7+r2/7
                +((4/(real) 105)*dmpi24*r4+(8/(real) 21)*dmpi23*r3+(12/(real) 7)*dmpi22*r2+4*dmpi2*r+4)*sc)*termI;
        d5s = (dmpk24*r6/945+(2/(real) 189)*dmpk23*r5+dmpk22*r4/21+dmpk2*r3/9+r2/9
                -((4/(real) 945)*dmpk25*r5+(4/(real) 63)*dmpk24*r4+(4/(real) 9)*dmpk23*r3+(16/(real) 9)*dmpk22*r2+4*dmpk2*r+4)*sc)*termK
                +(dmpi24*r6/945+(2/(real) 189)*dmpi23*r5+dmpi22*r4/21+dmpi2*r3/9+r2/9
                +((4/(real) 945)*dmpi25*r5+(4/(real) 63)*dmpi24*r4+(4/(real) 9)*dmpi23*r3+(16/(real) 9)*dmpi22*r2+4*dmpi2*r+4)*sc)*termI;
    }
    s /= r;
    ds /= r3;
    d2s = 3*d2s/r5;
    d3s = 15*d3s/r7;
    d4s = 105*d4s/(r7*r2);
    d5s = 945*d5s/(r7*r4);
    *fdamp1 = pre*s*s/2;
    *fdamp3 = pre*s*ds;
    *fdamp5 = pre*(s*d2s+ds*ds);
    *fdamp7 = pre*(s*d3s+3*ds*d2s);
    *fdamp9 = pre*(s*d4s+4*ds*d3s+3*d2s*d2s);
    *fdamp11 = pre*(s*d5s+5*ds*d4s+10*d2s*d3s);
}
