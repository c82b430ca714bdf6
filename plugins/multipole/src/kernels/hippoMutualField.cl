/*
 * Pair body of the induced-dipole field: the field at atom 1 of atom 2's
 * induced dipole (tempField1) and at atom 2 of atom 1's (tempField2), with
 * the mutual overlap damping of the two exponents (its one-exponent form
 * when they are equal). In an exception both damping factors are multiplied
 * by the pair's dipole-dipole scale. With Ewald, the part that the damping
 * removes is taken from the real-space Ewald field.
 */
{
    const real invR2 = invR*invR;
    const real invR3 = invR*invR2;
    real f3, f5;
    if (alpha1 == alpha2) {
        const real u = alpha1*r;
        const real u2 = u*u, u3 = u2*u, u4 = u3*u;
        const real e = EXP(-u);
        f3 = 1-(1+u+u2*(real) 0.5+u3*(7/(real) 48)+u4*(1/(real) 48))*e;
        f5 = 1-(1+u+u2*(real) 0.5+u3*(1/(real) 6)+u4*(1/(real) 24)+u4*u*(1/(real) 144))*e;
    }
    else {
        const real ui = alpha1*r, uj = alpha2*r;
        const real ai2 = alpha1*alpha1, aj2 = alpha2*alpha2;
        const real A = aj2/(aj2-ai2), B = ai2/(ai2-aj2);
        const real termI = A*A*EXP(-ui), termJ = B*B*EXP(-uj);
        f3 = 1-(1+ui+ui*ui*(real) 0.5)*termI-(1+uj+uj*uj*(real) 0.5)*termJ-(1+ui)*2*B*termI-(1+uj)*2*A*termJ;
        f5 = 1-(1+ui+ui*ui*(real) 0.5+ui*ui*ui*(1/(real) 6))*termI-(1+uj+uj*uj*(real) 0.5+uj*uj*uj*(1/(real) 6))*termJ
               -(1+ui+ui*ui*(1/(real) 3))*2*B*termI-(1+uj+uj*uj*(1/(real) 3))*2*A*termJ;
    }
#ifdef COMPUTING_EXCEPTIONS
    f3 *= scale;
    f5 *= scale;
#endif
#ifdef USE_EWALD
    real bn[4];
    computeEwaldScreening(r, bn);
    const real scale3 = -bn[1]+(1-f3)*invR3;
    const real scale5 = bn[2]-3*(1-f5)*invR3*invR2;
#else
    const real scale3 = -f3*invR3;
    const real scale5 = 3*f5*invR3*invR2;
#endif
    tempField1 = inducedDipole2*scale3+delta*(scale5*dot(inducedDipole2, delta));
    tempField2 = inducedDipole1*scale3+delta*(scale5*dot(inducedDipole1, delta));
}
