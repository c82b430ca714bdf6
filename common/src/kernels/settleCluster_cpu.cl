/**
 * SETTLE on one rigid water at a time, for the fused step kernels of CPU
 * devices: one work item handles a whole molecule (the velocity projection,
 * then the position rebuild) between the per-atom parts of its step, so that
 * a step needs a single launch. The arithmetic is that of the per-cluster
 * loops of the integration utilities, line for line.
 *
 * clusterAtoms: (atom with the two equal bonds, its two partners, unused);
 * clusterParams: (distance to each partner, distance between the partners).
 * In mixed precision positions are posq + posqCorrection: loadPos and
 * storePos read and write them (also for the step kernels appended here).
 */

/*
 * Square roots and reciprocals of `mixed` values. SQRT, RSQRT and RECIP may be
 * the native float functions, which would round a double argument to float:
 * in mixed precision SETTLE would then rebuild each molecule with distances
 * scattered by 1e-8, far more than the positions carry, and the system would
 * steadily lose energy.
 */
#if defined(USE_MIXED_PRECISION) || defined(USE_DOUBLE_PRECISION)
#define MIXED_SQRT(x) sqrt(x)
#define MIXED_RSQRT(x) rsqrt(x)
#define MIXED_RECIP(x) (1.0/(x))
#else
#define MIXED_SQRT(x) SQRT(x)
#define MIXED_RSQRT(x) RSQRT(x)
#define MIXED_RECIP(x) RECIP(x)
#endif

#ifdef USE_MIXED_PRECISION
inline mixed4 loadPos(GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT posqCorrection, int index) {
    real4 pos1 = posq[index];
    real4 pos2 = posqCorrection[index];
    return make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
}

inline void storePos(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, int index, mixed4 pos) {
    real4 rounded = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
    posq[index] = rounded;
    posqCorrection[index] = make_real4((real) (pos.x-(mixed) rounded.x), (real) (pos.y-(mixed) rounded.y), (real) (pos.z-(mixed) rounded.z), 0);
}
#else
#define loadPos(posq, posqCorrection, index) (posq[index])
#define storePos(posq, posqCorrection, index, pos) posq[index] = (pos)
#endif

/** The trailing posqCorrection argument of a call, present in mixed precision only. */
#ifdef USE_MIXED_PRECISION
#define POSQ_CORRECTION , posqCorrection
#else
#define POSQ_CORRECTION
#endif

