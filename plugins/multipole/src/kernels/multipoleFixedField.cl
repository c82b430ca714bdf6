/*
 * The field of the permanent multipoles at every atom, without cutoff: once
 * scaled for the direct dipoles (field) and once for the polar dipoles
 * (fieldPolar), Thole-damped, accumulated in 64-bit fixed point.
 *
 * Tiles: a warp of TILE_SIZE work items handles one pair of atom blocks;
 * lane tgx owns atom x*32 + tgx and the warp keeps the block y atoms in its
 * 32 entries of localData. First the nonbonded engine's exclusion tiles
 * (scale factors from the covalent and polarization-group masks), then every
 * other tile with all scale factors 1. Every loop and branch that contains
 * SYNC_WARPS depends only on values shared by the whole warp.
 */

#define WARPS_PER_GROUP (THREAD_BLOCK_SIZE/TILE_SIZE)

typedef struct {
    real4 posq;
    real3 field, fieldPolar, dipole;
#ifdef INCLUDE_QUADRUPOLES
    real quadrupoleXX, quadrupoleXY, quadrupoleXZ, quadrupoleYY, quadrupoleYZ, quadrupoleZZ;
#endif
    float thole, damp;
#ifdef USE_GK
    real3 gkField;
    real bornRadius;
#endif
} AtomData;

#ifdef USE_GK
#define GK_ARGS , bornRadii
#define GK_PARAMS , __global const real* restrict bornRadii
#else
#define GK_ARGS
#define GK_PARAMS
#endif

inline AtomData loadAtomData(int atom, __global const real4* restrict posq, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, __global const float2* restrict dampingAndThole GK_PARAMS) {
    AtomData data;
#ifdef USE_GK
    data.gkField = (real3) 0;
    data.bornRadius = bornRadii[atom];
#endif
    data.posq = posq[atom];
    data.dipole = (real3) (labFrameDipole[3*atom], labFrameDipole[3*atom+1], labFrameDipole[3*atom+2]);
#ifdef INCLUDE_QUADRUPOLES
    data.quadrupoleXX = labFrameQuadrupole[5*atom];
    data.quadrupoleXY = labFrameQuadrupole[5*atom+1];
    data.quadrupoleXZ = labFrameQuadrupole[5*atom+2];
    data.quadrupoleYY = labFrameQuadrupole[5*atom+3];
    data.quadrupoleYZ = labFrameQuadrupole[5*atom+4];
    data.quadrupoleZZ = -(data.quadrupoleXX+data.quadrupoleYY);
#endif
    const float2 temp = dampingAndThole[atom];
    data.damp = temp.x;
    data.thole = temp.y;
    data.field = (real3) 0;
    data.fieldPolar = (real3) 0;
    return data;
}

/* The quadrupole of an atom applied to a vector (zero without quadrupoles). */
inline real3 quadrupoleTimes(AtomData atom, real3 v) {
#ifdef INCLUDE_QUADRUPOLES
    return (real3) (atom.quadrupoleXX*v.x+atom.quadrupoleXY*v.y+atom.quadrupoleXZ*v.z,
                    atom.quadrupoleXY*v.x+atom.quadrupoleYY*v.y+atom.quadrupoleYZ*v.z,
                    atom.quadrupoleXZ*v.x+atom.quadrupoleYZ*v.y+atom.quadrupoleZZ*v.z);
#else
    return (real3) 0;
#endif
}

#ifdef USE_EWALD
/*
 * The Ewald-screened real-space fields of one pair within the cutoff (zero
 * beyond it), delta = position 2 - position 1: the erfc-screened field minus
 * the part the scale factors and Thole damping remove, fields[0] and [1] at
 * atom 1 (direct, polar), fields[2] and [3] at atom 2.
 */
