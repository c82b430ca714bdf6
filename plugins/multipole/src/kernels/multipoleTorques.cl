/*
 * Torque mapping shared by the AMOEBA and HIPPO per-atom programs, which
 * append this text: accumulated torques on the multipoles become forces on
 * each atom and its frame atoms. Layouts as in those programs (torques and
 * forces 64-bit fixed point, component c of atom a at a + c*PADDED_NUM_ATOMS;
 * multipoleParticles = (x-axis atom, y-axis atom, z-axis atom, axis type)).
 * ZONLY_AXIS_THRESHOLD is the |Z.x| bound below which a z-only frame takes
 * the lab x axis as its provisional X axis: each program sets the value its
 * lab-frame kernel uses, so that both choose the same axis.
 */

#ifndef ZONLY_AXIS_THRESHOLD
#define ZONLY_AXIS_THRESHOLD ((real) 0.866)
#endif

/* Adds a vector to a per-atom fixed-point buffer with atomic adds. */
inline void addTorqueForce(__global mm_ulong* restrict buffer, int atom, real3 value) {
    ATOMIC_ADD(&buffer[atom], (mm_ulong) realToFixedPoint(value.x));
    ATOMIC_ADD(&buffer[atom+PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.y));
    ATOMIC_ADD(&buffer[atom+2*PADDED_NUM_ATOMS], (mm_ulong) realToFixedPoint(value.z));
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
            V = (fabs(U.x/nU) < ZONLY_AXIS_THRESHOLD ? (real3) (1, 0, 0) : (real3) (0, 1, 0));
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
        addTorqueForce(forceBuffers, particles.z, FZ);
        if (axisType != 4 && particles.x >= 0)
            addTorqueForce(forceBuffers, particles.x, FX);
        if (axisType == 2 || axisType == 3)
            addTorqueForce(forceBuffers, particles.y, FY);
        addTorqueForce(forceBuffers, atom, FI);
    }
}
