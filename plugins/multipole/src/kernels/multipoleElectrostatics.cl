/*
 * Permanent and induced electrostatics: energy, forces and torques of every
 * pair, computed in the quasi-internal frame of the pair; with PME
 * (USE_EWALD, pmeMultipoleElectrostatics appended) the real-space part over
 * the neighbour list, Ewald-screened, plus the Ewald self terms.
 * The tile loops are those of the fixed field. Scale factors in exclusion
 * tiles: mScale (permanent-permanent) 0 for 1-2 and 1-3 pairs, 0.4 for 1-4,
 * 0.8 for 1-5; pScale (permanent-d dipoles) and dScale (permanent-p
 * dipoles) as in the fixed field. Diagonal tiles meet every pair twice and
 * use forceFactor 0.5.
 */

#define WARPS_PER_GROUP (THREAD_BLOCK_SIZE/TILE_SIZE)

typedef struct {
    real4 posq;
    real3 force, torque, sphericalDipole, inducedDipole, inducedDipolePolar;
#ifdef INCLUDE_QUADRUPOLES
    real sphericalQuadrupole[5];
#endif
    float thole, damp;
} AtomData;

inline AtomData loadAtomData(int atom, __global const real4* restrict posq, __global const real* restrict sphericalDipole,
        __global const real* restrict sphericalQuadrupole, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const float2* restrict dampingAndThole) {
    AtomData data;
    data.posq = posq[atom];
    data.sphericalDipole = (real3) (sphericalDipole[3*atom], sphericalDipole[3*atom+1], sphericalDipole[3*atom+2]);
#ifdef INCLUDE_QUADRUPOLES
    for (int i = 0; i < 5; i++)
        data.sphericalQuadrupole[i] = sphericalQuadrupole[5*atom+i];
#endif
    data.inducedDipole = (real3) (inducedDipole[3*atom], inducedDipole[3*atom+1], inducedDipole[3*atom+2]);
    data.inducedDipolePolar = (real3) (inducedDipolePolar[3*atom], inducedDipolePolar[3*atom+1], inducedDipolePolar[3*atom+2]);
    const float2 temp = dampingAndThole[atom];
    data.damp = temp.x;
    data.thole = temp.y;
    data.force = (real3) 0;
    data.torque = (real3) 0;
    return data;
}

inline real computeMScaleFactor(uint2 covalent, int index) {
    const int mask = 1<<index;
    const bool x = (covalent.x & mask);
    const bool y = (covalent.y & mask);
    return (x ? (y ? 0 : 2/(real) 5) : (y ? 4/(real) 5 : 1));
}

/*
 * One term of the pair sum: atom 1's moment in slot s1, atom 2's in slot s2
 * (0 charge, 1-3 dipole components 0, 1c, 1s, 4-8 quadrupole components).
 * Induced dipoles take part where a slot is a dipole slot.
 */
typedef struct {
    real Vij[9], Vji[9], VijR[9], VjiR[9];
    real Vijp[3], Vijd[3], Vjip[3], Vjid[3];
} PairPotentials;

inline bool isDipoleSlot(int s) {
    return (s >= 1 && s <= 3);
}

inline void addTerm(PairPotentials* v, int s1, int s2, real sign, real E, real Ed, real Ep, real D, real Dd, real Dp,
        const real M1[9], const real M2[9], const real U1[3], const real U2[3], const real P1[3], const real P2[3]) {
    const bool dipole1 = isDipoleSlot(s1), dipole2 = isDipoleSlot(s2);
    v->Vij[s1] += sign*(E*M2[s2]+(dipole2 ? Ed*U2[s2-1]+Ep*P2[s2-1] : 0));
    v->VijR[s1] += sign*(D*M2[s2]+(dipole2 ? Dd*U2[s2-1]+Dp*P2[s2-1] : 0));
    v->Vji[s2] += sign*(E*M1[s1]+(dipole1 ? Ed*U1[s1-1]+Ep*P1[s1-1] : 0));
    v->VjiR[s2] += sign*(D*M1[s1]+(dipole1 ? Dd*U1[s1-1]+Dp*P1[s1-1] : 0));
    if (dipole1) {
        v->Vijp[s1-1] += sign*Ep*M2[s2];
        v->Vijd[s1-1] += sign*Ed*M2[s2];
    }
    if (dipole2) {
        v->Vjip[s2-1] += sign*Ep*M1[s1];
        v->Vjid[s2-1] += sign*Ed*M1[s1];
    }
}

