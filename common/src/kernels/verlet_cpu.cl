/**
 * The whole leapfrog step in one launch, for CPU devices when every
 * constraint is a SETTLE water (or there is none) and there are no virtual
 * sites. Appended to the SETTLE cluster functions.
 *
 * Work item range: numClusters SETTLE waters, then numFree atoms of no cluster
 * (freeAtoms). A water's item runs, for its three atoms, the kick with the
 * proposed displacement, the position constraint, and the move with the new
 * velocities: the same formulas, in the same order per atom, as the separate
 * launches. dt[0] = (size of the previous step, size of the coming step);
 * the kernel sets dt[0].x to dt[0].y as the separate form does. The host sets
 * both components to the one step size before every step, so the two are
 * equal on entry and that write cannot change what another item reads.
 * Atoms with inverse mass 0 are never touched.
 */

/** Kick one atom's velocity by the average of the two step sizes; propose its displacement v*dt. */
inline void verletKick(int index, int paddedNumAtoms, mixed dtPos, mixed scale, GLOBAL const real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const mm_long* RESTRICT force, GLOBAL mixed4* RESTRICT posDelta) {
    mixed4 velocity = velm[index];
    if (velocity.w != 0) {
        velocity.x += scale*force[index]*velocity.w;
        velocity.y += scale*force[index+paddedNumAtoms]*velocity.w;
        velocity.z += scale*force[index+paddedNumAtoms*2]*velocity.w;
        posDelta[index] = make_mixed4(velocity.x*dtPos, velocity.y*dtPos, velocity.z*dtPos, posq[index].w);
        velm[index] = velocity;
    }
}

/** Apply one atom's constrained displacement; its velocity becomes displacement / dt. */
inline void verletMove(int index, mixed2 stepSize, GLOBAL real4* RESTRICT posq, GLOBAL mixed4* RESTRICT velm, GLOBAL const mixed4* RESTRICT posDelta
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
#ifdef SUPPORTS_DOUBLE_PRECISION
    double oneOverDt = 1.0/stepSize.y;
#else
    float oneOverDt = 1.0f/stepSize.y;
    float correction = (1.0f-oneOverDt*stepSize.y)/stepSize.y;
#endif
    mixed4 velocity = velm[index];
    if (velocity.w != 0) {
        mixed4 pos = loadPos(posq, posqCorrection, index);
        mixed4 delta = posDelta[index];
        pos.x += delta.x;
        pos.y += delta.y;
        pos.z += delta.z;
#ifdef SUPPORTS_DOUBLE_PRECISION
        velocity = make_mixed4((mixed) (delta.x*oneOverDt), (mixed) (delta.y*oneOverDt), (mixed) (delta.z*oneOverDt), velocity.w);
#else
        velocity = make_mixed4((mixed) (delta.x*oneOverDt+delta.x*correction), (mixed) (delta.y*oneOverDt+delta.y*correction),
                (mixed) (delta.z*oneOverDt+delta.z*correction), velocity.w);
#endif
        storePos(posq, posqCorrection, index, pos);
        velm[index] = velocity;
    }
}

KERNEL void integrateVerletFused(int numClusters, int numFree, int paddedNumAtoms, GLOBAL mixed2* RESTRICT dt, GLOBAL real4* RESTRICT posq,
        GLOBAL mixed4* RESTRICT velm, GLOBAL const mm_long* RESTRICT force, GLOBAL mixed4* RESTRICT posDelta,
        GLOBAL const int4* RESTRICT clusterAtoms, GLOBAL const float2* RESTRICT clusterParams, GLOBAL const int* RESTRICT freeAtoms
#ifdef USE_MIXED_PRECISION
        , GLOBAL real4* RESTRICT posqCorrection
#endif
        ) {
    const mixed2 stepSize = dt[0];
    const mixed dtPos = stepSize.y;
    const mixed dtVel = 0.5f*(stepSize.x+stepSize.y);
    const mixed scale = dtVel/(mixed) 0x100000000;
    for (int cluster = GLOBAL_ID; cluster < numClusters; cluster += GLOBAL_SIZE) {
        int4 atoms = clusterAtoms[cluster];
        verletKick(atoms.x, paddedNumAtoms, dtPos, scale, posq, velm, force, posDelta);
        verletKick(atoms.y, paddedNumAtoms, dtPos, scale, posq, velm, force, posDelta);
        verletKick(atoms.z, paddedNumAtoms, dtPos, scale, posq, velm, force, posDelta);
        settleClusterPositions(atoms, clusterParams[cluster], posq, posDelta, velm POSQ_CORRECTION);
        verletMove(atoms.x, stepSize, posq, velm, posDelta POSQ_CORRECTION);
        verletMove(atoms.y, stepSize, posq, velm, posDelta POSQ_CORRECTION);
        verletMove(atoms.z, stepSize, posq, velm, posDelta POSQ_CORRECTION);
    }
    for (int item = GLOBAL_ID; item < numFree; item += GLOBAL_SIZE) {
        int atom = freeAtoms[item];
        verletKick(atom, paddedNumAtoms, dtPos, scale, posq, velm, force, posDelta);
        verletMove(atom, stepSize, posq, velm, posDelta POSQ_CORRECTION);
    }
    if (GLOBAL_ID == 0)
        dt[0].x = stepSize.y;
}
