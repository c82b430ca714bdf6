/**
 * Nose-Hoover chain thermostats: kinetic energies of the controlled
 * particles, the chain propagation, the velocity scaling and the heat-bath
 * energy. A chain state is one mixed2 per bead: x = position eta,
 * y = velocity xi. Chain type 0 controls atoms and the centre-of-mass motion
 * of pairs (kinetic energy and scale factor in x), chain type 1 the pairs'
 * relative motion (in y). Defines: BOLTZ, WORK_GROUP_SIZE, and for the
 * propagation BEGIN_YS_LOOP / END_YS_LOOP, a loop over the Yoshida-Suzuki
 * weights that declares `ys`.
 */

/**
 * Advance one chain over timeStep in numMTS sub-steps, each factorised with
 * the Yoshida-Suzuki weights, and leave the velocity scale factor of the
 * step in its slot of scaleFactor. One work item.
 */
KERNEL void propagateNoseHooverChain(GLOBAL mixed2* RESTRICT chainData, GLOBAL const mixed2* RESTRICT energySum,
        GLOBAL mixed2* RESTRICT scaleFactor, GLOBAL mixed* RESTRICT chainMasses, GLOBAL mixed* RESTRICT chainForces,
        int chainType, int chainLength, int numMTS, int numDOFs, float timeStep, mixed kT, float frequency) {
    const mixed kineticEnergy = (chainType == 0 ? energySum[0].x : energySum[0].y);
    if (kineticEnergy < 1e-8f)
        return;
    const mixed kineticEnergy2 = 2*kineticEnergy;
    const mixed mass = kT/((mixed) frequency*(mixed) frequency);
    for (int bead = 0; bead < chainLength; bead++)
        chainMasses[bead] = mass;
    chainMasses[0] *= numDOFs;
    const mixed h = (mixed) timeStep/numMTS;
    mixed scale = 1;
    chainForces[0] = (kineticEnergy2-numDOFs*kT)/chainMasses[0];
    for (int bead = 0; bead < chainLength-1; bead++)
        chainForces[bead+1] = (chainMasses[bead]*chainData[bead].y*chainData[bead].y-kT)/chainMasses[bead+1];
    for (int mts = 0; mts < numMTS; mts++) {
        BEGIN_YS_LOOP
            const mixed w = ys*h;
            chainData[chainLength-1].y += 0.5f*w*chainForces[chainLength-1];
            for (int bead = chainLength-2; bead >= 0; bead--) {
                const mixed a = exp(-0.25f*w*chainData[bead+1].y);
                chainData[bead].y = a*(a*chainData[bead].y+0.5f*w*chainForces[bead]);
            }
            scale *= exp(-w*chainData[0].y);
            for (int bead = 0; bead < chainLength; bead++)
                chainData[bead].x += chainData[bead].y*w;
            chainForces[0] = (scale*scale*kineticEnergy2-numDOFs*kT)/chainMasses[0];
            for (int bead = 0; bead < chainLength-1; bead++) {
                const mixed a = exp(-0.25f*w*chainData[bead+1].y);
                chainData[bead].y = a*(a*chainData[bead].y+0.5f*w*chainForces[bead]);
                chainForces[bead+1] = (chainMasses[bead]*chainData[bead].y*chainData[bead].y-kT)/chainMasses[bead+1];
            }
            chainData[chainLength-1].y += 0.5f*w*chainForces[chainLength-1];
        END_YS_LOOP
    }
    if (chainType == 0)
        scaleFactor[0].x = scale;
    else
        scaleFactor[0].y = scale;
}

/** Adds the chain's kinetic plus potential energy to heatBathEnergy[0]. One work item. */
KERNEL void computeHeatBathEnergy(GLOBAL mixed* RESTRICT heatBathEnergy, int chainLength, int numDOFs, mixed kT, float frequency,
        GLOBAL const mixed2* RESTRICT chainData) {
    mixed energy = 0;
    for (int bead = 0; bead < chainLength; bead++) {
        const mixed prefac = (bead == 0 ? (mixed) numDOFs : (mixed) 1);
        const mixed mass = prefac*kT/((mixed) frequency*(mixed) frequency);
        const mixed2 state = chainData[bead];
        energy += 0.5f*mass*state.y*state.y;
        energy += prefac*kT*state.x;
    }
    heatBathEnergy[0] += energy;
}

/** Per work item: (sum of 1/2 m v^2 over its listed atoms, 0). */
KERNEL void computeAtomsKineticEnergy(GLOBAL mixed2* RESTRICT energyBuffer, int numAtoms, GLOBAL const mixed4* RESTRICT velm,
        GLOBAL const int* RESTRICT atoms) {
    mixed energy = 0;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const mixed4 v = velm[atoms[index]];
        const mixed mass = (v.w == 0 ? (mixed) 0 : 1/v.w);
        energy += 0.5f*mass*(v.x*v.x+v.y*v.y+v.z*v.z);
    }
    energyBuffer[GLOBAL_ID] = make_mixed2(energy, 0);
}

