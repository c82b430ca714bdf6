/**
 * Langevin dynamics with two heat baths for Drude systems. Normal particles
 * (NUM_NORMAL_PARTICLES, indices in normalParticles) and the centre of mass
 * of each Drude pair (NUM_PAIRS, (Drude particle, parent) in pairParticles)
 * feel the friction and noise of the temperature T; the relative motion
 * inside each pair those of the Drude temperature. Forces are the context's
 * fixed-point buffer (x, y, z blocks of PADDED_NUM_ATOMS entries); the force
 * scales carry the factor 2^-32. dt[0].y is the step size. Atoms with
 * inverse mass 0 never move.
 */

/** The force on an atom, still scaled by 2^32. */
DEVICE mixed3 drudeForce(GLOBAL const mm_long* RESTRICT force, int atom) {
    return make_mixed3((mixed) force[atom], (mixed) force[atom+PADDED_NUM_ATOMS], (mixed) force[atom+2*PADDED_NUM_ATOMS]);
}

/** The position of an atom, in mixed precision posq + posqCorrection. */
DEVICE mixed3 drudeLoadPos(GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT posqCorrection, int atom) {
    const real4 pos1 = posq[atom];
#ifdef USE_MIXED_PRECISION
    const real4 pos2 = posqCorrection[atom];
    return make_mixed3(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z);
#else
    return make_mixed3(pos1.x, pos1.y, pos1.z);
#endif
}

/** Store a position (keeping the charge in posq.w); in mixed precision split into posq and posqCorrection. */
DEVICE void drudeStorePos(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, int atom, mixed3 pos) {
    const real charge = posq[atom].w;
#ifdef USE_MIXED_PRECISION
    posq[atom] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, charge);
    posqCorrection[atom] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
    posq[atom] = make_real4(pos.x, pos.y, pos.z, charge);
#endif
}

/** The sign of u; `fallback` when u is 0. */
DEVICE mixed drudeSign(mixed u, mixed fallback) {
    return (u > 0 ? (mixed) 1 : (u < 0 ? (mixed) -1 : fallback));
}

/**
 * Velocities of the step and the proposed displacements dt v. A normal
 * particle takes the noise at its place in the normal-particle list; pair i
 * takes the two values after them at 2i and 2i+1 (centre of mass, relative
 * motion), so no two motions of a step share a noise value.
 */
