/*
 * Pair body of the permanent field: the field at atom 1 of atom 2's core
 * charge, valence charge, dipole and quadrupole (tempField1), and the field
 * at atom 2 of atom 1's (tempField2). The valence part is damped for charge
 * penetration with the source atom's exponent; the core charge is not. scale
 * is 1 in the tile kernel and the dipole-multipole scale of an exception.
 * With Ewald, the part that the scale and the damping remove is taken from
 * the real-space Ewald field.
 */
{
    real rr3, rr3i, rr5i, rr7i, rr3j, rr5j, rr7j;
    {
        const real invR2 = invR*invR;
        const real invR3 = invR*invR2;
        const real invR5 = 3*invR3*invR2;
        const real invR7 = 5*invR5*invR2;
        const real ui = alpha1*r, uj = alpha2*r;
        const real expi = EXP(-ui), expj = EXP(-uj);
        const real f3i = 1-(1+ui+ui*ui*(real) 0.5)*expi;
        const real f5i = 1-(1+ui+ui*ui*(real) 0.5+ui*ui*ui*(1/(real) 6))*expi;
        const real f7i = 1-(1+ui+ui*ui*(real) 0.5+ui*ui*ui*(1/(real) 6)+ui*ui*ui*ui*(1/(real) 30))*expi;
        const real f3j = 1-(1+uj+uj*uj*(real) 0.5)*expj;
        const real f5j = 1-(1+uj+uj*uj*(real) 0.5+uj*uj*uj*(1/(real) 6))*expj;
        const real f7j = 1-(1+uj+uj*uj*(real) 0.5+uj*uj*uj*(1/(real) 6)+uj*uj*uj*uj*(1/(real) 30))*expj;
#ifdef USE_EWALD
        real bn[4];
        computeEwaldScreening(r, bn);
        rr3 = bn[1]-(1-scale)*invR3;
        rr3i = bn[1]-(1-scale*f3i)*invR3;
        rr5i = bn[2]-(1-scale*f5i)*invR5;
        rr7i = bn[3]-(1-scale*f7i)*invR7;
        rr3j = bn[1]-(1-scale*f3j)*invR3;
        rr5j = bn[2]-(1-scale*f5j)*invR5;
        rr7j = bn[3]-(1-scale*f7j)*invR7;
#else
        rr3 = scale*invR3;
        rr3i = scale*f3i*invR3;
        rr5i = scale*f5i*invR5;
        rr7i = scale*f7i*invR7;
        rr3j = scale*f3j*invR3;
        rr5j = scale*f5j*invR5;
        rr7j = scale*f7j*invR7;
#endif
    }
    const real qZZ1 = -qXX1-qYY1, qZZ2 = -qXX2-qYY2;
    const real3 qd1 = (real3) (qXX1*delta.x+qXY1*delta.y+qXZ1*delta.z,
                               qXY1*delta.x+qYY1*delta.y+qYZ1*delta.z,
                               qXZ1*delta.x+qYZ1*delta.y+qZZ1*delta.z);
    const real3 qd2 = (real3) (qXX2*delta.x+qXY2*delta.y+qXZ2*delta.z,
                               qXY2*delta.x+qYY2*delta.y+qYZ2*delta.z,
                               qXZ2*delta.x+qYZ2*delta.y+qZZ2*delta.z);
    const real dr1 = dot(dipole1, delta), dr2 = dot(dipole2, delta);
    const real qdr1 = dot(qd1, delta), qdr2 = dot(qd2, delta);
    tempField1 = -delta*(rr3*coreCharge2+rr3j*valenceCharge2-rr5j*dr2+rr7j*qdr2)-rr3j*dipole2+2*rr5j*qd2;
    tempField2 = delta*(rr3*coreCharge1+rr3i*valenceCharge1+rr5i*dr1+rr7i*qdr1)-rr3i*dipole1-2*rr5i*qd1;
}
