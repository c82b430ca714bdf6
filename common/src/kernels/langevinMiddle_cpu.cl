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
    // Whole groups of SETTLE_LANES waters with the whole step on vectors:
    // lane l of each vector is atom j of water firstCluster+l. The formulas
    // are those of the one-atom functions above, with masks where they skip
    // atoms of inverse mass 0 (SETTLE writes the velocities and displacements
    // of all three atoms, as the one-water functions do).
    for (; firstCluster+SETTLE_LANES <= clusterEnd; firstCluster += SETTLE_LANES) {
        int atoms[3][SETTLE_LANES];
        // Per atom j: position (0-2), velocity and inverse mass (3-6), force
        // (7-9), deviate (10-12), displacement kept by an atom of inverse mass 0
        // (13-15), square root of the inverse mass (16; one value at a time, as
        // SQRT may be a float function that takes no double vectors).
        mixed gathered[3][17][SETTLE_LANES];
        float distance[SETTLE_LANES], partnerDistance[SETTLE_LANES];
        for (int lane = 0; lane < SETTLE_LANES; lane++) {
            const int4 cluster = clusterAtoms[firstCluster+lane];
            const float2 params = clusterParams[firstCluster+lane];
            distance[lane] = params.x;
            partnerDistance[lane] = params.y;
            atoms[0][lane] = cluster.x;
            atoms[1][lane] = cluster.y;
            atoms[2][lane] = cluster.z;
            for (int j = 0; j < 3; j++) {
                const int atom = atoms[j][lane];
                const mixed4 p = loadPos(posq, posqCorrection, atom);
                const mixed4 v = velm[atom];
                const float4 r = random[randomIndex+atom];
                const mixed4 d = (v.w == 0 ? posDelta[atom] : (mixed4) 0);
                gathered[j][0][lane] = p.x; gathered[j][1][lane] = p.y; gathered[j][2][lane] = p.z;
                gathered[j][3][lane] = v.x; gathered[j][4][lane] = v.y; gathered[j][5][lane] = v.z; gathered[j][6][lane] = v.w;
                gathered[j][7][lane] = force[atom];
                gathered[j][8][lane] = force[atom+paddedNumAtoms];
                gathered[j][9][lane] = force[atom+paddedNumAtoms*2];
                gathered[j][10][lane] = r.x; gathered[j][11][lane] = r.y; gathered[j][12][lane] = r.z;
                gathered[j][13][lane] = d.x; gathered[j][14][lane] = d.y; gathered[j][15][lane] = d.z;
                gathered[j][16][lane] = SQRT(v.w);
            }
        }
        mixedv pos[3][3], vel[3][3], invMass[3], delta[3][3], old[3][3];
        for (int j = 0; j < 3; j++) {
            invMass[j] = vload8(0, gathered[j][6]);
            for (int c = 0; c < 3; c++) {
                // The kick.
                pos[j][c] = vload8(0, gathered[j][c]);
                const mixedv v = vload8(0, gathered[j][3+c]);
                vel[j][c] = select(v, v+fscale*invMass[j]*vload8(0, gathered[j][7+c]), invMass[j] != 0);
            }
        }
        settleClusterVelocitiesLanes(pos, vel, invMass);
        for (int j = 0; j < 3; j++) {
            // Half drift, heat bath, half drift.
            const mixedv sqrtInvMass = vload8(0, gathered[j][16]);
            for (int c = 0; c < 3; c++) {
                const mixedv v = vscale*vel[j][c] + noisescale*sqrtInvMass*vload8(0, gathered[j][10+c]);
                const mixedv d = halfdt*vel[j][c]+halfdt*v;
                vel[j][c] = select(vel[j][c], v, invMass[j] != 0);
                delta[j][c] = old[j][c] = select(vload8(0, gathered[j][13+c]), d, invMass[j] != 0);
            }
        }
        settleClusterPositionsLanes(pos, delta, invMass, vload8(0, distance), vload8(0, partnerDistance));
        for (int j = 0; j < 3; j++)
            for (int c = 0; c < 3; c++) {
                // The constraint correction into the velocities, and the move.
                vstore8(select(vel[j][c], vel[j][c]+(delta[j][c]-old[j][c])*invDt, invMass[j] != 0), 0, gathered[j][3+c]);
                vstore8(pos[j][c]+delta[j][c], 0, gathered[j][c]);
                vstore8(delta[j][c], 0, gathered[j][7+c]);
                vstore8(old[j][c], 0, gathered[j][10+c]);
            }
        for (int lane = 0; lane < SETTLE_LANES; lane++)
            for (int j = 0; j < 3; j++) {
                const int atom = atoms[j][lane];
                const mixed w = gathered[j][6][lane];
                velm[atom] = make_mixed4(gathered[j][3][lane], gathered[j][4][lane], gathered[j][5][lane], w);
                posDelta[atom] = make_mixed4(gathered[j][7][lane], gathered[j][8][lane], gathered[j][9][lane], 0);
                if (w != 0) {
                    oldDelta[atom] = make_mixed4(gathered[j][10][lane], gathered[j][11][lane], gathered[j][12][lane], 0);
                    storePos(posq, posqCorrection, atom, make_mixed4(gathered[j][0][lane], gathered[j][1][lane], gathered[j][2][lane],
                            posq[atom].w));
                }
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
