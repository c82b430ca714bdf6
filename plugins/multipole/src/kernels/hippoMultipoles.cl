/*
 * HIPPO per-atom multipole kernels: molecular-frame moments to the lab frame,
 * the direct induced dipoles from the permanent field, and accumulated
 * torques to atomic forces.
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

inline real3 normalizeFrameVector(real3 v) {
    return v*RSQRT(dot(v, v));
}

/* Adds a vector to a per-atom fixed-point buffer with atomic adds. */
inline void addToAtomBuffer(__global mm_ulong* restrict buffer, int atom, real3 value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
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
            X = (fabs(Z.x) < (real) 0.866 ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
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

/* Normalises v in place (a zero vector stays zero) and returns its old length. */
inline real normalizeInPlace(real3* v) {
    const real n = SQRT(dot(*v, *v));
    *v *= (n > 0 ? 1/n : (real) 0);
    return n;
}

/*
 * The forces on an atom and its frame atoms that do the work of the torque
 * on its multipoles when the atoms move (the frame turns with them). Atoms
 * without a frame pass their torque to nobody. The net force is zero.
 */
__kernel void mapTorqueToForce(__global mm_ulong* restrict forceBuffers, __global const mm_long* restrict torqueBuffers,
        __global const real4* restrict posq, __global const int4* restrict multipoleParticles) {
    const real torqueScale = 1/(real) 0x100000000;
    for (int atom = get_global_id(0); atom < NUM_ATOMS; atom += get_global_size(0)) {
        const int4 particles = multipoleParticles[atom];
        // A z-bisect or three-fold atom whose Y atom is missing has a z-then-x frame.
        const bool hasY = (particles.y >= 0 && particles.y < NUM_ATOMS);
        const int axisType = ((particles.w == 2 || particles.w == 3) && !hasY ? 0 : particles.w);
        if (axisType < 0 || axisType >= 5 || particles.z < 0)
            continue;
        const real3 pos = posq[atom].xyz;
        real3 U = pos-posq[particles.z].xyz;
        const real nU = normalizeInPlace(&U);
        real3 V;
        if (axisType != 4 && particles.x >= 0)
            V = pos-posq[particles.x].xyz;
        else
            V = (fabs(U.x/nU) < (real) 0.866 ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
        const real nV = normalizeInPlace(&V);
        real3 W = cross(U, V);
        const real nW = normalizeInPlace(&W);
        real3 UV = cross(V, U), UW = cross(W, U), VW = cross(W, V);
        normalizeInPlace(&UV);
        normalizeInPlace(&UW);
        normalizeInPlace(&VW);
        const real cUV = dot(U, V), sUV = SQRT(1-cUV*cUV);
        const real3 torque = (real3) (torqueBuffers[atom], torqueBuffers[atom+PADDED_NUM_ATOMS],
                torqueBuffers[atom+2*PADDED_NUM_ATOMS])*torqueScale;
        const real dU = -dot(U, torque), dV = -dot(V, torque), dW = -dot(W, torque);
        real3 FZ = (real3) 0, FX = (real3) 0, FY = (real3) 0, FI;
        if (axisType == 0 || axisType == 1) {
            real f1 = dV/(nU*sUV), f2 = dW/nU, f3 = -dU/(nV*sUV), f4 = 0;
            if (axisType == 1) {
                f2 *= (real) 0.5;
                f4 = (real) 0.5*dW/nV;
            }
            FZ = f1*UV+f2*UW;
            FX = f3*UV+f4*VW;
            FI = -(FX+FZ);
        }
        else if (axisType == 2) {
            // Z-bisect: Z = uz, X = w/|w| with w = b - c Z, c = b.Z, b = s/|s| and s = ux + uy,
            // for the unit vectors u (lengths L) from the atom towards its frame atoms. The
            // frame turns by Z x dZ + (Y.dX) Z, and Y.dX = (Y.ds/|s| - c Y.dZ)/|w| because
            // Y is normal to b; the torque's work on that rotation gives the forces below.
            real3 uz = posq[particles.z].xyz-pos, ux = posq[particles.x].xyz-pos, uy = posq[particles.y].xyz-pos;
            const real Lz = normalizeInPlace(&uz), Lx = normalizeInPlace(&ux), Ly = normalizeInPlace(&uy);
            real3 b = ux+uy;
            const real sn = normalizeInPlace(&b);
            const real c = dot(b, uz);
            real3 Xf = b-c*uz;
            const real wn = normalizeInPlace(&Xf);
            const real3 Yf = cross(uz, Xf);
            const real tZ = dot(torque, uz);
            FZ = (cross(torque, uz)-(tZ*c/wn)*Yf)/Lz;
            const real3 gb = (tZ/(wn*sn))*Yf;
            FX = (gb-ux*dot(ux, gb))/Lx;
            FY = (gb-uy*dot(uy, gb))/Ly;
            FI = -(FX+FY+FZ);
        }
        else if (axisType == 3) {
            // Three-fold: Z = s/|s| with s = uz + ux + uy, X = w/|w| with w = ux - c Z, c = ux.Z,
            // for the unit vectors u (lengths L) from the atom towards its frame atoms. Moving
            // the atoms turns the frame by Z x dZ + (Y.dX) Z and the torque does the work tau on
            // that rotation, so frame atom j feels (1 - u_j u_j) g_j / L_j with the gradients g
            // below; the atom itself balances them.
            real3 uz = posq[particles.z].xyz-pos, ux = posq[particles.x].xyz-pos, uy = posq[particles.y].xyz-pos;
            const real Lz = normalizeInPlace(&uz), Lx = normalizeInPlace(&ux), Ly = normalizeInPlace(&uy);
            real3 Zf = uz+ux+uy;
            const real sn = normalizeInPlace(&Zf);
            const real c = dot(ux, Zf);
            real3 Xf = ux-c*Zf;
            const real wn = normalizeInPlace(&Xf);
            const real3 Yf = cross(Zf, Xf);
            const real tZ = dot(torque, Zf);
            const real3 gs = cross(torque, Zf)/sn-(tZ*c/(wn*sn))*Yf;
            const real3 gx = gs+(tZ/wn)*Yf;
            FZ = (gs-uz*dot(uz, gs))/Lz;
            FY = (gs-uy*dot(uy, gs))/Ly;
            FX = (gx-ux*dot(ux, gx))/Lx;
            FI = -(FX+FY+FZ);
        }
        else {
            FZ = UV*dV/(nU*sUV)+UW*dW/nU;
            FI = -FZ;
        }
        addToAtomBuffer(forceBuffers, particles.z, FZ);
        if (axisType != 4 && particles.x >= 0)
            addToAtomBuffer(forceBuffers, particles.x, FX);
        if (axisType == 2 || axisType == 3)
            addToAtomBuffer(forceBuffers, particles.y, FY);
        addToAtomBuffer(forceBuffers, atom, FI);
    }
}