inline void computeOneInteraction(AtomData atom1, AtomData atom2, real3 delta, real dScale, real pScale, real3 fields[4]) {
    const real r2 = dot(delta, delta);
    if (r2 > CUTOFF_SQUARED) {
        for (int i = 0; i < 4; i++)
            fields[i] = (real3) 0;
        return;
    }
    const real r = SQRT(r2);
    real bn[4];
    computeEwaldScreening(r, bn);
    const real bn1 = bn[1], bn2 = bn[2], bn3 = bn[3];
    const real rr1 = RECIP(r);
    const real rr2 = rr1*rr1;
    real s3 = 1, s5 = 1, s7 = 1;
    const real damp = (real) atom1.damp*atom2.damp;
    if (damp != 0) {
        const real ratio = r/damp;
        const real u = -min(atom1.thole, atom2.thole)*ratio*ratio*ratio;
        if (u > -50) {
            const real e = EXP(u);
            s3 = 1-e;
            s5 = 1-e*(1-u);
            s7 = 1-e*(1-u+0.6f*u*u);
        }
    }
    const real rr3 = rr1*rr2, rr5 = 3*rr3*rr2, rr7 = 5*rr5*rr2;
    const real b[3][3] = {{bn1, bn2, bn3}, {(1-dScale*s3)*rr3, (1-dScale*s5)*rr5, (1-dScale*s7)*rr7},
                          {(1-pScale*s3)*rr3, (1-pScale*s5)*rr5, (1-pScale*s7)*rr7}};
    const real dir = dot(atom1.dipole, delta);
    const real dkr = dot(atom2.dipole, delta);
    const real3 qi = quadrupoleTimes(atom1, delta), qk = quadrupoleTimes(atom2, delta);
    const real qir = dot(qi, delta);
    const real qkr = dot(qk, delta);
    real3 fi[3], fk[3];
    for (int i = 0; i < 3; i++) {
        fi[i] = -delta*(b[i][0]*atom2.posq.w-b[i][1]*dkr+b[i][2]*qkr)-b[i][0]*atom2.dipole+2*b[i][1]*qk;
        fk[i] = delta*(b[i][0]*atom1.posq.w+b[i][1]*dir+b[i][2]*qir)-b[i][0]*atom1.dipole-2*b[i][1]*qi;
    }
    fields[0] = fi[0]-fi[1];
    fields[1] = fi[0]-fi[2];
    fields[2] = fk[0]-fk[1];
    fields[3] = fk[0]-fk[2];
}
#else
/*
 * The fields of one pair, delta = position 2 - position 1: fields[0] and [1]
 * at atom 1 (direct, polar), fields[2] and [3] at atom 2.
 */
inline void computeOneInteraction(AtomData atom1, AtomData atom2, real3 delta, real dScale, real pScale, real3 fields[4]) {
    const real rInv = RSQRT(dot(delta, delta));
    const real r = RECIP(rInv);
    const real rInv2 = rInv*rInv;
    real rr3 = rInv*rInv2;
    real rr5 = 3*rr3*rInv2;
    real rr7 = 5*rr5*rInv2;
    real damp = (real) atom1.damp*atom2.damp;
    real expdamp = 0;
    if (damp != 0) {
        const real ratio = r/damp;
        damp = ratio*ratio*ratio*min(atom1.thole, atom2.thole);
        expdamp = EXP(-damp);
    }
    rr3 *= 1-expdamp;
    rr5 *= 1-(1+damp)*expdamp;
    rr7 *= 1-(1+damp+(3/(real) 5)*damp*damp)*expdamp;
    const real dir = dot(atom1.dipole, delta);
    const real dkr = dot(atom2.dipole, delta);
    const real3 qi = quadrupoleTimes(atom1, delta), qk = quadrupoleTimes(atom2, delta);
    const real qir = dot(qi, delta);
    const real qkr = dot(qk, delta);
    const real3 field1 = delta*(-rr3*atom2.posq.w+rr5*dkr-rr7*qkr)-rr3*atom2.dipole+2*rr5*qk;
    const real3 field2 = delta*(rr3*atom1.posq.w+rr5*dir+rr7*qir)-rr3*atom1.dipole-2*rr5*qi;
    fields[0] = dScale*field1;
    fields[1] = pScale*field1;
    fields[2] = dScale*field2;
    fields[3] = pScale*field2;
}
#endif

#ifdef USE_GK
/*
 * The generalized Kirkwood reaction field of one pair's permanent moments,
 * delta = position 2 - position 1 (0 for an atom with itself): fields[0] at
 * atom 1, fields[1] at atom 2. It is minus the derivative, with respect to a
 * dipole at the field point, of the reaction energy averaged over the two
 * ways of forming it (the dipole probing the other atom's reaction
 * potential, and the other atom probing the dipole's): the dipole part is
 * the reaction tensor G, the charge and quadrupole parts average the charge
 * (or quadrupole) and dipole Kirkwood functions.
 */
