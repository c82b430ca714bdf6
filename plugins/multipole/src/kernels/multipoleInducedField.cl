/*
 * The field of the induced dipoles, the DIIS solver of mutual polarization
 * and the extrapolation of induced dipoles.
 *
 * The pair loop is the one of the fixed field: the engine's exclusion tiles
 * first, then every other tile; induced dipoles interact without covalent
 * scaling, so both loops treat every pair alike. Fields (and, for
 * extrapolated polarization, field gradients xx, yy, zz, xy, xz, yz at
 * 6 x atom + k) are 64-bit fixed point.
 *
 * DIIS storage: MAX_PREV_DIIS_DIPOLES sets of 3 x NUM_ATOMS values, set s at
 * s x 3 x NUM_ATOMS; the matrix element (i, j) at i + 20 j.
 *
 * With HIPPO defined the text holds only the extrapolation kernels of one
 * dipole set and the polarization energy; HIPPO's fields come from programs
 * of their own.
 */

#define WARPS_PER_GROUP (THREAD_BLOCK_SIZE/TILE_SIZE)
#define DIIS_GROUP_SIZE 64

#ifndef HIPPO
typedef struct {
    real4 posq;
    real3 field, fieldPolar, inducedDipole, inducedDipolePolar;
#ifdef EXTRAPOLATED_POLARIZATION
    real fieldGradient[6], fieldGradientPolar[6];
#endif
    float thole, damp;
#ifdef USE_GK
    real3 fieldS, fieldPolarS, inducedDipoleS, inducedDipolePolarS;
    real bornRadius;
#endif
} AtomData;

#ifdef USE_GK
#define GK_ARGS , inducedDipoleS, inducedDipolePolarS, bornRadii
#define GK_PARAMS , __global const real* restrict inducedDipoleS, __global const real* restrict inducedDipolePolarS, \
        __global const real* restrict bornRadii
#else
#define GK_ARGS
#define GK_PARAMS
#endif

inline AtomData loadAtomData(int atom, __global const real4* restrict posq, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const float2* restrict dampingAndThole GK_PARAMS) {
    AtomData data;
#ifdef USE_GK
    data.inducedDipoleS = (real3) (inducedDipoleS[3*atom], inducedDipoleS[3*atom+1], inducedDipoleS[3*atom+2]);
    data.inducedDipolePolarS = (real3) (inducedDipolePolarS[3*atom], inducedDipolePolarS[3*atom+1], inducedDipolePolarS[3*atom+2]);
    data.bornRadius = bornRadii[atom];
    data.fieldS = (real3) 0;
    data.fieldPolarS = (real3) 0;
#endif
    data.posq = posq[atom];
    data.inducedDipole = (real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]);
    data.inducedDipolePolar = (real3) (inducedDipolePolar[3*atom], inducedDipolePolar[3*atom+1], inducedDipolePolar[3*atom+2]);
    const float2 temp = dampingAndThole[atom];
    data.damp = temp.x;
    data.thole = temp.y;
    data.field = (real3) 0;
    data.fieldPolar = (real3) 0;
#ifdef EXTRAPOLATED_POLARIZATION
    for (int i = 0; i < 6; i++) {
        data.fieldGradient[i] = 0;
        data.fieldGradientPolar[i] = 0;
    }
#endif
    return data;
}

#ifdef EXTRAPOLATED_POLARIZATION
/* The field gradient (xx, yy, zz, xy, xz, yz) of a dipole at distance delta, times the sign. */
inline void addGradient(real gradient[6], real3 dipole, real3 delta, real s2, real s3, real sign) {
    const real k = dot(dipole, delta);
    gradient[0] += sign*(k*s3*delta.x*delta.x-(2*dipole.x*delta.x+k)*s2);
    gradient[1] += sign*(k*s3*delta.y*delta.y-(2*dipole.y*delta.y+k)*s2);
    gradient[2] += sign*(k*s3*delta.z*delta.z-(2*dipole.z*delta.z+k)*s2);
    gradient[3] += sign*(k*s3*delta.x*delta.y-(dipole.x*delta.y+dipole.y*delta.x)*s2);
    gradient[4] += sign*(k*s3*delta.x*delta.z-(dipole.x*delta.z+dipole.z*delta.x)*s2);
    gradient[5] += sign*(k*s3*delta.y*delta.z-(dipole.y*delta.z+dipole.z*delta.y)*s2);
}
#endif

