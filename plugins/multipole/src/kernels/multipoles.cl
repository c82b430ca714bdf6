/*
 * Lab-frame multipoles, direct induced dipoles and the potential at points.
 * The program appends the shared torque mapping (multipoleTorques), with the
 * z-only threshold of computeLabFrameMoments below.
 *
 * Layouts (a = atom, P = PADDED_NUM_ATOMS): molecular and lab dipoles at
 * 3a+{x,y,z}; quadrupoles at 5a+{xx,xy,xz,yy,yz} with zz = -(xx+yy);
 * spherical dipoles (Q10, Q11c, Q11s) = (z, x, y); spherical quadrupoles
 * (Q20, Q21c, Q21s, Q22c, Q22s). Fields and torques are 64-bit fixed point
 * (value x 2^32), component c of atom a at a + c*P.
 * multipoleParticles: (x-axis atom, y-axis atom, z-axis atom, axis type) with
 * axis types 0 z-then-x, 1 bisector, 2 z-bisect, 3 three-fold, 4 z-only.
 */

#define GROUP_SIZE 128
#define ZONLY_AXIS_THRESHOLD 0.866f

inline real3 normalizeVec3(real3 v) {
    return v*RSQRT(dot(v, v));
}

__kernel void computeLabFrameMoments(__global const real4* restrict posq, __global const int4* restrict multipoleParticles,
        __global const float* restrict molecularDipoles, __global const float* restrict molecularQuadrupoles,
        __global real* restrict labFrameDipoles, __global real* restrict labFrameQuadrupoles,
        __global real* restrict sphericalDipoles, __global real* restrict sphericalQuadrupoles) {
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int4 particles = multipoleParticles[atom];
        const int axisType = particles.w;
        real mu[3] = {molecularDipoles[3*atom], molecularDipoles[3*atom+1], molecularDipoles[3*atom+2]};
        real qxx = molecularQuadrupoles[5*atom], qxy = molecularQuadrupoles[5*atom+1], qxz = molecularQuadrupoles[5*atom+2];
        real qyy = molecularQuadrupoles[5*atom+3], qyz = molecularQuadrupoles[5*atom+4];
        const real sqrtThree = SQRT((real) 3);

        // Spherical moments in the molecular frame.
        real sphDipole[3] = {mu[2], mu[0], mu[1]};
        real sphQuad[5] = {-3.0f*(qxx+qyy), 2*sqrtThree*qxz, 2*sqrtThree*qyz, sqrtThree*(qxx-qyy), 2*sqrtThree*qxy};
        if (particles.z < 0) {
            // No frame: the lab moments are the molecular ones.
            for (int c = 0; c < 3; c++) {
                labFrameDipoles[3*atom+c] = mu[c];
                sphericalDipoles[3*atom+c] = sphDipole[c];
            }
            labFrameQuadrupoles[5*atom] = qxx;
            labFrameQuadrupoles[5*atom+1] = qxy;
            labFrameQuadrupoles[5*atom+2] = qxz;
            labFrameQuadrupoles[5*atom+3] = qyy;
            labFrameQuadrupoles[5*atom+4] = qyz;
            for (int c = 0; c < 5; c++)
                sphericalQuadrupoles[5*atom+c] = sphQuad[c];
            continue;
        }
        const real3 pos = posq[atom].xyz;
        real3 Z = normalizeVec3(posq[particles.z].xyz-pos);
        real3 X;
        if (axisType >= 4)
            X = (fabs(Z.x) < ZONLY_AXIS_THRESHOLD ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
        else
            X = posq[particles.x].xyz-pos;
        if (axisType == 1) {
            X = normalizeVec3(X);
            Z = normalizeVec3(Z+X);
        }
        else if ((axisType == 2 || axisType == 3) && particles.y >= 0 && particles.y < NUM_ATOMS) {
            real3 Yv = normalizeVec3(posq[particles.y].xyz-pos);
            X = normalizeVec3(X);
            if (axisType == 2)
                X = normalizeVec3(X+Yv);
            else
                Z = normalizeVec3(Z+X+Yv);
        }
        X = normalizeVec3(X-dot(Z, X)*Z);
        real3 Y = cross(Z, X);
        if (axisType < 0 || axisType > 4) {
            X = (real3) (1, 0, 0);
            Y = (real3) (0, 1, 0);
            Z = (real3) (0, 0, 1);
        }

        // Chirality of a z-then-x frame with a y atom.
        bool reversed = false;
        if (axisType == 0 && particles.x >= 0 && particles.y >= 0 && particles.z >= 0) {
            const real3 py = posq[particles.y].xyz;
            real3 d0 = pos-py, d1 = posq[particles.z].xyz-py, d2 = posq[particles.x].xyz-py;
            // The determinant d0 . (d1 x d2), expanded along the x components.
            const real volume = d0.x*(d1.y*d2.z-d1.z*d2.y)+d1.x*(d2.y*d0.z-d2.z*d0.y)+d2.x*(d0.y*d1.z-d0.z*d1.y);
            reversed = (volume < 0);
        }
        if (reversed) {
            mu[1] = -mu[1];
            qxy = -qxy;
            qyz = -qyz;
            sphDipole[2] = -sphDipole[2];
            sphQuad[2] = -sphQuad[2];
            sphQuad[4] = -sphQuad[4];
        }

        const real3 lab = mu[0]*X+mu[1]*Y+mu[2]*Z;
        labFrameDipoles[3*atom] = lab.x;
        labFrameDipoles[3*atom+1] = lab.y;
        labFrameDipoles[3*atom+2] = lab.z;

        const real qzz = -(qxx+qyy);
        const real Q[3][3] = {{qxx, qxy, qxz}, {qxy, qyy, qyz}, {qxz, qyz, qzz}};
        const real e[3][3] = {{X.x, X.y, X.z}, {Y.x, Y.y, Y.z}, {Z.x, Z.y, Z.z}};
        const int alpha[5] = {0, 0, 0, 1, 1}, beta[5] = {0, 1, 2, 1, 2};
        for (int k = 0; k < 5; k++) {
            real sum = 0;
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    sum += e[i][alpha[k]]*e[j][beta[k]]*Q[i][j];
            labFrameQuadrupoles[5*atom+k] = sum;
        }

        // Spherical moments: rows (Z.z, X.z, Y.z), (Z.x, X.x, Y.x), (Z.y, X.y, Y.y).
        const real D[3][3] = {{Z.z, X.z, Y.z}, {Z.x, X.x, Y.x}, {Z.y, X.y, Y.y}};
        for (int i = 0; i < 3; i++)
            sphericalDipoles[3*atom+i] = D[i][0]*sphDipole[0]+D[i][1]*sphDipole[1]+D[i][2]*sphDipole[2];
        real rotated[5] = {0, 0, 0, 0, 0}, unused[5] = {0, 0, 0, 0, 0};
        rotateQuadrupoles(D, sphQuad, sphQuad, rotated, unused);
        for (int i = 0; i < 5; i++)
            sphericalQuadrupoles[5*atom+i] = rotated[i];
    }
}

