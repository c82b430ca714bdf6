#define COMPUTING_EXCEPTIONS
/*
 * The HIPPO pair terms of the recorded exceptions (pairs with scaled
 * interactions), one exception per loop step. The pair body is inlined
 * below with the six scales of the exception. Forces and torques are added
 * as 64-bit fixed point (value x 2^32) to blocks of PADDED_NUM_ATOMS entries
 * (x, y, z); each work item adds its energy sum to its own energy entry.
 */

inline void addFixedPoint3(__global mm_ulong* restrict buffer, int atom, real3 value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
}

__kernel void computeNonbondedExceptions(__global mm_ulong* restrict forceBuffers, __global mixed* restrict energyBuffer,
        __global mm_ulong* restrict torqueBuffers, __global const real4* restrict posq, __global const int2* restrict exceptionAtoms,
        __global const real* restrict mmScale, __global const real* restrict dmScale, __global const real* restrict ddScale,
        __global const real* restrict dispScale, __global const real* restrict repScale, __global const real* restrict ctScale,
        __global const real* restrict coreCharge, __global const real* restrict valenceCharge, __global const real* restrict alpha,
        __global const real* restrict epsilon, __global const real* restrict damping, __global const real* restrict c6,
        __global const real* restrict pauliK, __global const real* restrict pauliQ, __global const real* restrict pauliAlpha,
        __global const real* restrict dipole, __global const real* restrict inducedDipole, __global const real* restrict qXX,
        __global const real* restrict qXY, __global const real* restrict qXZ, __global const real* restrict qYY,
        __global const real* restrict qYZ, __global const real* restrict extrapolatedDipole
#ifdef USE_CUTOFF
        , real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ
#endif
        ) {
    mixed energy = 0;
    for (int index = GLOBAL_ID; index < NUM_EXCEPTIONS; index += GLOBAL_SIZE) {
        const int2 atoms = exceptionAtoms[index];
        const int atom1 = atoms.x, atom2 = atoms.y;
        real3 delta = posq[atom2].xyz-posq[atom1].xyz;
#ifdef USE_PERIODIC
        APPLY_PERIODIC_TO_DELTA(delta)
#endif
        const real r2 = dot(delta, delta);
#ifdef USE_CUTOFF
        if (r2 >= CUTOFF_SQUARED)
            continue;
#endif
        const real coreCharge1 = coreCharge[atom1], coreCharge2 = coreCharge[atom2];
        const real valenceCharge1 = valenceCharge[atom1], valenceCharge2 = valenceCharge[atom2];
        const real alpha1 = alpha[atom1], alpha2 = alpha[atom2];
        const real epsilon1 = epsilon[atom1], epsilon2 = epsilon[atom2];
        const real damping1 = damping[atom1], damping2 = damping[atom2];
        const real c61 = c6[atom1], c62 = c6[atom2];
        const real pauliK1 = pauliK[atom1], pauliK2 = pauliK[atom2];
        const real pauliQ1 = pauliQ[atom1], pauliQ2 = pauliQ[atom2];
        const real pauliAlpha1 = pauliAlpha[atom1], pauliAlpha2 = pauliAlpha[atom2];
        const real3 dipole1 = (real3) (dipole[3*atom1], dipole[3*atom1+1], dipole[3*atom1+2]);
        const real3 dipole2 = (real3) (dipole[3*atom2], dipole[3*atom2+1], dipole[3*atom2+2]);
        const real3 inducedDipole1 = (real3) (inducedDipole[3*atom1], inducedDipole[3*atom1+1], inducedDipole[3*atom1+2]);
        const real3 inducedDipole2 = (real3) (inducedDipole[3*atom2], inducedDipole[3*atom2+1], inducedDipole[3*atom2+2]);
        const real qXX1 = qXX[atom1], qXX2 = qXX[atom2];
        const real qXY1 = qXY[atom1], qXY2 = qXY[atom2];
        const real qXZ1 = qXZ[atom1], qXZ2 = qXZ[atom2];
        const real qYY1 = qYY[atom1], qYY2 = qYY[atom2];
        const real qYZ1 = qYZ[atom1], qYZ2 = qYZ[atom2];
        const real multipoleMultipoleScale = mmScale[index];
        const real dipoleMultipoleScale = dmScale[index];
        const real dipoleDipoleScale = ddScale[index];
        const real repulsionScale = repScale[index];
        const real dispersionScale = dispScale[index];
        const real chargeTransferScale = ctScale[index];
        const real rInv = RSQRT(r2);
        const real r = r2*rInv;
        const bool isExcluded = false;
        const real interactionScale = 1;
        real3 tempForce = (real3) 0, tempTorque1 = (real3) 0, tempTorque2 = (real3) 0;
        real tempEnergy = 0;
        COMPUTE_INTERACTION
        (void) interactionScale;
        energy += tempEnergy;
        addFixedPoint3(forceBuffers, atom1, tempForce);
        addFixedPoint3(forceBuffers, atom2, -tempForce);
        addFixedPoint3(torqueBuffers, atom1, tempTorque1);
        addFixedPoint3(torqueBuffers, atom2, tempTorque2);
    }
    energyBuffer[GLOBAL_ID] += energy;
}