/* Accumulates the fields (and gradients) of a pair with the radial factors s1, s2, s3 into both records. */
inline void addPairFields(AtomData* atom1, AtomData* atom2, real3 delta, real rr3, real rr5, real rr7) {
    atom1->field += rr3*atom2->inducedDipole+rr5*dot(delta, atom2->inducedDipole)*delta;
    atom1->fieldPolar += rr3*atom2->inducedDipolePolar+rr5*dot(delta, atom2->inducedDipolePolar)*delta;
    atom2->field += rr3*atom1->inducedDipole+rr5*dot(delta, atom1->inducedDipole)*delta;
    atom2->fieldPolar += rr3*atom1->inducedDipolePolar+rr5*dot(delta, atom1->inducedDipolePolar)*delta;
#ifdef USE_GK
    // The solvent dipoles feel the same damped vacuum field.
    atom1->fieldS += rr3*atom2->inducedDipoleS+rr5*dot(delta, atom2->inducedDipoleS)*delta;
    atom1->fieldPolarS += rr3*atom2->inducedDipolePolarS+rr5*dot(delta, atom2->inducedDipolePolarS)*delta;
    atom2->fieldS += rr3*atom1->inducedDipoleS+rr5*dot(delta, atom1->inducedDipoleS)*delta;
    atom2->fieldPolarS += rr3*atom1->inducedDipolePolarS+rr5*dot(delta, atom1->inducedDipolePolarS)*delta;
#endif
#ifdef EXTRAPOLATED_POLARIZATION
    addGradient(atom2->fieldGradient, atom1->inducedDipole, delta, rr5, rr7, -1);
    addGradient(atom2->fieldGradientPolar, atom1->inducedDipolePolar, delta, rr5, rr7, -1);
    addGradient(atom1->fieldGradient, atom2->inducedDipole, delta, rr5, rr7, 1);
    addGradient(atom1->fieldGradientPolar, atom2->inducedDipolePolar, delta, rr5, rr7, 1);
#endif
}

#ifdef USE_EWALD
/*
 * The Ewald-screened real-space induced fields of one pair within the cutoff,
 * delta = position 2 - position 1: the erfc-screened dipole field minus the
 * part the Thole damping removes. A damping product of 0 means undamped, as
 * in the other pair functions.
 */
inline void computeOneInteraction(AtomData* atom1, AtomData* atom2, real3 delta) {
    const real r2 = dot(delta, delta);
    if (r2 > CUTOFF_SQUARED)
        return;
    const real r = SQRT(r2);
    real bn[4];
    computeEwaldScreening(r, bn);
    const real bn1 = bn[1], bn2 = bn[2], bn3 = bn[3];
    const real rr1 = RECIP(r);
    const real rr2 = rr1*rr1;
    const real damp = (real) atom1->damp*atom2->damp;
    real u = 0, e = 0;
    if (damp != 0) {
        const real ratio = r/damp;
        u = -min(atom1->thole, atom2->thole)*ratio*ratio*ratio;
        e = EXP(u);
    }
    const real rr3 = rr1*rr2;
    const real s1 = e*rr3-bn1;
    const real s2 = bn2-3*(1-u)*e*rr3*rr2;
    const real s3 = bn3-15*(1-u+0.6f*u*u)*e*rr3*rr2*rr2;
    addPairFields(atom1, atom2, delta, s1, s2, s3);
}
#else
/* The induced fields of one pair, delta = position 2 - position 1, accumulated into both records. */
inline void computeOneInteraction(AtomData* atom1, AtomData* atom2, real3 delta) {
    const real rInv = RSQRT(dot(delta, delta));
    const real r = RECIP(rInv);
    const real rInv2 = rInv*rInv;
    real rr3 = -rInv*rInv2;
    real rr5 = -3*rr3*rInv2;
    real rr7 = 5*rr5*rInv2;
    const real damp = (real) atom1->damp*atom2->damp;
    real expdamp = 0, u = 0;
    if (damp != 0) {
        const real ratio = r/damp;
        u = ratio*ratio*ratio*min(atom1->thole, atom2->thole);
        expdamp = EXP(-u);
    }
    rr3 *= 1-expdamp;
    rr5 *= 1-(1+u)*expdamp;
    rr7 *= 1-(1+u+(3/(real) 5)*u*u)*expdamp;
    addPairFields(atom1, atom2, delta, rr3, rr5, rr7);
}
#endif

