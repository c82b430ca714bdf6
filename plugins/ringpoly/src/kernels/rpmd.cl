/**
 * Ring-polymer dynamics over NUM_COPIES beads per particle.
 *
 * Bead arrays: bead b of particle p at b*PADDED_NUM_ATOMS + p (positions and
 * velocities, inverse mass in velocity w); forces in 64-bit fixed point
 * (value x 2^32) at b*3*PADDED_NUM_ATOMS + p, + PADDED_NUM_ATOMS (y) and
 * + 2*PADDED_NUM_ATOMS (z). Context arrays are in the context's atom order;
 * order[i] is the particle held in context slot i.
 *
 * Bead kernels run in work groups of NUM_COPIES work items: a group handles
 * one particle at a time (particles GROUP_ID, GROUP_ID + NUM_GROUPS, ...) and
 * work item b handles bead b, so that the transform over the beads (the
 * FFT_* blocks, generated code) works in local memory. Normal-mode buffers
 * hold the real parts in the first THREAD_BLOCK_SIZE entries and the
 * imaginary parts from LOCAL_SIZE on. Every barrier is reached by the whole
 * group: loop bounds depend on the group only.
 *
 * The forward transforms are applied to the bead values unscaled and the
 * backward results divided by NUM_COPIES: the constant is exact, so a round
 * trip carries only rounding errors of either sign. (Scaling both ways by
 * 1/sqrt(NUM_COPIES) would multiply every bead position and velocity by the
 * square of that constant's rounding error on every step, a steady drift.)
 * The mode amplitudes are therefore sqrt(NUM_COPIES) times the unitary ones,
 * and so is the thermostat's noise.
 *
 * In mixed precision the context keeps positions as posq + posqCorrection;
 * the transfer kernels take the correction as their last argument.
 */

// The device's own double-precision pi; angles are cast to mixed where used.
#ifndef M_PI
#define M_PI 3.141592653589793
#endif

DEVICE mixed3 multiplyComplexRealPart(mixed2 c1, mixed3 c2r, mixed3 c2i) {
    return c1.x*c2r-c1.y*c2i;
}

DEVICE mixed3 multiplyComplexImagPart(mixed2 c1, mixed3 c2r, mixed3 c2i) {
    return c1.x*c2i+c1.y*c2r;
}

DEVICE mixed3 multiplyComplexRealPartConj(mixed2 c1, mixed3 c2r, mixed3 c2i) {
    return c1.x*c2r+c1.y*c2i;
}

DEVICE mixed3 multiplyComplexImagPartConj(mixed2 c1, mixed3 c2r, mixed3 c2i) {
    return c1.x*c2i-c1.y*c2r;
}

/** w[k] = exp(-2 pi i k/NUM_COPIES), filled by the first NUM_COPIES work items. */
DEVICE void fillTwiddles(LOCAL_ARG mixed2* w) {
    if (LOCAL_ID < NUM_COPIES) {
        const mixed angle = -2*((mixed) M_PI)*LOCAL_ID/NUM_COPIES;
        w[LOCAL_ID] = make_mixed2(cos(angle), sin(angle));
    }
}

/** The half kick v += F/m dt/2 of one bead (stored only for particles with mass). */
DEVICE mixed4 kick(mixed4 velocity, GLOBAL const mm_long* RESTRICT force, int forceIndex, mixed dt) {
    const mixed scale = 0.5f*dt*velocity.w/(mixed) 0x100000000;
    velocity.x += scale*force[forceIndex];
    velocity.y += scale*force[forceIndex+PADDED_NUM_ATOMS];
    velocity.z += scale*force[forceIndex+2*PADDED_NUM_ATOMS];
    return velocity;
}

/**
 * PILE-L thermostat for half a step, in normal-mode space: the centroid with
 * the given friction, mode k with friction 2 omega_k. Particle p uses the
 * NUM_COPIES random values from randomIndex + NUM_COPIES*p on.
 */
