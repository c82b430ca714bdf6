/**
 * The whole Langevin middle step in one launch, for CPU devices when every
 * constraint is a SETTLE water (or there is none) and there are no virtual
 * sites. Appended to the SETTLE cluster functions.
 *
 * Work item range: numClusters SETTLE waters, then numFree atoms of no cluster
 * (freeAtoms, ascending), each split into one contiguous run per work item. A water's item runs, for its three atoms, the kick,
 * the velocity constraint, the heat bath with its half drifts, the position
 * constraint and the feedback of the correction into the velocities: the same
 * formulas, in the same order per atom, as the separate launches, which can be
 * fused because each part reads and writes only the atoms of one molecule.
 * Atom i takes deviate random[randomIndex+i], as in the separate form.
 * dt[0].y is the step size; paramBuffer holds the velocity and noise scales.
 * Atoms with inverse mass 0 are never touched.
 */

enum {VelScale, NoiseScale};

/** The full velocity kick of one atom. */
inline void langevinMiddleKick(int index, int paddedNumAtoms, mixed fscale, GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force) {
    mixed4 velocity = velm[index];
    if (velocity.w != 0) {
        velocity.x += fscale*velocity.w*force[index];
        velocity.y += fscale*velocity.w*force[index+paddedNumAtoms];
        velocity.z += fscale*velocity.w*force[index+paddedNumAtoms*2];
        velm[index] = velocity;
    }
}

/** Half drift, heat bath, half drift of one atom: the proposed displacement goes to posDelta and oldDelta. */
inline void langevinMiddleBath(int index, mixed vscale, mixed noisescale, mixed halfdt, GLOBAL mixed4* RESTRICT velm, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT oldDelta, GLOBAL const float4* RESTRICT random, unsigned int randomIndex) {
    mixed4 velocity = velm[index];
    if (velocity.w != 0) {
        mixed4 delta = make_mixed4(halfdt*velocity.x, halfdt*velocity.y, halfdt*velocity.z, 0);
        mixed sqrtInvMass = SQRT(velocity.w);
        float4 r = random[randomIndex];
        velocity.x = vscale*velocity.x + noisescale*sqrtInvMass*r.x;
        velocity.y = vscale*velocity.y + noisescale*sqrtInvMass*r.y;
        velocity.z = vscale*velocity.z + noisescale*sqrtInvMass*r.z;
        velm[index] = velocity;
        delta.x += halfdt*velocity.x;
        delta.y += halfdt*velocity.y;
        delta.z += halfdt*velocity.z;
        posDelta[index] = delta;
        oldDelta[index] = delta;
    }
}

/** Feed the constraint correction of one atom back into its velocity and move it. */
inline void langevinMiddleFinish(int index, mixed invDt, GLOBAL real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const mixed4* RESTRICT posDelta, GLOBAL const mixed4* RESTRICT oldDelta
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    mixed4 velocity = velm[index];
    if (velocity.w != 0) {
        mixed4 delta = posDelta[index];
        mixed4 old = oldDelta[index];
        velocity.x += (delta.x-old.x)*invDt;
        velocity.y += (delta.y-old.y)*invDt;
        velocity.z += (delta.z-old.z)*invDt;
        velm[index] = velocity;
        mixed4 pos = loadPos(posq, posqCorrection, index);
        pos.x += delta.x;
        pos.y += delta.y;
        pos.z += delta.z;
        storePos(posq, posqCorrection, index, pos);
    }
}

