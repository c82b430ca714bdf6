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