/** Correct posDelta of the cluster's three atoms so that posq + posDelta is the rigid triangle. */
inline void settleClusterPositions(int4 atoms, float2 params, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const mixed4* RESTRICT velm
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    mixed4 apos0 = loadPos(oldPos, posqCorrection, atoms.x);
    mixed4 xp0 = posDelta[atoms.x];
    mixed4 apos1 = loadPos(oldPos, posqCorrection, atoms.y);
    mixed4 xp1 = posDelta[atoms.y];
    mixed4 apos2 = loadPos(oldPos, posqCorrection, atoms.z);
    mixed4 xp2 = posDelta[atoms.z];
    mixed m0 = MIXED_RECIP(velm[atoms.x].w);
    mixed m1 = MIXED_RECIP(velm[atoms.y].w);
    mixed m2 = MIXED_RECIP(velm[atoms.z].w);

    // Old positions relative to atom 0 and the new centre of mass.
    mixed3 b0 = apos1.xyz-apos0.xyz;
    mixed3 c0 = apos2.xyz-apos0.xyz;
    mixed invTotalMass = MIXED_RECIP(m0+m1+m2);
    mixed3 com = (xp0.xyz*m0+(b0+xp1.xyz)*m1+(c0+xp2.xyz)*m2)*invTotalMass;
    mixed3 a1 = xp0.xyz-com;
    mixed3 b1 = b0+xp1.xyz-com;
    mixed3 c1 = c0+xp2.xyz-com;

    // The frame: Z normal to the old plane, X in the new plane.
    mixed3 zaxis = cross(b0, c0);
    mixed3 xaxis = cross(a1, zaxis);
    mixed3 yaxis = cross(zaxis, xaxis);
    zaxis *= MIXED_RSQRT(dot(zaxis, zaxis));
    xaxis *= MIXED_RSQRT(dot(xaxis, xaxis));
    yaxis *= MIXED_RSQRT(dot(yaxis, yaxis));
    mixed xb0d = dot(xaxis, b0), yb0d = dot(yaxis, b0);
    mixed xc0d = dot(xaxis, c0), yc0d = dot(yaxis, c0);
    mixed za1d = dot(zaxis, a1);
    mixed xb1d = dot(xaxis, b1), yb1d = dot(yaxis, b1), zb1d = dot(zaxis, b1);
    mixed xc1d = dot(xaxis, c1), yc1d = dot(yaxis, c1), zc1d = dot(zaxis, c1);

    // The canonical triangle.
    float rcFloat = 0.5f*params.y;
    mixed rc = rcFloat;
    mixed rb = MIXED_SQRT(params.x*params.x-rcFloat*rcFloat);
    mixed ra = rb*(m1+m2)*invTotalMass;
    rb -= ra;

    mixed sinphi = za1d/ra;
    mixed cosphi = MIXED_SQRT(1-sinphi*sinphi);
    mixed sinpsi = (zb1d-zc1d)/(2*rc*cosphi);
    mixed cospsi = MIXED_SQRT(1-sinpsi*sinpsi);

    mixed ya2d = ra*cosphi;
    mixed xb2d = -rc*cospsi;
    mixed yb2d = -rb*cosphi-rc*sinpsi*sinphi;
    mixed yc2d = -rb*cosphi+rc*sinpsi*sinphi;
    mixed xb2d2 = xb2d*xb2d;
    mixed hh2 = 4.0f*xb2d2+(yb2d-yc2d)*(yb2d-yc2d)+(zb1d-zc1d)*(zb1d-zc1d);
    mixed deltx = 2.0f*xb2d+MIXED_SQRT(4.0f*xb2d2-hh2+params.y*params.y);
    xb2d -= deltx*0.5f;

    // The rotation about Z.
    mixed alpha = xb2d*(xb0d-xc0d)+yb0d*yb2d+yc0d*yc2d;
    mixed beta = xb2d*(yc0d-yb0d)+xb0d*yb2d+xc0d*yc2d;
    mixed gamma = xb0d*yb1d-xb1d*yb0d+xc0d*yc1d-xc1d*yc0d;
    mixed al2be2 = alpha*alpha+beta*beta;
    mixed sintheta = (alpha*gamma-beta*MIXED_SQRT(al2be2-gamma*gamma))/al2be2;
    mixed costheta = MIXED_SQRT(1-sintheta*sintheta);

    mixed xa3d = -ya2d*sintheta;
    mixed ya3d = ya2d*costheta;
    mixed za3d = za1d;
    mixed xb3d = xb2d*costheta-yb2d*sintheta;
    mixed yb3d = xb2d*sintheta+yb2d*costheta;
    mixed zb3d = zb1d;
    mixed xc3d = -xb2d*costheta-yc2d*sintheta;
    mixed yc3d = -xb2d*sintheta+yc2d*costheta;
    mixed zc3d = zc1d;

    mixed3 a3 = xaxis*xa3d+yaxis*ya3d+zaxis*za3d;
    mixed3 b3 = xaxis*xb3d+yaxis*yb3d+zaxis*zb3d;
    mixed3 c3 = xaxis*xc3d+yaxis*yc3d+zaxis*zc3d;

    xp0.xyz = com+a3;
    xp1.xyz = com+b3-b0;
    xp2.xyz = com+c3-c0;
    posDelta[atoms.x] = xp0;
    posDelta[atoms.y] = xp1;
    posDelta[atoms.z] = xp2;
}

