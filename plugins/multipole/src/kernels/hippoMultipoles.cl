/*
 * HIPPO per-atom multipole kernels: molecular-frame moments to the lab frame
 * and the direct induced dipoles from the permanent field. The program
 * appends the shared torque mapping (multipoleTorques), which turns
 * accumulated torques into atomic forces.
 *
 * Layouts (a = atom, P = PADDED_NUM_ATOMS): dipoles at 3a+{x,y,z};
 * molecular quadrupoles at 5a+{xx,xy,xz,yy,yz} with zz = -(xx+yy); the lab
 * quadrupole in five arrays (xx, xy, xz, yy, yz), one value per atom.
 * Fields, torques and forces are 64-bit fixed point (value x 2^32),
 * component c of atom a at a + c*P.
 * multipoleParticles: (x-axis atom, y-axis atom, z-axis atom, axis type) with
 * axis types 0 z-then-x, 1 bisector, 2 z-bisect, 3 three-fold, 4 z-only,
 * 5 no axis; a negative axis atom means none.
 */

#define ZONLY_AXIS_THRESHOLD ((real) 0.866)

inline real3 normalizeFrameVector(real3 v) {
    return v*RSQRT(dot(v, v));
}

/*
 * The lab-frame dipole and quadrupole of every atom. The frame axes X, Y, Z
 * are the rows of the rotation; lab = R Q R^T with R's columns X, Y, Z.
 * Atoms without a frame (no Z-axis atom, or an axis type outside 0-4) keep
 * their molecular moments: their frame is the identity.
 */
__kernel void computeLabFrameMoments(__global const real4* restrict posq, __global const int4* restrict multipoleParticles,
        __global const real* restrict localDipoles, __global const real* restrict localQuadrupoles,
        __global real* restrict labDipoles, __global real* restrict labQXX, __global real* restrict labQXY,
        __global real* restrict labQXZ, __global real* restrict labQYY, __global real* restrict labQYZ) {
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int4 particles = multipoleParticles[atom];
        const int axisType = particles.w;
        real mu[3] = {localDipoles[3*atom], localDipoles[3*atom+1], localDipoles[3*atom+2]};
        real qxx = localQuadrupoles[5*atom], qxy = localQuadrupoles[5*atom+1], qxz = localQuadrupoles[5*atom+2];
        real qyy = localQuadrupoles[5*atom+3], qyz = localQuadrupoles[5*atom+4];
        if (particles.z < 0 || axisType < 0 || axisType > 4) {
            labDipoles[3*atom] = mu[0];
            labDipoles[3*atom+1] = mu[1];
            labDipoles[3*atom+2] = mu[2];
            labQXX[atom] = qxx;
            labQXY[atom] = qxy;
            labQXZ[atom] = qxz;
            labQYY[atom] = qyy;
            labQYZ[atom] = qyz;
            continue;
        }
        const real3 pos = posq[atom].xyz;
        real3 Z = normalizeFrameVector(posq[particles.z].xyz-pos);
        real3 X;
        if (axisType == 4)
            X = (fabs(Z.x) < ZONLY_AXIS_THRESHOLD ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
        else
            X = posq[particles.x].xyz-pos;
        if (axisType == 1) {
            X = normalizeFrameVector(X);
            Z = normalizeFrameVector(Z+X);
        }
        else if ((axisType == 2 || axisType == 3) && particles.y >= 0 && particles.y < NUM_ATOMS) {
            const real3 Yv = normalizeFrameVector(posq[particles.y].xyz-pos);
            X = normalizeFrameVector(X);
            if (axisType == 2)
                X = normalizeFrameVector(X+Yv);
            else
                Z = normalizeFrameVector(Z+X+Yv);
        }
        X = normalizeFrameVector(X-dot(Z, X)*Z);
        const real3 Y = cross(Z, X);

        // A z-then-x frame with a Y atom is mirrored when the Y atom lies on the other side.
        if (axisType == 0 && particles.x >= 0 && particles.y >= 0 && particles.y < NUM_ATOMS) {
            const real3 py = posq[particles.y].xyz;
            const real3 d0 = pos-py, d1 = posq[particles.z].xyz-py, d2 = posq[particles.x].xyz-py;
            if (dot(d0, cross(d1, d2)) < 0) {
                mu[1] = -mu[1];
                qxy = -qxy;
                qyz = -qyz;
            }
        }
        const real3 lab = mu[0]*X+mu[1]*Y+mu[2]*Z;
        labDipoles[3*atom] = lab.x;
        labDipoles[3*atom+1] = lab.y;
        labDipoles[3*atom+2] = lab.z;

        // R[i][j]: lab component i of frame axis j.
        const real R[3][3] = {{X.x, Y.x, Z.x}, {X.y, Y.y, Z.y}, {X.z, Y.z, Z.z}};
        const real Q[3][3] = {{qxx, qxy, qxz}, {qxy, qyy, qyz}, {qxz, qyz, -(qxx+qyy)}};
        real RQ[3][3];
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                RQ[i][j] = R[i][0]*Q[0][j]+R[i][1]*Q[1][j]+R[i][2]*Q[2][j];
        labQXX[atom] = RQ[0][0]*R[0][0]+RQ[0][1]*R[0][1]+RQ[0][2]*R[0][2];
        labQXY[atom] = RQ[0][0]*R[1][0]+RQ[0][1]*R[1][1]+RQ[0][2]*R[1][2];
        labQXZ[atom] = RQ[0][0]*R[2][0]+RQ[0][1]*R[2][1]+RQ[0][2]*R[2][2];
        labQYY[atom] = RQ[1][0]*R[1][0]+RQ[1][1]*R[1][1]+RQ[1][2]*R[1][2];
        labQYZ[atom] = RQ[1][0]*R[2][0]+RQ[1][1]*R[2][1]+RQ[1][2]*R[2][2];
    }
}

/* The direct induced dipoles: polarizability times the permanent field. */
__kernel void recordInducedDipoles(__global const mm_long* restrict fieldBuffers, __global real* restrict inducedDipole,
        __global const real* restrict polarizability) {
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const real scale = polarizability[atom]/(real) 0x100000000;
        for (int c = 0; c < 3; c++)
            inducedDipole[3*atom+c] = scale*fieldBuffers[atom+c*PADDED_NUM_ATOMS];
    }
}