inline void computeOneGkInteraction(AtomData atom1, AtomData atom2, real3 delta, real3 fields[2]) {
    const real r2 = dot(delta, delta);
    const real rb2 = atom1.bornRadius*atom2.bornRadius;
    const real expterm = EXP(-r2/(GK_C*rb2));
    const real expc = expterm/GK_C;
    const real dexpc = -2/(GK_C*rb2);
    const real gf2 = 1/(r2+rb2*expterm);
    const real gf = SQRT(gf2);
    const real gf3 = gf2*gf, gf5 = gf3*gf2, gf7 = gf5*gf2;
    const real expc1 = 1-expc;
    const real a10 = -gf3, a20 = 3*gf5, a30 = -15*gf7;
    const real a01 = GK_FC*expc1*a10;
    const real a11 = expc1*a20, a21 = expc1*a30;
    const real a12 = GK_FD*(expc1*a21-expc*dexpc*a20);
    const real fa10 = GK_FD*a10, fa11 = GK_FD*a11, fa20 = GK_FQ*a20, fa21 = GK_FQ*a21;
#ifdef INCLUDE_QUADRUPOLES
    const real3 q1 = (real3) (atom1.quadrupoleXX*delta.x+atom1.quadrupoleXY*delta.y+atom1.quadrupoleXZ*delta.z,
                              atom1.quadrupoleXY*delta.x+atom1.quadrupoleYY*delta.y+atom1.quadrupoleYZ*delta.z,
                              atom1.quadrupoleXZ*delta.x+atom1.quadrupoleYZ*delta.y+atom1.quadrupoleZZ*delta.z);
    const real3 q2 = (real3) (atom2.quadrupoleXX*delta.x+atom2.quadrupoleXY*delta.y+atom2.quadrupoleXZ*delta.z,
                              atom2.quadrupoleXY*delta.x+atom2.quadrupoleYY*delta.y+atom2.quadrupoleYZ*delta.z,
                              atom2.quadrupoleXZ*delta.x+atom2.quadrupoleYZ*delta.y+atom2.quadrupoleZZ*delta.z);
#else
    const real3 q1 = (real3) 0, q2 = (real3) 0;
#endif
    const real rq1r = dot(delta, q1), rq2r = dot(delta, q2);
    const real d1r = dot(atom1.dipole, delta), d2r = dot(atom2.dipole, delta);
    const real chargeTerm = a01+fa10;
    const real3 quad1 = 2*(fa20+fa11)*q1+(rq1r*(fa21+a12))*delta;
    const real3 quad2 = 2*(fa20+fa11)*q2+(rq2r*(fa21+a12))*delta;
    fields[0] = fa10*atom2.dipole+(d2r*fa11)*delta+0.5f*(atom2.posq.w*chargeTerm*delta+quad2);
    fields[1] = fa10*atom1.dipole+(d1r*fa11)*delta-0.5f*(atom1.posq.w*chargeTerm*delta+quad1);
}
#endif

/* The block pair (x >= y) of linear tile index pos, y ascending, x from y to NUM_BLOCKS-1. */
__kernel __attribute__((reqd_work_group_size(THREAD_BLOCK_SIZE, 1, 1)))
void computeFixedField(__global mm_ulong* restrict fieldBuffers, __global mm_ulong* restrict fieldPolarBuffers,
        __global const real4* restrict posq, __global const uint2* restrict covalentFlags,
        __global const unsigned int* restrict polarizationGroupFlags, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, unsigned int numTileIndices, NEIGHBOR_LIST_ARGS
#ifdef USE_GK
        __global const real* restrict bornRadii, __global mm_ulong* restrict gkFieldBuffers,
#endif
        __global const real* restrict labFrameDipole, __global const real* restrict labFrameQuadrupole,
        __global const float2* restrict dampingAndThole) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local AtomData localData[THREAD_BLOCK_SIZE];
    __local unsigned int atomIndices[THREAD_BLOCK_SIZE];
    real3 fields[4];
#ifdef USE_GK
    real3 gkFields[2];
