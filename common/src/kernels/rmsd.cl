// The RMSD force: one work group of THREAD_BLOCK_SIZE items sums the centre
// and the correlation matrix of the used particles; the host finds the
// optimal rotation; computeRMSDForces applies the forces.
//
// buffer layout: 0-8 correlation matrix (then the rotation matrix), row
// major; 9 the sum of |x - c|^2 (then the RMSD); 10-12 the centre c.
//
// Positions are taken whole: the context keeps each molecule wrapped into
// the periodic box and records the shift in whole box vectors, which is
// taken off again (cellOffsets, one per used particle, and the box vectors).

DEVICE real3 unwrappedPosition(real4 pos, int4 offset, real4 boxVecX, real4 boxVecY, real4 boxVecZ) {
    return trimTo3(pos)-offset.x*trimTo3(boxVecX)-offset.y*trimTo3(boxVecY)-offset.z*trimTo3(boxVecZ);
}

/** Sums value over the work group; every item returns the sum. */
DEVICE real reduceValue(real value, LOCAL_ARG volatile real* temp) {
    const int thread = LOCAL_ID;
    SYNC_THREADS;
    temp[thread] = value;
    SYNC_THREADS;
    for (int step = 1; step < THREAD_BLOCK_SIZE; step *= 2) {
        if (thread+step < THREAD_BLOCK_SIZE && thread%(2*step) == 0)
            temp[thread] = temp[thread]+temp[thread+step];
        SYNC_THREADS;
    }
    return temp[0];
}

KERNEL void computeRMSDPart1(int numParticles, GLOBAL const real4* RESTRICT posq, GLOBAL const real4* RESTRICT referencePos,
        GLOBAL const int* RESTRICT particles, GLOBAL real* RESTRICT buffer, GLOBAL const int4* RESTRICT cellOffsets,
        real4 boxVecX, real4 boxVecY, real4 boxVecZ) {
    LOCAL volatile real temp[THREAD_BLOCK_SIZE];

    // The centre of the current positions.
    real3 center = (real3) 0;
    for (int i = LOCAL_ID; i < numParticles; i += THREAD_BLOCK_SIZE)
        center += unwrappedPosition(posq[particles[i]], cellOffsets[i], boxVecX, boxVecY, boxVecZ);
    center.x = reduceValue(center.x, temp)/numParticles;
    center.y = reduceValue(center.y, temp)/numParticles;
    center.z = reduceValue(center.z, temp)/numParticles;

    // The correlation matrix and the sum of squared distances from the centre.
    real R[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    real sum = 0;
    for (int i = LOCAL_ID; i < numParticles; i += THREAD_BLOCK_SIZE) {
        int index = particles[i];
        real3 pos = unwrappedPosition(posq[index], cellOffsets[i], boxVecX, boxVecY, boxVecZ)-center;
        real3 refPos = trimTo3(referencePos[index]);
        R[0][0] += pos.x*refPos.x;
        R[0][1] += pos.x*refPos.y;
        R[0][2] += pos.x*refPos.z;
        R[1][0] += pos.y*refPos.x;
        R[1][1] += pos.y*refPos.y;
        R[1][2] += pos.y*refPos.z;
        R[2][0] += pos.z*refPos.x;
        R[2][1] += pos.z*refPos.y;
        R[2][2] += pos.z*refPos.z;
        sum += dot(pos, pos);
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            R[i][j] = reduceValue(R[i][j], temp);
    sum = reduceValue(sum, temp);
    if (LOCAL_ID == 0) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                buffer[3*i+j] = R[i][j];
        buffer[9] = sum;
        buffer[10] = center.x;
        buffer[11] = center.y;
        buffer[12] = center.z;
    }
}

KERNEL void computeRMSDForces(int numParticles, int paddedNumAtoms, GLOBAL const real4* RESTRICT posq,
        GLOBAL const real4* RESTRICT referencePos, GLOBAL const int* RESTRICT particles, GLOBAL const real* RESTRICT buffer,
        GLOBAL mm_long* RESTRICT forceBuffers, GLOBAL const int4* RESTRICT cellOffsets, real4 boxVecX, real4 boxVecY,
        real4 boxVecZ) {
    real3 center = (real3) (buffer[10], buffer[11], buffer[12]);
    real scale = 1/(real) (buffer[9]*numParticles);
    for (int i = GLOBAL_ID; i < numParticles; i += GLOBAL_SIZE) {
        int index = particles[i];
        real3 pos = unwrappedPosition(posq[index], cellOffsets[i], boxVecX, boxVecY, boxVecZ)-center;
        real3 refPos = trimTo3(referencePos[index]);
        real3 rotatedRef = (real3) (buffer[0]*refPos.x + buffer[3]*refPos.y + buffer[6]*refPos.z,
                                    buffer[1]*refPos.x + buffer[4]*refPos.y + buffer[7]*refPos.z,
                                    buffer[2]*refPos.x + buffer[5]*refPos.y + buffer[8]*refPos.z);
        real3 force = (rotatedRef-pos)*scale;
        // Each particle occurs once in the list and nothing else runs on the
        // queue meanwhile: plain additions suffice.
        forceBuffers[index] += realToFixedPoint(force.x);
        forceBuffers[index+paddedNumAtoms] += realToFixedPoint(force.y);
        forceBuffers[index+2*paddedNumAtoms] += realToFixedPoint(force.z);
    }
}