#ifdef USE_GK
/*
 * The reaction field G mu of the solvent dipoles, G = GK_FD (a10 + delta delta a11)
 * with the Kirkwood functions of the pair's Born radii; for an atom with
 * itself (delta = 0) only atom 1 gains it.
 */
inline void computeOneGkInteraction(AtomData* atom1, AtomData* atom2, real3 delta, bool self) {
    const real r2 = dot(delta, delta);
    const real rb2 = atom1->bornRadius*atom2->bornRadius;
    const real expterm = EXP(-r2/(GK_C*rb2));
    const real gf2 = 1/(r2+rb2*expterm);
    const real gf = SQRT(gf2);
    const real gf3 = gf2*gf, gf5 = gf3*gf2;
    const real a10 = -GK_FD*gf3;
    const real a11 = GK_FD*3*(1-expterm/GK_C)*gf5;
    atom1->fieldS += a10*atom2->inducedDipoleS+(a11*dot(delta, atom2->inducedDipoleS))*delta;
    atom1->fieldPolarS += a10*atom2->inducedDipolePolarS+(a11*dot(delta, atom2->inducedDipolePolarS))*delta;
    if (!self) {
        atom2->fieldS += a10*atom1->inducedDipoleS+(a11*dot(delta, atom1->inducedDipoleS))*delta;
        atom2->fieldPolarS += a10*atom1->inducedDipolePolarS+(a11*dot(delta, atom1->inducedDipolePolarS))*delta;
    }
}
#endif

inline void saveAtomData(__global mm_ulong* restrict field, __global mm_ulong* restrict fieldPolar,
#ifdef EXTRAPOLATED_POLARIZATION
        __global mm_ulong* restrict fieldGradient, __global mm_ulong* restrict fieldGradientPolar,
#endif
#ifdef USE_GK
        __global mm_ulong* restrict fieldS, __global mm_ulong* restrict fieldPolarS,
#endif
        int atom, AtomData data) {
    addVectorToBuffer(field, atom, data.field);
    addVectorToBuffer(fieldPolar, atom, data.fieldPolar);
#ifdef USE_GK
    addVectorToBuffer(fieldS, atom, data.fieldS);
    addVectorToBuffer(fieldPolarS, atom, data.fieldPolarS);
#endif
#ifdef EXTRAPOLATED_POLARIZATION
    for (int i = 0; i < 6; i++) {
        ATOMIC_ADD(&fieldGradient[6*atom+i], (mm_ulong) realToFixedPoint(data.fieldGradient[i]));
        ATOMIC_ADD(&fieldGradientPolar[6*atom+i], (mm_ulong) realToFixedPoint(data.fieldGradientPolar[i]));
    }
#endif
}

#ifdef EXTRAPOLATED_POLARIZATION
#define SAVE_ATOM_DATA(atom, data) saveAtomData(field, fieldPolar, fieldGradient, fieldGradientPolar, atom, data)
#elif defined(USE_GK)
#define SAVE_ATOM_DATA(atom, data) saveAtomData(field, fieldPolar, fieldS, fieldPolarS, atom, data)
#else
#define SAVE_ATOM_DATA(atom, data) saveAtomData(field, fieldPolar, atom, data)
#endif

__kernel __attribute__((reqd_work_group_size(THREAD_BLOCK_SIZE, 1, 1)))
void computeInducedField(__global mm_ulong* restrict field, __global mm_ulong* restrict fieldPolar,
        __global const real4* restrict posq, __global const int2* restrict exclusionTiles,
        __global const real* restrict inducedDipole, __global const real* restrict inducedDipolePolar,
        unsigned int startTileIndex, unsigned int numTileIndices, NEIGHBOR_LIST_ARGS
#ifdef USE_GK
        __global mm_ulong* restrict fieldS, __global mm_ulong* restrict fieldPolarS, __global const real* restrict inducedDipoleS,
        __global const real* restrict inducedDipolePolarS, __global const real* restrict bornRadii,
#endif
#ifdef EXTRAPOLATED_POLARIZATION
        __global mm_ulong* restrict fieldGradient, __global mm_ulong* restrict fieldGradientPolar,
#endif
        __global const float2* restrict dampingAndThole) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local AtomData localData[THREAD_BLOCK_SIZE];
    __local unsigned int atomIndices[THREAD_BLOCK_SIZE];

    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x, y = tileIndices.y;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        AtomData data = loadAtomData(atom1, posq, inducedDipole, inducedDipolePolar, dampingAndThole GK_ARGS);
        if (x == y) {
            localData[get_local_id(0)] = data;
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                AtomData partner = localData[tbx+j];
                const unsigned int atom2 = y*TILE_SIZE+j;
                if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(&data, &partner, delta);
                }
