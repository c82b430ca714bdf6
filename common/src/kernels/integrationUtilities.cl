/**
 * Device code of the integration utilities: SETTLE, SHAKE and CCMA
 * constraints, virtual sites, the random-number generator and the time shift
 * of velocities.
 *
 * Defines: NUM_ATOMS, PADDED_NUM_ATOMS, NUM_CCMA_ATOMS, NUM_CCMA_CONSTRAINTS,
 * NUM_2_AVERAGE, NUM_3_AVERAGE, NUM_OUT_OF_PLANE, NUM_LOCAL_COORDS and, when
 * some particle serves several virtual sites, HAS_OVERLAPPING_VSITES.
 *
 * Every kernel loops over its items from its global id in steps of the global
 * size. In mixed precision positions are posq + posqCorrection.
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

/*
 * ---------------------------------------------------------------- SHAKE ----
 * One work item per cluster: a centre and up to three peripheral atoms
 * (-1 where absent). params: (1/m centre, 0.5/(1/m centre + 1/m peripheral),
 * squared distance, 1/m peripheral).
 */

KERNEL void applyShakeToPositions(int numClusters, mixed tol, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const int4* RESTRICT clusterAtoms, GLOBAL const float4* RESTRICT clusterParams
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numClusters; index += GLOBAL_SIZE) {
        int4 atoms = clusterAtoms[index];
        float4 params = clusterParams[index];
        const mixed invMassCentral = params.x;
        const mixed avgMass = params.y;
        const mixed d2 = params.z;
        const mixed invMassPeripheral = params.w;
        int peripheral[3] = {atoms.y, atoms.z, atoms.w};
        mixed4 centre = loadPos(oldPos, posqCorrection, atoms.x);
        mixed4 xc = posDelta[atoms.x];
        mixed3 r[3];
        mixed r2[3], ld[3];
        mixed4 xp[3];
        for (int k = 0; k < 3; k++) {
            if (peripheral[k] == -1) {
                r[k] = (mixed3) 0;
                r2[k] = 0;
                ld[k] = 0;
                xp[k] = (mixed4) 0;
                continue;
            }
            mixed4 pos = loadPos(oldPos, posqCorrection, peripheral[k]);
            xp[k] = posDelta[peripheral[k]];
            r[k] = centre.xyz-pos.xyz;
            r2[k] = dot(r[k], r[k]);
            ld[k] = d2-r2[k];
        }
        bool converged = false;
        for (int iteration = 0; iteration < 15 && !converged; iteration++) {
            converged = true;
            for (int k = 0; k < 3; k++) {
                if (peripheral[k] == -1)
                    continue;
                mixed3 rp = xc.xyz-xp[k].xyz;
                mixed rp2 = dot(rp, rp);
                mixed rrpr = dot(r[k], rp);
                mixed diff = ld[k]-2*rrpr-rp2;
                if (fabs(diff) >= d2*tol) {
                    mixed acor = diff*avgMass/(rrpr+r2[k]);
                    mixed3 dr = r[k]*acor;
                    xc.xyz += dr*invMassCentral;
                    xp[k].xyz -= dr*invMassPeripheral;
                    converged = false;
                }
            }
        }
        posDelta[atoms.x] = xc;
        for (int k = 0; k < 3; k++)
            if (peripheral[k] != -1)
                posDelta[peripheral[k]] = xp[k];
    }
}

KERNEL void applyShakeToVelocities(int numClusters, mixed tol, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const int4* RESTRICT clusterAtoms, GLOBAL const float4* RESTRICT clusterParams
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numClusters; index += GLOBAL_SIZE) {
        int4 atoms = clusterAtoms[index];
        float4 params = clusterParams[index];
        const mixed invMassCentral = params.x;
        const mixed avgMass = params.y;
        const mixed invMassPeripheral = params.w;
        int peripheral[3] = {atoms.y, atoms.z, atoms.w};
        mixed4 centre = loadPos(oldPos, posqCorrection, atoms.x);
        mixed4 vc = posDelta[atoms.x];
        mixed3 r[3];
        mixed r2[3];
        mixed4 vp[3];
        for (int k = 0; k < 3; k++) {
            if (peripheral[k] == -1) {
                r[k] = (mixed3) 0;
                r2[k] = 0;
                vp[k] = (mixed4) 0;
                continue;
            }
            mixed4 pos = loadPos(oldPos, posqCorrection, peripheral[k]);
            vp[k] = posDelta[peripheral[k]];
            r[k] = centre.xyz-pos.xyz;
            r2[k] = dot(r[k], r[k]);
        }
        bool converged = false;
        for (int iteration = 0; iteration < 15 && !converged; iteration++) {
            converged = true;
            for (int k = 0; k < 3; k++) {
                if (peripheral[k] == -1)
                    continue;
                mixed3 rp = vc.xyz-vp[k].xyz;
                mixed delta = -2*avgMass*dot(rp, r[k])/r2[k];
                mixed3 dr = r[k]*delta;
                vc.xyz += dr*invMassCentral;
                vp[k].xyz -= dr*invMassPeripheral;
                if (fabs(delta) > tol)
                    converged = false;
            }
        }
        posDelta[atoms.x] = vc;
        for (int k = 0; k < 3; k++)
            if (peripheral[k] != -1)
                posDelta[peripheral[k]] = vp[k];
    }
}

