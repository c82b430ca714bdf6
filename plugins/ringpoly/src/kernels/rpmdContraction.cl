/**
 * Ring-polymer contraction from NUM_COPIES beads to NUM_CONTRACTED_COPIES:
 * positions are interpolated by keeping the lowest normal modes, forces on
 * the contracted beads are spread back through the same modes and added to
 * the bead forces. Layouts and launch shape as in the ring-polymer program;
 * contracted arrays have the layout of the bead arrays for their beads.
 * Transform results are divided by the exact bead counts rather than
 * multiplied by rounded reciprocals, so that no systematic scale error enters.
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

/** The twiddle tables of the full (w1) and contracted (w2) transforms. */
DEVICE void fillTwiddleTables(LOCAL_ARG mixed2* w1, LOCAL_ARG mixed2* w2) {
    if (LOCAL_ID < NUM_COPIES) {
        const mixed angle = -2*((mixed) M_PI)*LOCAL_ID/NUM_COPIES;
        w1[LOCAL_ID] = make_mixed2(cos(angle), sin(angle));
    }
    if (LOCAL_ID < NUM_CONTRACTED_COPIES) {
        const mixed angle = -2*((mixed) M_PI)*LOCAL_ID/NUM_CONTRACTED_COPIES;
        w2[LOCAL_ID] = make_mixed2(cos(angle), sin(angle));
    }
}

/** Contracted bead positions: the NUM_CONTRACTED_COPIES lowest modes transformed back (the centroid for one bead). */
KERNEL void contractPositions(GLOBAL const mixed4* RESTRICT posq, GLOBAL mixed4* RESTRICT contracted) {
    const int blockStart = NUM_COPIES*(LOCAL_ID/NUM_COPIES);
    const int indexInBlock = LOCAL_ID-blockStart;
    LOCAL mixed3 q[2*THREAD_BLOCK_SIZE];
    LOCAL mixed3 temp[2*THREAD_BLOCK_SIZE];
    LOCAL mixed2 w1[NUM_COPIES];
    LOCAL mixed2 w2[NUM_CONTRACTED_COPIES];
    LOCAL_ARG mixed3* qreal = &q[blockStart];
    LOCAL_ARG mixed3* qimag = &q[blockStart+LOCAL_SIZE];
    fillTwiddleTables(w1, w2);
    SYNC_THREADS;
    const int numGroups = GLOBAL_SIZE/NUM_COPIES;
    for (int particle = GLOBAL_ID/NUM_COPIES; particle < NUM_ATOMS; particle += numGroups) {
        const mixed4 particlePosq = posq[particle+indexInBlock*PADDED_NUM_ATOMS];
        qreal[indexInBlock] = make_mixed3(particlePosq.x, particlePosq.y, particlePosq.z);
        qimag[indexInBlock] = make_mixed3(0, 0, 0);
        SYNC_THREADS;
        {
            LOCAL_ARG mixed2* w = w1;
            FFT_Q_FORWARD
        }
        if (NUM_CONTRACTED_COPIES > 1) {
            // Keep the lowest frequencies: the positive ones first, then the negative ones.
            const int start = (NUM_CONTRACTED_COPIES+1)/2;
            temp[indexInBlock] = qreal[indexInBlock];
            temp[indexInBlock+LOCAL_SIZE] = qimag[indexInBlock];
            SYNC_THREADS;
            if (indexInBlock < NUM_CONTRACTED_COPIES) {
                const int source = (indexInBlock < start ? indexInBlock : indexInBlock+(NUM_COPIES-NUM_CONTRACTED_COPIES));
                qreal[indexInBlock] = temp[source];
                qimag[indexInBlock] = temp[source+LOCAL_SIZE];
            }
            SYNC_THREADS;
            {
                LOCAL_ARG mixed2* w = w2;
                FFT_Q_BACKWARD
            }
        }
        if (indexInBlock < NUM_CONTRACTED_COPIES) {
            const mixed3 position = qreal[indexInBlock]/(mixed) NUM_COPIES;
            contracted[particle+indexInBlock*PADDED_NUM_ATOMS] = make_mixed4(position.x, position.y, position.z, particlePosq.w);
        }
        SYNC_THREADS;
    }
}