#ifdef USE_GK
                // The reaction field includes each atom's own.
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS)
                    computeOneGkInteraction(&data, &partner, (atom1 == atom2 ? (real3) 0 : partner.posq.xyz-data.posq.xyz), true);
#endif
            }
            SYNC_WARPS;
        }
        else {
            localData[get_local_id(0)] = loadAtomData(y*TILE_SIZE+tgx, posq, inducedDipole, inducedDipolePolar, dampingAndThole GK_ARGS);
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+tj;
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    AtomData partner = localData[tbx+tj];
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(&data, &partner, delta);
#ifdef USE_GK
                    computeOneGkInteraction(&data, &partner, delta, false);
#endif
                    localData[tbx+tj] = partner;
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        SAVE_ATOM_DATA(atom1, data);
        if (x != y)
            SAVE_ATOM_DATA(y*TILE_SIZE+tgx, localData[get_local_id(0)]);
        SYNC_WARPS;
    }

    FOR_EACH_OTHER_TILE
        AtomData data = loadAtomData(atom1, posq, inducedDipole, inducedDipolePolar, dampingAndThole GK_ARGS);
        localData[get_local_id(0)] = loadAtomData(partnerAtom, posq, inducedDipole, inducedDipolePolar, dampingAndThole GK_ARGS);
        atomIndices[get_local_id(0)] = listedAtom;
        SYNC_WARPS;
        unsigned int tj = tgx;
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = atomIndices[tbx+tj];
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                AtomData partner = localData[tbx+tj];
                PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                computeOneInteraction(&data, &partner, delta);
#ifdef USE_GK
                computeOneGkInteraction(&data, &partner, delta, false);
#endif
                localData[tbx+tj] = partner;
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        SAVE_ATOM_DATA(atom1, data);
        SAVE_ATOM_DATA(partnerAtom, localData[get_local_id(0)]);
        SYNC_WARPS;
    }
}

#ifdef MUTUAL_POLARIZATION
/*
 * New dipoles alpha x (fixed field + induced field) stored into the history,
 * their change from the current dipoles into the error history, and each work
 * group's sums of squared changes (d, p) into errors. Launched with work
 * groups of DIIS_GROUP_SIZE.
 */
