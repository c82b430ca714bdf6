/*
 * The quasi-internal frame of an atom pair: z along the pair vector.
 * Rotation matrices are in spherical order (rows and columns z, x, y).
 */

/* Rows (Z.z, Z.x, Z.y), (X.z, X.x, X.y), (Y.z, Y.x, Y.y) of the frame whose z axis points along deltaR. */
inline void buildQIRotationMatrix(real3 deltaR, real rInv, real rotationMatrix[3][3]) {
    const real3 vectorZ = deltaR*rInv;
    real3 vectorX = vectorZ;
    if (deltaR.y != 0 || deltaR.z != 0)
        vectorX.x += 1;
    else
        vectorX.y += 1;
    vectorX -= vectorZ*dot(vectorZ, vectorX);
    vectorX = normalize(vectorX);
    const real3 vectorY = cross(vectorZ, vectorX);
    rotationMatrix[0][0] = vectorZ.z;
    rotationMatrix[0][1] = vectorZ.x;
    rotationMatrix[0][2] = vectorZ.y;
    rotationMatrix[1][0] = vectorX.z;
    rotationMatrix[1][1] = vectorX.x;
    rotationMatrix[1][2] = vectorX.y;
    rotationMatrix[2][0] = vectorY.z;
    rotationMatrix[2][1] = vectorY.x;
    rotationMatrix[2][2] = vectorY.y;
}

/* r times a dipole given in spherical order (z, x, y). */
inline real3 rotateDipole(real3 dipole, const real rotationMatrix[3][3]) {
    return (real3) (rotationMatrix[0][0]*dipole.x+rotationMatrix[0][1]*dipole.y+rotationMatrix[0][2]*dipole.z,
                    rotationMatrix[1][0]*dipole.x+rotationMatrix[1][1]*dipole.y+rotationMatrix[1][2]*dipole.z,
                    rotationMatrix[2][0]*dipole.x+rotationMatrix[2][1]*dipole.y+rotationMatrix[2][2]*dipole.z);
}

/* Adds F(r) quad1 to rotated1 and F(r) quad2 to rotated2 (spherical quadrupoles; the caller zeroes the outputs). */
inline void rotateQuadrupoles(const real r[3][3], const real* quad1, const real* quad2, real* rotated1, real* rotated2) {
    const real sqrtThree = SQRT((real) 3);
    const real F[5][5] = {
        {0.5f*(3*r[0][0]*r[0][0]-1), sqrtThree*r[0][0]*r[0][1], sqrtThree*r[0][0]*r[0][2],
                0.5f*sqrtThree*(r[0][1]*r[0][1]-r[0][2]*r[0][2]), sqrtThree*r[0][1]*r[0][2]},
        {sqrtThree*r[0][0]*r[1][0], r[1][0]*r[0][1]+r[0][0]*r[1][1], r[1][0]*r[0][2]+r[0][0]*r[1][2],
                r[0][1]*r[1][1]-r[0][2]*r[1][2], r[1][1]*r[0][2]+r[0][1]*r[1][2]},
        {sqrtThree*r[0][0]*r[2][0], r[2][0]*r[0][1]+r[0][0]*r[2][1], r[2][0]*r[0][2]+r[0][0]*r[2][2],
                r[0][1]*r[2][1]-r[0][2]*r[2][2], r[2][1]*r[0][2]+r[0][1]*r[2][2]},
        {0.5f*sqrtThree*(r[1][0]*r[1][0]-r[2][0]*r[2][0]), r[1][0]*r[1][1]-r[2][0]*r[2][1], r[1][0]*r[1][2]-r[2][0]*r[2][2],
                0.5f*(r[1][1]*r[1][1]-r[2][1]*r[2][1]-r[1][2]*r[1][2]+r[2][2]*r[2][2]), r[1][1]*r[1][2]-r[2][1]*r[2][2]},
        {sqrtThree*r[1][0]*r[2][0], r[2][0]*r[1][1]+r[1][0]*r[2][1], r[2][0]*r[1][2]+r[1][0]*r[2][2],
                r[1][1]*r[2][1]-r[1][2]*r[2][2], r[2][1]*r[1][2]+r[1][1]*r[2][2]}
    };
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) {
            rotated1[i] += F[i][j]*quad1[j];
            rotated2[i] += F[i][j]*quad2[j];
        }
}
