/*
 * Generalized Kirkwood implicit solvent: Born radii by pairwise descreening,
 * the cavity term, the reaction-field forces and the chain rule through the
 * Born radii, and the change of polarization energy between solvent and
 * vacuum dipoles. Tiles as in the multipole kernels: a warp of TILE_SIZE
 * work items handles one block pair (x >= y); lane tgx owns atom
 * x*32 + tgx and the warp keeps block y's atoms in its 32 local entries.
 * Every loop and branch containing SYNC_WARPS depends only on values shared
 * by the whole warp. Accumulators are 64-bit fixed point (value x 2^32).
 */

inline void addScalarToBuffer(__global mm_ulong* restrict buffer, int atom, real value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value));
}

/*
 * The descreening of a sphere of radius R by a sphere of radius sk whose
 * centre lies at distance r: (3/4pi) times the integral of |x|^-6 over the
 * part of the descreening sphere outside the radius R about the atom.
 */
inline real gkT(real x, real r, real sk2) {
    return (3*(r*r-sk2)+6*x*x-8*x*r)/(x*x*x*x*r);
}

inline real gkDescreening(real R, real sk, real r) {
    if (R <= 0 || R > r+sk)
        return 0;
    real sum = 0;
    const real sk2 = sk*sk;
    real l;
    if (R+r < sk) {
        const real d = sk-r;
        sum += 1/(R*R*R)-1/(d*d*d);
        l = sk-r;
    }
    else if (r < R+sk)
        l = R;
    else
        l = r-sk;
    return sum+(gkT(r+sk, r, sk2)-gkT(l, r, sk2))/16;
}

/* d/dr of gkDescreening. */
inline real gkDescreeningDerivative(real R, real sk, real r) {
    if (R <= 0 || R > r+sk)
        return 0;
    const real sk2 = sk*sk;
    real derivative = 0, l, dl;
    if (R+r < sk) {
        const real d = sk-r;
        derivative -= 3/(d*d*d*d);
        l = sk-r;
        dl = -1;
    }
    else if (r < R+sk) {
        l = R;
        dl = 0;
    }
    else {
        l = r-sk;
        dl = 1;
    }
    // dT/dr = dT/dr at fixed x + dT/dx dx/dr, for x = r + sk and for x = l.
    const real u = r+sk;
    const real nu = 3*(r*r-sk2)+6*u*u-8*u*r, nl = 3*(r*r-sk2)+6*l*l-8*l*r;
    const real u4 = u*u*u*u, l4 = l*l*l*l;
    const real dTu = (6*r-8*u)/(u4*r)-nu/(u4*r*r)+((12*u-8*r)/(u4*r)-4*nu/(u4*u*r));
    const real dTl = (6*r-8*l)/(l4*r)-nl/(l4*r*r)+dl*((12*l-8*r)/(l4*r)-4*nl/(l4*l*r));
    return derivative+(dTu-dTl)/16;
}

typedef struct {
    real3 pos;
    real radius, scaledRadius, sum;
} BornSumData;