__kernel void recordInducedDipoles(__global const mm_long* restrict fieldBuffers, __global const mm_long* restrict fieldPolarBuffers,
#ifdef USE_GK
        __global const mm_long* restrict gkFieldBuffers, __global real* restrict inducedDipoleS,
        __global real* restrict inducedDipolePolarS,
#endif
        __global real* restrict inducedDipole, __global real* restrict inducedDipolePolar, __global const float* restrict polarizability) {
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real scale = polarizability[atom]/(real) 0x100000000;
        for (int c = 0; c < 3; c++) {
            inducedDipole[3*atom+c] = scale*fieldBuffers[atom+c*PADDED_NUM_ATOMS];
            inducedDipolePolar[3*atom+c] = scale*fieldPolarBuffers[atom+c*PADDED_NUM_ATOMS];
#ifdef USE_GK
            // Solvent dipoles: the reaction field of the permanent moments added, the 64-bit sums formed first.
            const mm_long gkField = gkFieldBuffers[atom+c*PADDED_NUM_ATOMS];
            inducedDipoleS[3*atom+c] = scale*(fieldBuffers[atom+c*PADDED_NUM_ATOMS]+gkField);
            inducedDipolePolarS[3*atom+c] = scale*(fieldPolarBuffers[atom+c*PADDED_NUM_ATOMS]+gkField);
#endif
        }
    }
}