/** Remove the velocity components of the cluster's three atoms along its three bonds. */
inline void settleClusterVelocities(int4 atoms, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT velm
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    mixed4 apos = loadPos(oldPos, posqCorrection, atoms.x);
    mixed4 bpos = loadPos(oldPos, posqCorrection, atoms.y);
    mixed4 cpos = loadPos(oldPos, posqCorrection, atoms.z);
    mixed4 v0 = velm[atoms.x];
    mixed4 v1 = velm[atoms.y];
    mixed4 v2 = velm[atoms.z];
    mixed mA = MIXED_RECIP(v0.w);
    mixed mB = MIXED_RECIP(v1.w);
    mixed mC = MIXED_RECIP(v2.w);

    mixed3 eAB = bpos.xyz-apos.xyz;
    mixed3 eBC = cpos.xyz-bpos.xyz;
    mixed3 eCA = apos.xyz-cpos.xyz;
    eAB *= MIXED_RSQRT(dot(eAB, eAB));
    eBC *= MIXED_RSQRT(dot(eBC, eBC));
    eCA *= MIXED_RSQRT(dot(eCA, eCA));
    mixed vAB = dot(v1.xyz-v0.xyz, eAB);
    mixed vBC = dot(v2.xyz-v1.xyz, eBC);
    mixed vCA = dot(v0.xyz-v2.xyz, eCA);
    mixed cA = -dot(eAB, eCA);
    mixed cB = -dot(eAB, eBC);
    mixed cC = -dot(eBC, eCA);
    mixed s2A = 1-cA*cA;
    mixed s2B = 1-cB*cB;
    mixed s2C = 1-cC*cC;

    // These expressions hold for three different masses.
    mixed mABCinv = MIXED_RECIP(mA*mB*mC);
    mixed denom = (((s2A*mB+s2B*mA)*mC+(s2A*mB*mB+2*(cA*cB*cC+1)*mA*mB+s2B*mA*mA))*mC+s2C*mA*mB*(mA+mB))*mABCinv;
    mixed tab = ((cB*cC*mA-cA*mB-cA*mC)*vCA + (cA*cC*mB-cB*mC-cB*mA)*vBC + (s2C*mA*mA*mB*mB*mABCinv+(mA+mB+mC))*vAB)/denom;
    mixed tbc = ((cA*cB*mC-cC*mB-cC*mA)*vCA + (s2A*mB*mB*mC*mC*mABCinv+(mA+mB+mC))*vBC + (cA*cC*mB-cB*mA-cB*mC)*vAB)/denom;
    mixed tca = ((s2B*mA*mA*mC*mC*mABCinv+(mA+mB+mC))*vCA + (cA*cB*mC-cC*mB-cC*mA)*vBC + (cB*cC*mA-cA*mB-cA*mC)*vAB)/denom;
    v0.xyz += (eAB*tab-eCA*tca)*v0.w;
    v1.xyz += (eBC*tbc-eAB*tab)*v1.w;
    v2.xyz += (eCA*tca-eBC*tbc)*v2.w;
    velm[atoms.x] = v0;
    velm[atoms.y] = v1;
    velm[atoms.z] = v2;
}

/*
 * The same two SETTLE steps on SETTLE_LANES waters at once, each molecule a
 * lane of `mixedv` vectors (structure of arrays): the formulas of the
 * one-molecule functions above, component by component, so that the square
 * roots and divisions of eight molecules run as one vector operation instead
 * of one long dependent chain per molecule. The caller gathers and scatters
 * the atoms' values.
 */
#define SETTLE_LANES 8
#if defined(USE_MIXED_PRECISION) || defined(USE_DOUBLE_PRECISION)
#define mixedv double8
#else
#define mixedv float8
#endif

/**
 * settleClusterPositions for SETTLE_LANES molecules: pos[atom][component] the
 * old positions (not changed), delta[atom][component] the proposed displacements (replaced
 * by the constrained ones), invMass[atom] the inverse masses; atom 0 is the
 * one with the two equal bonds. distanceFloat and partnerFloat are the
 * molecules' clusterParams.
 */