__kernel __attribute__((reqd_work_group_size(BORN_SUM_THREAD_BLOCK_SIZE, 1, 1)))
void computeBornSum(__global mm_ulong* restrict bornSum, __global const real4* restrict posq,
        __global const float2* restrict params, unsigned int startTileIndex, unsigned int numTileIndices) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local BornSumData localData[BORN_SUM_THREAD_BLOCK_SIZE];
    const unsigned int firstTile = startTileIndex+(unsigned int) (warp*(mm_ulong) numTileIndices/totalWarps);
    const unsigned int lastTile = startTileIndex+(unsigned int) ((warp+1)*(mm_ulong) numTileIndices/totalWarps);
    for (unsigned int pos = firstTile; pos < lastTile; pos++) {
        const int2 tile = tileOfIndex(pos);
        const unsigned int atom1 = tile.x*TILE_SIZE+tgx;
        const real3 pos1 = posq[atom1].xyz;
        const float2 p1 = params[atom1];
        real sum = 0;
        const unsigned int partnerAtom = tile.y*TILE_SIZE+tgx;
        localData[get_local_id(0)].pos = posq[partnerAtom].xyz;
        localData[get_local_id(0)].radius = params[partnerAtom].x;
        localData[get_local_id(0)].scaledRadius = params[partnerAtom].y;
        localData[get_local_id(0)].sum = 0;
        SYNC_WARPS;
        if (tile.x == tile.y) {
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = tile.y*TILE_SIZE+j;
                if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    const real3 delta = localData[tbx+j].pos-pos1;
                    const real r = SQRT(dot(delta, delta));
                    sum += gkDescreening(p1.x, localData[tbx+j].scaledRadius, r);
                }
            }
            SYNC_WARPS;
        }
        else {
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = tile.y*TILE_SIZE+tj;
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    const real3 delta = localData[tbx+tj].pos-pos1;
                    const real r = SQRT(dot(delta, delta));
                    sum += gkDescreening(p1.x, localData[tbx+tj].scaledRadius, r);
                    localData[tbx+tj].sum += gkDescreening(localData[tbx+tj].radius, p1.y, r);
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        addScalarToBuffer(bornSum, atom1, sum);
        if (tile.x != tile.y)
            addScalarToBuffer(bornSum, partnerAtom, localData[get_local_id(0)].sum);
        SYNC_WARPS;
    }
}

/* Born radius = (1/R^3 - sum)^(-1/3); 1000 when that is not positive. */
__kernel void reduceBornSum(__global const mm_long* restrict bornSum, __global const float2* restrict params,
        __global real* restrict bornRadii) {
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real R = params[atom].x;
        const real sum = 1/(R*R*R)-bornSum[atom]/(real) 0x100000000;
        bornRadii[atom] = (sum <= 0 ? (real) 1000 : POW(sum, -1/(real) 3));
    }
}

#ifdef SURFACE_AREA_FACTOR
/*
 * The cavity term: -SURFACE_AREA_FACTOR (R + offset + probe)^2 ((R + offset)/b)^6 / 6
 * per atom, and its derivative with respect to the Born radius b.
 */
__kernel void computeSurfaceAreaForce(__global mm_long* restrict bornForce, __global mixed* restrict energyBuffer,
        __global const float2* restrict params, __global const real* restrict bornRadii) {
    mixed energy = 0;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real R = params[atom].x;
        const real b = bornRadii[atom];
        const real rr = R+DIELECTRIC_OFFSET+PROBE_RADIUS;
        const real ratio = (R+DIELECTRIC_OFFSET)/b;
        const real ratio2 = ratio*ratio;
        const real term = SURFACE_AREA_FACTOR*rr*rr*ratio2*ratio2*ratio2;
        bornForce[atom] += realToFixedPoint(term/b);
        energy += term;
    }
    energyBuffer[get_global_id(0)] -= energy/6;
}
#endif

typedef struct {
    real3 pos, force;
    real radius, scaledRadius, bornRadius, bornForce;
    int valid;
} ChainRuleData;

/*
 * The force from the dependence of the Born radii on the positions: atom a's
 * radius b = (1/R^3 - S)^(-1/3) gives db/dS = b^4/3, S being the sum of
 * descreenings of a by its neighbours. An atom whose sum was not positive
 * keeps the constant radius 1000 and receives no such force.
 */
inline real chainRuleFactor(ChainRuleData a) {
    const real b2 = a.bornRadius*a.bornRadius;
    return (a.valid ? a.bornForce*b2*b2/3 : 0);
}

inline ChainRuleData loadChainRuleData(int atom, __global const real4* restrict posq, __global const float2* restrict params,
        __global const real* restrict bornRadii, __global const mm_long* restrict bornForce, __global const mm_long* restrict bornSum) {
    ChainRuleData data;
    data.pos = posq[atom].xyz;
    const float2 p = params[atom];
    data.radius = p.x;
    data.scaledRadius = p.y;
    data.bornRadius = bornRadii[atom];
    data.bornForce = bornForce[atom]/(real) 0x100000000;
    data.valid = (1/(p.x*p.x*p.x)-bornSum[atom]/(real) 0x100000000 > 0);
    data.force = (real3) 0;
    return data;
}

