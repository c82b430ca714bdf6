// The custom hydrogen-bond force: every donor meets every acceptor. The
// donor-side kernel computes each pair from the donors' side, adding the
// energy and the forces on donor atoms; the acceptor-side kernel computes
// the same pairs again from the acceptors' side and adds only the forces on
// acceptor atoms. The host inserts the generated geometry, expression and
// force code and the extra kernel arguments.

/** vec1 - vec2 (nearest image with USE_PERIODIC), w = its squared length. */
DEVICE real4 delta(real4 vec1, real4 vec2, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ) {
    real4 result = (real4) (vec1.x-vec2.x, vec1.y-vec2.y, vec1.z-vec2.z, 0);
#ifdef USE_PERIODIC
    APPLY_PERIODIC_TO_DELTA(result)
#endif
    result.w = result.x*result.x + result.y*result.y + result.z*result.z;
    return result;
}

/** The angle between two vectors whose w holds the squared length; arc sine near 0 and pi. */
DEVICE real computeAngle(real4 vec1, real4 vec2) {
    real dotProduct = vec1.x*vec2.x + vec1.y*vec2.y + vec1.z*vec2.z;
    real cosine = dotProduct*RSQRT(vec1.w*vec2.w);
    real angle;
    if (cosine > 0.99f || cosine < -0.99f) {
        real3 crossProduct = cross(trimTo3(vec1), trimTo3(vec2));
        real scale = vec1.w*vec2.w;
        angle = asin(SQRT(dot(crossProduct, crossProduct)/scale));
        if (cosine < 0)
            angle = M_PI-angle;
    }
    else
        angle = acos(cosine);
    return angle;
}

/** The cross product of the xyz parts, w = its squared length. */
DEVICE real4 computeCross(real4 vec1, real4 vec2) {
    real3 result = cross(trimTo3(vec1), trimTo3(vec2));
    return (real4) (result.x, result.y, result.z, dot(result, result));
}

