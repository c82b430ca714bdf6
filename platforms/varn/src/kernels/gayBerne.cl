// The Gay-Berne force between ellipsoidal particles.
//
// Particles are addressed by particle index (posq, force buffers, per-particle
// parameters) and by sorted position (sortedPos, the frame matrices, the
// exclusion lists); sortedAtoms maps a sorted position to its particle index.
// Matrices are stored as 9 reals per sorted position, row major.
//
// Defines: USE_SWITCH (0 or 1), CUTOFF_SQUARED, USE_CUTOFF, USE_PERIODIC,
// SWITCH_CUTOFF, SWITCH_C3, SWITCH_C4, SWITCH_C5, PADDED_NUM_ATOMS.

#define TILE_SIZE 32
#define NEIGHBOR_BLOCK_SIZE 32

typedef struct {
    float4 sig;     // 0.5 sigma, 0.25 sx^2, 0.25 sy^2, 0.25 sz^2
    float2 eps;     // sqrt(epsilon), sqrt(sx sy) (sz^2 + sx sy)/8
    real3 pos;
    real a[3][3], b[3][3], g[3][3];
} AtomData;

DEVICE void loadMatrix(GLOBAL const real* RESTRICT source, int index, real m[3][3]) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            m[i][j] = source[9*index+3*i+j];
}

DEVICE void loadAtomData(AtomData* data, int sortedIndex, int particleIndex, GLOBAL const real4* RESTRICT pos,
        GLOBAL const float4* RESTRICT sigParams, GLOBAL const float2* RESTRICT epsParams,
        GLOBAL const real* RESTRICT aMatrix, GLOBAL const real* RESTRICT bMatrix, GLOBAL const real* RESTRICT gMatrix) {
    data->sig = sigParams[particleIndex];
    data->eps = epsParams[particleIndex];
    data->pos = trimTo3(pos[sortedIndex]);
    loadMatrix(aMatrix, sortedIndex, data->a);
    loadMatrix(bMatrix, sortedIndex, data->b);
    loadMatrix(gMatrix, sortedIndex, data->g);
}

DEVICE real determinant(real m[3][3]) {
    return m[0][0]*(m[1][1]*m[2][2]-m[1][2]*m[2][1]) - m[0][1]*(m[1][0]*m[2][2]-m[1][2]*m[2][0])
         + m[0][2]*(m[1][0]*m[2][1]-m[1][1]*m[2][0]);
}

/** The inverse of m: its adjugate divided by the determinant. */
DEVICE void invert(real m[3][3], real inverse[3][3]) {
    real invDet = RECIP(determinant(m));
    inverse[0][0] = (m[1][1]*m[2][2]-m[1][2]*m[2][1])*invDet;
    inverse[0][1] = (m[0][2]*m[2][1]-m[0][1]*m[2][2])*invDet;
    inverse[0][2] = (m[0][1]*m[1][2]-m[0][2]*m[1][1])*invDet;
    inverse[1][0] = (m[1][2]*m[2][0]-m[1][0]*m[2][2])*invDet;
    inverse[1][1] = (m[0][0]*m[2][2]-m[0][2]*m[2][0])*invDet;
    inverse[1][2] = (m[0][2]*m[1][0]-m[0][0]*m[1][2])*invDet;
    inverse[2][0] = (m[1][0]*m[2][1]-m[1][1]*m[2][0])*invDet;
    inverse[2][1] = (m[0][1]*m[2][0]-m[0][0]*m[2][1])*invDet;
    inverse[2][2] = (m[0][0]*m[1][1]-m[0][1]*m[1][0])*invDet;
}

DEVICE real3 matrixVector(real m[3][3], real3 v) {
    return (real3) (m[0][0]*v.x+m[0][1]*v.y+m[0][2]*v.z, m[1][0]*v.x+m[1][1]*v.y+m[1][2]*v.z,
                    m[2][0]*v.x+m[2][1]*v.y+m[2][2]*v.z);
}

/** v^T m as a vector. */
DEVICE real3 vectorMatrix(real3 v, real m[3][3]) {
    return (real3) (v.x*m[0][0]+v.y*m[1][0]+v.z*m[2][0], v.x*m[0][1]+v.y*m[1][1]+v.z*m[2][1],
                    v.x*m[0][2]+v.y*m[1][2]+v.z*m[2][2]);
}