/*
 * --------------------------------------------------------------- SETTLE ----
 * One work item per rigid triangle: atom 0 central, atoms 1 and 2 peripheral
 * with equal masses. params: (central-peripheral distance, peripheral-
 * peripheral distance).
 */

KERNEL void applySettleToPositions(int numClusters, mixed tol, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const mixed4* RESTRICT velm, GLOBAL const int4* RESTRICT clusterAtoms, GLOBAL const float2* RESTRICT clusterParams
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numClusters; index += GLOBAL_SIZE) {
        int4 atoms = clusterAtoms[index];
        float2 params = clusterParams[index];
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
}

KERNEL void applySettleToVelocities(int numClusters, mixed tol, GLOBAL const real4* RESTRICT oldPos, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const int4* RESTRICT clusterAtoms, GLOBAL const float2* RESTRICT clusterParams
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = GLOBAL_ID; index < numClusters; index += GLOBAL_SIZE) {
        int4 atoms = clusterAtoms[index];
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
}

/*
 * ----------------------------------------------------------------- CCMA ----
 * constraintDistance: xyz the constraint direction (old separation a - b,
 * written by the directions step), w its length. The matrix is stored by
 * columns: entry j of row r at r + j*NUM_CCMA_CONSTRAINTS, each row ended by
 * the column NUM_CCMA_CONSTRAINTS. atomConstraints lists per atom its
 * constraints as signed one-based indices (negative: the atom is the second
 * atom), entry j of atom a at a + j*NUM_ATOMS.
 */

inline void ccmaDirections(int start, int step, GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL mixed4* RESTRICT constraintDistance,
        GLOBAL const real4* RESTRICT atomPositions
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int index = start; index < NUM_CCMA_CONSTRAINTS; index += step) {
        int2 atoms = constraintAtoms[index];
        mixed4 dir = constraintDistance[index];
        mixed4 oldPos1 = loadPos(atomPositions, posqCorrection, atoms.x);
        mixed4 oldPos2 = loadPos(atomPositions, posqCorrection, atoms.y);
        dir.xyz = oldPos1.xyz-oldPos2.xyz;
        constraintDistance[index] = dir;
    }
}

/** Position force step; clears *groupConverged when a constraint is outside the tolerance. */
inline void ccmaPositionForce(int start, int step, GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL const mixed4* RESTRICT constraintDistance,
        GLOBAL const mixed4* RESTRICT atomPositions, GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1,
        LOCAL volatile int* groupConverged, mixed tol) {
    const mixed lowerTol = 1-2*tol+tol*tol;
    const mixed upperTol = 1+2*tol+tol*tol;
    bool converged = true;
    for (int index = start; index < NUM_CCMA_CONSTRAINTS; index += step) {
        int2 atoms = constraintAtoms[index];
        mixed4 dir = constraintDistance[index];
        mixed3 rp = atomPositions[atoms.x].xyz-atomPositions[atoms.y].xyz+dir.xyz;
        mixed rrpr = dot(rp, dir.xyz);
        mixed dd = dot(dir.xyz, dir.xyz);
        mixed rp2 = dot(rp, rp);
        mixed dist2 = dir.w*dir.w;
        mixed diff = dist2-rp2;
        delta1[index] = (rrpr > dd*(mixed) 1e-6 ? reducedMass[index]*diff/rrpr : 0);
        if (!(rp2 > lowerTol*dist2 && rp2 < upperTol*dist2))
            converged = false;
    }
    if (!converged)
        *groupConverged = 0;
}