#endif

    // Tiles with exclusions: scale factors from the masks.
    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x, y = tileIndices.y;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        AtomData data = loadAtomData(atom1, posq, labFrameDipole, labFrameQuadrupole, dampingAndThole GK_ARGS);
        const uint2 covalent = covalentFlags[pos*TILE_SIZE+tgx];
        const unsigned int groupFlags = polarizationGroupFlags[pos*TILE_SIZE+tgx];
        if (x == y) {
            localData[get_local_id(0)] = data;
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const AtomData partner = localData[tbx+j];
                const unsigned int atom2 = y*TILE_SIZE+j;
                if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(data, partner, delta, computeDScaleFactor(groupFlags, j),
                            computePScaleFactor(covalent, groupFlags, j), fields);
                    data.field += fields[0];
                    data.fieldPolar += fields[1];
                }
#ifdef USE_GK
                // The reaction field includes each atom's field on itself.
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    computeOneGkInteraction(data, partner, (atom1 == atom2 ? (real3) 0 : partner.posq.xyz-data.posq.xyz), gkFields);
                    data.gkField += gkFields[0];
                }
#endif
            }
            SYNC_WARPS;
        }
        else {
            localData[get_local_id(0)] = loadAtomData(y*TILE_SIZE+tgx, posq, labFrameDipole, labFrameQuadrupole, dampingAndThole GK_ARGS);
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const AtomData partner = localData[tbx+tj];
                const unsigned int atom2 = y*TILE_SIZE+tj;
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(data, partner, delta, computeDScaleFactor(groupFlags, tj),
                            computePScaleFactor(covalent, groupFlags, tj), fields);
                    data.field += fields[0];
                    data.fieldPolar += fields[1];
                    localData[tbx+tj].field += fields[2];
                    localData[tbx+tj].fieldPolar += fields[3];
#ifdef USE_GK
                    computeOneGkInteraction(data, partner, delta, gkFields);
                    data.gkField += gkFields[0];
                    localData[tbx+tj].gkField += gkFields[1];
#endif
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        addVectorToBuffer(fieldBuffers, atom1, data.field);
        addVectorToBuffer(fieldPolarBuffers, atom1, data.fieldPolar);
#ifdef USE_GK
        addVectorToBuffer(gkFieldBuffers, atom1, data.gkField);
#endif
        if (x != y) {
            addVectorToBuffer(fieldBuffers, y*TILE_SIZE+tgx, localData[get_local_id(0)].field);
            addVectorToBuffer(fieldPolarBuffers, y*TILE_SIZE+tgx, localData[get_local_id(0)].fieldPolar);
#ifdef USE_GK
            addVectorToBuffer(gkFieldBuffers, y*TILE_SIZE+tgx, localData[get_local_id(0)].gkField);
#endif
        }
        SYNC_WARPS;
    }

    // All other tiles: no scaling.
    FOR_EACH_OTHER_TILE
        AtomData data = loadAtomData(atom1, posq, labFrameDipole, labFrameQuadrupole, dampingAndThole GK_ARGS);
        localData[get_local_id(0)] = loadAtomData(partnerAtom, posq, labFrameDipole, labFrameQuadrupole, dampingAndThole GK_ARGS);
        atomIndices[get_local_id(0)] = listedAtom;
        SYNC_WARPS;
        unsigned int tj = tgx;
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const AtomData partner = localData[tbx+tj];
            const unsigned int atom2 = atomIndices[tbx+tj];
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                computeOneInteraction(data, partner, delta, 1, 1, fields);
                data.field += fields[0];
                data.fieldPolar += fields[1];
                localData[tbx+tj].field += fields[2];
                localData[tbx+tj].fieldPolar += fields[3];
#ifdef USE_GK
                computeOneGkInteraction(data, partner, delta, gkFields);
                data.gkField += gkFields[0];
                localData[tbx+tj].gkField += gkFields[1];
#endif
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        addVectorToBuffer(fieldBuffers, atom1, data.field);
        addVectorToBuffer(fieldPolarBuffers, atom1, data.fieldPolar);
        addVectorToBuffer(fieldBuffers, partnerAtom, localData[get_local_id(0)].field);
        addVectorToBuffer(fieldPolarBuffers, partnerAtom, localData[get_local_id(0)].fieldPolar);
#ifdef USE_GK
        addVectorToBuffer(gkFieldBuffers, atom1, data.gkField);
        addVectorToBuffer(gkFieldBuffers, partnerAtom, localData[get_local_id(0)].gkField);
#endif
        SYNC_WARPS;
    }
}