__kernel __attribute__((reqd_work_group_size(DIIS_GROUP_SIZE, 1, 1)))
void recordInducedDipolesForDIIS(__global const mm_long* restrict fixedField, __global const mm_long* restrict fixedFieldPolar,
        __global const float* restrict polarizability, __global float2* restrict errors, __global real* restrict prevErrors,
        __global real* restrict matrix, __global const mm_long* restrict fixedFieldS, __global const mm_long* restrict inducedField,
        __global const mm_long* restrict inducedFieldPolar, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global real* restrict prevDipoles, __global real* restrict prevDipolesPolar,
        int iteration, int isGK) {
    __local real buffer[2*DIIS_GROUP_SIZE];
    const real fieldScale = 1/(real) 0x100000000;
    const int set = min(iteration, MAX_PREV_DIIS_DIPOLES-1);
    real sumErrors = 0, sumPolarErrors = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real scale = polarizability[atom]*fieldScale;
        for (int c = 0; c < 3; c++) {
            const int index = 3*atom+c;
            if (iteration >= MAX_PREV_DIIS_DIPOLES) {
                for (int i = 1; i < MAX_PREV_DIIS_DIPOLES; i++) {
                    prevDipoles[(i-1)*3*NUM_ATOMS+index] = prevDipoles[i*3*NUM_ATOMS+index];
                    prevDipolesPolar[(i-1)*3*NUM_ATOMS+index] = prevDipolesPolar[i*3*NUM_ATOMS+index];
                    if (!isGK)
                        prevErrors[(i-1)*3*NUM_ATOMS+index] = prevErrors[i*3*NUM_ATOMS+index];
                }
            }
            const int fieldIndex = atom+c*PADDED_NUM_ATOMS;
            mm_long solvent = (isGK ? fixedFieldS[fieldIndex] : 0);
            const real newDipole = scale*(fixedField[fieldIndex]+solvent+inducedField[fieldIndex]);
            const real newDipolePolar = scale*(fixedFieldPolar[fieldIndex]+solvent+inducedFieldPolar[fieldIndex]);
            prevDipoles[set*3*NUM_ATOMS+index] = newDipole;
            prevDipolesPolar[set*3*NUM_ATOMS+index] = newDipolePolar;
            const real error = newDipole-inducedDipole[index];
            const real polarError = newDipolePolar-inducedDipolePolar[index];
            if (!isGK)
                prevErrors[set*3*NUM_ATOMS+index] = error;
            sumErrors += error*error;
            sumPolarErrors += polarError*polarError;
        }
    }
    const int lid = get_local_id(0);
    buffer[2*lid] = sumErrors;
    buffer[2*lid+1] = sumPolarErrors;
    for (int offset = 1; offset < DIIS_GROUP_SIZE; offset *= 2) {
        barrier(CLK_LOCAL_MEM_FENCE);
        if (lid+offset < DIIS_GROUP_SIZE && (lid & (2*offset-1)) == 0) {
            buffer[2*lid] += buffer[2*(lid+offset)];
            buffer[2*lid+1] += buffer[2*(lid+offset)+1];
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0)
        errors[get_group_id(0)] = (float2) ((float) buffer[0], (float) buffer[1]);
    if (iteration >= MAX_PREV_DIIS_DIPOLES && !isGK && get_group_id(0) == 0) {
        // The matrix of the shifted history: entry (a, b) takes entry (a+1, b+1).
        for (int a = 0; a < MAX_PREV_DIIS_DIPOLES-1; a++) {
            for (int b = lid; b < MAX_PREV_DIIS_DIPOLES-1; b += DIIS_GROUP_SIZE)
                matrix[a+MAX_PREV_DIIS_DIPOLES*b] = matrix[(a+1)+MAX_PREV_DIIS_DIPOLES*(b+1)];
            barrier(CLK_GLOBAL_MEM_FENCE);
        }
    }
}