DEVICE real3 matrixRow(real m[3][3], int i) {
    return (real3) (m[i][0], m[i][1], m[i][2]);
}

DEVICE void addFixedPoint(GLOBAL mm_ulong* RESTRICT buffer, int index, real3 value) {
    ATOMIC_ADD(&buffer[index], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[index+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[index+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
}

/**
 * One pair: adds the energy, the forces on both particles and the torques on
 * both particles (torques are subtracted, forces added to force1 and taken
 * from force2). dr = pos1 - pos2.
 */
DEVICE void computeOneInteraction(AtomData* data1, AtomData* data2, real sigma, real epsilon, real3 dr, real r2,
        real3* force1, real3* force2, real3* torque1, real3* torque2, mixed* energy) {
    real rInv = RSQRT(r2);
    real r = r2*rInv;
    real3 u = dr*rInv;
    real switchValue = 1, switchDeriv = 0;
#if USE_SWITCH
    if (r > SWITCH_CUTOFF) {
        real x = r-SWITCH_CUTOFF;
        switchValue = 1+x*x*x*(SWITCH_C3+x*(SWITCH_C4+x*SWITCH_C5));
        switchDeriv = x*x*(3*SWITCH_C3+x*(4*SWITCH_C4+x*5*SWITCH_C5));
    }
#endif
    real B12[3][3], G12[3][3], B12inv[3][3], G12inv[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            B12[i][j] = data1->b[i][j]+data2->b[i][j];
            G12[i][j] = data1->g[i][j]+data2->g[i][j];
        }
    invert(B12, B12inv);
    invert(G12, G12inv);
    real detG12 = determinant(G12);

    // The distance-dependent part.
    real sigma12 = RSQRT(0.5f*dot(u, matrixVector(G12inv, u)));
    real h = r-sigma12;
    real rho = sigma/(h+sigma);
    real rho2 = rho*rho;
    real rho6 = rho2*rho2*rho2;
    real u12 = 4*epsilon*(rho6*rho6-rho6);

    // The orientation-dependent parts.
    real eta = SQRT(2*(real) data1->eps.y*data2->eps.y/detG12);
    real chiRoot = 2*dot(u, matrixVector(B12inv, u));
    real chi = chiRoot*chiRoot;
    real e = u12*eta*chi;

    // Forces.
    real3 kappa = matrixVector(G12inv, dr);
    real3 iota = matrixVector(B12inv, dr);
    real dUdh = 24*epsilon*(2*rho6-1)*rho6*rho/sigma;
    real temp = 0.5f*sigma12*sigma12*sigma12/r2;
    real3 dUdr = (u+(kappa-u*dot(kappa, u))*temp)*dUdh;
    real3 dchidr = (iota-u*dot(iota, u))*(-8*chiRoot/r2);
    real3 force = (dchidr*u12+dUdr*chi)*eta*switchValue - u*e*switchDeriv;
    *force1 += force;
    *force2 -= force;

    // Torques on each particle, from the rotation of its own frame.
    real cofactor[3][3];
    cofactor[0][0] = G12[1][1]*G12[2][2]-G12[1][2]*G12[2][1];
    cofactor[0][1] = G12[1][2]*G12[2][0]-G12[1][0]*G12[2][2];
    cofactor[0][2] = G12[1][0]*G12[2][1]-G12[1][1]*G12[2][0];
    cofactor[1][0] = G12[0][2]*G12[2][1]-G12[0][1]*G12[2][2];
    cofactor[1][1] = G12[0][0]*G12[2][2]-G12[0][2]*G12[2][0];
    cofactor[1][2] = G12[0][1]*G12[2][0]-G12[0][0]*G12[2][1];
    cofactor[2][0] = G12[0][1]*G12[1][2]-G12[0][2]*G12[1][1];
    cofactor[2][1] = G12[0][2]*G12[1][0]-G12[0][0]*G12[1][2];
    cofactor[2][2] = G12[0][0]*G12[1][1]-G12[0][1]*G12[1][0];
    for (int particle = 0; particle < 2; particle++) {
        AtomData* data = (particle == 0 ? data1 : data2);
        real3 dUdq = cross(vectorMatrix(kappa, data->g), kappa)*(temp*dUdh);
        // chi = chiRoot^2, so its derivative carries the factor 2 chiRoot.
        real3 dchidq = cross(vectorMatrix(iota, data->b), iota)*(-8*chiRoot*rInv*rInv);
        real scale = -0.5f*eta/detG12;
        real c[3] = {data->sig.y*scale, data->sig.z*scale, data->sig.w*scale};
        real3 detadq = 0;
        for (int i = 0; i < 3; i++) {
            // Row i of D = diag(c) A (C + C^T).
            real3 d = 0;
            for (int k = 0; k < 3; k++)
                d += (real3) (cofactor[k][0]+cofactor[0][k], cofactor[k][1]+cofactor[1][k], cofactor[k][2]+cofactor[2][k])*data->a[i][k];
            detadq += cross(matrixRow(data->a, i), d*c[i]);
        }
        real3 torque = (dchidq*u12*eta + detadq*u12*chi + dUdq*eta*chi)*switchValue;
        if (particle == 0)
            *torque1 -= torque;
        else
            *torque2 -= torque;
    }
    *energy += switchValue*e;
}

/** Whether atom2 is on atom1's exclusion list, moving the cursor past smaller entries. */
DEVICE bool isExcluded(int atom2, int* cursor, int end, GLOBAL const int* RESTRICT exclusions) {
    while (*cursor < end && exclusions[*cursor] < atom2)
        (*cursor)++;
    return (*cursor < end && exclusions[*cursor] == atom2);
}

/**
 * The three matrices of every real particle: A holds its axes (rows) in the
 * laboratory frame, B = A^T diag(e) A and G = A^T diag(r) A.
 */
KERNEL void computeEllipsoidFrames(int numParticles, GLOBAL const real4* RESTRICT posq,
        GLOBAL const int2* RESTRICT axisParticleIndices, GLOBAL const float4* RESTRICT sigParams,
        GLOBAL const float4* RESTRICT scale, GLOBAL real* RESTRICT aMatrix, GLOBAL real* RESTRICT bMatrix,
        GLOBAL real* RESTRICT gMatrix, GLOBAL const int* RESTRICT sortedParticles) {
    for (int sortedIndex = GLOBAL_ID; sortedIndex < numParticles; sortedIndex += GLOBAL_SIZE) {
        int originalIndex = sortedParticles[sortedIndex];
        real3 pos = trimTo3(posq[originalIndex]);
        int2 axisParticles = axisParticleIndices[originalIndex];
        real3 xdir, ydir, zdir;
        if (axisParticles.x == -1) {
            xdir = (real3) (1, 0, 0);
            ydir = (real3) (0, 1, 0);
        }
        else {
            xdir = normalize(pos-trimTo3(posq[axisParticles.x]));
            if (axisParticles.y == -1) {
                if (xdir.y > -0.5f && xdir.y < 0.5f)
                    ydir = (real3) (0, 1, 0);
                else
                    ydir = (real3) (1, 0, 0);
            }
            else
                ydir = pos-trimTo3(posq[axisParticles.y]);
            ydir -= xdir*dot(xdir, ydir);
            ydir = normalize(ydir);
        }
        zdir = cross(xdir, ydir);
        real a[3][3] = {{xdir.x, xdir.y, xdir.z}, {ydir.x, ydir.y, ydir.z}, {zdir.x, zdir.y, zdir.z}};
        float4 s = sigParams[originalIndex];
        float4 e4 = scale[originalIndex];
        real r[3] = {s.y, s.z, s.w};
        real e[3] = {e4.x, e4.y, e4.z};
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                real bij = 0, gij = 0;
                for (int k = 0; k < 3; k++) {
                    bij += a[k][i]*e[k]*a[k][j];
                    gij += a[k][i]*r[k]*a[k][j];
                }
                aMatrix[9*sortedIndex+3*i+j] = a[i][j];
                bMatrix[9*sortedIndex+3*i+j] = bij;
                gMatrix[9*sortedIndex+3*i+j] = gij;
            }
    }
}

/** Gathers the positions in sorted order and the bounds of each block of 32 of them. */
KERNEL void findBlockBounds(int numAtoms, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ, GLOBAL const int* RESTRICT sortedAtoms,
        GLOBAL const real4* RESTRICT posq, GLOBAL real4* RESTRICT sortedPos, GLOBAL real4* RESTRICT blockCenter,
        GLOBAL real4* RESTRICT blockBoundingBox, GLOBAL int* RESTRICT neighborBlockCount) {
    for (int block = GLOBAL_ID; block*TILE_SIZE < numAtoms; block += GLOBAL_SIZE) {
        int base = block*TILE_SIZE;
        real4 pos = posq[sortedAtoms[base]];
        sortedPos[base] = pos;
#ifdef USE_PERIODIC
        APPLY_PERIODIC_TO_POS(pos)
#endif
        real4 minPos = pos, maxPos = pos;
        int last = min(base+TILE_SIZE, numAtoms);
        for (int i = base+1; i < last; i++) {
            pos = posq[sortedAtoms[i]];
            sortedPos[i] = pos;
#ifdef USE_PERIODIC
            real4 center = 0.5f*(maxPos+minPos);
            APPLY_PERIODIC_TO_POS_WITH_CENTER(pos, center)
#endif
            minPos = min(minPos, pos);
            maxPos = max(maxPos, pos);
        }
        blockBoundingBox[block] = 0.5f*(maxPos-minPos);
        blockCenter[block] = 0.5f*(maxPos+minPos);
    }
    if (GLOBAL_ID == 0)
        *neighborBlockCount = 0;
}

/** Reserves a neighbour block and stores the buffered partners of atom1 in it (-1 for unused entries). */
DEVICE void storeNeighbors(int atom1, int* buffer, int count, int maxNeighborBlocks, GLOBAL int* RESTRICT neighbors,
        GLOBAL int* RESTRICT neighborIndex, GLOBAL int* RESTRICT neighborBlockCount) {
    int block = atomic_add(neighborBlockCount, 1);
    if (block >= maxNeighborBlocks)
        return;
    neighborIndex[block] = atom1;
    for (int i = 0; i < NEIGHBOR_BLOCK_SIZE; i++)
        neighbors[NEIGHBOR_BLOCK_SIZE*block+i] = (i < count ? buffer[i] : -1);
}

/** For each sorted position, the later positions within the cutoff that are not excluded. */
KERNEL void findNeighbors(int numAtoms, int maxNeighborBlocks, real4 periodicBoxSize, real4 invPeriodicBoxSize,
        real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ, GLOBAL const real4* RESTRICT sortedPos,
        GLOBAL const real4* RESTRICT blockCenter, GLOBAL const real4* RESTRICT blockBoundingBox,
        GLOBAL int* RESTRICT neighbors, GLOBAL int* RESTRICT neighborIndex, GLOBAL int* RESTRICT neighborBlockCount,
        GLOBAL const int* RESTRICT exclusions, GLOBAL const int* RESTRICT exclusionStartIndex) {
    const int numBlocks = (numAtoms+TILE_SIZE-1)/TILE_SIZE;
    for (int atom1 = GLOBAL_ID; atom1 < numAtoms; atom1 += GLOBAL_SIZE) {
        real4 pos1 = sortedPos[atom1];
        int buffer[NEIGHBOR_BLOCK_SIZE];
        int count = 0;
        int cursor = exclusionStartIndex[atom1];
        const int end = exclusionStartIndex[atom1+1];
        for (int block = (atom1+1)/TILE_SIZE; block < numBlocks; block++) {
            real4 delta = blockCenter[block]-pos1;
#ifdef USE_PERIODIC
            APPLY_PERIODIC_TO_DELTA(delta)
#endif
            real4 box = blockBoundingBox[block];
            delta.x = max((real) 0, fabs(delta.x)-box.x);
            delta.y = max((real) 0, fabs(delta.y)-box.y);
            delta.z = max((real) 0, fabs(delta.z)-box.z);
            if (delta.x*delta.x+delta.y*delta.y+delta.z*delta.z >= CUTOFF_SQUARED)
                continue;
            int last = min(TILE_SIZE*(block+1), numAtoms);
            for (int atom2 = max(TILE_SIZE*block, atom1+1); atom2 < last; atom2++) {
                if (isExcluded(atom2, &cursor, end, exclusions))
                    continue;
                real4 d = pos1-sortedPos[atom2];
#ifdef USE_PERIODIC
                APPLY_PERIODIC_TO_DELTA(d)
#endif
                if (d.x*d.x+d.y*d.y+d.z*d.z < CUTOFF_SQUARED) {
                    buffer[count++] = atom2;
                    if (count == NEIGHBOR_BLOCK_SIZE) {
                        storeNeighbors(atom1, buffer, count, maxNeighborBlocks, neighbors, neighborIndex, neighborBlockCount);
                        count = 0;
                    }
                }
            }
        }
        if (count > 0)
            storeNeighbors(atom1, buffer, count, maxNeighborBlocks, neighbors, neighborIndex, neighborBlockCount);
    }
}

/** Pair and exception interactions: forces and torques as fixed point, energy per work item. */
KERNEL void computeForce(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL mm_ulong* RESTRICT torqueBuffers,
        int numAtoms, int numExceptions, GLOBAL mixed* RESTRICT energyBuffer, GLOBAL const real4* RESTRICT pos,
        GLOBAL const float4* RESTRICT sigParams, GLOBAL const float2* RESTRICT epsParams,
        GLOBAL const int* RESTRICT sortedAtoms, GLOBAL const real* RESTRICT aMatrix, GLOBAL const real* RESTRICT bMatrix,
        GLOBAL const real* RESTRICT gMatrix, GLOBAL const int* RESTRICT exclusions,
        GLOBAL const int* RESTRICT exclusionStartIndex, GLOBAL const int4* RESTRICT exceptionParticles,
        GLOBAL const float2* RESTRICT exceptionParams
#ifdef USE_CUTOFF
        , int maxNeighborBlocks, GLOBAL const int* RESTRICT neighbors, GLOBAL const int* RESTRICT neighborIndex,
        GLOBAL const int* RESTRICT neighborBlockCount, real4 periodicBoxSize, real4 invPeriodicBoxSize,
        real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ
#endif
        ) {
    DECLARE_ENERGY
    AtomData data1, data2;
#ifdef USE_CUTOFF
    const int numBlocks = *neighborBlockCount;
    if (numBlocks > maxNeighborBlocks)
        return;    // The list overflowed: the host repeats the evaluation with a larger one.
    for (int block = GLOBAL_ID; block < numBlocks; block += GLOBAL_SIZE) {
        int atom1 = neighborIndex[block];
        int index1 = sortedAtoms[atom1];
        loadAtomData(&data1, atom1, index1, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
        real3 force1 = 0, torque1 = 0;
        for (int i = 0; i < NEIGHBOR_BLOCK_SIZE; i++) {
            int atom2 = neighbors[NEIGHBOR_BLOCK_SIZE*block+i];
            if (atom2 == -1)
                continue;
            int index2 = sortedAtoms[atom2];
            loadAtomData(&data2, atom2, index2, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
            real4 delta = (real4) (data1.pos-data2.pos, 0);
#ifdef USE_PERIODIC
            APPLY_PERIODIC_TO_DELTA(delta)
#endif
            real3 dr = trimTo3(delta);
            real r2 = dot(dr, dr);
            real3 force2 = 0, torque2 = 0;
            computeOneInteraction(&data1, &data2, (real) data1.sig.x+data2.sig.x, (real) data1.eps.x*data2.eps.x, dr, r2,
                                  &force1, &force2, &torque1, &torque2, &energy);
            addFixedPoint(forceBuffers, index2, force2);
            addFixedPoint(torqueBuffers, index2, torque2);
        }
        addFixedPoint(forceBuffers, index1, force1);
        addFixedPoint(torqueBuffers, index1, torque1);
    }
#else
    for (int atom1 = GLOBAL_ID; atom1 < numAtoms; atom1 += GLOBAL_SIZE) {
        int index1 = sortedAtoms[atom1];
        loadAtomData(&data1, atom1, index1, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
        real3 force1 = 0, torque1 = 0;
        int cursor = exclusionStartIndex[atom1];
        const int end = exclusionStartIndex[atom1+1];
        for (int atom2 = atom1+1; atom2 < numAtoms; atom2++) {
            if (isExcluded(atom2, &cursor, end, exclusions))
                continue;
            int index2 = sortedAtoms[atom2];
            loadAtomData(&data2, atom2, index2, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
            real3 dr = data1.pos-data2.pos;
            real r2 = dot(dr, dr);
            real3 force2 = 0, torque2 = 0;
            computeOneInteraction(&data1, &data2, (real) data1.sig.x+data2.sig.x, (real) data1.eps.x*data2.eps.x, dr, r2,
                                  &force1, &force2, &torque1, &torque2, &energy);
            addFixedPoint(forceBuffers, index2, force2);
            addFixedPoint(torqueBuffers, index2, torque2);
        }
        addFixedPoint(forceBuffers, index1, force1);
        addFixedPoint(torqueBuffers, index1, torque1);
    }
#endif

    // Exceptions, with their own parameters and never wrapped.
    for (int index = GLOBAL_ID; index < numExceptions; index += GLOBAL_SIZE) {
        int4 atoms = exceptionParticles[index];
        float2 params = exceptionParams[index];
        loadAtomData(&data1, atoms.z, atoms.x, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
        loadAtomData(&data2, atoms.w, atoms.y, pos, sigParams, epsParams, aMatrix, bMatrix, gMatrix);
        real3 dr = data1.pos-data2.pos;
        real r2 = dot(dr, dr);
#ifdef USE_CUTOFF
        if (r2 >= CUTOFF_SQUARED)
            continue;
#endif
        real3 force1 = 0, force2 = 0, torque1 = 0, torque2 = 0;
        computeOneInteraction(&data1, &data2, params.x, params.y, dr, r2, &force1, &force2, &torque1, &torque2, &energy);
        addFixedPoint(forceBuffers, atoms.x, force1);
        addFixedPoint(forceBuffers, atoms.y, force2);
        addFixedPoint(torqueBuffers, atoms.x, torque1);
        addFixedPoint(torqueBuffers, atoms.y, torque2);
    }
    STORE_ENERGY
}

/** Turns each particle's torque into forces on its axis particles and itself. */
KERNEL void applyTorques(GLOBAL mm_ulong* RESTRICT forceBuffers, GLOBAL const mm_long* RESTRICT torqueBuffers,
        int numParticles, GLOBAL const real4* RESTRICT posq, GLOBAL const int2* RESTRICT axisParticleIndices,
        GLOBAL const int* RESTRICT sortedParticles) {
    const real scale = 1/(real) 0x100000000;
    for (int sortedIndex = GLOBAL_ID; sortedIndex < numParticles; sortedIndex += GLOBAL_SIZE) {
        int originalIndex = sortedParticles[sortedIndex];
        int2 axisParticles = axisParticleIndices[originalIndex];
        if (axisParticles.x == -1)
            continue;
        real3 torque = (real3) (scale*torqueBuffers[originalIndex], scale*torqueBuffers[originalIndex+PADDED_NUM_ATOMS],
                                scale*torqueBuffers[originalIndex+2*PADDED_NUM_ATOMS]);
        real3 pos = trimTo3(posq[originalIndex]);
        real3 dx = trimTo3(posq[axisParticles.x])-pos;
        real3 force = cross(torque, dx)/dot(dx, dx);
        addFixedPoint(forceBuffers, axisParticles.x, force);
        real3 centreForce = -force;
        if (axisParticles.y != -1) {
            real3 dy = trimTo3(posq[axisParticles.y])-pos;
            real3 torqueX = dx*dot(torque, dx)/dot(dx, dx);
            real3 forceY = cross(torqueX, dy)/dot(dy, dy);
            addFixedPoint(forceBuffers, axisParticles.y, forceY);
            centreForce -= forceY;
        }
        addFixedPoint(forceBuffers, originalIndex, centreForce);
    }
}