/** Velocity force step. */
inline void ccmaVelocityForce(int start, int step, GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL const mixed4* RESTRICT constraintDistance,
        GLOBAL const mixed4* RESTRICT atomPositions, GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1,
        LOCAL volatile int* groupConverged, mixed tol) {
    bool converged = true;
    for (int index = start; index < NUM_CCMA_CONSTRAINTS; index += step) {
        int2 atoms = constraintAtoms[index];
        mixed4 dir = constraintDistance[index];
        mixed3 rp = atomPositions[atoms.x].xyz-atomPositions[atoms.y].xyz;
        mixed rrpr = dot(rp, dir.xyz);
        mixed dd = dot(dir.xyz, dir.xyz);
        mixed d1 = -2*reducedMass[index]*rrpr/dd;
        delta1[index] = d1;
        if (fabs(d1) > tol)
            converged = false;
    }
    if (!converged)
        *groupConverged = 0;
}

inline void ccmaMultiply(int start, int step, GLOBAL const mixed* RESTRICT delta1, GLOBAL mixed* RESTRICT delta2,
        GLOBAL const int* RESTRICT constraintMatrixColumn, GLOBAL const mixed* RESTRICT constraintMatrixValue) {
    for (int index = start; index < NUM_CCMA_CONSTRAINTS; index += step) {
        mixed sum = 0;
        for (int i = 0; ; i++) {
            int element = index+i*NUM_CCMA_CONSTRAINTS;
            int column = constraintMatrixColumn[element];
            if (column >= NUM_CCMA_CONSTRAINTS)
                break;
            sum += delta1[column]*constraintMatrixValue[element];
        }
        delta2[index] = sum;
    }
}

inline void ccmaUpdate(int start, int step, GLOBAL const int* RESTRICT atoms, GLOBAL const int* RESTRICT numAtomConstraints,
        GLOBAL const int* RESTRICT atomConstraints, GLOBAL const mixed4* RESTRICT constraintDistance, GLOBAL mixed4* atomPositions,
        GLOBAL const mixed4* velm, GLOBAL const mixed* RESTRICT delta2, int iteration) {
    const mixed damping = (iteration < 2 ? 0.5f : 1.0f);
    for (int index = start; index < NUM_CCMA_ATOMS; index += step) {
        int atom = atoms[index];
        mixed4 pos = atomPositions[atom];
        mixed invMass = velm[atom].w;
        int num = numAtomConstraints[atom];
        for (int i = 0; i < num; i++) {
            int constraint = atomConstraints[atom+i*NUM_ATOMS];
            bool forward = (constraint > 0);
            constraint = (forward ? constraint-1 : -constraint-1);
            mixed constraintForce = damping*invMass*delta2[constraint];
            constraintForce = (forward ? constraintForce : -constraintForce);
            mixed4 dir = constraintDistance[constraint];
            pos.xyz += constraintForce*dir.xyz;
        }
        atomPositions[atom] = pos;
    }
}

KERNEL void computeCCMAConstraintDirectionsKernel(GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL mixed4* RESTRICT constraintDistance,
        GLOBAL const real4* RESTRICT atomPositions, GLOBAL int* RESTRICT converged
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    ccmaDirections(GLOBAL_ID, GLOBAL_SIZE, constraintAtoms, constraintDistance, atomPositions
#ifdef USE_MIXED_PRECISION
            , posqCorrection
#endif
            );
    if (GLOBAL_ID == 0) {
        converged[0] = 1;
        converged[1] = 0;
    }
}

/**
 * The body of the two constraint-force kernels. Once the previous iteration
 * has converged (converged[1-iteration%2]) every work item returns at once
 * and the host flag is raised; otherwise each work group clears
 * converged[iteration%2] when one of its constraints is outside the tolerance.
 */
inline void ccmaForceStep(int constrainVelocities, GLOBAL const int2* RESTRICT constraintAtoms,
        GLOBAL const mixed4* RESTRICT constraintDistance, GLOBAL const mixed4* RESTRICT atomPositions,
        GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1, GLOBAL int* RESTRICT converged,
        GLOBAL int* RESTRICT hostConvergedFlag, mixed tol, int iteration, LOCAL volatile int* groupConverged) {
    if (converged[1-iteration%2]) {
        if (GLOBAL_ID == 0) {
            converged[iteration%2] = 1;
            hostConvergedFlag[0] = 1;
        }
        return; // Every work item of every group takes this branch.
    }
    if (LOCAL_ID == 0)
        *groupConverged = 1;
    SYNC_THREADS;
    if (constrainVelocities)
        ccmaVelocityForce(GLOBAL_ID, GLOBAL_SIZE, constraintAtoms, constraintDistance, atomPositions, reducedMass, delta1, groupConverged, tol);
    else
        ccmaPositionForce(GLOBAL_ID, GLOBAL_SIZE, constraintAtoms, constraintDistance, atomPositions, reducedMass, delta1, groupConverged, tol);
    SYNC_THREADS;
    if (LOCAL_ID == 0 && !*groupConverged)
        converged[iteration%2] = 0;
}