DEVICE void addForce(GLOBAL mm_ulong* RESTRICT force, int atom, real3 f) {
    if (atom > -1) {
        ATOMIC_ADD(&force[atom], (mm_ulong) realToFixedPoint(f.x));
        ATOMIC_ADD(&force[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(f.y));
        ATOMIC_ADD(&force[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(f.z));
        MEM_FENCE;
    }
}

DEVICE real4 loadPosition(GLOBAL const real4* RESTRICT posq, int atom) {
    return (atom > -1 ? posq[atom] : (real4) 0);
}

KERNEL void computeDonorForces(GLOBAL mm_ulong* RESTRICT force, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT posq, GLOBAL const int4* RESTRICT exclusions, GLOBAL const int4* RESTRICT donorAtoms,
        GLOBAL const int4* RESTRICT acceptorAtoms, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ PARAMETER_ARGUMENTS) {
    LOCAL real4 posBuffer[3*THREAD_BLOCK_SIZE];
    DECLARE_ENERGY
    const int localSize = LOCAL_SIZE;
    for (int donorStart = 0; donorStart < NUM_DONORS; donorStart += GLOBAL_SIZE) {
        const int donorIndex = donorStart+GLOBAL_ID;
        real3 f1 = (real3) 0, f2 = (real3) 0, f3 = (real3) 0;
        int4 atoms = (int4) (-1, -1, -1, -1), exclusionIndices = (int4) (-1, -1, -1, -1);
        real4 d1 = (real4) 0, d2 = (real4) 0, d3 = (real4) 0;
        if (donorIndex < NUM_DONORS) {
            atoms = donorAtoms[donorIndex];
            d1 = loadPosition(posq, atoms.x);
            d2 = loadPosition(posq, atoms.y);
            d3 = loadPosition(posq, atoms.z);
#ifdef USE_EXCLUSIONS
            exclusionIndices = exclusions[donorIndex];
#endif
        }
        for (int acceptorStart = 0; acceptorStart < NUM_ACCEPTORS; acceptorStart += localSize) {
            // Every item of the group loads and passes both barriers, also one without a donor.
            SYNC_THREADS;
            const int blockSize = min(localSize, NUM_ACCEPTORS-acceptorStart);
            if (LOCAL_ID < blockSize) {
                int4 atoms2 = acceptorAtoms[acceptorStart+LOCAL_ID];
                posBuffer[3*LOCAL_ID] = loadPosition(posq, atoms2.x);
                posBuffer[3*LOCAL_ID+1] = loadPosition(posq, atoms2.y);
                posBuffer[3*LOCAL_ID+2] = loadPosition(posq, atoms2.z);
            }
            SYNC_THREADS;
            if (donorIndex < NUM_DONORS) {
                for (int index = 0; index < blockSize; index++) {
                    const int acceptorIndex = acceptorStart+index;
#ifdef USE_EXCLUSIONS
                    if (acceptorIndex == exclusionIndices.x || acceptorIndex == exclusionIndices.y ||
                            acceptorIndex == exclusionIndices.z || acceptorIndex == exclusionIndices.w)
                        continue;
#endif
                    real4 a1 = posBuffer[3*index];
                    real4 a2 = posBuffer[3*index+1];
                    real4 a3 = posBuffer[3*index+2];
                    real4 deltaD1A1 = delta(d1, a1, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);
#ifdef USE_CUTOFF
                    if (deltaD1A1.w >= CUTOFF_SQUARED)
                        continue;
#endif
                    COMPUTE_DONOR_FORCE
                }
            }
        }
        if (donorIndex < NUM_DONORS) {
            addForce(force, atoms.x, f1);
            addForce(force, atoms.y, f2);
            addForce(force, atoms.z, f3);
        }
    }
    STORE_ENERGY
}

KERNEL void computeAcceptorForces(GLOBAL mm_ulong* RESTRICT force, GLOBAL mixed* RESTRICT energyBuffer,
        GLOBAL const real4* RESTRICT posq, GLOBAL const int4* RESTRICT exclusions, GLOBAL const int4* RESTRICT donorAtoms,
        GLOBAL const int4* RESTRICT acceptorAtoms, real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX,
        real4 periodicBoxVecY, real4 periodicBoxVecZ PARAMETER_ARGUMENTS) {
    LOCAL real4 posBuffer[3*THREAD_BLOCK_SIZE];
    const int localSize = LOCAL_SIZE;
    for (int acceptorStart = 0; acceptorStart < NUM_ACCEPTORS; acceptorStart += GLOBAL_SIZE) {
        const int acceptorIndex = acceptorStart+GLOBAL_ID;
        real3 f1 = (real3) 0, f2 = (real3) 0, f3 = (real3) 0;
        int4 atoms = (int4) (-1, -1, -1, -1), exclusionIndices = (int4) (-1, -1, -1, -1);
        real4 a1 = (real4) 0, a2 = (real4) 0, a3 = (real4) 0;
        if (acceptorIndex < NUM_ACCEPTORS) {
            atoms = acceptorAtoms[acceptorIndex];
            a1 = loadPosition(posq, atoms.x);
            a2 = loadPosition(posq, atoms.y);
            a3 = loadPosition(posq, atoms.z);
#ifdef USE_EXCLUSIONS
            exclusionIndices = exclusions[acceptorIndex];
#endif
        }
        for (int donorStart = 0; donorStart < NUM_DONORS; donorStart += localSize) {
            SYNC_THREADS;
            const int blockSize = min(localSize, NUM_DONORS-donorStart);
            if (LOCAL_ID < blockSize) {
                int4 atoms2 = donorAtoms[donorStart+LOCAL_ID];
                posBuffer[3*LOCAL_ID] = loadPosition(posq, atoms2.x);
                posBuffer[3*LOCAL_ID+1] = loadPosition(posq, atoms2.y);
                posBuffer[3*LOCAL_ID+2] = loadPosition(posq, atoms2.z);
            }
            SYNC_THREADS;
            if (acceptorIndex < NUM_ACCEPTORS) {
                for (int index = 0; index < blockSize; index++) {
                    const int donorIndex = donorStart+index;
#ifdef USE_EXCLUSIONS
                    if (donorIndex == exclusionIndices.x || donorIndex == exclusionIndices.y ||
                            donorIndex == exclusionIndices.z || donorIndex == exclusionIndices.w)
                        continue;
#endif
                    real4 d1 = posBuffer[3*index];
                    real4 d2 = posBuffer[3*index+1];
                    real4 d3 = posBuffer[3*index+2];
                    real4 deltaD1A1 = delta(d1, a1, periodicBoxSize, invPeriodicBoxSize, periodicBoxVecX, periodicBoxVecY, periodicBoxVecZ);
#ifdef USE_CUTOFF
                    if (deltaD1A1.w >= CUTOFF_SQUARED)
                        continue;
#endif
                    COMPUTE_ACCEPTOR_FORCE
                }
            }
        }
        if (acceptorIndex < NUM_ACCEPTORS) {
            addForce(force, atoms.x, f1);
            addForce(force, atoms.y, f2);
            addForce(force, atoms.z, f3);
        }
    }
}
