/*
 * HIPPO pair body: energy, force and torques of one atom pair, inlined into
 * the tile kernel and into the exceptions kernel. The terms are the
 * permanent electrostatics of core charges, valence charges, dipoles and
 * quadrupoles with charge-penetration damping; the force and torques of
 * polarization by the induced dipoles with the correction for extrapolated
 * induced dipoles; Pauli repulsion; damped C6 dispersion; charge transfer.
 * The polarization energy itself is computed per atom elsewhere.
 *
 * Reads: atom1, atom2, delta (atom 2 minus atom 1, nearest image), r2, rInv,
 * r, isExcluded, the per-atom parameters with suffix 1 and 2 (coreCharge,
 * valenceCharge, alpha, epsilon, damping, c6, pauliK, pauliQ, pauliAlpha,
 * dipole, inducedDipole, qXX, qXY, qXZ, qYY, qYZ; all lab frame) and the
 * array extrapolatedDipole (component c of atom a at order o at
 * 3*(o*NUM_ATOMS+a)+c). Compiled for exceptions, it also reads the six scales
 * of the exception; otherwise they are 1.
 * Writes: tempEnergy, tempForce (the gradient of the pair energy with respect
 * to delta, which is the force on atom 1), tempTorque1 and tempTorque2 (lab
 * frame). Their values are replaced, not added to: an excluded pair, or one
 * beyond the cutoff, leaves exact zeros even when its geometry is singular
 * (an atom with itself).
 *
 * The algebra is done in the pair frame, where the separation is (0, 0, r):
 * a radial derivative enters through the z component of the force.
 */
{
#ifndef COMPUTING_EXCEPTIONS
    const real multipoleMultipoleScale = 1;
    const real dipoleMultipoleScale = 1;
    const real dipoleDipoleScale = 1;
    const real repulsionScale = 1;
    const real dispersionScale = 1;
    const real chargeTransferScale = 1;
#endif
    bool includeInteraction = !isExcluded;
#ifdef USE_CUTOFF
    includeInteraction = includeInteraction && (r2 < CUTOFF_SQUARED);
#endif
    if (includeInteraction) {
        // Moments in the pair frame.
        real3 qiRotationMatrix[3];
        formQIRotationMatrix(delta, rInv, qiRotationMatrix);
        const real3 qiDipole1 = rotateVectorToQI(dipole1, qiRotationMatrix);
        const real3 qiDipole2 = rotateVectorToQI(dipole2, qiRotationMatrix);
        const real3 qiInduced1 = rotateVectorToQI(inducedDipole1, qiRotationMatrix);
        const real3 qiInduced2 = rotateVectorToQI(inducedDipole2, qiRotationMatrix);
        real qiQXX1, qiQXY1, qiQXZ1, qiQYY1, qiQYZ1, qiQZZ1;
        real qiQXX2, qiQXY2, qiQXZ2, qiQYY2, qiQYZ2, qiQZZ2;
        rotateQuadrupoleToQI(qXX1, qXY1, qXZ1, qYY1, qYZ1, &qiQXX1, &qiQXY1, &qiQXZ1, &qiQYY1, &qiQYZ1, &qiQZZ1, qiRotationMatrix);
        rotateQuadrupoleToQI(qXX2, qXY2, qXZ2, qYY2, qYZ2, &qiQXX2, &qiQXY2, &qiQXZ2, &qiQYY2, &qiQYZ2, &qiQZZ2, qiRotationMatrix);
        const real3 quadRowX1 = (real3) (qiQXX1, qiQXY1, qiQXZ1), quadRowY1 = (real3) (qiQXY1, qiQYY1, qiQYZ1);
        const real3 quadRowZ1 = (real3) (qiQXZ1, qiQYZ1, qiQZZ1);
        const real3 quadRowX2 = (real3) (qiQXX2, qiQXY2, qiQXZ2), quadRowY2 = (real3) (qiQXY2, qiQYY2, qiQYZ2);
        const real3 quadRowZ2 = (real3) (qiQXZ2, qiQYZ2, qiQZZ2);
        const real pairCore1 = coreCharge1, pairCore2 = coreCharge2;
        const real pairValence1 = valenceCharge1, pairValence2 = valenceCharge2;
        real pairEnergy = 0;
        real3 pairForce = (real3) 0, pairTorque1 = (real3) 0, pairTorque2 = (real3) 0;
        real3 labForce = (real3) 0;

        // Intermediates of the multipole series.
        const real3 pairR = (real3) (0, 0, r);
        const real dir = qiDipole1.z*r;
        const real dkr = qiDipole2.z*r;
        const real3 qiVec1 = r*(real3) (qiQXZ1, qiQYZ1, qiQZZ1);
        const real3 qiVec2 = r*(real3) (qiQXZ2, qiQYZ2, qiQZZ2);
        const real qir = qiVec1.z*r;
        const real qkr = qiVec2.z*r;
        const real dik = dot(qiDipole1, qiDipole2);
        const real qik = dot(qiVec1, qiVec2);
        const real diqk = dot(qiDipole1, qiVec2);
        const real dkqi = dot(qiDipole2, qiVec1);
        const real qiqk = qiQXX1*qiQXX2+qiQYY1*qiQYY2+qiQZZ1*qiQZZ2+2*(qiQXY1*qiQXY2+qiQXZ1*qiQXZ2+qiQYZ1*qiQYZ2);
        const real3 dirCross = cross(qiDipole1, pairR);
        const real3 dkrCross = cross(qiDipole2, pairR);
        const real3 dikCross = cross(qiDipole1, qiDipole2);
        const real3 qirCross = cross(qiVec1, pairR);
        const real3 qkrCross = cross(qiVec2, pairR);
        const real3 qikCross = cross(qiVec2, qiVec1);
        const real3 qikTemp = (real3) (dot(quadRowX1, qiVec2), dot(quadRowY1, qiVec2), dot(quadRowZ1, qiVec2));
        const real3 qkiTemp = (real3) (dot(quadRowX2, qiVec1), dot(quadRowY2, qiVec1), dot(quadRowZ2, qiVec1));
        const real3 qikrCross = cross(pairR, qikTemp);
        const real3 qkirCross = cross(pairR, qkiTemp);
        const real3 diqkTemp = (real3) (dot(quadRowX2, qiDipole1), dot(quadRowY2, qiDipole1), dot(quadRowZ2, qiDipole1));
        const real3 dkqiTemp = (real3) (dot(quadRowX1, qiDipole2), dot(quadRowY1, qiDipole2), dot(quadRowZ1, qiDipole2));
        const real3 diqkrCross = cross(pairR, diqkTemp);
        const real3 dkqirCross = cross(pairR, dkqiTemp);
        const real3 dqik = cross(qiDipole1, qiVec2)+cross(qiDipole2, qiVec1)
                -2*(cross(quadRowX1, quadRowX2)+cross(quadRowY1, quadRowY2)+cross(quadRowZ1, quadRowZ2));

        // Undamped distance factors 1/r, 1/r^3, 3/r^5, 15/r^7, 105/r^9, 945/r^11.
        const real rInv2 = rInv*rInv;
        const real rr1 = rInv;
        const real rr3 = rr1*rInv2;
        const real rr5 = 3*rr3*rInv2;
        const real rr7 = 5*rr5*rInv2;
        const real rr9 = 7*rr7*rInv2;
        const real rr11 = 9*rr9*rInv2;

        real fdampI1, fdampI3, fdampI5, fdampI7, fdampI9;
        real fdampK1, fdampK3, fdampK5, fdampK7, fdampK9;
        real fdampIK1, fdampIK3, fdampIK5, fdampIK7, fdampIK9, fdampIK11;
        computeOverlapDampingFactors(alpha1, alpha2, r, &fdampI1, &fdampI3, &fdampI5, &fdampI7, &fdampI9,
                &fdampK1, &fdampK3, &fdampK5, &fdampK7, &fdampK9, &fdampIK1, &fdampIK3, &fdampIK5, &fdampIK7, &fdampIK9, &fdampIK11);

#if USE_EWALD
        // Real-space Ewald factors: bn0 = erfc(a r)/r and its derivative series.
        const real ewaldAlpha = PME_ALPHA;
        const real ewaldExp = EXP(-ewaldAlpha*ewaldAlpha*r2);
        const real alsq2 = 2*ewaldAlpha*ewaldAlpha;
        real alsq2n = 1/(SQRT_PI*ewaldAlpha);
        const real bn0 = erfc(ewaldAlpha*r)*rInv;
        alsq2n *= alsq2;
        const real bn1 = (bn0+alsq2n*ewaldExp)*rInv2;
        alsq2n *= alsq2;
        const real bn2 = (3*bn1+alsq2n*ewaldExp)*rInv2;
        alsq2n *= alsq2;
        const real bn3 = (5*bn2+alsq2n*ewaldExp)*rInv2;
        alsq2n *= alsq2;
        const real bn4 = (7*bn3+alsq2n*ewaldExp)*rInv2;
        alsq2n *= alsq2;
        const real bn5 = (9*bn4+alsq2n*ewaldExp)*rInv2;
#endif

        // Permanent electrostatics.
        {
            const real mScale = multipoleMultipoleScale;
            const real term1 = pairCore1*pairCore2;
            const real term1i = pairCore2*pairValence1;
            const real term2i = pairCore2*dir;
            const real term3i = pairCore2*qir;
            const real term1k = pairCore1*pairValence2;
            const real term2k = -pairCore1*dkr;
            const real term3k = pairCore1*qkr;
            const real term1ik = pairValence1*pairValence2;
            const real term2ik = pairValence2*dir-pairValence1*dkr+dik;
            const real term3ik = pairValence1*qkr+pairValence2*qir-dir*dkr+2*(dkqi-diqk+qiqk);
            const real term4ik = dir*qkr-dkr*qir-4*qik;
            const real term5ik = qir*qkr;
#if USE_EWALD
            const real rr1i = bn0-(1-mScale*fdampI1)*rr1;
            const real rr3i = bn1-(1-mScale*fdampI3)*rr3;
            const real rr5i = bn2-(1-mScale*fdampI5)*rr5;
            const real rr7i = bn3-(1-mScale*fdampI7)*rr7;
            const real rr1k = bn0-(1-mScale*fdampK1)*rr1;
            const real rr3k = bn1-(1-mScale*fdampK3)*rr3;
            const real rr5k = bn2-(1-mScale*fdampK5)*rr5;
            const real rr7k = bn3-(1-mScale*fdampK7)*rr7;
            const real rr1ik = bn0-(1-mScale*fdampIK1)*rr1;
            const real rr3ik = bn1-(1-mScale*fdampIK3)*rr3;
            const real rr5ik = bn2-(1-mScale*fdampIK5)*rr5;
            const real rr7ik = bn3-(1-mScale*fdampIK7)*rr7;
            const real rr9ik = bn4-(1-mScale*fdampIK9)*rr9;
            const real rr11ik = bn5-(1-mScale*fdampIK11)*rr11;
            const real rr1s = bn0-(1-mScale)*rr1;
            const real rr3s = bn1-(1-mScale)*rr3;
            const real scale = ENERGY_SCALE_FACTOR;
#else
            const real rr1i = fdampI1*rr1;
            const real rr3i = fdampI3*rr3;
            const real rr5i = fdampI5*rr5;
            const real rr7i = fdampI7*rr7;
            const real rr1k = fdampK1*rr1;
            const real rr3k = fdampK3*rr3;
            const real rr5k = fdampK5*rr5;
            const real rr7k = fdampK7*rr7;
            const real rr1ik = fdampIK1*rr1;
            const real rr3ik = fdampIK3*rr3;
            const real rr5ik = fdampIK5*rr5;
            const real rr7ik = fdampIK7*rr7;
            const real rr9ik = fdampIK9*rr9;
            const real rr11ik = fdampIK11*rr11;
            const real rr1s = rr1;
            const real rr3s = rr3;
            const real scale = ENERGY_SCALE_FACTOR*mScale;
#endif
            pairEnergy += scale*(term1*rr1s+term4ik*rr7ik+term5ik*rr9ik+term1i*rr1i+term1k*rr1k+term1ik*rr1ik
                    +term2i*rr3i+term2k*rr3k+term2ik*rr3ik+term3i*rr5i+term3k*rr5k+term3ik*rr5ik);
            const real de = term1*rr3s+term4ik*rr9ik+term5ik*rr11ik+term1i*rr3i+term1k*rr3k+term1ik*rr3ik
                    +term2i*rr5i+term2k*rr5k+term2ik*rr5ik+term3i*rr7i+term3k*rr7k+term3ik*rr7ik;
            const real t1 = -pairCore2*rr3i-pairValence2*rr3ik+dkr*rr5ik-qkr*rr7ik;
            const real t2 = pairCore1*rr3k+pairValence1*rr3ik+dir*rr5ik+qir*rr7ik;
            const real t3 = 2*rr5ik;
            const real t4 = -2*(pairCore2*rr5i+pairValence2*rr5ik-dkr*rr7ik+qkr*rr9ik);
            const real t5 = -2*(pairCore1*rr5k+pairValence1*rr5ik+dir*rr7ik+qir*rr9ik);
            const real t6 = 4*rr7ik;
            pairForce -= scale*((real3) (0, 0, de*r)+t1*qiDipole1+t2*qiDipole2+t3*(diqkTemp-dkqiTemp)
                    +t4*qiVec1+t5*qiVec2+t6*(qikTemp+qkiTemp));
            pairTorque1 += scale*(-rr3ik*dikCross+t1*dirCross+t3*(dqik+dkqirCross)+t4*qirCross-t6*(qikrCross+qikCross));
            pairTorque2 += scale*(rr3ik*dikCross+t2*dkrCross-t3*(dqik+diqkrCross)+t5*qkrCross-t6*(qkirCross-qikCross));
        }

        // Polarization: force and torques of the induced dipoles in the field of the permanent moments.
        {
            const real dmScale = dipoleMultipoleScale;
            const real ddScale = dipoleDipoleScale;
            const real uir = qiInduced1.z*r;
            const real ukr = qiInduced2.z*r;
#if USE_EWALD
            const real prr3core = ENERGY_SCALE_FACTOR*(bn1-(1-dmScale)*rr3);
            const real prr5core = ENERGY_SCALE_FACTOR*(bn2-(1-dmScale)*rr5);
            const real prr3i = ENERGY_SCALE_FACTOR*(bn1-(1-dmScale*fdampI3)*rr3);
            const real prr5i = ENERGY_SCALE_FACTOR*(bn2-(1-dmScale*fdampI5)*rr5);
            const real prr7i = ENERGY_SCALE_FACTOR*(bn3-(1-dmScale*fdampI7)*rr7);
            const real prr9i = ENERGY_SCALE_FACTOR*(bn4-(1-dmScale*fdampI9)*rr9);
            const real prr3k = ENERGY_SCALE_FACTOR*(bn1-(1-dmScale*fdampK3)*rr3);
            const real prr5k = ENERGY_SCALE_FACTOR*(bn2-(1-dmScale*fdampK5)*rr5);
            const real prr7k = ENERGY_SCALE_FACTOR*(bn3-(1-dmScale*fdampK7)*rr7);
            const real prr9k = ENERGY_SCALE_FACTOR*(bn4-(1-dmScale*fdampK9)*rr9);
            const real prr5ik = ENERGY_SCALE_FACTOR*(bn2-(1-ddScale*fdampIK5)*rr5);
            const real prr7ik = ENERGY_SCALE_FACTOR*(bn3-(1-ddScale*fdampIK7)*rr7);
#else
            const real dmFactor = ENERGY_SCALE_FACTOR*dmScale;
            const real ddFactor = ENERGY_SCALE_FACTOR*ddScale;
            const real prr3core = dmFactor*rr3;
            const real prr5core = dmFactor*rr5;
            const real prr3i = dmFactor*fdampI3*rr3;
            const real prr5i = dmFactor*fdampI5*rr5;
            const real prr7i = dmFactor*fdampI7*rr7;
            const real prr9i = dmFactor*fdampI9*rr9;
            const real prr3k = dmFactor*fdampK3*rr3;
            const real prr5k = dmFactor*fdampK5*rr5;
            const real prr7k = dmFactor*fdampK7*rr7;
            const real prr9k = dmFactor*fdampK9*rr9;
            const real prr5ik = ddFactor*fdampIK5*rr5;
            const real prr7ik = ddFactor*fdampIK7*rr7;
#endif
            // Fields of the induced dipoles at the other atom (torques) and their gradients.
            real3 torqueField1 = prr3i*qiInduced2;
            torqueField1.z -= prr5i*ukr*r;
            real3 torqueField2 = prr3k*qiInduced1;
            torqueField2.z -= prr5k*uir*r;
            real3 gradientField1 = 2*r*prr5i*qiInduced2;
            gradientField1.z -= r2*prr7i*ukr;
            real3 gradientField2 = -2*r*prr5k*qiInduced1;
            gradientField2.z += r2*prr7k*uir;

            // Field-gradient tensors of each atom's permanent moments at the other atom.
            const real tixx = pairValence1*prr3i+pairCore1*prr3core+dir*prr5i-2*qiQXX1*prr5i+qiVec1.z*r*prr7i;
            const real tiyy = pairValence1*prr3i+pairCore1*prr3core+dir*prr5i-2*qiQYY1*prr5i+qiVec1.z*r*prr7i;
            const real tizz = pairValence1*(prr3i-prr5i*r2)+pairCore1*(prr3core-prr5core*r2)+2*qiDipole1.z*prr5i*r
                    -dir*(prr7i*r2-prr5i)-2*qiQZZ1*prr5i+5*qiVec1.z*prr7i*r-qir*prr9i*r2;
            const real tixy = -2*qiQXY1*prr5i;
            const real tixz = qiDipole1.x*prr5i*r-2*qiQXZ1*prr5i+2*qiVec1.x*prr7i*r;
            const real tiyz = qiDipole1.y*prr5i*r-2*qiQYZ1*prr5i+2*qiVec1.y*prr7i*r;
            const real tkxx = pairValence2*prr3k+pairCore2*prr3core-dkr*prr5k-2*qiQXX2*prr5k+qiVec2.z*r*prr7k;
            const real tkyy = pairValence2*prr3k+pairCore2*prr3core-dkr*prr5k-2*qiQYY2*prr5k+qiVec2.z*r*prr7k;
            const real tkzz = pairValence2*(prr3k-prr5k*r2)+pairCore2*(prr3core-prr5core*r2)-2*qiDipole2.z*prr5k*r
                    +dkr*(prr7k*r2-prr5k)-2*qiQZZ2*prr5k+5*qiVec2.z*prr7k*r-qkr*prr9k*r2;
            const real tkxy = -2*qiQXY2*prr5k;
            const real tkxz = -qiDipole2.x*prr5k*r-2*qiQXZ2*prr5k+2*qiVec2.x*prr7k*r;
            const real tkyz = -qiDipole2.y*prr5k*r-2*qiQYZ2*prr5k+2*qiVec2.y*prr7k*r;
            const real3 tiuk = (real3) (tixx*qiInduced2.x+tixy*qiInduced2.y+tixz*qiInduced2.z,
                    tixy*qiInduced2.x+tiyy*qiInduced2.y+tiyz*qiInduced2.z,
                    tixz*qiInduced2.x+tiyz*qiInduced2.y+tizz*qiInduced2.z);
            const real3 tkui = (real3) (tkxx*qiInduced1.x+tkxy*qiInduced1.y+tkxz*qiInduced1.z,
                    tkxy*qiInduced1.x+tkyy*qiInduced1.y+tkyz*qiInduced1.z,
                    tkxz*qiInduced1.x+tkyz*qiInduced1.y+tkzz*qiInduced1.z);
            pairForce -= tiuk-tkui;

            real3 polarTorque1 = cross(torqueField1, qiDipole1);
            polarTorque1.x += -qiQXY1*gradientField1.x-2*qiQYZ1*gradientField1.z+(qiQZZ1-qiQYY1)*gradientField1.y;
            polarTorque1.y += qiQXY1*gradientField1.y+2*qiQXZ1*gradientField1.z+(qiQXX1-qiQZZ1)*gradientField1.x;
            polarTorque1.z += qiQYZ1*gradientField1.x-qiQXZ1*gradientField1.y;
            real3 polarTorque2 = cross(torqueField2, qiDipole2);
            polarTorque2.x += -qiQXY2*gradientField2.x-2*qiQYZ2*gradientField2.z+(qiQZZ2-qiQYY2)*gradientField2.y;
            polarTorque2.y += qiQXY2*gradientField2.y+2*qiQXZ2*gradientField2.z+(qiQXX2-qiQZZ2)*gradientField2.x;
            polarTorque2.z += qiQYZ2*gradientField2.x-qiQXZ2*gradientField2.y;
            pairTorque1 += polarTorque1;
            pairTorque2 += polarTorque2;

            // Correction for extrapolated induced dipoles, in the lab frame: the gradient of the
            // dipole-dipole interaction of every pair of stored iterates whose orders sum to less
            // than the highest, weighted by the coefficient sums.
            const real extrapolationSums[MAX_EXTRAPOLATION_ORDER] = {EXTRAPOLATION_COEFFICIENTS_SUM};
            for (int order1 = 0; order1 < MAX_EXTRAPOLATION_ORDER-1; order1++) {
                real3 iterate1 = (real3) 0;
                if (atom1 < NUM_ATOMS)
                    iterate1 = (real3) (extrapolatedDipole[3*(order1*NUM_ATOMS+atom1)],
                            extrapolatedDipole[3*(order1*NUM_ATOMS+atom1)+1], extrapolatedDipole[3*(order1*NUM_ATOMS+atom1)+2]);
                const real uirm = dot(iterate1, delta);
                for (int order2 = 0; order2 < MAX_EXTRAPOLATION_ORDER-1-order1; order2++) {
                    real3 iterate2 = (real3) 0;
                    if (atom2 < NUM_ATOMS)
                        iterate2 = (real3) (extrapolatedDipole[3*(order2*NUM_ATOMS+atom2)],
                                extrapolatedDipole[3*(order2*NUM_ATOMS+atom2)+1], extrapolatedDipole[3*(order2*NUM_ATOMS+atom2)+2]);
                    const real ukrm = dot(iterate2, delta);
                    // A*iterate2 and B*iterate1 of the symmetric matrices
                    // A_ab = rr5 (e1_a d_b + e1_b d_a) + uirm (rr5 delta_ab - rr7 d_a d_b), B likewise.
                    const real3 aTimes2 = prr5ik*(iterate1*ukrm+delta*dot(iterate1, iterate2)+uirm*iterate2)-prr7ik*uirm*ukrm*delta;
                    const real3 bTimes1 = prr5ik*(iterate2*uirm+delta*dot(iterate1, iterate2)+ukrm*iterate1)-prr7ik*uirm*ukrm*delta;
                    labForce += (extrapolationSums[order1+order2+1]/2)*(aTimes2+bTimes1);
                }
            }
        }

        // Pauli repulsion between the valence shells.
        {
            real fdamp1, fdamp3, fdamp5, fdamp7, fdamp9, fdamp11;
            computeRepulsionDampingFactors(pauliAlpha1, pauliAlpha2, r, &fdamp1, &fdamp3, &fdamp5, &fdamp7, &fdamp9, &fdamp11);
            const real valence1 = pauliQ1, valence2 = pauliQ2;
            const real eterm1 = valence1*valence2;
            const real eterm2 = valence2*dir-valence1*dkr+dik;
            const real eterm3 = valence1*qkr+valence2*qir-dir*dkr+2*(dkqi-diqk+qiqk);
            const real eterm4 = dir*qkr-dkr*qir-4*qik;
            const real eterm5 = qir*qkr;
            const real eterm = eterm1*fdamp1+eterm2*fdamp3+eterm3*fdamp5+eterm4*fdamp7+eterm5*fdamp9;
            const real sizik = pauliK1*pauliK2*repulsionScale;
            real repEnergy = sizik*eterm*rr1;
            const real de = eterm1*fdamp3+eterm2*fdamp5+eterm3*fdamp7+eterm4*fdamp9+eterm5*fdamp11;
            const real t1 = -valence2*fdamp3+dkr*fdamp5-qkr*fdamp7;
            const real t2 = valence1*fdamp3+dir*fdamp5+qir*fdamp7;
            const real t3 = 2*fdamp5;
            const real t4 = 2*(-valence2*fdamp5+dkr*fdamp7-qkr*fdamp9);
            const real t5 = 2*(-valence1*fdamp5-dir*fdamp7-qir*fdamp9);
            const real t6 = 4*fdamp7;
            real3 repForce = -sizik*(rr1*((real3) (0, 0, de*r)+t1*qiDipole1+t2*qiDipole2+t3*(diqkTemp-dkqiTemp)
                    +t4*qiVec1+t5*qiVec2+t6*(qikTemp+qkiTemp))+(real3) (0, 0, eterm*rr3*r));
            real3 repTorque1 = sizik*rr1*(-fdamp3*dikCross+t1*dirCross+t3*(dqik+dkqirCross)+t4*qirCross-t6*(qikrCross+qikCross));
            real3 repTorque2 = sizik*rr1*(fdamp3*dikCross+t2*dkrCross-t3*(dqik+diqkrCross)+t5*qkrCross-t6*(qkirCross-qikCross));
#ifdef USE_CUTOFF
            if (r > SWITCH_CUTOFF) {
                const real x = r-SWITCH_CUTOFF;
                const real sw = 1+x*x*x*(SWITCH_C3+x*(SWITCH_C4+x*SWITCH_C5));
                const real dsw = x*x*(3*SWITCH_C3+x*(4*SWITCH_C4+5*x*SWITCH_C5));
                repForce *= sw;
                repForce.z += repEnergy*dsw;
                repEnergy *= sw;
                repTorque1 *= sw;
                repTorque2 *= sw;
            }
#endif
            pairEnergy += repEnergy;
            pairForce += repForce;
            pairTorque1 += repTorque1;
            pairTorque2 += repTorque2;
        }

        // Damped C6 dispersion.
        {
            real fdamp, ddamp;
            computeDispersionDampingFactors(alpha1, alpha2, r, &fdamp, &ddamp);
            const real c6Product = c61*c62;
            const real rInv6 = rInv2*rInv2*rInv2;
            real dispEnergy, dispForce;
#if USE_EWALD
            const real dispersionAlpha = DPME_ALPHA;
            const real ralpha2 = r2*dispersionAlpha*dispersionAlpha;
            const real dispExp = EXP(-ralpha2);
            const real expa = dispExp*(1+ralpha2+ralpha2*ralpha2/2);
            dispEnergy = -c6Product*(expa+dispersionScale*fdamp*fdamp-1)*rInv6;
            dispForce = -6*dispEnergy*rInv-c6Product*rInv6*(-ralpha2*ralpha2*ralpha2*dispExp*rInv+2*dispersionScale*fdamp*ddamp);
#else
            const real dispScaled = -dispersionScale*c6Product*rInv6;
            dispForce = (-6*dispScaled*rInv)*fdamp*fdamp+2*dispScaled*fdamp*ddamp;
            dispEnergy = dispScaled*fdamp*fdamp;
#endif
            pairEnergy += dispEnergy;
            pairForce.z += dispForce;
        }

        // Charge transfer: each atom's strength with the other atom's exponent.
        {
            const real transfer1 = epsilon1*EXP(-damping2*r);
            const real transfer2 = epsilon2*EXP(-damping1*r);
            real ctEnergy = -(transfer1+transfer2);
            real ctForce = (transfer1*damping2+transfer2*damping1)*rInv;
#ifdef USE_CUTOFF
            if (r > SWITCH_CUTOFF) {
                const real x = r-SWITCH_CUTOFF;
                const real sw = 1+x*x*x*(SWITCH_C3+x*(SWITCH_C4+x*SWITCH_C5));
                const real dsw = x*x*(3*SWITCH_C3+x*(4*SWITCH_C4+5*x*SWITCH_C5));
                ctForce = ctForce*sw+ctEnergy*dsw*rInv;
                ctEnergy *= sw;
            }
#endif
            ctEnergy *= chargeTransferScale;
            ctForce *= chargeTransferScale;
            pairEnergy += ctEnergy;
            pairForce.z += ctForce*r;
        }

        tempEnergy = pairEnergy;
        tempForce = rotateVectorFromQI(pairForce, qiRotationMatrix)-labForce;
        tempTorque1 = rotateVectorFromQI(pairTorque1, qiRotationMatrix);
        tempTorque2 = rotateVectorFromQI(pairTorque2, qiRotationMatrix);
    }
    else {
        tempEnergy = 0;
        tempForce = (real3) 0;
        tempTorque1 = (real3) 0;
        tempTorque2 = (real3) 0;
    }
}