inline void settleClusterPositionsLanes(mixedv pos[3][3], mixedv delta[3][3], const mixedv invMass[3], float8 distanceFloat,
        float8 partnerFloat) {
    const mixedv m0 = MIXED_RECIP(invMass[0]);
    const mixedv m1 = MIXED_RECIP(invMass[1]);
    const mixedv m2 = MIXED_RECIP(invMass[2]);
    const mixedv a0x = pos[0][0], a0y = pos[0][1], a0z = pos[0][2];
    const mixedv b0x = pos[1][0]-a0x, b0y = pos[1][1]-a0y, b0z = pos[1][2]-a0z;
    const mixedv c0x = pos[2][0]-a0x, c0y = pos[2][1]-a0y, c0z = pos[2][2]-a0z;
    const mixedv xp0x = delta[0][0], xp0y = delta[0][1], xp0z = delta[0][2];
    const mixedv xp1x = delta[1][0], xp1y = delta[1][1], xp1z = delta[1][2];
    const mixedv xp2x = delta[2][0], xp2y = delta[2][1], xp2z = delta[2][2];

    // Old positions relative to atom 0 and the new centre of mass.
    const mixedv invTotalMass = MIXED_RECIP(m0+m1+m2);
    const mixedv comx = (xp0x*m0+(b0x+xp1x)*m1+(c0x+xp2x)*m2)*invTotalMass;
    const mixedv comy = (xp0y*m0+(b0y+xp1y)*m1+(c0y+xp2y)*m2)*invTotalMass;
    const mixedv comz = (xp0z*m0+(b0z+xp1z)*m1+(c0z+xp2z)*m2)*invTotalMass;
    const mixedv a1x = xp0x-comx, a1y = xp0y-comy, a1z = xp0z-comz;
    const mixedv b1x = b0x+xp1x-comx, b1y = b0y+xp1y-comy, b1z = b0z+xp1z-comz;
    const mixedv c1x = c0x+xp2x-comx, c1y = c0y+xp2y-comy, c1z = c0z+xp2z-comz;

    // The frame: Z normal to the old plane, X in the new plane.
    mixedv zx = b0y*c0z-b0z*c0y, zy = b0z*c0x-b0x*c0z, zz = b0x*c0y-b0y*c0x;
    mixedv xx = a1y*zz-a1z*zy, xy = a1z*zx-a1x*zz, xz = a1x*zy-a1y*zx;
    mixedv yx = zy*xz-zz*xy, yy = zz*xx-zx*xz, yz = zx*xy-zy*xx;
    const mixedv zNorm = MIXED_RSQRT(zx*zx+zy*zy+zz*zz);
    const mixedv xNorm = MIXED_RSQRT(xx*xx+xy*xy+xz*xz);
    const mixedv yNorm = MIXED_RSQRT(yx*yx+yy*yy+yz*yz);
    zx *= zNorm; zy *= zNorm; zz *= zNorm;
    xx *= xNorm; xy *= xNorm; xz *= xNorm;
    yx *= yNorm; yy *= yNorm; yz *= yNorm;
    const mixedv xb0d = xx*b0x+xy*b0y+xz*b0z, yb0d = yx*b0x+yy*b0y+yz*b0z;
    const mixedv xc0d = xx*c0x+xy*c0y+xz*c0z, yc0d = yx*c0x+yy*c0y+yz*c0z;
    const mixedv za1d = zx*a1x+zy*a1y+zz*a1z;
    const mixedv xb1d = xx*b1x+xy*b1y+xz*b1z, yb1d = yx*b1x+yy*b1y+yz*b1z, zb1d = zx*b1x+zy*b1y+zz*b1z;
    const mixedv xc1d = xx*c1x+xy*c1y+xz*c1z, yc1d = yx*c1x+yy*c1y+yz*c1z, zc1d = zx*c1x+zy*c1y+zz*c1z;

    // The canonical triangle.
    const float8 rcFloat = 0.5f*partnerFloat;
#if defined(USE_MIXED_PRECISION) || defined(USE_DOUBLE_PRECISION)
    const mixedv rc = convert_double8(rcFloat);
    mixedv rb = MIXED_SQRT(convert_double8(distanceFloat*distanceFloat-rcFloat*rcFloat));
    const mixedv partnerSquared = convert_double8(partnerFloat*partnerFloat);
#else
    const mixedv rc = rcFloat;
    mixedv rb = MIXED_SQRT(distanceFloat*distanceFloat-rcFloat*rcFloat);
    const mixedv partnerSquared = partnerFloat*partnerFloat;
#endif
    const mixedv ra = rb*(m1+m2)*invTotalMass;
    rb -= ra;

    const mixedv sinphi = za1d/ra;
    const mixedv cosphi = MIXED_SQRT(1-sinphi*sinphi);
    const mixedv sinpsi = (zb1d-zc1d)/(2*rc*cosphi);
    const mixedv cospsi = MIXED_SQRT(1-sinpsi*sinpsi);

    const mixedv ya2d = ra*cosphi;
    mixedv xb2d = -rc*cospsi;
    const mixedv yb2d = -rb*cosphi-rc*sinpsi*sinphi;
    const mixedv yc2d = -rb*cosphi+rc*sinpsi*sinphi;
    const mixedv xb2d2 = xb2d*xb2d;
    const mixedv hh2 = 4.0f*xb2d2+(yb2d-yc2d)*(yb2d-yc2d)+(zb1d-zc1d)*(zb1d-zc1d);
    const mixedv deltx = 2.0f*xb2d+MIXED_SQRT(4.0f*xb2d2-hh2+partnerSquared);
    xb2d -= deltx*0.5f;

    // The rotation about Z.
    const mixedv alpha = xb2d*(xb0d-xc0d)+yb0d*yb2d+yc0d*yc2d;
    const mixedv beta = xb2d*(yc0d-yb0d)+xb0d*yb2d+xc0d*yc2d;
    const mixedv gamma = xb0d*yb1d-xb1d*yb0d+xc0d*yc1d-xc1d*yc0d;
    const mixedv al2be2 = alpha*alpha+beta*beta;
    const mixedv sintheta = (alpha*gamma-beta*MIXED_SQRT(al2be2-gamma*gamma))/al2be2;
    const mixedv costheta = MIXED_SQRT(1-sintheta*sintheta);

    const mixedv xa3d = -ya2d*sintheta;
    const mixedv ya3d = ya2d*costheta;
    const mixedv za3d = za1d;
    const mixedv xb3d = xb2d*costheta-yb2d*sintheta;
    const mixedv yb3d = xb2d*sintheta+yb2d*costheta;
    const mixedv zb3d = zb1d;
    const mixedv xc3d = -xb2d*costheta-yc2d*sintheta;
    const mixedv yc3d = -xb2d*sintheta+yc2d*costheta;
    const mixedv zc3d = zc1d;

    // New deltas: com+a3, com+b3-b0, com+c3-c0.
    delta[0][0] = comx+xx*xa3d+yx*ya3d+zx*za3d;
    delta[0][1] = comy+xy*xa3d+yy*ya3d+zy*za3d;
    delta[0][2] = comz+xz*xa3d+yz*ya3d+zz*za3d;
    delta[1][0] = comx+xx*xb3d+yx*yb3d+zx*zb3d-b0x;
    delta[1][1] = comy+xy*xb3d+yy*yb3d+zy*zb3d-b0y;
    delta[1][2] = comz+xz*xb3d+yz*yb3d+zz*zb3d-b0z;
    delta[2][0] = comx+xx*xc3d+yx*yc3d+zx*zc3d-c0x;
    delta[2][1] = comy+xy*xc3d+yy*yc3d+zy*zc3d-c0y;
    delta[2][2] = comz+xz*xc3d+yz*yc3d+zz*zc3d-c0z;
}