KERNEL void integrateDrudeLangevinPart1(GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const int* RESTRICT normalParticles, GLOBAL const int2* RESTRICT pairParticles, GLOBAL const mixed2* RESTRICT dt,
        mixed vscale, mixed fscale, mixed noisescale, mixed vscaleDrude, mixed fscaleDrude, mixed noisescaleDrude,
        GLOBAL const float4* RESTRICT random, unsigned int randomIndex) {
    const mixed stepSize = dt[0].y;
    for (int i = GLOBAL_ID; i < NUM_NORMAL_PARTICLES; i += GLOBAL_SIZE) {
        const int atom = normalParticles[i];
        mixed4 v = velm[atom];
        if (v.w != 0) {
            const mixed sqrtInvMass = SQRT(v.w);
            const float4 r = random[randomIndex+i];
            const mixed3 f = drudeForce(force, atom);
            v.x = vscale*v.x + fscale*v.w*f.x + noisescale*sqrtInvMass*r.x;
            v.y = vscale*v.y + fscale*v.w*f.y + noisescale*sqrtInvMass*r.y;
            v.z = vscale*v.z + fscale*v.w*f.z + noisescale*sqrtInvMass*r.z;
            velm[atom] = v;
            posDelta[atom] = make_mixed4(stepSize*v.x, stepSize*v.y, stepSize*v.z, 0);
        }
    }
    randomIndex += NUM_NORMAL_PARTICLES;
    for (int i = GLOBAL_ID; i < NUM_PAIRS; i += GLOBAL_SIZE) {
        const int2 pair = pairParticles[i];
        mixed4 va = velm[pair.x];
        mixed4 vb = velm[pair.y];
        const float4 r1 = random[randomIndex+2*i];
        const float4 r2 = random[randomIndex+2*i+1];
        const mixed3 fa = drudeForce(force, pair.x);
        const mixed3 fb = drudeForce(force, pair.y);
        if (va.w != 0 && vb.w != 0) {
            const mixed ma = 1/va.w, mb = 1/vb.w;
            const mixed totalMass = ma+mb;
            const mixed invTotalMass = 1/totalMass;
            const mixed invReducedMass = totalMass*va.w*vb.w;
            const mixed fracA = ma*invTotalMass, fracB = mb*invTotalMass;
            const mixed sqrtInvTotalMass = SQRT(invTotalMass), sqrtInvReducedMass = SQRT(invReducedMass);
            mixed3 vcm = make_mixed3(fracA*va.x+fracB*vb.x, fracA*va.y+fracB*vb.y, fracA*va.z+fracB*vb.z);
            mixed3 vrel = make_mixed3(vb.x-va.x, vb.y-va.y, vb.z-va.z);
            const mixed3 fcm = fa+fb;
            const mixed3 frel = fb*fracA-fa*fracB;
            vcm.x = vscale*vcm.x + fscale*invTotalMass*fcm.x + noisescale*sqrtInvTotalMass*r1.x;
            vcm.y = vscale*vcm.y + fscale*invTotalMass*fcm.y + noisescale*sqrtInvTotalMass*r1.y;
            vcm.z = vscale*vcm.z + fscale*invTotalMass*fcm.z + noisescale*sqrtInvTotalMass*r1.z;
            vrel.x = vscaleDrude*vrel.x + fscaleDrude*invReducedMass*frel.x + noisescaleDrude*sqrtInvReducedMass*r2.x;
            vrel.y = vscaleDrude*vrel.y + fscaleDrude*invReducedMass*frel.y + noisescaleDrude*sqrtInvReducedMass*r2.y;
            vrel.z = vscaleDrude*vrel.z + fscaleDrude*invReducedMass*frel.z + noisescaleDrude*sqrtInvReducedMass*r2.z;
            va.x = vcm.x-fracB*vrel.x;
            va.y = vcm.y-fracB*vrel.y;
            va.z = vcm.z-fracB*vrel.z;
            vb.x = vcm.x+fracA*vrel.x;
            vb.y = vcm.y+fracA*vrel.y;
            vb.z = vcm.z+fracA*vrel.z;
            velm[pair.x] = va;
            velm[pair.y] = vb;
            posDelta[pair.x] = make_mixed4(stepSize*va.x, stepSize*va.y, stepSize*va.z, 0);
            posDelta[pair.y] = make_mixed4(stepSize*vb.x, stepSize*vb.y, stepSize*vb.z, 0);
        }
        else if (va.w != 0 || vb.w != 0) {
            // One member is massless (fixed): the limit of the formulas above
            // for an infinite total mass. The fixed member stays put and the
            // other moves relative to it under the Drude bath with its own mass.
            const int atom = (va.w != 0 ? pair.x : pair.y);
            mixed4 v = (va.w != 0 ? va : vb);
            const mixed3 f = (va.w != 0 ? fa : fb);
            const mixed sqrtInvMass = SQRT(v.w);
            v.x = vscaleDrude*v.x + fscaleDrude*v.w*f.x + noisescaleDrude*sqrtInvMass*r2.x;
            v.y = vscaleDrude*v.y + fscaleDrude*v.w*f.y + noisescaleDrude*sqrtInvMass*r2.y;
            v.z = vscaleDrude*v.z + fscaleDrude*v.w*f.z + noisescaleDrude*sqrtInvMass*r2.z;
            velm[atom] = v;
            posDelta[atom] = make_mixed4(stepSize*v.x, stepSize*v.y, stepSize*v.z, 0);
        }
    }
}

/** Apply the (constrained) displacements; the velocities become displacement / dt. */
KERNEL void integrateDrudeLangevinPart2(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, GLOBAL const mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const mixed2* RESTRICT dt) {
#ifdef SUPPORTS_DOUBLE_PRECISION
    const double invStepSize = 1.0/dt[0].y;
#else
    const float invStepSize = 1.0f/dt[0].y;
#endif
    for (int atom = GLOBAL_ID; atom < NUM_ATOMS; atom += GLOBAL_SIZE) {
        mixed4 v = velm[atom];
        if (v.w != 0) {
            const mixed4 delta = posDelta[atom];
            mixed3 pos = drudeLoadPos(posq, posqCorrection, atom);
            pos.x += delta.x;
            pos.y += delta.y;
            pos.z += delta.z;
            v.x = (mixed) (delta.x*invStepSize);
            v.y = (mixed) (delta.y*invStepSize);
            v.z = (mixed) (delta.z*invStepSize);
            drudeStorePos(posq, posqCorrection, atom, pos);
            velm[atom] = v;
        }
    }
}