KERNEL void computeCCMAPositionConstraintForceKernel(GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL const mixed4* RESTRICT constraintDistance,
        GLOBAL const mixed4* RESTRICT atomPositions, GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1,
        GLOBAL int* RESTRICT converged, GLOBAL int* RESTRICT hostConvergedFlag, mixed tol, int iteration) {
    LOCAL volatile int groupConverged;
    ccmaForceStep(0, constraintAtoms, constraintDistance, atomPositions, reducedMass, delta1, converged, hostConvergedFlag, tol,
            iteration, &groupConverged);
}

KERNEL void computeCCMAVelocityConstraintForceKernel(GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL const mixed4* RESTRICT constraintDistance,
        GLOBAL const mixed4* RESTRICT atomPositions, GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1,
        GLOBAL int* RESTRICT converged, GLOBAL int* RESTRICT hostConvergedFlag, mixed tol, int iteration) {
    LOCAL volatile int groupConverged;
    ccmaForceStep(1, constraintAtoms, constraintDistance, atomPositions, reducedMass, delta1, converged, hostConvergedFlag, tol,
            iteration, &groupConverged);
}

KERNEL void multiplyByCCMAConstraintMatrixKernel(GLOBAL const mixed* RESTRICT delta1, GLOBAL mixed* RESTRICT delta2,
        GLOBAL const int* RESTRICT constraintMatrixColumn, GLOBAL const mixed* RESTRICT constraintMatrixValue,
        GLOBAL const int* RESTRICT converged, int iteration) {
    if (converged[iteration%2])
        return;
    ccmaMultiply(GLOBAL_ID, GLOBAL_SIZE, delta1, delta2, constraintMatrixColumn, constraintMatrixValue);
}

KERNEL void updateCCMAAtomPositionsKernel(GLOBAL const int* RESTRICT atoms, GLOBAL const int* RESTRICT numAtomConstraints,
        GLOBAL const int* RESTRICT atomConstraints, GLOBAL const mixed4* RESTRICT constraintDistance, GLOBAL mixed4* atomPositions,
        GLOBAL const mixed4* velm, GLOBAL const mixed* RESTRICT delta1, GLOBAL const mixed* RESTRICT delta2,
        GLOBAL int* RESTRICT converged, int iteration) {
    if (GLOBAL_ID == 0)
        converged[1-iteration%2] = 1;
    if (converged[iteration%2])
        return;
    ccmaUpdate(GLOBAL_ID, GLOBAL_SIZE, atoms, numAtomConstraints, atomConstraints, constraintDistance, atomPositions, velm, delta2, iteration);
}

/**
 * The whole CCMA iteration in one work group, for small constraint sets.
 * Every work item takes every barrier: the loop ends for all of them at the
 * same iteration, decided from the group flag read between two barriers.
 */
KERNEL void runCCMA(int constrainVelocities, GLOBAL const int* RESTRICT atoms, GLOBAL const int* RESTRICT numAtomConstraints,
        GLOBAL const int* RESTRICT atomConstraints, GLOBAL const int2* RESTRICT constraintAtoms, GLOBAL mixed4* RESTRICT constraintDistance,
        GLOBAL const real4* RESTRICT atomPositions, GLOBAL mixed4* velm, GLOBAL mixed4* posDelta,
        GLOBAL const mixed* RESTRICT reducedMass, GLOBAL mixed* RESTRICT delta1, GLOBAL mixed* RESTRICT delta2,
        GLOBAL const int* RESTRICT constraintMatrixColumn, GLOBAL const mixed* RESTRICT constraintMatrixValue, mixed tol
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    LOCAL volatile int groupConverged;
    GLOBAL mixed4* target = (constrainVelocities ? velm : posDelta);
    ccmaDirections(LOCAL_ID, LOCAL_SIZE, constraintAtoms, constraintDistance, atomPositions
#ifdef USE_MIXED_PRECISION
            , posqCorrection
#endif
            );
    for (int iteration = 0; iteration < 150; iteration++) {
        if (LOCAL_ID == 0)
            groupConverged = 1;
        SYNC_THREADS;
        if (constrainVelocities)
            ccmaVelocityForce(LOCAL_ID, LOCAL_SIZE, constraintAtoms, constraintDistance, target, reducedMass, delta1, &groupConverged, tol);
        else
            ccmaPositionForce(LOCAL_ID, LOCAL_SIZE, constraintAtoms, constraintDistance, target, reducedMass, delta1, &groupConverged, tol);
        SYNC_THREADS;
        ccmaMultiply(LOCAL_ID, LOCAL_SIZE, delta1, delta2, constraintMatrixColumn, constraintMatrixValue);
        SYNC_THREADS;
        ccmaUpdate(LOCAL_ID, LOCAL_SIZE, atoms, numAtomConstraints, atomConstraints, constraintDistance, target, velm, delta2, iteration);
        SYNC_THREADS;
        int done = groupConverged;
        SYNC_THREADS;
        if (done)
            break;
    }
}