__kernel void computePotentialAtPoints(__global const real4* restrict posq, __global const real* restrict labFrameDipole,
        __global const real* restrict labFrameQuadrupole, __global const real* restrict inducedDipole,
        __global const real4* restrict points, __global real* restrict potential, int numPoints,
        real4 periodicBoxSize, real4 invPeriodicBoxSize, real4 periodicBoxVecX, real4 periodicBoxVecY, real4 periodicBoxVecZ) {
    __local real4 localPosq[GROUP_SIZE];
    __local real3 localDipole[GROUP_SIZE];
    __local real3 localInducedDipole[GROUP_SIZE];
    __local real localQuadrupole[5*GROUP_SIZE];
    const int localSize = get_local_size(0);
    const int localId = get_local_id(0);
    for (int base = get_group_id(0)*localSize; base < numPoints; base += get_global_size(0)) {
        const int point = base+localId;
        real4 pointPos = (real4) 0;
        if (point < numPoints)
            pointPos = points[point];
        real p = 0;
        for (int block = 0; block < NUM_ATOMS; block += localSize) {
            const int loadAtom = block+localId;
            if (loadAtom < NUM_ATOMS) {
                localPosq[localId] = posq[loadAtom];
                localDipole[localId] = (real3) (labFrameDipole[3*loadAtom], labFrameDipole[3*loadAtom+1], labFrameDipole[3*loadAtom+2]);
                localInducedDipole[localId] = (real3) (inducedDipole[3*loadAtom], inducedDipole[3*loadAtom+1], inducedDipole[3*loadAtom+2]);
                for (int k = 0; k < 5; k++)
                    localQuadrupole[5*localId+k] = labFrameQuadrupole[5*loadAtom+k];
            }
            barrier(CLK_LOCAL_MEM_FENCE);
            if (point < numPoints) {
                const int count = min(localSize, NUM_ATOMS-block);
                for (int i = 0; i < count; i++) {
                    real4 delta = (real4) (localPosq[i].xyz-pointPos.xyz, 0);
#ifdef USE_PERIODIC
                    APPLY_PERIODIC_TO_DELTA(delta)
#endif
                    const real3 d = delta.xyz;
                    const real rInv = RSQRT(dot(d, d));
                    const real rInv2 = rInv*rInv, rInv3 = rInv*rInv2;
                    p += localPosq[i].w*rInv;
                    p -= (dot(localDipole[i], d)+dot(localInducedDipole[i], d))*rInv3;
                    const real qxx = localQuadrupole[5*i], qxy = localQuadrupole[5*i+1], qxz = localQuadrupole[5*i+2];
                    const real qyy = localQuadrupole[5*i+3], qyz = localQuadrupole[5*i+4], qzz = -(qxx+qyy);
                    const real dQd = d.x*(qxx*d.x+qxy*d.y+qxz*d.z)+d.y*(qxy*d.x+qyy*d.y+qyz*d.z)+d.z*(qxz*d.x+qyz*d.y+qzz*d.z);
                    p += dQd*3*rInv3*rInv2;
                }
            }
            barrier(CLK_LOCAL_MEM_FENCE);
        }
        if (point < numPoints)
            potential[point] = p*ENERGY_SCALE_FACTOR;
    }
}
