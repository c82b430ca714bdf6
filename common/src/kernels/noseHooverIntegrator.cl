/**
 * The velocity-Verlet step of the Nose-Hoover integrator in the middle
 * arrangement: a full kick, half a drift, the chain thermostats (scaling the
 * velocities, run from the host between the two drifts), the second half
 * drift, the constraint corrections fed back into the velocities, and an
 * optional hard wall between the particles of each thermostated pair.
 * dt[0].y is the step size. Forces are the context's fixed-point buffer
 * (x, y, z blocks of paddedNumAtoms entries, value x 2^32). Particles with
 * inverse mass 0 never move. In mixed precision positions are
 * posq + posqCorrection. Defines: BOLTZ (kJ/(mol K)).
 */

/**
 * The kick. atomList holds every individually integrated particle (the
 * thermostated atoms and every particle with mass in no list); pairList the
 * thermostated pairs, kicked in centre-of-mass and relative coordinates.
 */
KERNEL void integrateNoseHooverMiddlePart1(int numAtoms, int numPairs, int paddedNumAtoms, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const mm_long* RESTRICT force, GLOBAL const mixed2* RESTRICT dt, GLOBAL const int* RESTRICT atomList,
        GLOBAL const int2* RESTRICT pairList) {
    const mixed fscale = dt[0].y/(mixed) 0x100000000;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const int atom = atomList[index];
        mixed4 velocity = velm[atom];
        if (velocity.w != 0) {
            velocity.x += fscale*velocity.w*force[atom];
            velocity.y += fscale*velocity.w*force[atom+paddedNumAtoms];
            velocity.z += fscale*velocity.w*force[atom+paddedNumAtoms*2];
            velm[atom] = velocity;
        }
    }
    for (int index = GLOBAL_ID; index < numPairs; index += GLOBAL_SIZE) {
        const int atom1 = pairList[index].x;
        const int atom2 = pairList[index].y;
        mixed4 v1 = velm[atom1];
        mixed4 v2 = velm[atom2];
        const mixed m1 = (v1.w == 0.0f ? (mixed) 0 : 1/v1.w);
        const mixed m2 = (v2.w == 0.0f ? (mixed) 0 : 1/v2.w);
        const mixed totalMass = m1+m2;
        const mixed invTotalMass = (totalMass == 0 ? (mixed) 0 : 1/totalMass);
        const mixed f1 = m1*invTotalMass;
        const mixed f2 = m2*invTotalMass;
        const mixed invReducedMass = (m1*m2 != 0 ? totalMass/(m1*m2) : (mixed) 0);
        mixed3 comVel = make_mixed3(v1.x*f1+v2.x*f2, v1.y*f1+v2.y*f2, v1.z*f1+v2.z*f2);
        mixed3 relVel = make_mixed3(v2.x-v1.x, v2.y-v1.y, v2.z-v1.z);
        const mixed3 force1 = make_mixed3(fscale*force[atom1], fscale*force[atom1+paddedNumAtoms], fscale*force[atom1+paddedNumAtoms*2]);
        const mixed3 force2 = make_mixed3(fscale*force[atom2], fscale*force[atom2+paddedNumAtoms], fscale*force[atom2+paddedNumAtoms*2]);
        comVel += (force1+force2)*invTotalMass;
        relVel += (force2*f1-force1*f2)*invReducedMass;
        if (v1.w != 0) {
            v1.x = comVel.x-relVel.x*f2;
            v1.y = comVel.y-relVel.y*f2;
            v1.z = comVel.z-relVel.z*f2;
            velm[atom1] = v1;
        }
        if (v2.w != 0) {
            v2.x = comVel.x+relVel.x*f1;
            v2.y = comVel.y+relVel.y*f1;
            v2.z = comVel.z+relVel.z*f1;
            velm[atom2] = v2;
        }
    }
}

/** First half drift: posDelta = oldDelta = dt/2 v. */
KERNEL void integrateNoseHooverMiddlePart2(int numAtoms, GLOBAL mixed4* RESTRICT velm, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT oldDelta, GLOBAL const mixed2* RESTRICT dt) {
    const mixed halfdt = 0.5f*dt[0].y;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            const mixed4 delta = make_mixed4(halfdt*velocity.x, halfdt*velocity.y, halfdt*velocity.z, 0);
            posDelta[index] = delta;
            oldDelta[index] = delta;
        }
    }
}