/*
 * -------------------------------------------------------- Virtual sites ----
 * Each site keeps its own w (charge). Local-coordinates sites: the particle
 * list of site k is localCoordsAtoms[localCoordsStartIndex[k] ...
 * localCoordsStartIndex[k+1]), with (origin, x, y) weights per entry.
 */

#ifdef USE_MIXED_PRECISION
#define VSITE_POS_CORRECTION , posqCorrection
#else
#define VSITE_POS_CORRECTION
#endif

inline mixed3 loadSitePos(GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT posqCorrection, int index) {
#ifdef USE_MIXED_PRECISION
    return loadPos(posq, posqCorrection, index).xyz;
#else
    return convert_mixed4(posq[index]).xyz;
#endif
}

inline void storeSitePos(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, int index, mixed3 pos) {
#ifdef USE_MIXED_PRECISION
    mixed4 p = make_mixed4(pos.x, pos.y, pos.z, posq[index].w);
    storePos(posq, posqCorrection, index, p);
#else
    real4 p = posq[index];
    p.xyz = pos;
    posq[index] = p;
#endif
}

KERNEL void computeVirtualSites(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection,
        GLOBAL const int4* RESTRICT avg2Atoms, GLOBAL const real2* RESTRICT avg2Weights,
        GLOBAL const int4* RESTRICT avg3Atoms, GLOBAL const real4* RESTRICT avg3Weights,
        GLOBAL const int4* RESTRICT outOfPlaneAtoms, GLOBAL const real4* RESTRICT outOfPlaneWeights,
        GLOBAL const int* RESTRICT localCoordsIndex, GLOBAL const int* RESTRICT localCoordsAtoms,
        GLOBAL const real* RESTRICT localCoordsWeights, GLOBAL const real4* RESTRICT localCoordsPos,
        GLOBAL const int* RESTRICT localCoordsStartIndex) {
    for (int index = GLOBAL_ID; index < NUM_2_AVERAGE; index += GLOBAL_SIZE) {
        int4 atoms = avg2Atoms[index];
        real2 weights = avg2Weights[index];
        mixed3 pos = loadSitePos(posq, posqCorrection, atoms.y)*weights.x + loadSitePos(posq, posqCorrection, atoms.z)*weights.y;
        storeSitePos(posq, posqCorrection, atoms.x, pos);
    }
    for (int index = GLOBAL_ID; index < NUM_3_AVERAGE; index += GLOBAL_SIZE) {
        int4 atoms = avg3Atoms[index];
        real4 weights = avg3Weights[index];
        mixed3 pos = loadSitePos(posq, posqCorrection, atoms.y)*weights.x + loadSitePos(posq, posqCorrection, atoms.z)*weights.y +
                loadSitePos(posq, posqCorrection, atoms.w)*weights.z;
        storeSitePos(posq, posqCorrection, atoms.x, pos);
    }
    for (int index = GLOBAL_ID; index < NUM_OUT_OF_PLANE; index += GLOBAL_SIZE) {
        int4 atoms = outOfPlaneAtoms[index];
        real4 weights = outOfPlaneWeights[index];
        mixed3 pos1 = loadSitePos(posq, posqCorrection, atoms.y);
        mixed3 v12 = loadSitePos(posq, posqCorrection, atoms.z)-pos1;
        mixed3 v13 = loadSitePos(posq, posqCorrection, atoms.w)-pos1;
        mixed3 cr = cross(v12, v13);
        mixed3 pos = pos1 + v12*weights.x + v13*weights.y + cr*weights.z;
        storeSitePos(posq, posqCorrection, atoms.x, pos);
    }
    for (int index = GLOBAL_ID; index < NUM_LOCAL_COORDS; index += GLOBAL_SIZE) {
        int siteAtom = localCoordsIndex[index];
        int start = localCoordsStartIndex[index];
        int end = localCoordsStartIndex[index+1];
        mixed3 origin = (mixed3) 0, xdir = (mixed3) 0, ydir = (mixed3) 0;
        for (int j = start; j < end; j++) {
            mixed3 pos = loadSitePos(posq, posqCorrection, localCoordsAtoms[j]);
            origin += pos*localCoordsWeights[3*j];
            xdir += pos*localCoordsWeights[3*j+1];
            ydir += pos*localCoordsWeights[3*j+2];
        }
        mixed3 zdir = cross(xdir, ydir);
        mixed normXdir = MIXED_SQRT(dot(xdir, xdir));
        mixed normZdir = MIXED_SQRT(dot(zdir, zdir));
        mixed invNormXdir = (normXdir > 0 ? 1/normXdir : 0);
        mixed invNormZdir = (normZdir > 0 ? 1/normZdir : 0);
        xdir *= invNormXdir;
        zdir *= invNormZdir;
        ydir = cross(zdir, xdir);
        real4 localPosition = localCoordsPos[index];
        mixed3 pos = origin + xdir*localPosition.x + ydir*localPosition.y + zdir*localPosition.z;
        storeSitePos(posq, posqCorrection, siteAtom, pos);
    }
}