KERNEL void applyPileThermostat(GLOBAL mixed4* velm, GLOBAL const float4* RESTRICT random, unsigned int randomIndex,
        mixed dt, mixed kT, mixed friction) {
    const int blockStart = NUM_COPIES*(LOCAL_ID/NUM_COPIES);
    const int indexInBlock = LOCAL_ID-blockStart;
    LOCAL mixed3 v[2*THREAD_BLOCK_SIZE];
    LOCAL mixed3 temp[2*THREAD_BLOCK_SIZE];
    LOCAL mixed2 w[NUM_COPIES];
    LOCAL_ARG mixed3* vreal = &v[blockStart];
    LOCAL_ARG mixed3* vimag = &v[blockStart+LOCAL_SIZE];
    fillTwiddles(w);
    SYNC_THREADS;
    const mixed nkT = NUM_COPIES*kT;
    const mixed twown = 2.0f*nkT/HBAR;
    const mixed c1_0 = exp(-0.5f*dt*friction);
    const mixed c2_0 = sqrt(1.0f-c1_0*c1_0);
    const int numGroups = GLOBAL_SIZE/NUM_COPIES;
    randomIndex += NUM_COPIES*(GLOBAL_ID/NUM_COPIES);
    for (int particle = GLOBAL_ID/NUM_COPIES; particle < NUM_ATOMS; particle += numGroups) {
        const int index = particle+indexInBlock*PADDED_NUM_ATOMS;
        const mixed4 particleVelm = velm[index];
        const mixed invMass = particleVelm.w;
        const mixed c3_0 = c2_0*sqrt(NUM_COPIES*nkT*invMass);
        vreal[indexInBlock] = make_mixed3(particleVelm.x, particleVelm.y, particleVelm.z);
        vimag[indexInBlock] = make_mixed3(0, 0, 0);
        SYNC_THREADS;
        FFT_V_FORWARD
        if (indexInBlock == 0) {
            const float4 rand = random[randomIndex];
            vreal[0] = c1_0*vreal[0]+c3_0*make_mixed3(rand.x, rand.y, rand.z);
        }
        else {
            const int k = (indexInBlock <= NUM_COPIES/2 ? indexInBlock : NUM_COPIES-indexInBlock);
            const bool isCenter = (NUM_COPIES%2 == 0 && k == NUM_COPIES/2);
            const mixed wk = twown*sin(k*((mixed) M_PI)/NUM_COPIES);
            const mixed c1 = exp(-wk*dt);
            const mixed c2 = sqrt((1.0f-c1*c1)/2)*(isCenter ? sqrt((mixed) 2) : (mixed) 1);
            const mixed c3 = c2*sqrt(NUM_COPIES*nkT*invMass);
            const float4 rand1 = random[randomIndex+k];
            const float4 rand2 = (isCenter ? make_float4(0, 0, 0, 0) : random[randomIndex+NUM_COPIES-k]);
            const mixed3 noise2 = make_mixed3(rand2.x, rand2.y, rand2.z);
            vreal[indexInBlock] = c1*vreal[indexInBlock]+c3*make_mixed3(rand1.x, rand1.y, rand1.z);
            vimag[indexInBlock] = c1*vimag[indexInBlock]+c3*(indexInBlock < NUM_COPIES/2 ? noise2 : -noise2);
        }
        SYNC_THREADS;
        FFT_V_BACKWARD
        if (invMass != 0) {
            const mixed3 velocity = vreal[indexInBlock]/(mixed) NUM_COPIES;
            velm[index] = make_mixed4(velocity.x, velocity.y, velocity.z, particleVelm.w);
        }
        randomIndex += GLOBAL_SIZE;
    }
}

/**
 * A half kick, then the exact propagation of the free ring polymer over dt:
 * the centroid drifts, mode k rotates in phase space with frequency
 * omega_k = 2 NUM_COPIES kT/hbar sin(k pi/NUM_COPIES).
 */