/** Second half drift with the thermostatted velocities. */
KERNEL void integrateNoseHooverMiddlePart3(int numAtoms, GLOBAL mixed4* RESTRICT velm, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT oldDelta, GLOBAL const mixed2* RESTRICT dt) {
    const mixed halfdt = 0.5f*dt[0].y;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            const mixed4 delta = make_mixed4(halfdt*velocity.x, halfdt*velocity.y, halfdt*velocity.z, 0);
            posDelta[index] += delta;
            oldDelta[index] += delta;
        }
    }
}

/** Apply the constrained displacements; the constraint correction enters the velocities. */
KERNEL void integrateNoseHooverMiddlePart4(int numAtoms, GLOBAL real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const mixed4* RESTRICT posDelta, GLOBAL const mixed4* RESTRICT oldDelta, GLOBAL const mixed2* RESTRICT dt
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    const mixed invDt = 1/dt[0].y;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            const mixed4 delta = posDelta[index];
            const mixed4 old = oldDelta[index];
            velocity.x += (delta.x-old.x)*invDt;
            velocity.y += (delta.y-old.y)*invDt;
            velocity.z += (delta.z-old.z)*invDt;
            velm[index] = velocity;
#ifdef USE_MIXED_PRECISION
            real4 pos1 = posq[index];
            real4 pos2 = posqCorrection[index];
            mixed4 pos = make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
            real4 pos = posq[index];
#endif
            pos.x += delta.x;
            pos.y += delta.y;
            pos.z += delta.z;
#ifdef USE_MIXED_PRECISION
            posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
            posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
            posq[index] = pos;
#endif
        }
    }
}

#ifdef USE_MIXED_PRECISION
#define LOAD_POS(index) make_mixed4(posq[index].x+(mixed) posqCorrection[index].x, posq[index].y+(mixed) posqCorrection[index].y, \
        posq[index].z+(mixed) posqCorrection[index].z, posq[index].w)
#define STORE_POS(index, pos) { posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w); \
        posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0); }
#else
#define LOAD_POS(index) posq[index]
#define STORE_POS(index, pos) posq[index] = pos;
#endif

/**
 * The hard wall: a pair farther apart than maxPairDistance is put back
 * inside. Its velocity components along the bond are replaced by a thermal
 * speed pointing inwards (sqrt(kT/m1), shared in mass proportion when both
 * particles move), and the particles move back to the wall and then inwards
 * at that speed for the time spent beyond it (at most one step). A massless
 * particle never moves: with one massless particle the other bounces alone
 * at its own thermal speed, a massless pair is left alone. The new bond
 * velocity always points inwards, also when the old one was zero or already
 * pointed inwards, so no pair ends the step beyond the wall.
 */
