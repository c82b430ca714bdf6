/**
 * Leapfrog Langevin dynamics: friction, force and noise change the velocity
 * in one update, the position follows the new velocity, the constraints
 * correct the displacement and the velocity is recomputed from it.
 * dt[0].y is the step size; paramBuffer holds the velocity, force and noise
 * scales of that step. Forces are the context's fixed-point buffer (x, y, z
 * blocks of paddedNumAtoms entries, value x 2^32). Atoms with inverse mass 0
 * are never touched. In mixed precision positions are posq + posqCorrection.
 */

enum {VelScale, ForceScale, NoiseScale, MaxParams};

/** v = vscale v + fscale F/m + noisescale sqrt(1/m) R; propose the displacement v dt. */
KERNEL void integrateLangevinPart1(int numAtoms, int paddedNumAtoms, GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force,
        GLOBAL mixed4* RESTRICT posDelta, GLOBAL const mixed* RESTRICT paramBuffer, GLOBAL const mixed2* RESTRICT dt,
        GLOBAL const float4* RESTRICT random, unsigned int randomIndex) {
    const mixed vscale = paramBuffer[VelScale];
    const mixed fscale = paramBuffer[ForceScale]/(mixed) 0x100000000;
    const mixed noisescale = paramBuffer[NoiseScale];
    const mixed stepSize = dt[0].y;
    int index = GLOBAL_ID;
    randomIndex += index;
    while (index < numAtoms) {
        mixed4 velocity = velm[index];
        if (velocity.w != 0) {
            mixed sqrtInvMass = SQRT(velocity.w);
            float4 r = random[randomIndex];
            velocity.x = vscale*velocity.x + fscale*velocity.w*force[index] + noisescale*sqrtInvMass*r.x;
            velocity.y = vscale*velocity.y + fscale*velocity.w*force[index+paddedNumAtoms] + noisescale*sqrtInvMass*r.y;
            velocity.z = vscale*velocity.z + fscale*velocity.w*force[index+paddedNumAtoms*2] + noisescale*sqrtInvMass*r.z;
            velm[index] = velocity;
            posDelta[index] = make_mixed4(stepSize*velocity.x, stepSize*velocity.y, stepSize*velocity.z, 0);
        }
        randomIndex += GLOBAL_SIZE;
        index += GLOBAL_SIZE;
    }
}

/** Apply the constrained displacements; the velocities become displacement / dt. */
KERNEL void integrateLangevinPart2(int numAtoms, GLOBAL real4* RESTRICT posq, GLOBAL const mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const mixed2* RESTRICT dt
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
#ifdef SUPPORTS_DOUBLE_PRECISION
    double invStepSize = 1.0/dt[0].y;
#else
    float invStepSize = 1.0f/dt[0].y;
    float correction = (1.0f-invStepSize*dt[0].y)/dt[0].y;
#endif
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        mixed4 velocity = velm[index];
        if (velocity.w != 0) {
#ifdef USE_MIXED_PRECISION
            real4 pos1 = posq[index];
            real4 pos2 = posqCorrection[index];
            mixed4 pos = make_mixed4(pos1.x+(mixed) pos2.x, pos1.y+(mixed) pos2.y, pos1.z+(mixed) pos2.z, pos1.w);
#else
            real4 pos = posq[index];
#endif
            mixed4 delta = posDelta[index];
            pos.x += delta.x;
            pos.y += delta.y;
            pos.z += delta.z;
#ifdef SUPPORTS_DOUBLE_PRECISION
            velocity = make_mixed4((mixed) (delta.x*invStepSize), (mixed) (delta.y*invStepSize), (mixed) (delta.z*invStepSize), velocity.w);
#else
            velocity = make_mixed4((mixed) (delta.x*invStepSize+delta.x*correction), (mixed) (delta.y*invStepSize+delta.y*correction),
                    (mixed) (delta.z*invStepSize+delta.z*correction), velocity.w);
#endif
#ifdef USE_MIXED_PRECISION
            posq[index] = make_real4((real) pos.x, (real) pos.y, (real) pos.z, (real) pos.w);
            posqCorrection[index] = make_real4((real) (pos.x-(real) pos.x), (real) (pos.y-(real) pos.y), (real) (pos.z-(real) pos.z), 0);
#else
            posq[index] = pos;
#endif
            velm[index] = velocity;
        }
    }
}

/**
 * Choose the next step size from the error estimate sqrt(sum |f/m|^2 / 3N)
 * with the rules of selectVerletStepSize, and rewrite paramBuffer for that
 * step. Launched as one work group of at least MaxParams and at most 256
 * work items. Without any force the estimate allows an unbounded step
 * (infinity), which only the two caps can limit; the host refuses such a
 * step before it is taken.
 */
KERNEL void selectLangevinStepSize(int numAtoms, int paddedNumAtoms, mixed maxStepSize, mixed errorTol, mixed friction, mixed kT,
        GLOBAL mixed2* RESTRICT dt, GLOBAL const mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force,
        GLOBAL mixed* RESTRICT paramBuffer) {
    LOCAL mixed error[256];
    LOCAL mixed params[MaxParams];
    mixed err = 0;
    const mixed scale = RECIP((mixed) 0x100000000);
    for (int index = LOCAL_ID; index < numAtoms; index += LOCAL_SIZE) {
        mixed3 f = make_mixed3(scale*force[index], scale*force[index+paddedNumAtoms], scale*force[index+paddedNumAtoms*2]);
        mixed invMass = velm[index].w;
        err += (f.x*f.x+f.y*f.y+f.z*f.z)*invMass*invMass;
    }
    error[LOCAL_ID] = err;
    SYNC_THREADS;
    // The group size is read once: a barrier loop whose condition calls
    // get_local_size() is miscompiled by some CPU runtimes.
    const unsigned int groupSize = LOCAL_SIZE;
    for (unsigned int offset = 1; offset < groupSize; offset *= 2) {
        if (LOCAL_ID+offset < groupSize && (LOCAL_ID&(2*offset-1)) == 0)
            error[LOCAL_ID] += error[LOCAL_ID+offset];
        SYNC_THREADS;
    }
    if (GLOBAL_ID == 0) {
        // The rule and the scales use the accurate functions in every
        // precision: one work item, once per step.
        mixed totalError = sqrt(error[0]/(numAtoms*3));
        mixed newStepSize = (totalError == 0 ? (mixed) INFINITY : sqrt(errorTol/totalError));
        mixed oldStepSize = dt[0].y;
        if (oldStepSize > 0)
            newStepSize = fmin(newStepSize, oldStepSize*2.0f); // For safety, limit how quickly dt can increase (fmin: defined for an infinite estimate).
        if (newStepSize > oldStepSize && newStepSize < 1.1f*oldStepSize)
            newStepSize = oldStepSize; // Keeping dt constant between steps improves the behavior of the integrator.
        if (newStepSize > maxStepSize)
            newStepSize = maxStepSize;
        dt[0].y = newStepSize;
        const mixed vscale = exp(-newStepSize*friction);
        params[VelScale] = vscale;
        params[ForceScale] = (friction == 0 ? newStepSize : (1-vscale)/friction);
        params[NoiseScale] = sqrt(kT*(1-vscale*vscale));
    }
    SYNC_THREADS;
    if (LOCAL_ID < MaxParams)
        paramBuffer[LOCAL_ID] = params[LOCAL_ID];
}