/* The Thole factors of a pair (see the table of the pair terms). */
typedef struct {
    real tc, td0, td1, tq0, tq1, dtc, dtd0, dtd1, dtq0, dtq1;
} Thole;

#ifdef USE_EWALD
/* Defined by pmeMultipoleElectrostatics, which follows this text. */
void addEwaldPairTerms(PairPotentials* v, real r, const real rInvVec[8], real mScale, real pScale, real dScale,
        const Thole* thole, const real M1[9], const real M2[9], const real U1[3], const real U2[3], const real P1[3],
        const real P2[3], real mutual[4]);
void addSelfTerms(AtomData* data, mixed* energy);
#endif

/*
 * The pair of atom1 and atom2, delta = position 2 - position 1 (minimum
 * image with periodic boundaries). Adds the energy; returns the force on
 * atom 1 (before the final scaling by -ENERGY_SCALE_FACTOR) and the torques
 * of both atoms; with Ewald screening all are zero beyond the cutoff.
 */
inline void computeOneInteraction(AtomData atom1, AtomData atom2, real3 delta, real mScale, real pScale, real dScale,
        real forceFactor, mixed* energy, real3* force, real3* torque1, real3* torque2) {
    const real r2 = dot(delta, delta);
#ifdef USE_EWALD
    if (r2 > CUTOFF_SQUARED) {
        *force = (real3) 0;
        *torque1 = (real3) 0;
        *torque2 = (real3) 0;
        return;
    }
#endif
    const real rInv = RSQRT(r2);
    const real r = RECIP(rInv);
    real rInvVec[8];
    rInvVec[0] = 1;
    for (int i = 1; i < 8; i++)
        rInvVec[i] = rInvVec[i-1]*rInv;
    real rotation[3][3];
    buildQIRotationMatrix(delta, rInv, rotation);
    const real sqrtThree = SQRT((real) 3);

    // Moments in the pair frame: slot 0 charge, 1-3 dipole, 4-8 quadrupole.
    real M1[9], M2[9];
    M1[0] = atom1.posq.w;
    M2[0] = atom2.posq.w;
    const real3 d1 = rotateDipole(atom1.sphericalDipole, rotation);
    const real3 d2 = rotateDipole(atom2.sphericalDipole, rotation);
    M1[1] = d1.x; M1[2] = d1.y; M1[3] = d1.z;
    M2[1] = d2.x; M2[2] = d2.y; M2[3] = d2.z;
    for (int i = 4; i < 9; i++) {
        M1[i] = 0;
        M2[i] = 0;
    }
#ifdef INCLUDE_QUADRUPOLES
    rotateQuadrupoles(rotation, atom1.sphericalQuadrupole, atom2.sphericalQuadrupole, &M1[4], &M2[4]);
#endif
    const real3 u1 = 0.5f*rotateDipole((real3) (atom1.inducedDipole.z, atom1.inducedDipole.x, atom1.inducedDipole.y), rotation);
    const real3 u2 = 0.5f*rotateDipole((real3) (atom2.inducedDipole.z, atom2.inducedDipole.x, atom2.inducedDipole.y), rotation);
    const real3 p1 = 0.5f*rotateDipole((real3) (atom1.inducedDipolePolar.z, atom1.inducedDipolePolar.x, atom1.inducedDipolePolar.y), rotation);
    const real3 p2 = 0.5f*rotateDipole((real3) (atom2.inducedDipolePolar.z, atom2.inducedDipolePolar.x, atom2.inducedDipolePolar.y), rotation);
    const real U1[3] = {u1.x, u1.y, u1.z}, U2[3] = {u2.x, u2.y, u2.z};
    const real P1[3] = {p1.x, p1.y, p1.z}, P2[3] = {p2.x, p2.y, p2.z};

    // Thole factors.
    const real damp = (real) atom1.damp*atom2.damp;
    real u = 0, e = 0;
    if (fabs(damp) > 1e-5f) {
        const real ratio = r/damp;
        u = min(atom1.thole, atom2.thole)*ratio*ratio*ratio;
        e = EXP(-u);
    }
    const real tc = 1-e, td1 = 1-e;
    const real td0 = 1-e*(1+1.5f*u), dtc = td0;
    const real tq0 = 1-e*(1+u+u*u);
    const real tq1 = 1-e*(1+u), dtd1 = tq1;
    const real dtd0 = 1-e*(1+u+1.5f*u*u);
    const real dtq0 = 1-e*(1+u+0.25f*u*u+0.75f*u*u*u);
    const real dtq1 = 1-e*(1+u+0.75f*u*u);

    PairPotentials v;
    for (int i = 0; i < 9; i++) {
        v.Vij[i] = 0;
        v.Vji[i] = 0;
        v.VijR[i] = 0;
        v.VjiR[i] = 0;
    }
    for (int i = 0; i < 3; i++) {
        v.Vijp[i] = 0;
        v.Vijd[i] = 0;
        v.Vjip[i] = 0;
        v.Vjid[i] = 0;
    }
    // Coefficients of the terms between induced dipoles (mutual polarization).
    real mutual[4];
#ifdef USE_EWALD
    const Thole thole = {tc, td0, td1, tq0, tq1, dtc, dtd0, dtd1, dtq0, dtq1};
    addEwaldPairTerms(&v, r, rInvVec, mScale, pScale, dScale, &thole, M1, M2, U1, U2, P1, P2, mutual);
#else
    mutual[0] = -4*td0*rInvVec[3];
    mutual[1] = 6*dtd0*rInvVec[4];
    mutual[2] = 2*td1*rInvVec[3];
    mutual[3] = -3*dtd1*rInvVec[4];
    const real m = mScale, p = pScale, d = dScale;
    // Charge-charge.
    addTerm(&v, 0, 0, 1, m*rInvVec[1], 0, 0, -0.5f*m*rInvVec[2], 0, 0, M1, M2, U1, U2, P1, P2);
    // Charge-dipole and dipole-charge.
    {
        const real E = m*rInvVec[2], Ed = p*tc*rInvVec[2], Ep = d*tc*rInvVec[2];
        const real D = -m*rInvVec[3], Dd = -2*p*dtc*rInvVec[3], Dp = -2*d*dtc*rInvVec[3];
        addTerm(&v, 0, 1, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        addTerm(&v, 1, 0, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
    }
    // Dipole-dipole.
    addTerm(&v, 1, 1, 1, -2*m*rInvVec[3], -2*p*td0*rInvVec[3], -2*d*td0*rInvVec[3],
            3*m*rInvVec[4], 6*p*dtd0*rInvVec[4], 6*d*dtd0*rInvVec[4], M1, M2, U1, U2, P1, P2);
    for (int s = 2; s <= 3; s++)
        addTerm(&v, s, s, 1, m*rInvVec[3], p*td1*rInvVec[3], d*td1*rInvVec[3],
                -1.5f*m*rInvVec[4], -3*p*dtd1*rInvVec[4], -3*d*dtd1*rInvVec[4], M1, M2, U1, U2, P1, P2);
#ifdef INCLUDE_QUADRUPOLES
    // Charge-quadrupole and quadrupole-charge.
    addTerm(&v, 0, 4, 1, m*rInvVec[3], 0, 0, -1.5f*m*rInvVec[4], 0, 0, M1, M2, U1, U2, P1, P2);
    addTerm(&v, 4, 0, 1, m*rInvVec[3], 0, 0, -1.5f*m*rInvVec[4], 0, 0, M1, M2, U1, U2, P1, P2);
    // Dipole-quadrupole and quadrupole-dipole.
    {
        const real E = 3*m*rInvVec[4], Ed = 3*p*tq0*rInvVec[4], Ep = 3*d*tq0*rInvVec[4];
        const real D = -6*m*rInvVec[5], Dd = -12*p*dtq0*rInvVec[5], Dp = -12*d*dtq0*rInvVec[5];
        addTerm(&v, 1, 4, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        addTerm(&v, 4, 1, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
    }
    {
        const real E = -sqrtThree*m*rInvVec[4], Ed = -sqrtThree*p*tq1*rInvVec[4], Ep = -sqrtThree*d*tq1*rInvVec[4];
        const real D = 2*sqrtThree*m*rInvVec[5], Dd = 4*sqrtThree*p*dtq1*rInvVec[5], Dp = 4*sqrtThree*d*dtq1*rInvVec[5];
        for (int s = 2; s <= 3; s++) {
            addTerm(&v, s, s+3, 1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
            addTerm(&v, s+3, s, -1, E, Ed, Ep, D, Dd, Dp, M1, M2, U1, U2, P1, P2);
        }
    }
    // Quadrupole-quadrupole.
    addTerm(&v, 4, 4, 1, 6*m*rInvVec[5], 0, 0, -15*m*rInvVec[6], 0, 0, M1, M2, U1, U2, P1, P2);
    for (int s = 5; s <= 6; s++)
        addTerm(&v, s, s, 1, -4*m*rInvVec[5], 0, 0, 10*m*rInvVec[6], 0, 0, M1, M2, U1, U2, P1, P2);
    for (int s = 7; s <= 8; s++)
        addTerm(&v, s, s, 1, m*rInvVec[5], 0, 0, -2.5f*m*rInvVec[6], 0, 0, M1, M2, U1, U2, P1, P2);
#endif
#endif

    // Energy and the radial force.
    real sumI = 0, sumJ = 0, fIZ = 0, fJZ = 0;
    for (int i = 0; i < 9; i++) {
        sumI += M1[i]*v.Vij[i];
        sumJ += M2[i]*v.Vji[i];
        fIZ += M1[i]*v.VijR[i];
        fJZ += M2[i]*v.VjiR[i];
    }
    *energy += forceFactor*0.5f*(sumI+sumJ);

    // Torque intermediates of the permanent moments.
    const real* V = v.Vij;
    real EIX = M1[3]*V[1]-M1[1]*V[3]+sqrtThree*M1[6]*V[4]+M1[8]*V[5]-(sqrtThree*M1[4]+M1[7])*V[6]+M1[6]*V[7]-M1[5]*V[8];
    real EIY = -M1[2]*V[1]+M1[1]*V[2]-sqrtThree*M1[5]*V[4]+(sqrtThree*M1[4]-M1[7])*V[5]-M1[8]*V[6]+M1[5]*V[7]+M1[6]*V[8];
    real EIZ = -M1[3]*V[2]+M1[2]*V[3]-M1[6]*V[5]+M1[5]*V[6]-2*M1[8]*V[7]+2*M1[7]*V[8];
    V = v.Vji;
    real EJX = M2[3]*V[1]-M2[1]*V[3]+sqrtThree*M2[6]*V[4]+M2[8]*V[5]-(sqrtThree*M2[4]+M2[7])*V[6]+M2[6]*V[7]-M2[5]*V[8];
    real EJY = -M2[2]*V[1]+M2[1]*V[2]-sqrtThree*M2[5]*V[4]+(sqrtThree*M2[4]-M2[7])*V[5]-M2[8]*V[6]+M2[5]*V[7]+M2[6]*V[8];
    real EJZ = -M2[3]*V[2]+M2[2]*V[3]-M2[6]*V[5]+M2[5]*V[6]-2*M2[8]*V[7]+2*M2[7]*V[8];

    // Induced-dipole intermediates.
    real iEIX = P1[2]*v.Vijp[0]+U1[2]*v.Vijd[0]-P1[0]*v.Vijp[2]-U1[0]*v.Vijd[2];
    real iEIY = P1[0]*v.Vijp[1]+U1[0]*v.Vijd[1]-P1[1]*v.Vijp[0]-U1[1]*v.Vijd[0];
    real iEJX = P2[2]*v.Vjip[0]+U2[2]*v.Vjid[0]-P2[0]*v.Vjip[2]-U2[0]*v.Vjid[2];
    real iEJY = P2[0]*v.Vjip[1]+U2[0]*v.Vjid[1]-P2[1]*v.Vjip[0]-U2[1]*v.Vjid[0];
#ifdef MUTUAL_POLARIZATION
    {
        const real e0 = mutual[0], g0 = mutual[1];
        iEIX += e0*(P1[2]*U2[0]+U1[2]*P2[0]);
        iEJX += e0*(P2[2]*U1[0]+U2[2]*P1[0]);
        iEIY -= e0*(P1[1]*U2[0]+U1[1]*P2[0]);
        iEJY -= e0*(P2[1]*U1[0]+U2[1]*P1[0]);
        fIZ += g0*2*(P1[0]*U2[0]+U1[0]*P2[0]);
        const real e1 = mutual[2], g1 = mutual[3];
        iEIX -= e1*(P1[0]*U2[2]+U1[0]*P2[2]);
        iEJX -= e1*(P2[0]*U1[2]+U2[0]*P1[2]);
        iEIY += e1*(P1[0]*U2[1]+U1[0]*P2[1]);
        iEJY += e1*(P2[0]*U1[1]+U2[0]*P1[1]);
        fIZ += g1*2*(P1[1]*U2[1]+U1[1]*P2[1]+P1[2]*U2[2]+U1[2]*P2[2]);
    }
#endif

    // Back to the lab frame: rotation rows are the frame axes Z, X, Y in (z, x, y) order.
    const real3 axisZ = (real3) (rotation[0][1], rotation[0][2], rotation[0][0]);
    const real3 axisX = (real3) (rotation[1][1], rotation[1][2], rotation[1][0]);
    const real3 axisY = (real3) (rotation[2][1], rotation[2][2], rotation[2][0]);
    const real fX = (EIY+EJY+iEIY+iEJY)*rInv;
    const real fY = -(EIX+EJX+iEIX+iEJX)*rInv;
    const real fZ = -(fIZ+fJZ);
    *force = fX*axisX+fY*axisY+fZ*axisZ;
    *torque1 = -(EIX*axisX+EIY*axisY+EIZ*axisZ);
    *torque2 = -(EJX*axisX+EJY*axisY+EJZ*axisZ);
}

inline void saveAtomData(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers, int atom, AtomData data) {
    addVectorToBuffer(forceBuffers, atom, data.force*(-ENERGY_SCALE_FACTOR));
    addVectorToBuffer(torqueBuffers, atom, data.torque*ENERGY_SCALE_FACTOR);
}

#define LOAD_ATOM(atom) loadAtomData(atom, posq, sphericalDipole, sphericalQuadrupole, inducedDipole, inducedDipolePolar, dampingAndThole)

__kernel __attribute__((reqd_work_group_size(THREAD_BLOCK_SIZE, 1, 1)))
void computeElectrostatics(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers,
        __global mixed* restrict energyBuffer, __global const real4* restrict posq, __global const uint2* restrict covalentFlags,
        __global const unsigned int* restrict polarizationGroupFlags, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, unsigned int numTileIndices, NEIGHBOR_LIST_ARGS __global const real* restrict sphericalDipole,
        __global const real* restrict sphericalQuadrupole, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const float2* restrict dampingAndThole) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local AtomData localData[THREAD_BLOCK_SIZE];
    __local unsigned int atomIndices[THREAD_BLOCK_SIZE];
    mixed energy = 0;
    real3 force, torque1, torque2;

    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x, y = tileIndices.y;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        AtomData data = LOAD_ATOM(atom1);
        const uint2 covalent = covalentFlags[pos*TILE_SIZE+tgx];
        const unsigned int groupFlags = polarizationGroupFlags[pos*TILE_SIZE+tgx];
        if (x == y) {
#ifdef USE_EWALD
            if (atom1 < NUM_ATOMS)
                addSelfTerms(&data, &energy);
#endif
            localData[get_local_id(0)] = data;
            SYNC_WARPS;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const AtomData partner = localData[tbx+j];
                const unsigned int atom2 = y*TILE_SIZE+j;
                if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(data, partner, delta, computeMScaleFactor(covalent, j),
                            computePScaleFactor(covalent, groupFlags, j), computeDScaleFactor(groupFlags, j), 0.5f,
                            &energy, &force, &torque1, &torque2);
                    data.force += force;
                    data.torque += torque1;
                }
            }
            SYNC_WARPS;
        }
        else {
            localData[get_local_id(0)] = LOAD_ATOM(y*TILE_SIZE+tgx);
            SYNC_WARPS;
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+tj;
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    const AtomData partner = localData[tbx+tj];
                    PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                    computeOneInteraction(data, partner, delta, computeMScaleFactor(covalent, tj),
                            computePScaleFactor(covalent, groupFlags, tj), computeDScaleFactor(groupFlags, tj), 1,
                            &energy, &force, &torque1, &torque2);
                    data.force += force;
                    data.torque += torque1;
                    localData[tbx+tj].force -= force;
                    localData[tbx+tj].torque += torque2;
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        saveAtomData(forceBuffers, torqueBuffers, atom1, data);
        if (x != y)
            saveAtomData(forceBuffers, torqueBuffers, y*TILE_SIZE+tgx, localData[get_local_id(0)]);
        SYNC_WARPS;
    }

    FOR_EACH_OTHER_TILE
        AtomData data = LOAD_ATOM(atom1);
        localData[get_local_id(0)] = LOAD_ATOM(partnerAtom);
        atomIndices[get_local_id(0)] = listedAtom;
        SYNC_WARPS;
        unsigned int tj = tgx;
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = atomIndices[tbx+tj];
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                const AtomData partner = localData[tbx+tj];
                PAIR_DELTA(delta, data.posq.xyz, partner.posq.xyz)
                computeOneInteraction(data, partner, delta, 1, 1, 1, 1, &energy, &force, &torque1, &torque2);
                data.force += force;
                data.torque += torque1;
                localData[tbx+tj].force -= force;
                localData[tbx+tj].torque += torque2;
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        saveAtomData(forceBuffers, torqueBuffers, atom1, data);
        saveAtomData(forceBuffers, torqueBuffers, partnerAtom, localData[get_local_id(0)]);
        SYNC_WARPS;
    }
    energyBuffer[get_global_id(0)] += energy*ENERGY_SCALE_FACTOR;
}