/**
 * The masses (0 for a massless particle), centre-of-mass velocity and
 * relative velocity (particle 2 - particle 1) of a pair; returns the total
 * mass, 0 for a massless pair (whose velocities are then left unset).
 */
inline mixed pairMotion(mixed4 v1, mixed4 v2, mixed* m1, mixed* m2, mixed3* comVel, mixed3* relVel) {
    *m1 = (v1.w == 0 ? (mixed) 0 : 1/v1.w);
    *m2 = (v2.w == 0 ? (mixed) 0 : 1/v2.w);
    const mixed totalMass = *m1+*m2;
    if (totalMass == 0)
        return 0;
    *comVel = make_mixed3(*m1*v1.x+*m2*v2.x, *m1*v1.y+*m2*v2.y, *m1*v1.z+*m2*v2.z)/totalMass;
    *relVel = make_mixed3(v2.x-v1.x, v2.y-v1.y, v2.z-v1.z);
    return totalMass;
}

/** Per work item: adds (centre-of-mass, relative) kinetic energy of its pairs. */
KERNEL void computePairsKineticEnergy(GLOBAL mixed2* RESTRICT energyBuffer, int numPairs, GLOBAL const mixed4* RESTRICT velm,
        GLOBAL const int2* RESTRICT pairs) {
    mixed comEnergy = 0, relEnergy = 0;
    for (int index = GLOBAL_ID; index < numPairs; index += GLOBAL_SIZE) {
        mixed m1, m2;
        mixed3 comVel, relVel;
        const mixed totalMass = pairMotion(velm[pairs[index].x], velm[pairs[index].y], &m1, &m2, &comVel, &relVel);
        if (totalMass == 0)
            continue;
        comEnergy += 0.5f*totalMass*(comVel.x*comVel.x+comVel.y*comVel.y+comVel.z*comVel.z);
        relEnergy += 0.5f*m1*m2/totalMass*(relVel.x*relVel.x+relVel.y*relVel.y+relVel.z*relVel.z);
    }
    energyBuffer[GLOBAL_ID] += make_mixed2(comEnergy, relEnergy);
}

/** Sums the bufferSize entries of sumBuffer into result[0]: one work group of WORK_GROUP_SIZE items. */
KERNEL void reduceEnergyPair(GLOBAL const mixed2* RESTRICT sumBuffer, GLOBAL mixed2* RESTRICT result, int bufferSize) {
    LOCAL mixed2 tempBuffer[WORK_GROUP_SIZE];
    const unsigned int thread = LOCAL_ID;
    mixed2 sum = make_mixed2(0, 0);
    for (int index = thread; index < bufferSize; index += WORK_GROUP_SIZE)
        sum += sumBuffer[index];
    tempBuffer[thread] = sum;
    for (int i = 1; i < WORK_GROUP_SIZE; i *= 2) {
        SYNC_THREADS;
        if (thread%(i*2) == 0 && thread+i < WORK_GROUP_SIZE)
            tempBuffer[thread] += tempBuffer[thread+i];
    }
    if (thread == 0)
        result[0] = tempBuffer[0];
}

/** Scales the velocities of the listed atoms by scaleFactor[0].x. */
KERNEL void scaleAtomsVelocities(GLOBAL mixed2* RESTRICT scaleFactor, int numAtoms, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const int* RESTRICT atoms) {
    const mixed scale = scaleFactor[0].x;
    for (int index = GLOBAL_ID; index < numAtoms; index += GLOBAL_SIZE) {
        const int atom = atoms[index];
        mixed4 v = velm[atom];
        v.x *= scale;
        v.y *= scale;
        v.z *= scale;
        velm[atom] = v;
    }
}

/** Scales each pair's centre-of-mass velocity by scaleFactor[0].x and its relative velocity by scaleFactor[0].y. */
KERNEL void scalePairsVelocities(GLOBAL mixed2* RESTRICT scaleFactor, int numPairs, GLOBAL mixed4* RESTRICT velm,
        GLOBAL const int2* RESTRICT pairs) {
    const mixed comScale = scaleFactor[0].x;
    const mixed relScale = scaleFactor[0].y;
    for (int index = GLOBAL_ID; index < numPairs; index += GLOBAL_SIZE) {
        const int atom1 = pairs[index].x;
        const int atom2 = pairs[index].y;
        mixed4 v1 = velm[atom1];
        mixed4 v2 = velm[atom2];
        mixed m1, m2;
        mixed3 comVel, relVel;
        const mixed totalMass = pairMotion(v1, v2, &m1, &m2, &comVel, &relVel);
        if (totalMass == 0)
            continue;
        const mixed invTotalMass = 1/totalMass;
        const mixed3 new1 = comVel*comScale-relVel*(relScale*m2*invTotalMass);
        const mixed3 new2 = comVel*comScale+relVel*(relScale*m1*invTotalMass);
        if (v1.w != 0) {
            v1.x = new1.x;
            v1.y = new1.y;
            v1.z = new1.z;
            velm[atom1] = v1;
        }
        if (v2.w != 0) {
            v2.x = new2.x;
            v2.y = new2.y;
            v2.z = new2.z;
            velm[atom2] = v2;
        }
    }
}