/* Row and column min(iteration, 19) of the matrix of error dot products. */
__kernel void computeDIISMatrix(__global const real* restrict prevErrors, int iteration, __global real* restrict matrix) {
    __local real buffer[512];
    const int j = min(iteration, MAX_PREV_DIIS_DIPOLES-1);
    const int lid = get_local_id(0);
    const int localSize = get_local_size(0);
    const int numGroups = get_num_groups(0);
    for (int i = get_group_id(0); i <= j; i += numGroups) {
        real sum = 0;
        for (int index = lid; index < 3*NUM_ATOMS; index += localSize)
            sum += prevErrors[i*3*NUM_ATOMS+index]*prevErrors[j*3*NUM_ATOMS+index];
        buffer[lid] = sum;
        for (int offset = 1; offset < localSize; offset *= 2) {
            barrier(CLK_LOCAL_MEM_FENCE);
            if (lid+offset < localSize && (lid & (2*offset-1)) == 0)
                buffer[lid] += buffer[lid+offset];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        if (lid == 0) {
            matrix[i+MAX_PREV_DIIS_DIPOLES*j] = buffer[0];
            if (i != j)
                matrix[j+MAX_PREV_DIIS_DIPOLES*i] = buffer[0];
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
}

/*
 * The DIIS weights: the linear system of the error matrix bordered by the
 * constraint that the weights sum to 1, scaled by the mean magnitude of the
 * matrix entries, solved by LU decomposition with partial pivoting. One work
 * group; work item 0 solves.
 */
__kernel void solveDIISMatrix(int iteration, __global const real* restrict matrix, __global float* restrict coefficients) {
    __local real b[MAX_PREV_DIIS_DIPOLES+1][MAX_PREV_DIIS_DIPOLES+1];
    __local int piv[MAX_PREV_DIIS_DIPOLES+1];
    __local real x[MAX_PREV_DIIS_DIPOLES+1];
    if (get_local_id(0) != 0)
        return;
    if (iteration == 0) {
        coefficients[0] = 1;
        return;
    }
    const int numPrev = min(iteration+1, MAX_PREV_DIIS_DIPOLES);
    const int rank = numPrev+1;
    for (int i = 0; i < numPrev; i++)
        for (int j = 0; j < numPrev; j++)
            b[i+1][j+1] = matrix[i+MAX_PREV_DIIS_DIPOLES*j];
    for (int i = 0; i < rank; i++) {
        b[i][0] = -1;
        piv[i] = i;
    }
    real mean = 0;
    for (int i = 0; i < numPrev; i++)
        for (int j = 0; j < numPrev; j++)
            mean += fabs(b[i+1][j+1]);
    mean /= numPrev*numPrev;
    b[0][0] = 0;
    for (int i = 1; i < rank; i++)
        b[0][i] = -mean;

    for (int j = 0; j < rank; j++) {
        for (int i = 0; i < rank; i++) {
            const int kmax = min(i, j);
            real s = 0;
            for (int k = 0; k < kmax; k++)
                s += b[i][k]*b[k][j];
            b[i][j] -= s;
        }
        int p = j;
        for (int i = j+1; i < rank; i++)
            if (fabs(b[i][j]) > fabs(b[p][j]))
                p = i;
        if (p != j) {
            for (int k = 0; k < rank; k++) {
                const real t = b[p][k];
                b[p][k] = b[j][k];
                b[j][k] = t;
            }
            const int t = piv[p];
            piv[p] = piv[j];
            piv[j] = t;
        }
        if (b[j][j] != 0)
            for (int i = j+1; i < rank; i++)
                b[i][j] /= b[j][j];
    }
    for (int i = 0; i < rank; i++)
        if (b[i][i] == 0) {
            // Singular: the newest stored dipoles alone.
            for (int k = 0; k < numPrev; k++)
                coefficients[k] = (k == numPrev-1 ? 1 : 0);
            return;
        }
    for (int i = 0; i < rank; i++)
        x[i] = (piv[i] == 0 ? -1 : 0);
    for (int k = 0; k < rank; k++)
        for (int i = k+1; i < rank; i++)
            x[i] -= x[k]*b[i][k];
    for (int k = rank-1; k >= 0; k--) {
        x[k] /= b[k][k];
        for (int i = 0; i < k; i++)
            x[i] -= x[k]*b[i][k];
    }
    for (int i = 0; i < numPrev; i++)
        coefficients[i] = (float) (x[i+1]*mean);
}

/* The induced dipoles as the weighted sum of the stored dipole sets. */
__kernel void updateInducedFieldByDIIS(__global real* restrict inducedDipole, __global real* restrict inducedDipolePolar,
        __global const real* restrict prevDipoles, __global const real* restrict prevDipolesPolar,
        __global const float* restrict coefficients, int numPrev) {
    for (int index = get_global_id(0); index < 3*NUM_ATOMS; index += get_global_size(0)) {
        real sum = 0, sumPolar = 0;
        for (int i = 0; i < numPrev; i++) {
            sum += coefficients[i]*prevDipoles[i*3*NUM_ATOMS+index];
            sumPolar += coefficients[i]*prevDipolesPolar[i*3*NUM_ATOMS+index];
        }
        inducedDipole[index] = sum;
        inducedDipolePolar[index] = sumPolar;
    }
}
#endif
#endif

#ifdef EXTRAPOLATED_POLARIZATION
/* Order 0 of the extrapolation: the current (direct) dipoles; the gradient accumulators zeroed. */
__kernel void initExtrapolatedDipoles(__global const real* restrict inducedDipole, __global real* restrict extrapolatedDipole,
        __global const real* restrict inducedDipolePolar, __global real* restrict extrapolatedDipolePolar,
        __global mm_long* restrict inducedDipoleFieldGradient, __global mm_long* restrict inducedDipoleFieldGradientPolar) {
    for (int index = get_global_id(0); index < 3*NUM_ATOMS; index += get_global_size(0)) {
        extrapolatedDipole[index] = inducedDipole[index];
        extrapolatedDipolePolar[index] = inducedDipolePolar[index];
    }
    for (int index = get_global_id(0); index < 6*NUM_ATOMS; index += get_global_size(0)) {
        inducedDipoleFieldGradient[index] = 0;
        inducedDipoleFieldGradientPolar[index] = 0;
    }
}

/* Order `order`: alpha times the field of the previous order's dipoles; the field gradients of that order kept. */
__kernel void iterateExtrapolatedDipoles(int order, __global real* restrict inducedDipole, __global real* restrict extrapolatedDipole,
        __global const mm_long* restrict inducedDipoleField, __global real* restrict inducedDipolePolar,
        __global real* restrict extrapolatedDipolePolar, __global const mm_long* restrict inducedDipoleFieldPolar,
        __global const mm_long* restrict inducedDipoleFieldGradient, __global const mm_long* restrict inducedDipoleFieldGradientPolar,
        __global real* restrict extrapolatedDipoleFieldGradient, __global real* restrict extrapolatedDipoleFieldGradientPolar,
        __global const float* restrict polarizability) {
    const real fieldScale = 1/(real) 0x100000000;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real scale = polarizability[atom]*fieldScale;
        for (int c = 0; c < 3; c++) {
            const real d = scale*inducedDipoleField[atom+c*PADDED_NUM_ATOMS];
            const real p = scale*inducedDipoleFieldPolar[atom+c*PADDED_NUM_ATOMS];
            inducedDipole[3*atom+c] = d;
            inducedDipolePolar[3*atom+c] = p;
            extrapolatedDipole[order*3*NUM_ATOMS+3*atom+c] = d;
            extrapolatedDipolePolar[order*3*NUM_ATOMS+3*atom+c] = p;
        }
        for (int k = 0; k < 6; k++) {
            extrapolatedDipoleFieldGradient[6*((order-1)*NUM_ATOMS+atom)+k] = fieldScale*inducedDipoleFieldGradient[6*atom+k];
            extrapolatedDipoleFieldGradientPolar[6*((order-1)*NUM_ATOMS+atom)+k] = fieldScale*inducedDipoleFieldGradientPolar[6*atom+k];
        }
    }
}

/* The induced dipoles as the sum over orders weighted by EXTRAPOLATION_COEFFICIENTS_SUM. */
__kernel void computeExtrapolatedDipoles(__global real* restrict inducedDipole, __global const real* restrict extrapolatedDipole,
        __global real* restrict inducedDipolePolar, __global const real* restrict extrapolatedDipolePolar) {
    const real coeff[] = {EXTRAPOLATION_COEFFICIENTS_SUM};
    for (int index = get_global_id(0); index < 3*NUM_ATOMS; index += get_global_size(0)) {
        real sum = 0, sumPolar = 0;
        for (int order = 0; order < MAX_EXTRAPOLATION_ORDER; order++) {
            sum += coeff[order]*extrapolatedDipole[order*3*NUM_ATOMS+index];
            sumPolar += coeff[order]*extrapolatedDipolePolar[order*3*NUM_ATOMS+index];
        }
        inducedDipole[index] = sum;
        inducedDipolePolar[index] = sumPolar;
    }
}
#endif

#ifdef HIPPO
/*
 * HIPPO's extrapolated dipoles: one dipole set, a real polarizability and no
 * field gradients (HIPPO forms the extrapolation force from the stored
 * potentials of each order instead).
 */

/* Order 0 of the extrapolation: the current (direct) dipoles. */
__kernel void initExtrapolatedDipoles(__global const real* restrict inducedDipole, __global real* restrict extrapolatedDipole) {
    for (int index = get_global_id(0); index < 3*NUM_ATOMS; index += get_global_size(0))
        extrapolatedDipole[index] = inducedDipole[index];
}

/* Order `order`: alpha times the field of the previous order's dipoles, into the dipoles and their iterate. */
__kernel void iterateExtrapolatedDipoles(int order, __global real* restrict inducedDipole, __global real* restrict extrapolatedDipole,
        __global const mm_long* restrict inducedDipoleField, __global const real* restrict polarizability) {
    const real fieldScale = 1/(real) 0x100000000;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real scale = polarizability[atom]*fieldScale;
        for (int c = 0; c < 3; c++) {
            const real d = scale*inducedDipoleField[atom+c*PADDED_NUM_ATOMS];
            inducedDipole[3*atom+c] = d;
            extrapolatedDipole[order*3*NUM_ATOMS+3*atom+c] = d;
        }
    }
}

/* The induced dipoles as the sum over orders weighted by EXTRAPOLATION_COEFFICIENTS_SUM. */
__kernel void computeExtrapolatedDipoles(__global real* restrict inducedDipole, __global const real* restrict extrapolatedDipole) {
    const real coeff[] = {EXTRAPOLATION_COEFFICIENTS_SUM};
    for (int index = get_global_id(0); index < 3*NUM_ATOMS; index += get_global_size(0)) {
        real sum = 0;
        for (int order = 0; order < MAX_EXTRAPOLATION_ORDER; order++)
            sum += coeff[order]*extrapolatedDipole[order*3*NUM_ATOMS+index];
        inducedDipole[index] = sum;
    }
}

/*
 * The polarization energy -1/2 sum_i mu0_i . mu_i / alpha_i of the direct
 * dipoles mu0 (iterate 0, alpha times the permanent field) against the final
 * dipoles; atoms without polarizability have no dipoles and add nothing.
 * Each work item adds its atoms' sum to its own energy-buffer entry.
 */
__kernel void computePolarizationEnergy(__global mixed* restrict energyBuffer, __global const real* restrict inducedDipole,
        __global const real* restrict extrapolatedDipole, __global const real* restrict polarizability) {
    mixed energy = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real alpha = polarizability[atom];
        if (alpha == 0)
            continue;
        real sum = 0;
        for (int c = 0; c < 3; c++)
            sum += extrapolatedDipole[3*atom+c]*inducedDipole[3*atom+c];
        energy += -(ENERGY_SCALE_FACTOR/2)*sum/alpha;
    }
    energyBuffer[get_global_id(0)] += energy;
}
#endif