KERNEL void integrateNoseHooverHardWall(int numPairs, GLOBAL const float* RESTRICT maxPairDistance, GLOBAL mixed2* RESTRICT dt,
        GLOBAL real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm, GLOBAL const int2* RESTRICT pairList,
        GLOBAL const float* RESTRICT pairTemperature
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    const mixed dtPos = dt[0].y;
    const mixed maxDelta = (mixed) maxPairDistance[0];
    if (!(maxDelta > 0))
        return;
    for (int index = GLOBAL_ID; index < numPairs; index += GLOBAL_SIZE) {
        const mixed hardWallScale = sqrt((mixed) pairTemperature[index]*(mixed) BOLTZ);
        const int atom1 = pairList[index].x;
        const int atom2 = pairList[index].y;
#ifdef USE_MIXED_PRECISION
        mixed4 pos1 = LOAD_POS(atom1);
        mixed4 pos2 = LOAD_POS(atom2);
#else
        real4 pos1 = LOAD_POS(atom1);
        real4 pos2 = LOAD_POS(atom2);
#endif
        const mixed3 delta = make_mixed3(pos1.x-pos2.x, pos1.y-pos2.y, pos1.z-pos2.z);
        const mixed r = sqrt(delta.x*delta.x+delta.y*delta.y+delta.z*delta.z);
        const mixed rInv = 1/r;
        if (!(rInv*maxDelta < 1))
            continue;
        mixed4 v1 = velm[atom1];
        mixed4 v2 = velm[atom2];
        const mixed m1 = (v1.w == 0.0f ? (mixed) 0 : 1/v1.w);
        const mixed m2 = (v2.w == 0.0f ? (mixed) 0 : 1/v2.w);
        if (m1 == 0 && m2 == 0)
            continue;
        // bondDir points from particle 2 to particle 1: particle 1 moves
        // inwards along -bondDir, particle 2 along +bondDir.
        const mixed3 bondDir = delta*rInv;
        const mixed deltaR = r-maxDelta;
        mixed deltaT = dtPos;
        const mixed dotvr1 = v1.x*bondDir.x+v1.y*bondDir.y+v1.z*bondDir.z;
        const mixed dotvr2 = v2.x*bondDir.x+v2.y*bondDir.y+v2.z*bondDir.z;
        const mixed3 vp1 = make_mixed3(v1.x, v1.y, v1.z)-bondDir*dotvr1;
        const mixed3 vp2 = make_mixed3(v2.x, v2.y, v2.z)-bondDir*dotvr2;
        if (m2 == 0) {
            // Only particle 1 moves; its outward speed is dotvr1.
            if (dotvr1 > 0)
                deltaT = min(deltaR/dotvr1, dtPos);
            const mixed newVel = -hardWallScale/sqrt(m1);
            const mixed dr = -deltaR+deltaT*newVel;
            pos1.x += bondDir.x*dr;
            pos1.y += bondDir.y*dr;
            pos1.z += bondDir.z*dr;
            v1.x = vp1.x+bondDir.x*newVel;
            v1.y = vp1.y+bondDir.y*newVel;
            v1.z = vp1.z+bondDir.z*newVel;
            STORE_POS(atom1, pos1);
            velm[atom1] = v1;
        }
        else if (m1 == 0) {
            // Only particle 2 moves; its outward speed is -dotvr2.
            if (dotvr2 < 0)
                deltaT = min(deltaR/(-dotvr2), dtPos);
            const mixed newVel = hardWallScale/sqrt(m2);
            const mixed dr = deltaR+deltaT*newVel;
            pos2.x += bondDir.x*dr;
            pos2.y += bondDir.y*dr;
            pos2.z += bondDir.z*dr;
            v2.x = vp2.x+bondDir.x*newVel;
            v2.y = vp2.y+bondDir.y*newVel;
            v2.z = vp2.z+bondDir.z*newVel;
            STORE_POS(atom2, pos2);
            velm[atom2] = v2;
        }
        else {
            // Both move: bond velocities relative to the pair's centre of mass.
            const mixed invTotMass = 1/(m1+m2);
            const mixed vbCMass = (m1*dotvr1+m2*dotvr2)*invTotMass;
            const mixed rel1 = dotvr1-vbCMass;
            const mixed rel2 = dotvr2-vbCMass;
            if (rel1-rel2 > 0)
                deltaT = min(deltaR/(rel1-rel2), dtPos);
            const mixed vBond = hardWallScale/sqrt(m1);
            const mixed new1 = -vBond*m2*invTotMass;
            const mixed new2 = vBond*m1*invTotMass;
            const mixed dr1 = -deltaR*m2*invTotMass+deltaT*new1;
            const mixed dr2 = deltaR*m1*invTotMass+deltaT*new2;
            pos1.x += bondDir.x*dr1;
            pos1.y += bondDir.y*dr1;
            pos1.z += bondDir.z*dr1;
            pos2.x += bondDir.x*dr2;
            pos2.y += bondDir.y*dr2;
            pos2.z += bondDir.z*dr2;
            v1.x = vp1.x+bondDir.x*(new1+vbCMass);
            v1.y = vp1.y+bondDir.y*(new1+vbCMass);
            v1.z = vp1.z+bondDir.z*(new1+vbCMass);
            v2.x = vp2.x+bondDir.x*(new2+vbCMass);
            v2.y = vp2.y+bondDir.y*(new2+vbCMass);
            v2.z = vp2.z+bondDir.z*(new2+vbCMass);
            STORE_POS(atom1, pos1);
            STORE_POS(atom2, pos2);
            velm[atom1] = v1;
            velm[atom2] = v2;
        }
    }
}