inline mixed3 loadForce(int index, GLOBAL const mm_long* RESTRICT force) {
    const mixed scale = 1/(mixed) 0x100000000;
    return make_mixed3(scale*force[index], scale*force[index+PADDED_NUM_ATOMS], scale*force[index+2*PADDED_NUM_ATOMS]);
}

inline void addForce(int index, GLOBAL mm_long* RESTRICT force, mixed3 value) {
#ifdef HAS_OVERLAPPING_VSITES
    ATOMIC_ADD((GLOBAL mm_ulong*) &force[index], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD((GLOBAL mm_ulong*) &force[index+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD((GLOBAL mm_ulong*) &force[index+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
#else
    force[index] += realToFixedPoint(value.x);
    force[index+PADDED_NUM_ATOMS] += realToFixedPoint(value.y);
    force[index+2*PADDED_NUM_ATOMS] += realToFixedPoint(value.z);
#endif
}

KERNEL void distributeVirtualSiteForces(GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT posqCorrection,
        GLOBAL mm_long* RESTRICT force,
        GLOBAL const int4* RESTRICT avg2Atoms, GLOBAL const real2* RESTRICT avg2Weights,
        GLOBAL const int4* RESTRICT avg3Atoms, GLOBAL const real4* RESTRICT avg3Weights,
        GLOBAL const int4* RESTRICT outOfPlaneAtoms, GLOBAL const real4* RESTRICT outOfPlaneWeights,
        GLOBAL const int* RESTRICT localCoordsIndex, GLOBAL const int* RESTRICT localCoordsAtoms,
        GLOBAL const real* RESTRICT localCoordsWeights, GLOBAL const real4* RESTRICT localCoordsPos,
        GLOBAL const int* RESTRICT localCoordsStartIndex) {
    for (int index = GLOBAL_ID; index < NUM_2_AVERAGE; index += GLOBAL_SIZE) {
        int4 atoms = avg2Atoms[index];
        real2 weights = avg2Weights[index];
        mixed3 f = loadForce(atoms.x, force);
        addForce(atoms.y, force, f*weights.x);
        addForce(atoms.z, force, f*weights.y);
    }
    for (int index = GLOBAL_ID; index < NUM_3_AVERAGE; index += GLOBAL_SIZE) {
        int4 atoms = avg3Atoms[index];
        real4 weights = avg3Weights[index];
        mixed3 f = loadForce(atoms.x, force);
        addForce(atoms.y, force, f*weights.x);
        addForce(atoms.z, force, f*weights.y);
        addForce(atoms.w, force, f*weights.z);
    }
    for (int index = GLOBAL_ID; index < NUM_OUT_OF_PLANE; index += GLOBAL_SIZE) {
        int4 atoms = outOfPlaneAtoms[index];
        real4 weights = outOfPlaneWeights[index];
        mixed3 pos1 = loadSitePos(posq, posqCorrection, atoms.y);
        mixed3 v12 = loadSitePos(posq, posqCorrection, atoms.z)-pos1;
        mixed3 v13 = loadSitePos(posq, posqCorrection, atoms.w)-pos1;
        mixed3 f = loadForce(atoms.x, force);
        mixed3 fp2 = make_mixed3(weights.x*f.x - weights.z*v13.z*f.y + weights.z*v13.y*f.z,
                weights.z*v13.z*f.x + weights.x*f.y - weights.z*v13.x*f.z,
                -weights.z*v13.y*f.x + weights.z*v13.x*f.y + weights.x*f.z);
        mixed3 fp3 = make_mixed3(weights.y*f.x + weights.z*v12.z*f.y - weights.z*v12.y*f.z,
                -weights.z*v12.z*f.x + weights.y*f.y + weights.z*v12.x*f.z,
                weights.z*v12.y*f.x - weights.z*v12.x*f.y + weights.y*f.z);
        addForce(atoms.y, force, f-fp2-fp3);
        addForce(atoms.z, force, fp2);
        addForce(atoms.w, force, fp3);
    }
    for (int index = GLOBAL_ID; index < NUM_LOCAL_COORDS; index += GLOBAL_SIZE) {
        int siteAtom = localCoordsIndex[index];
        int start = localCoordsStartIndex[index];
        int end = localCoordsStartIndex[index+1];
        mixed3 origin = (mixed3) 0, xdir = (mixed3) 0, ydir = (mixed3) 0;
        for (int j = start; j < end; j++) {
            mixed3 pos = loadSitePos(posq, posqCorrection, localCoordsAtoms[j]);
            origin += pos*localCoordsWeights[3*j];
            xdir += pos*localCoordsWeights[3*j+1];
            ydir += pos*localCoordsWeights[3*j+2];
        }
        mixed3 zdir = cross(xdir, ydir);
        mixed normXdir = MIXED_SQRT(dot(xdir, xdir));
        mixed normZdir = MIXED_SQRT(dot(zdir, zdir));
        mixed invNormXdir = (normXdir > 0 ? 1/normXdir : 0);
        mixed invNormZdir = (normZdir > 0 ? 1/normZdir : 0);
        mixed3 dx = xdir*invNormXdir;
        mixed3 dz = zdir*invNormZdir;
        mixed3 dy = cross(dz, dx);
        real4 localPosition = localCoordsPos[index];
        mixed3 f = loadForce(siteAtom, force);
        // The local position scaled by each force component.
        mixed3 fp1 = make_mixed3(localPosition.x, localPosition.y, localPosition.z)*f.x;
        mixed3 fp2 = make_mixed3(localPosition.x, localPosition.y, localPosition.z)*f.y;
        mixed3 fp3 = make_mixed3(localPosition.x, localPosition.y, localPosition.z)*f.z;
        for (int j = start; j < end; j++) {
            mixed originWeight = localCoordsWeights[3*j];
            mixed wx = localCoordsWeights[3*j+1];
            mixed wy = localCoordsWeights[3*j+2];
            mixed wxScaled = wx*invNormXdir;
            mixed t1 = (wx*ydir.x-wy*xdir.x)*invNormZdir;
            mixed t2 = (wx*ydir.y-wy*xdir.y)*invNormZdir;
            mixed t3 = (wx*ydir.z-wy*xdir.z)*invNormZdir;
            mixed sx = t3*dz.y-t2*dz.z;
            mixed sy = t1*dz.z-t3*dz.x;
            mixed sz = t2*dz.x-t1*dz.y;
            mixed3 fresult = (mixed3) 0;
            fresult.x += fp1.x*wxScaled*(1-dx.x*dx.x) + fp1.z*dz.x*sx + fp1.y*(-dx.x*dy.x*wxScaled + dy.x*sx - dx.y*t2 - dx.z*t3) + f.x*originWeight;
            fresult.y += fp1.x*wxScaled*(-dx.x*dx.y) + fp1.z*(dz.x*sy + t3) + fp1.y*((-dx.y*dy.x - dz.z)*wxScaled + dy.x*sy + dx.y*t1);
            fresult.z += fp1.x*wxScaled*(-dx.x*dx.z) + fp1.z*(dz.x*sz - t2) + fp1.y*((-dx.z*dy.x + dz.y)*wxScaled + dy.x*sz + dx.z*t1);
            fresult.x += fp2.x*wxScaled*(-dx.y*dx.x) + fp2.z*(dz.y*sx - t3) - fp2.y*((dx.x*dy.y - dz.z)*wxScaled - dy.y*sx - dx.x*t2);
            fresult.y += fp2.x*wxScaled*(1-dx.y*dx.y) + fp2.z*dz.y*sy - fp2.y*(dx.y*dy.y*wxScaled - dy.y*sy + dx.x*t1 + dx.z*t3) + f.y*originWeight;
            fresult.z += fp2.x*wxScaled*(-dx.y*dx.z) + fp2.z*(dz.y*sz + t1) - fp2.y*((dx.z*dy.y + dz.x)*wxScaled - dy.y*sz - dx.z*t2);
            fresult.x += fp3.x*wxScaled*(-dx.z*dx.x) + fp3.z*(dz.z*sx + t2) + fp3.y*((-dx.x*dy.z - dz.y)*wxScaled + dy.z*sx + dx.x*t3);
            fresult.y += fp3.x*wxScaled*(-dx.z*dx.y) + fp3.z*(dz.z*sy - t1) + fp3.y*((-dx.y*dy.z + dz.x)*wxScaled + dy.z*sy + dx.y*t3);
            fresult.z += fp3.x*wxScaled*(1-dx.z*dx.z) + fp3.z*dz.z*sz + fp3.y*(-dx.z*dy.z*wxScaled + dy.z*sz - dx.x*t1 - dx.y*t2) + f.z*originWeight;
            addForce(localCoordsAtoms[j], force, fresult);
        }
    }
}

/** The distributed totals back into the real4 force buffer, for every atom. */
KERNEL void saveDistributedForces(GLOBAL const mm_long* RESTRICT longForces, GLOBAL real4* RESTRICT forces) {
    for (int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        mixed3 f = loadForce(index, longForces);
        forces[index] = make_real4((real) f.x, (real) f.y, (real) f.z, 0);
    }
}

/*
 * -------------------------------------------------------- Random numbers ----
 * Each work item continues its own generator state (uint4 x, y, z, w: a
 * congruential, a xorshift and a multiply-with-carry part); the carry starts
 * at 0 in every launch. Four advances give one float4 of standard normal
 * deviates (two Box-Muller pairs). CPU devices take the logarithm, sine and
 * cosine from the prelude's randomLog, randomSin and randomCos, which their
 * vector form of this kernel shares.
 */

#ifdef CPU_RANDOM_MATH
#define RANDOM_LOG randomLog
#define RANDOM_SIN randomSin
#define RANDOM_COS randomCos
#else
#define RANDOM_LOG log
#define RANDOM_SIN sin
#define RANDOM_COS cos
#endif

KERNEL void generateRandomNumbers(int numValues, GLOBAL float4* RESTRICT random, GLOBAL uint4* RESTRICT seed) {
    uint4 state = seed[GLOBAL_ID];
    unsigned int carry = 0;
    for (int index = GLOBAL_ID; index < numValues; index += GLOBAL_SIZE) {
        float u[4];
        for (int k = 0; k < 4; k++) {
            state.x = state.x*69069+1;
            state.y ^= state.y<<13;
            state.y ^= state.y>>17;
            state.y ^= state.y<<5;
            unsigned int m = (state.z>>2)+(state.w>>3)+(carry>>2);
            unsigned int sum = state.w+state.w+state.z+carry;
            state.z = state.w;
            state.w = sum;
            carry = m>>30;
            unsigned int raw = state.x+state.y+state.w;
            u[k] = (k%2 == 0 ? (float) max(raw, 1u) : (float) raw)/(float) 4294967295.0;
        }
        float rho1 = sqrt(-2.0f*RANDOM_LOG(u[0]));
        float phi1 = 2.0f*3.14159265f*u[1];
        float rho2 = sqrt(-2.0f*RANDOM_LOG(u[2]));
        float phi2 = 2.0f*3.14159265f*u[3];
        random[index] = (float4) (rho1*RANDOM_COS(phi1), rho1*RANDOM_SIN(phi1), rho2*RANDOM_COS(phi2), rho2*RANDOM_SIN(phi2));
    }
    seed[GLOBAL_ID] = state;
}

/** v += timeShift F/m for every atom with nonzero inverse mass. */
KERNEL void timeShiftVelocities(GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force, real timeShift) {
    const mixed scale = timeShift/(mixed) 0x100000000;
    for (int index = GLOBAL_ID; index < NUM_ATOMS; index += GLOBAL_SIZE) {
        mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            velocity.x += scale*force[index]*velocity.w;
            velocity.y += scale*force[index+PADDED_NUM_ATOMS]*velocity.w;
            velocity.z += scale*force[index+2*PADDED_NUM_ATOMS]*velocity.w;
            velm[index] = velocity;
        }
    }
}