/**
 * The hard wall: a Drude particle farther than maxDrudeDistance from its
 * parent is put back on the wall and the bond components of the pair's
 * velocities are reversed and set to the thermal speed of the Drude
 * temperature (hardwallscaleDrude = sqrt(kB T_D)), the centre of mass
 * keeping its velocity. With one member massless the other is reflected
 * alone.
 */
KERNEL void applyHardWallConstraints(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT posqCorrection, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const int2* RESTRICT pairParticles, GLOBAL const mixed2* RESTRICT dt, mixed maxDrudeDistance, mixed hardwallscaleDrude) {
    const mixed stepSize = dt[0].y;
    for (int i = GLOBAL_ID; i < NUM_PAIRS; i += GLOBAL_SIZE) {
        const int2 pair = pairParticles[i];
        mixed3 pa = drudeLoadPos(posq, posqCorrection, pair.x);
        mixed3 pb = drudeLoadPos(posq, posqCorrection, pair.y);
        mixed4 va = velm[pair.x];
        mixed4 vb = velm[pair.y];
        const mixed3 delta = pa-pb;
        const mixed r = sqrt(dot(delta, delta));
        const mixed rInv = 1/r;
        if (rInv*maxDrudeDistance >= 1)
            continue;
        if (va.w == 0 && vb.w == 0)
            continue;
        const mixed3 n = delta*rInv;
        const mixed deltaR = r-maxDrudeDistance;
        mixed deltaT = stepSize;
        if (va.w == 0 || vb.w == 0) {
            // The moving member, seen from the fixed one along its bond.
            const bool drudeMoves = (va.w != 0);
            const int atom = (drudeMoves ? pair.x : pair.y);
            const mixed3 dir = (drudeMoves ? n : -n);
            mixed3 p = (drudeMoves ? pa : pb);
            mixed4 v = (drudeMoves ? va : vb);
            const mixed3 vel = make_mixed3(v.x, v.y, v.z);
            mixed u = dot(vel, dir);
            const mixed3 vPerp = vel-dir*u;
            if (u != 0)
                deltaT = deltaR/fabs(u);
            deltaT = min(deltaT, stepSize);
            u = -drudeSign(u, 1)*hardwallscaleDrude*sqrt(v.w);
            p += dir*(-deltaR+deltaT*u);
            v.x = vPerp.x+dir.x*u;
            v.y = vPerp.y+dir.y*u;
            v.z = vPerp.z+dir.z*u;
            drudeStorePos(posq, posqCorrection, atom, p);
            velm[atom] = v;
            continue;
        }
        const mixed ma = 1/va.w, mb = 1/vb.w;
        const mixed invTotalMass = 1/(ma+mb);
        const mixed3 vela = make_mixed3(va.x, va.y, va.z);
        const mixed3 velb = make_mixed3(vb.x, vb.y, vb.z);
        mixed ua = dot(vela, n);
        mixed ub = dot(velb, n);
        const mixed3 vaPerp = vela-n*ua;
        const mixed3 vbPerp = velb-n*ub;
        const mixed ucm = (ma*ua+mb*ub)*invTotalMass;
        ua -= ucm;
        ub -= ucm;
        if (ua != ub)
            deltaT = deltaR/fabs(ua-ub);
        deltaT = min(deltaT, stepSize);
        const mixed vBond = hardwallscaleDrude/sqrt(ma);
        const mixed signA = drudeSign(ua, 1);
        ua = -signA*vBond*mb*invTotalMass;
        ub = -drudeSign(ub, -signA)*vBond*ma*invTotalMass;
        pa += n*(-deltaR*mb*invTotalMass+deltaT*ua);
        pb += n*(deltaR*ma*invTotalMass+deltaT*ub);
        ua += ucm;
        ub += ucm;
        va.x = vaPerp.x+n.x*ua;
        va.y = vaPerp.y+n.y*ua;
        va.z = vaPerp.z+n.z*ua;
        vb.x = vbPerp.x+n.x*ub;
        vb.y = vbPerp.y+n.y*ub;
        vb.z = vbPerp.z+n.z*ub;
        drudeStorePos(posq, posqCorrection, pair.x, pa);
        drudeStorePos(posq, posqCorrection, pair.y, pb);
        velm[pair.x] = va;
        velm[pair.y] = vb;
    }
}