#if defined(EXTRAPOLATED_POLARIZATION) || defined(HIPPO)

/* The force from the dependence of the extrapolated dipoles on the positions. One work item per atom. */
__kernel void addExtrapolatedFieldGradientToForce(__global mm_long* restrict forceBuffers,
        __global const real* restrict extrapolatedDipole, __global const real* restrict extrapolatedDipolePolar,
        __global const real* restrict extrapolatedDipoleFieldGradient, __global const real* restrict extrapolatedDipoleFieldGradientPolar) {
    const real coeff[] = {EXTRAPOLATION_COEFFICIENTS_SUM};
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        real3 f = (real3) 0;
        for (int l = 0; l < MAX_EXTRAPOLATION_ORDER-1; l++) {
            const int dipoleBase = l*3*NUM_ATOMS+3*atom;
            const real3 d = (real3) (extrapolatedDipole[dipoleBase], extrapolatedDipole[dipoleBase+1], extrapolatedDipole[dipoleBase+2]);
            const real3 p = (real3) (extrapolatedDipolePolar[dipoleBase], extrapolatedDipolePolar[dipoleBase+1],
                    extrapolatedDipolePolar[dipoleBase+2]);
            for (int m = 0; m < MAX_EXTRAPOLATION_ORDER-1-l; m++) {
                const int gradientBase = 6*(m*NUM_ATOMS+atom);
                const real s = 0.5f*coeff[l+m+1]*ENERGY_SCALE_FACTOR;
                __global const real* g = &extrapolatedDipoleFieldGradient[gradientBase];
                __global const real* h = &extrapolatedDipoleFieldGradientPolar[gradientBase];
                f.x += s*(h[0]*d.x+h[3]*d.y+h[4]*d.z)+s*(g[0]*p.x+g[3]*p.y+g[4]*p.z);
                f.y += s*(h[3]*d.x+h[1]*d.y+h[5]*d.z)+s*(g[3]*p.x+g[1]*p.y+g[5]*p.z);
                f.z += s*(h[4]*d.x+h[5]*d.y+h[2]*d.z)+s*(g[4]*p.x+g[5]*p.y+g[2]*p.z);
            }
        }
        forceBuffers[atom] += realToFixedPoint(f.x);
        forceBuffers[atom+PADDED_NUM_ATOMS] += realToFixedPoint(f.y);
        forceBuffers[atom+2*PADDED_NUM_ATOMS] += realToFixedPoint(f.z);
    }
}
#endif