/** Spreads the forces of the contracted beads over all beads and adds them to the bead forces. */
KERNEL void contractForces(GLOBAL mm_long* RESTRICT force, GLOBAL const mm_long* RESTRICT contracted) {
    const int blockStart = NUM_COPIES*(LOCAL_ID/NUM_COPIES);
    const int indexInBlock = LOCAL_ID-blockStart;
    LOCAL mixed3 f[2*THREAD_BLOCK_SIZE];
    LOCAL mixed3 temp[2*THREAD_BLOCK_SIZE];
    LOCAL mixed2 w1[NUM_COPIES];
    LOCAL mixed2 w2[NUM_CONTRACTED_COPIES];
    LOCAL_ARG mixed3* freal = &f[blockStart];
    LOCAL_ARG mixed3* fimag = &f[blockStart+LOCAL_SIZE];
    fillTwiddleTables(w1, w2);
    SYNC_THREADS;
    const mixed forceScale = 1/(mixed) 0x100000000;
    const int numGroups = GLOBAL_SIZE/NUM_COPIES;
    for (int particle = GLOBAL_ID/NUM_COPIES; particle < NUM_ATOMS; particle += numGroups) {
        if (indexInBlock < NUM_CONTRACTED_COPIES) {
            const int forceIndex = particle+indexInBlock*3*PADDED_NUM_ATOMS;
            freal[indexInBlock] = make_mixed3(contracted[forceIndex]*forceScale, contracted[forceIndex+PADDED_NUM_ATOMS]*forceScale,
                    contracted[forceIndex+2*PADDED_NUM_ATOMS]*forceScale);
        }
        else
            freal[indexInBlock] = make_mixed3(0, 0, 0);
        fimag[indexInBlock] = make_mixed3(0, 0, 0);
        SYNC_THREADS;
        if (NUM_CONTRACTED_COPIES > 1) {
            LOCAL_ARG mixed2* w = w2;
            FFT_F_FORWARD
        }

        // Place the contracted modes among the full set; the modes beyond them are zero.
        const int start = (NUM_CONTRACTED_COPIES+1)/2;
        const int end = NUM_COPIES-NUM_CONTRACTED_COPIES+start;
        temp[indexInBlock] = freal[indexInBlock];
        temp[indexInBlock+LOCAL_SIZE] = fimag[indexInBlock];
        SYNC_THREADS;
        if (indexInBlock >= start) {
            if (indexInBlock < end) {
                freal[indexInBlock] = make_mixed3(0, 0, 0);
                fimag[indexInBlock] = make_mixed3(0, 0, 0);
            }
            else {
                freal[indexInBlock] = temp[indexInBlock-(NUM_COPIES-NUM_CONTRACTED_COPIES)];
                fimag[indexInBlock] = temp[indexInBlock-(NUM_COPIES-NUM_CONTRACTED_COPIES)+LOCAL_SIZE];
            }
        }
        SYNC_THREADS;
        {
            LOCAL_ARG mixed2* w = w1;
            FFT_F_BACKWARD
        }
        const int forceIndex = particle+indexInBlock*3*PADDED_NUM_ATOMS;
        const mixed3 spread = freal[indexInBlock]*(1/forceScale)/(mixed) NUM_CONTRACTED_COPIES;
        force[forceIndex] += (mm_long) spread.x;
        force[forceIndex+PADDED_NUM_ATOMS] += (mm_long) spread.y;
        force[forceIndex+2*PADDED_NUM_ATOMS] += (mm_long) spread.z;
        SYNC_THREADS;
    }
}