KERNEL void integrateStep(GLOBAL mixed4* posq, GLOBAL mixed4* velm, GLOBAL const mm_long* RESTRICT force, mixed dt, mixed kT) {
    const int blockStart = NUM_COPIES*(LOCAL_ID/NUM_COPIES);
    const int indexInBlock = LOCAL_ID-blockStart;
    LOCAL mixed3 q[2*THREAD_BLOCK_SIZE];
    LOCAL mixed3 v[2*THREAD_BLOCK_SIZE];
    LOCAL mixed3 temp[2*THREAD_BLOCK_SIZE];
    LOCAL mixed2 w[NUM_COPIES];
    LOCAL_ARG mixed3* qreal = &q[blockStart];
    LOCAL_ARG mixed3* qimag = &q[blockStart+LOCAL_SIZE];
    LOCAL_ARG mixed3* vreal = &v[blockStart];
    LOCAL_ARG mixed3* vimag = &v[blockStart+LOCAL_SIZE];
    fillTwiddles(w);
    SYNC_THREADS;
    const mixed nkT = NUM_COPIES*kT;
    const mixed twown = 2.0f*nkT/HBAR;
    const int numGroups = GLOBAL_SIZE/NUM_COPIES;
    for (int particle = GLOBAL_ID/NUM_COPIES; particle < NUM_ATOMS; particle += numGroups) {
        const int index = particle+indexInBlock*PADDED_NUM_ATOMS;
        const mixed4 particlePosq = posq[index];
        mixed4 particleVelm = velm[index];
        particleVelm = kick(particleVelm, force, particle+indexInBlock*3*PADDED_NUM_ATOMS, dt);
        qreal[indexInBlock] = make_mixed3(particlePosq.x, particlePosq.y, particlePosq.z);
        qimag[indexInBlock] = make_mixed3(0, 0, 0);
        vreal[indexInBlock] = make_mixed3(particleVelm.x, particleVelm.y, particleVelm.z);
        vimag[indexInBlock] = make_mixed3(0, 0, 0);
        SYNC_THREADS;
        FFT_Q_FORWARD
        FFT_V_FORWARD
        if (indexInBlock == 0) {
            qreal[0] += vreal[0]*dt;
            qimag[0] += vimag[0]*dt;
        }
        else {
            const mixed wk = twown*sin(indexInBlock*((mixed) M_PI)/NUM_COPIES);
            const mixed wt = wk*dt;
            const mixed coswt = cos(wt);
            const mixed sinwt = sin(wt);
            const mixed3 vprimeReal = vreal[indexInBlock]*coswt-qreal[indexInBlock]*(wk*sinwt);
            const mixed3 vprimeImag = vimag[indexInBlock]*coswt-qimag[indexInBlock]*(wk*sinwt);
            const mixed3 qprimeReal = vreal[indexInBlock]*(sinwt/wk)+qreal[indexInBlock]*coswt;
            const mixed3 qprimeImag = vimag[indexInBlock]*(sinwt/wk)+qimag[indexInBlock]*coswt;
            qreal[indexInBlock] = qprimeReal;
            qimag[indexInBlock] = qprimeImag;
            vreal[indexInBlock] = vprimeReal;
            vimag[indexInBlock] = vprimeImag;
        }
        SYNC_THREADS;
        FFT_Q_BACKWARD
        FFT_V_BACKWARD
        if (particleVelm.w != 0) {
            const mixed3 position = qreal[indexInBlock]/(mixed) NUM_COPIES;
            const mixed3 velocity = vreal[indexInBlock]/(mixed) NUM_COPIES;
            posq[index] = make_mixed4(position.x, position.y, position.z, particlePosq.w);
            velm[index] = make_mixed4(velocity.x, velocity.y, velocity.z, particleVelm.w);
        }
    }
}

/** The second half kick of a step. */
KERNEL void advanceVelocities(GLOBAL mixed4* velm, GLOBAL const mm_long* RESTRICT force, mixed dt) {
    const int indexInBlock = LOCAL_ID-NUM_COPIES*(LOCAL_ID/NUM_COPIES);
    const int numGroups = GLOBAL_SIZE/NUM_COPIES;
    for (int particle = GLOBAL_ID/NUM_COPIES; particle < NUM_ATOMS; particle += numGroups) {
        const int index = particle+indexInBlock*PADDED_NUM_ATOMS;
        const mixed4 particleVelm = velm[index];
        if (particleVelm.w != 0)
            velm[index] = kick(particleVelm, force, particle+indexInBlock*3*PADDED_NUM_ATOMS, dt);
    }
}