__kernel __attribute__((reqd_work_group_size(CHAIN_RULE_THREAD_BLOCK_SIZE, 1, 1)))
void computeChainRuleForce(__global mm_ulong* restrict forceBuffers, __global const real4* restrict posq,
        unsigned int startTileIndex, unsigned int numTileIndices, __global const float2* restrict params,
        __global const real* restrict bornRadii, __global const mm_long* restrict bornForce,
        __global const mm_long* restrict bornSum) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local ChainRuleData localData[CHAIN_RULE_THREAD_BLOCK_SIZE];
    const unsigned int firstTile = startTileIndex+(unsigned int) (warp*(mm_ulong) numTileIndices/totalWarps);
    const unsigned int lastTile = startTileIndex+(unsigned int) ((warp+1)*(mm_ulong) numTileIndices/totalWarps);
    for (unsigned int pos = firstTile; pos < lastTile; pos++) {
        const int2 tile = tileOfIndex(pos);
        const unsigned int atom1 = tile.x*TILE_SIZE+tgx;
        ChainRuleData data = loadChainRuleData(atom1, posq, params, bornRadii, bornForce, bornSum);
        const real factor1 = chainRuleFactor(data);
        const unsigned int partnerAtom = tile.y*TILE_SIZE+tgx;
        localData[get_local_id(0)] = loadChainRuleData(partnerAtom, posq, params, bornRadii, bornForce, bornSum);
        SYNC_WARPS;
        unsigned int tj = tgx;
        const bool diagonal = (tile.x == tile.y);
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = tile.y*TILE_SIZE+tj;
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && atom1 != atom2) {
                const ChainRuleData partner = localData[tbx+tj];
                const real3 delta = partner.pos-data.pos;
                const real r = SQRT(dot(delta, delta));
                // dE/dr of both descreenings of the pair; the force on atom 1 is dE/dr delta/r. A
                // diagonal tile meets the pair from both sides, and each side keeps its own force.
                const real dEdr = factor1*gkDescreeningDerivative(data.radius, partner.scaledRadius, r)+
                        chainRuleFactor(partner)*gkDescreeningDerivative(partner.radius, data.scaledRadius, r);
                const real3 f = delta*(dEdr/r);
                data.force += f;
                if (!diagonal)
                    localData[tbx+tj].force -= f;
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        addVectorToBuffer(forceBuffers, atom1, data.force);
        if (!diagonal)
            addVectorToBuffer(forceBuffers, partnerAtom, localData[get_local_id(0)].force);
        SYNC_WARPS;
    }
}

typedef struct {
    GkMoments m;
    real3 pos, force, torque;
    real bornRadius, bornForce;
} GkAtomData;

inline void loadMoments(int atom, __global const real4* restrict posq, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, real3* pos, real* q, real3* d, real Q[6]) {
    const real4 p = posq[atom];
    *pos = p.xyz;
    *q = p.w;
    *d = (real3) (labFrameDipole[3*atom], labFrameDipole[3*atom+1], labFrameDipole[3*atom+2]);
    for (int k = 0; k < 5; k++)
        Q[k] = labFrameQuadrupole[5*atom+k];
    // Stored as xx, xy, xz, yy, yz; zz = -(xx + yy).
    Q[5] = -(Q[0]+Q[3]);
}

