// Collective-variable force: the outer state copied into the inner context,
// each variable's inner forces copied out in outer atom order, and the outer
// forces incremented by sum_k dE/dV_k times the forces of variable k.
// The host fills in the argument list of addForces (a force array and its
// dE/dV per variable) and the increments of its loop body.

/** The outer positions and velocities into the inner context; each keeps its own charge and inverse mass. */
KERNEL void copyState(GLOBAL real4* RESTRICT posq, GLOBAL real4* RESTRICT innerPosq,
#ifdef USE_MIXED_PRECISION
        GLOBAL real4* RESTRICT posqCorrection, GLOBAL real4* RESTRICT innerPosqCorrection,
#endif
        GLOBAL mixed4* RESTRICT velm, GLOBAL mixed4* RESTRICT innerVelm, GLOBAL const int* RESTRICT atomOrder,
        GLOBAL const int* RESTRICT innerInvAtomOrder, int numAtoms) {
    for (int i = GLOBAL_ID; i < numAtoms; i += GLOBAL_SIZE) {
        int index = innerInvAtomOrder[atomOrder[i]];
        real4 p = posq[i];
        innerPosq[index] = (real4) (p.x, p.y, p.z, innerPosq[index].w);
#ifdef USE_MIXED_PRECISION
        innerPosqCorrection[index] = posqCorrection[i];
#endif
        mixed4 v = velm[i];
        innerVelm[index] = (mixed4) (v.x, v.y, v.z, innerVelm[index].w);
    }
}

/** One variable's inner forces, stored (not added) at the outer positions of their atoms. */
KERNEL void copyForces(GLOBAL mm_long* RESTRICT forces, GLOBAL const int* RESTRICT invAtomOrder,
        GLOBAL const mm_long* RESTRICT innerForces, GLOBAL const int* RESTRICT innerAtomOrder, int numAtoms,
        int paddedNumAtoms) {
    for (int i = GLOBAL_ID; i < numAtoms; i += GLOBAL_SIZE) {
        int index = invAtomOrder[innerAtomOrder[i]];
        forces[index] = innerForces[i];
        forces[index+paddedNumAtoms] = innerForces[i+paddedNumAtoms];
        forces[index+2*paddedNumAtoms] = innerForces[i+2*paddedNumAtoms];
    }
}

KERNEL void addForces(GLOBAL mm_long* RESTRICT forces, int bufferSize PARAMETER_ARGUMENTS) {
    for (int i = GLOBAL_ID; i < bufferSize; i += GLOBAL_SIZE) {
        ADD_FORCES
    }
}