/**
 * settleClusterVelocities for SETTLE_LANES molecules: pos[atom][component] the
 * positions (not changed), vel[atom][component] the velocities (replaced by the constrained
 * ones), invMass[atom] the inverse masses.
 */
inline void settleClusterVelocitiesLanes(mixedv pos[3][3], mixedv vel[3][3], const mixedv invMass[3]) {
    const mixedv w0 = invMass[0], w1 = invMass[1], w2 = invMass[2];
    const mixedv mA = MIXED_RECIP(w0);
    const mixedv mB = MIXED_RECIP(w1);
    const mixedv mC = MIXED_RECIP(w2);
    const mixedv ax = pos[0][0], ay = pos[0][1], az = pos[0][2];
    const mixedv bx = pos[1][0], by = pos[1][1], bz = pos[1][2];
    const mixedv cx = pos[2][0], cy = pos[2][1], cz = pos[2][2];
    mixedv eABx = bx-ax, eABy = by-ay, eABz = bz-az;
    mixedv eBCx = cx-bx, eBCy = cy-by, eBCz = cz-bz;
    mixedv eCAx = ax-cx, eCAy = ay-cy, eCAz = az-cz;
    const mixedv nAB = MIXED_RSQRT(eABx*eABx+eABy*eABy+eABz*eABz);
    const mixedv nBC = MIXED_RSQRT(eBCx*eBCx+eBCy*eBCy+eBCz*eBCz);
    const mixedv nCA = MIXED_RSQRT(eCAx*eCAx+eCAy*eCAy+eCAz*eCAz);
    eABx *= nAB; eABy *= nAB; eABz *= nAB;
    eBCx *= nBC; eBCy *= nBC; eBCz *= nBC;
    eCAx *= nCA; eCAy *= nCA; eCAz *= nCA;
    const mixedv v0x = vel[0][0], v0y = vel[0][1], v0z = vel[0][2];
    const mixedv v1x = vel[1][0], v1y = vel[1][1], v1z = vel[1][2];
    const mixedv v2x = vel[2][0], v2y = vel[2][1], v2z = vel[2][2];
    const mixedv vAB = (v1x-v0x)*eABx+(v1y-v0y)*eABy+(v1z-v0z)*eABz;
    const mixedv vBC = (v2x-v1x)*eBCx+(v2y-v1y)*eBCy+(v2z-v1z)*eBCz;
    const mixedv vCA = (v0x-v2x)*eCAx+(v0y-v2y)*eCAy+(v0z-v2z)*eCAz;
    const mixedv cA = -(eABx*eCAx+eABy*eCAy+eABz*eCAz);
    const mixedv cB = -(eABx*eBCx+eABy*eBCy+eABz*eBCz);
    const mixedv cC = -(eBCx*eCAx+eBCy*eCAy+eBCz*eCAz);
    const mixedv s2A = 1-cA*cA;
    const mixedv s2B = 1-cB*cB;
    const mixedv s2C = 1-cC*cC;

    // These expressions hold for three different masses.
    const mixedv mABCinv = MIXED_RECIP(mA*mB*mC);
    const mixedv denom = (((s2A*mB+s2B*mA)*mC+(s2A*mB*mB+2*(cA*cB*cC+1)*mA*mB+s2B*mA*mA))*mC+s2C*mA*mB*(mA+mB))*mABCinv;
    const mixedv tab = ((cB*cC*mA-cA*mB-cA*mC)*vCA + (cA*cC*mB-cB*mC-cB*mA)*vBC + (s2C*mA*mA*mB*mB*mABCinv+(mA+mB+mC))*vAB)/denom;
    const mixedv tbc = ((cA*cB*mC-cC*mB-cC*mA)*vCA + (s2A*mB*mB*mC*mC*mABCinv+(mA+mB+mC))*vBC + (cA*cC*mB-cB*mA-cB*mC)*vAB)/denom;
    const mixedv tca = ((s2B*mA*mA*mC*mC*mABCinv+(mA+mB+mC))*vCA + (cA*cB*mC-cC*mB-cC*mA)*vBC + (cB*cC*mA-cA*mB-cA*mC)*vAB)/denom;
    vel[0][0] = v0x+(eABx*tab-eCAx*tca)*w0;
    vel[0][1] = v0y+(eABy*tab-eCAy*tca)*w0;
    vel[0][2] = v0z+(eABz*tab-eCAz*tca)*w0;
    vel[1][0] = v1x+(eBCx*tbc-eABx*tab)*w1;
    vel[1][1] = v1y+(eBCy*tbc-eABy*tab)*w1;
    vel[1][2] = v1z+(eBCz*tbc-eABz*tab)*w1;
    vel[2][0] = v2x+(eCAx*tca-eBCx*tbc)*w2;
    vel[2][1] = v2y+(eCAy*tca-eBCy*tbc)*w2;
    vel[2][2] = v2z+(eCAz*tca-eBCz*tbc)*w2;
}