inline GkAtomData loadGkAtomData(int atom, __global const real4* restrict posq, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, __global const real* restrict inducedDipoleS,
        __global const real* restrict inducedDipolePolarS, __global const real* restrict bornRadii) {
    GkAtomData data;
    loadMoments(atom, posq, labFrameDipole, labFrameQuadrupole, &data.pos, &data.m.q, &data.m.d, data.m.Q);
    data.m.u = (real3) (inducedDipoleS[3*atom], inducedDipoleS[3*atom+1], inducedDipoleS[3*atom+2]);
    data.m.p = (real3) (inducedDipolePolarS[3*atom], inducedDipolePolarS[3*atom+1], inducedDipolePolarS[3*atom+2]);
    data.bornRadius = bornRadii[atom];
    data.force = (real3) 0;
    data.torque = (real3) 0;
    data.bornForce = 0;
    return data;
}

inline void saveGkAtomData(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers,
        __global mm_ulong* restrict bornForce, int atom, GkAtomData data) {
    addVectorToBuffer(forceBuffers, atom, data.force);
    addVectorToBuffer(torqueBuffers, atom, data.torque);
    addScalarToBuffer(bornForce, atom, data.bornForce);
}

/*
 * The reaction-field energy, forces, torques and Born-radius derivatives of
 * every pair, each atom's pair with itself included (its self energy).
 */
__kernel __attribute__((reqd_work_group_size(GK_FORCE_THREAD_BLOCK_SIZE, 1, 1)))
void computeGKForces(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers,
        __global mixed* restrict energyBuffer, __global const real4* restrict posq, unsigned int startTileIndex,
        unsigned int numTileIndices, __global const real* restrict labFrameDipole, __global const real* restrict labFrameQuadrupole,
        __global const real* restrict inducedDipoleS, __global const real* restrict inducedDipolePolarS,
        __global const real* restrict bornRadii, __global mm_ulong* restrict bornForce) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local GkAtomData localData[GK_FORCE_THREAD_BLOCK_SIZE];
    mixed energy = 0;
    const unsigned int firstTile = startTileIndex+(unsigned int) (warp*(mm_ulong) numTileIndices/totalWarps);
    const unsigned int lastTile = startTileIndex+(unsigned int) ((warp+1)*(mm_ulong) numTileIndices/totalWarps);
    for (unsigned int pos = firstTile; pos < lastTile; pos++) {
        const int2 tile = tileOfIndex(pos);
        const unsigned int atom1 = tile.x*TILE_SIZE+tgx;
        GkAtomData data = loadGkAtomData(atom1, posq, labFrameDipole, labFrameQuadrupole, inducedDipoleS, inducedDipolePolarS, bornRadii);
        const unsigned int partnerAtom = tile.y*TILE_SIZE+tgx;
        localData[get_local_id(0)] = loadGkAtomData(partnerAtom, posq, labFrameDipole, labFrameQuadrupole, inducedDipoleS,
                inducedDipolePolarS, bornRadii);
        SYNC_WARPS;
        const bool diagonal = (tile.x == tile.y);
        unsigned int tj = tgx;
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = tile.y*TILE_SIZE+tj;
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                const GkAtomData partner = localData[tbx+tj];
                const real3 delta = (atom1 == atom2 ? (real3) 0 : partner.pos-data.pos);
                real pairEnergy;
                const GkDual U = gkPairEnergy(&data.m, &partner.m, delta, data.bornRadius*partner.bornRadius, &pairEnergy);
                if (diagonal) {
                    // Each side of the pair keeps its own share; an atom's self energy is half its pair value.
                    energy += 0.5f*pairEnergy;
                    if (atom1 != atom2) {
                        data.force += U.g;
                        data.torque -= U.t1;
                    }
                    else
                        data.torque -= 0.5f*(U.t1+U.t2);
                    data.bornForce += partner.bornRadius*U.b;
                }
                else {
                    energy += pairEnergy;
                    data.force += U.g;
                    data.torque -= U.t1;
                    data.bornForce += partner.bornRadius*U.b;
                    localData[tbx+tj].force -= U.g;
                    localData[tbx+tj].torque -= U.t2;
                    localData[tbx+tj].bornForce += data.bornRadius*U.b;
                }
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        saveGkAtomData(forceBuffers, torqueBuffers, bornForce, atom1, data);
        if (!diagonal)
            saveGkAtomData(forceBuffers, torqueBuffers, bornForce, partnerAtom, localData[get_local_id(0)]);
        SYNC_WARPS;
    }
    energyBuffer[get_global_id(0)] += energy;
}