/** Puts bead `copy` into the context: velocities with inverse masses, and positions (the charges stay). */
KERNEL void copyDataToContext(GLOBAL const mixed4* RESTRICT srcVel, GLOBAL mixed4* RESTRICT dstVel, GLOBAL const mixed4* RESTRICT srcPos,
        GLOBAL real4* RESTRICT dstPos, GLOBAL const int* RESTRICT order, int copy
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    const int base = copy*PADDED_NUM_ATOMS;
    for (int particle = GLOBAL_ID; particle < NUM_ATOMS; particle += GLOBAL_SIZE) {
        const int index = base+order[particle];
        dstVel[particle] = srcVel[index];
        const mixed4 pos = srcPos[index];
        const real charge = dstPos[particle].w;
#ifdef USE_MIXED_PRECISION
        const real4 high = make_real4((real) pos.x, (real) pos.y, (real) pos.z, charge);
        dstPos[particle] = high;
        posqCorrection[particle] = make_real4((real) (pos.x-(mixed) high.x), (real) (pos.y-(mixed) high.y), (real) (pos.z-(mixed) high.z), 0);
#else
        dstPos[particle] = make_real4(pos.x, pos.y, pos.z, charge);
#endif
    }
}

/** Takes the context's forces (overwriting), velocities and positions back into bead `copy`. */
KERNEL void copyDataFromContext(GLOBAL const mm_long* RESTRICT srcForce, GLOBAL mm_long* RESTRICT dstForce, GLOBAL const mixed4* RESTRICT srcVel,
        GLOBAL mixed4* RESTRICT dstVel, GLOBAL const real4* RESTRICT srcPos, GLOBAL mixed4* RESTRICT dstPos, GLOBAL const int* RESTRICT order, int copy
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    const int base = copy*PADDED_NUM_ATOMS;
    for (int particle = GLOBAL_ID; particle < NUM_ATOMS; particle += GLOBAL_SIZE) {
        const int atom = order[particle];
        dstForce[3*base+atom] = srcForce[particle];
        dstForce[3*base+atom+PADDED_NUM_ATOMS] = srcForce[particle+PADDED_NUM_ATOMS];
        dstForce[3*base+atom+2*PADDED_NUM_ATOMS] = srcForce[particle+2*PADDED_NUM_ATOMS];
        dstVel[base+atom] = srcVel[particle];
        const real4 pos = srcPos[particle];
        mixed4 bead = dstPos[base+atom];
#ifdef USE_MIXED_PRECISION
        const real4 correction = posqCorrection[particle];
        bead.x = pos.x+(mixed) correction.x;
        bead.y = pos.y+(mixed) correction.y;
        bead.z = pos.z+(mixed) correction.z;
#else
        bead.x = pos.x;
        bead.y = pos.y;
        bead.z = pos.z;
#endif
        dstPos[base+atom] = bead;
    }
}

/**
 * After the context reordered (and re-wrapped) its atoms while holding bead
 * movedCopy, shifts every bead of each particle by the change the context
 * made to that bead.
 */
KERNEL void applyCellTranslations(GLOBAL mixed4* RESTRICT posq, GLOBAL const real4* RESTRICT movedPos, GLOBAL const int* RESTRICT order, int movedCopy
#ifdef USE_MIXED_PRECISION
        , GLOBAL const real4* RESTRICT posqCorrection
#endif
        ) {
    for (int particle = GLOBAL_ID; particle < NUM_ATOMS; particle += GLOBAL_SIZE) {
        const int atom = order[particle];
        const real4 moved = movedPos[particle];
#ifdef USE_MIXED_PRECISION
        const real4 correction = posqCorrection[particle];
        const mixed3 current = make_mixed3(moved.x+(mixed) correction.x, moved.y+(mixed) correction.y, moved.z+(mixed) correction.z);
#else
        const mixed3 current = make_mixed3(moved.x, moved.y, moved.z);
#endif
        const mixed4 old = posq[movedCopy*PADDED_NUM_ATOMS+atom];
        const mixed3 delta = current-make_mixed3(old.x, old.y, old.z);
        for (int copy = 0; copy < NUM_COPIES; copy++) {
            mixed4 bead = posq[copy*PADDED_NUM_ATOMS+atom];
            bead.x += delta.x;
            bead.y += delta.y;
            bead.z += delta.z;
            posq[copy*PADDED_NUM_ATOMS+atom] = bead;
        }
    }
}