KERNEL void integrateLangevinMiddleFused(int numClusters, int numFree, int paddedNumAtoms, GLOBAL real4* RESTRICT posq,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL mixed4* RESTRICT oldDelta, GLOBAL const mixed* RESTRICT paramBuffer, GLOBAL const mixed2* RESTRICT dt,
        GLOBAL const float4* RESTRICT random, unsigned int randomIndex, GLOBAL const int4* RESTRICT clusterAtoms,
        GLOBAL const float2* RESTRICT clusterParams, GLOBAL const int* RESTRICT freeAtoms
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    const mixed fscale = dt[0].y/(mixed) 0x100000000;
    const mixed vscale = paramBuffer[VelScale];
    const mixed noisescale = paramBuffer[NoiseScale];
    const mixed halfdt = 0.5f*dt[0].y;
    const mixed invDt = 1/dt[0].y;
    // Each work item takes one contiguous run of waters, then one of free
    // atoms: a CPU thread then streams through its part of the arrays.
    const int clusterChunk = (numClusters+GLOBAL_SIZE-1)/GLOBAL_SIZE;
    const int clusterEnd = min((int) (GLOBAL_ID+1)*clusterChunk, numClusters);
    int firstCluster = GLOBAL_ID*clusterChunk;
    // Whole groups of SETTLE_LANES waters with SETTLE on vectors; the atoms'
    // own steps are those of one water at a time (molecules are independent).
    for (; firstCluster+SETTLE_LANES <= clusterEnd; firstCluster += SETTLE_LANES) {
        int4 atoms[SETTLE_LANES];
        float2 params[SETTLE_LANES];
        for (int lane = 0; lane < SETTLE_LANES; lane++) {
            atoms[lane] = clusterAtoms[firstCluster+lane];
            params[lane] = clusterParams[firstCluster+lane];
            langevinMiddleKick(atoms[lane].x, paddedNumAtoms, fscale, velm, force);
            langevinMiddleKick(atoms[lane].y, paddedNumAtoms, fscale, velm, force);
            langevinMiddleKick(atoms[lane].z, paddedNumAtoms, fscale, velm, force);
        }
        settleClusterVelocitiesLanes(atoms, posq, velm POSQ_CORRECTION);
        for (int lane = 0; lane < SETTLE_LANES; lane++) {
            langevinMiddleBath(atoms[lane].x, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms[lane].x);
            langevinMiddleBath(atoms[lane].y, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms[lane].y);
            langevinMiddleBath(atoms[lane].z, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms[lane].z);
        }
        settleClusterPositionsLanes(atoms, params, posq, posDelta, velm POSQ_CORRECTION);
        for (int lane = 0; lane < SETTLE_LANES; lane++) {
            langevinMiddleFinish(atoms[lane].x, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
            langevinMiddleFinish(atoms[lane].y, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
            langevinMiddleFinish(atoms[lane].z, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
        }
    }
    for (int cluster = firstCluster; cluster < clusterEnd; cluster++) {
        int4 atoms = clusterAtoms[cluster];
        langevinMiddleKick(atoms.x, paddedNumAtoms, fscale, velm, force);
        langevinMiddleKick(atoms.y, paddedNumAtoms, fscale, velm, force);
        langevinMiddleKick(atoms.z, paddedNumAtoms, fscale, velm, force);
        settleClusterVelocities(atoms, posq, velm POSQ_CORRECTION);
        langevinMiddleBath(atoms.x, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms.x);
        langevinMiddleBath(atoms.y, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms.y);
        langevinMiddleBath(atoms.z, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atoms.z);
        settleClusterPositions(atoms, clusterParams[cluster], posq, posDelta, velm POSQ_CORRECTION);
        langevinMiddleFinish(atoms.x, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
        langevinMiddleFinish(atoms.y, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
        langevinMiddleFinish(atoms.z, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
    }
    const int freeChunk = (numFree+GLOBAL_SIZE-1)/GLOBAL_SIZE;
    const int freeEnd = min((int) (GLOBAL_ID+1)*freeChunk, numFree);
    for (int item = GLOBAL_ID*freeChunk; item < freeEnd; item++) {
        int atom = freeAtoms[item];
        langevinMiddleKick(atom, paddedNumAtoms, fscale, velm, force);
        langevinMiddleBath(atom, vscale, noisescale, halfdt, velm, posDelta, oldDelta, random, randomIndex+atom);
        langevinMiddleFinish(atom, invDt, posq, velm, posDelta, oldDelta POSQ_CORRECTION);
    }
}