typedef struct {
    EDiffMoments m;
    real3 pos, force, torque;
} EDiffAtomData;

inline real3 loadVector(__global const real* restrict v, int atom) {
    return (real3) (v[3*atom], v[3*atom+1], v[3*atom+2]);
}

inline EDiffAtomData loadEDiffAtomData(int atom, __global const real4* restrict posq, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const real* restrict inducedDipoleS,
        __global const real* restrict inducedDipolePolarS, __global const float2* restrict dampingAndThole) {
    EDiffAtomData data;
    loadMoments(atom, posq, labFrameDipole, labFrameQuadrupole, &data.pos, &data.m.q, &data.m.d, data.m.Q);
    data.m.u = loadVector(inducedDipole, atom);
    data.m.p = loadVector(inducedDipolePolar, atom);
    data.m.uS = loadVector(inducedDipoleS, atom);
    data.m.pS = loadVector(inducedDipolePolarS, atom);
    const float2 dt = dampingAndThole[atom];
    data.m.damp = dt.x;
    data.m.thole = dt.y;
    data.force = (real3) 0;
    data.torque = (real3) 0;
    return data;
}

inline void saveEDiffAtomData(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers, int atom,
        EDiffAtomData data) {
    addVectorToBuffer(forceBuffers, atom, data.force*ENERGY_SCALE_FACTOR);
    addVectorToBuffer(torqueBuffers, atom, data.torque*ENERGY_SCALE_FACTOR);
}

#define LOAD_EDIFF_ATOM(atom) loadEDiffAtomData(atom, posq, labFrameDipole, labFrameQuadrupole, inducedDipole, \
        inducedDipolePolar, inducedDipoleS, inducedDipolePolarS, dampingAndThole)

/*
 * The polarization energy difference between solvent and vacuum dipoles,
 * with covalent and polarization-group scaling in the exclusion tiles.
 */
__kernel __attribute__((reqd_work_group_size(EDIFF_THREAD_BLOCK_SIZE, 1, 1)))
void computeEDiffForce(__global mm_ulong* restrict forceBuffers, __global mm_ulong* restrict torqueBuffers,
        __global mixed* restrict energyBuffer, __global const real4* restrict posq, __global const uint2* restrict covalentFlags,
        __global const unsigned int* restrict polarizationGroupFlags, __global const int2* restrict exclusionTiles,
        unsigned int startTileIndex, unsigned int numTileIndices, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, __global const real* restrict inducedDipole,
        __global const real* restrict inducedDipolePolar, __global const real* restrict inducedDipoleS,
        __global const real* restrict inducedDipolePolarS, __global const float2* restrict dampingAndThole) {
    const unsigned int totalWarps = get_global_size(0)/TILE_SIZE;
    const unsigned int warp = get_global_id(0)/TILE_SIZE;
    const unsigned int tgx = get_local_id(0) & (TILE_SIZE-1);
    const unsigned int tbx = get_local_id(0)-tgx;
    __local EDiffAtomData localData[EDIFF_THREAD_BLOCK_SIZE];
    mixed energy = 0;

    const unsigned int firstExclusionTile = FIRST_EXCLUSION_TILE+warp*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    const unsigned int lastExclusionTile = FIRST_EXCLUSION_TILE+(warp+1)*(LAST_EXCLUSION_TILE-FIRST_EXCLUSION_TILE)/totalWarps;
    for (unsigned int pos = firstExclusionTile; pos < lastExclusionTile; pos++) {
        const int2 tileIndices = exclusionTiles[pos];
        const unsigned int x = tileIndices.x, y = tileIndices.y;
        const unsigned int atom1 = x*TILE_SIZE+tgx;
        EDiffAtomData data = LOAD_EDIFF_ATOM(atom1);
        const uint2 covalent = covalentFlags[pos*TILE_SIZE+tgx];
        const unsigned int groupFlags = polarizationGroupFlags[pos*TILE_SIZE+tgx];
        localData[get_local_id(0)] = LOAD_EDIFF_ATOM(y*TILE_SIZE+tgx);
        SYNC_WARPS;
        if (x == y) {
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+j;
                if (atom1 != atom2 && atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    const EDiffAtomData partner = localData[tbx+j];
                    real pairEnergy;
                    const GkDual L = gkEDiffPair(&data.m, &partner.m, partner.pos-data.pos, computeDScaleFactor(groupFlags, j),
                            computePScaleFactor(covalent, groupFlags, j), &pairEnergy);
                    energy += 0.5f*pairEnergy;
                    data.force += L.g;
                    data.torque -= L.t1;
                }
            }
            SYNC_WARPS;
        }
        else {
            unsigned int tj = tgx;
            for (unsigned int j = 0; j < TILE_SIZE; j++) {
                const unsigned int atom2 = y*TILE_SIZE+tj;
                if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                    const EDiffAtomData partner = localData[tbx+tj];
                    real pairEnergy;
                    const GkDual L = gkEDiffPair(&data.m, &partner.m, partner.pos-data.pos, computeDScaleFactor(groupFlags, tj),
                            computePScaleFactor(covalent, groupFlags, tj), &pairEnergy);
                    energy += pairEnergy;
                    data.force += L.g;
                    data.torque -= L.t1;
                    localData[tbx+tj].force -= L.g;
                    localData[tbx+tj].torque -= L.t2;
                }
                tj = (tj+1) & (TILE_SIZE-1);
                SYNC_WARPS;
            }
        }
        saveEDiffAtomData(forceBuffers, torqueBuffers, atom1, data);
        if (x != y)
            saveEDiffAtomData(forceBuffers, torqueBuffers, y*TILE_SIZE+tgx, localData[get_local_id(0)]);
        SYNC_WARPS;
    }

    const unsigned int firstTile = startTileIndex+(unsigned int) (warp*(mm_ulong) numTileIndices/totalWarps);
    const unsigned int lastTile = startTileIndex+(unsigned int) ((warp+1)*(mm_ulong) numTileIndices/totalWarps);
    for (unsigned int pos = firstTile; pos < lastTile; pos++) {
        const int2 tile = tileOfIndex(pos);
        if (isExclusionTile(exclusionTiles, tile.x, tile.y))
            continue;
        const unsigned int atom1 = tile.x*TILE_SIZE+tgx;
        EDiffAtomData data = LOAD_EDIFF_ATOM(atom1);
        const unsigned int partnerAtom = tile.y*TILE_SIZE+tgx;
        localData[get_local_id(0)] = LOAD_EDIFF_ATOM(partnerAtom);
        SYNC_WARPS;
        unsigned int tj = tgx;
        for (unsigned int j = 0; j < TILE_SIZE; j++) {
            const unsigned int atom2 = tile.y*TILE_SIZE+tj;
            if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS) {
                const EDiffAtomData partner = localData[tbx+tj];
                real pairEnergy;
                const GkDual L = gkEDiffPair(&data.m, &partner.m, partner.pos-data.pos, 1, 1, &pairEnergy);
                energy += pairEnergy;
                data.force += L.g;
                data.torque -= L.t1;
                localData[tbx+tj].force -= L.g;
                localData[tbx+tj].torque -= L.t2;
            }
            tj = (tj+1) & (TILE_SIZE-1);
            SYNC_WARPS;
        }
        saveEDiffAtomData(forceBuffers, torqueBuffers, atom1, data);
        saveEDiffAtomData(forceBuffers, torqueBuffers, partnerAtom, localData[get_local_id(0)]);
        SYNC_WARPS;
    }
    energyBuffer[get_global_id(0)] += energy*ENERGY_SCALE_FACTOR;
}
