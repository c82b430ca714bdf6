/*
 * The dihedral angle in degrees between the planes of normals n1 and n2
 * (squared lengths r1, r2), negative when the first bond of the dihedral
 * lies on the negative side of n2. Near 0 and 180 degrees, where the arc
 * cosine loses accuracy, it comes from the arc sine of the normals' cross
 * product. A degenerate plane (zero normal) gives 90 degrees rather than NaN.
 */
real torsionTorsionAngle(real3 n1, real3 n2, real r1, real r2, real3 firstBond, real radToDeg) {
    const real r12 = SQRT(r1*r2);
    real cosine = (r12 > 0 ? dot(n1, n2)/r12 : (real) 0);
    cosine = min(max(cosine, (real) -1), (real) 1);
    real angle;
    if (cosine > 0.99f || cosine < -0.99f) {
        const real3 c = cross(n1, n2);
        angle = radToDeg*ASIN(SQRT(dot(c, c)/(r1*r2)));
        if (cosine < 0)
            angle = 180-angle;
    }
    else
        angle = radToDeg*ACOS(cosine);
    return (dot(firstBond, n2) < 0 ? -angle : angle);
}

/*
 * Bicubic (Hermite) interpolation in one grid cell [x1l, x1u] x [x2l, x2u].
 * Each real4 holds one quantity at the four corners in counter-clockwise
 * order from (x1l, x2l): (x1l, x2l), (x1u, x2l), (x1u, x2u), (x1l, x2u).
 * y: values; y1, y2: derivatives along the first and second coordinate;
 * y12: cross derivatives. Returns the value at (x1, x2) and its two
 * derivatives.
 *
 * With t and u the fractional positions in the cell and the derivatives
 * scaled to them, the patch is sum c[i][j] t^i u^j with c = M F M^T, where
 * M maps (f(0), f(1), f'(0), f'(1)) of a cubic on [0, 1] to its
 * coefficients and F holds the corner data, row k = (f(0), f(1), f'(0),
 * f'(1)) along t for the t-data (value, value, t-derivative, t-derivative)
 * and column l likewise along u.
 */
void bicubic(real4 y, real4 y1, real4 y2, real4 y12, real x1, real x1l, real x1u, real x2, real x2l, real x2u,
        real* value, real* d1value, real* d2value) {
    const real d1 = x1u-x1l;
    const real d2 = x2u-x2l;
    const real d12 = d1*d2;
    /* Corner data scaled to the unit cell; index [a][b] = corner at t = a, u = b. */
    real f[4][4];
    f[0][0] = y.x;        f[0][1] = y.w;        f[0][2] = y2.x*d2;     f[0][3] = y2.w*d2;
    f[1][0] = y.y;        f[1][1] = y.z;        f[1][2] = y2.y*d2;     f[1][3] = y2.z*d2;
    f[2][0] = y1.x*d1;    f[2][1] = y1.w*d1;    f[2][2] = y12.x*d12;   f[2][3] = y12.w*d12;
    f[3][0] = y1.y*d1;    f[3][1] = y1.z*d1;    f[3][2] = y12.y*d12;   f[3][3] = y12.z*d12;
    const real m[4][4] = {{1, 0, 0, 0}, {0, 0, 1, 0}, {-3, 3, -2, -1}, {2, -2, 1, 1}};
    real mf[4][4];
    for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++)
            mf[i][l] = m[i][0]*f[0][l] + m[i][1]*f[1][l] + m[i][2]*f[2][l] + m[i][3]*f[3][l];
    real c[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            c[i][j] = mf[i][0]*m[j][0] + mf[i][1]*m[j][1] + mf[i][2]*m[j][2] + mf[i][3]*m[j][3];
    const real t = (x1-x1l)/d1;
    const real u = (x2-x2l)/d2;
    /* Nested Horner schemes: outer in t, inner in u. */
    real e = 0, dt = 0, du = 0;
    for (int i = 3; i >= 0; i--) {
        const real row = ((c[i][3]*u + c[i][2])*u + c[i][1])*u + c[i][0];
        const real rowSlope = (3*c[i][3]*u + 2*c[i][2])*u + c[i][1];
        dt = dt*t + e;
        e = e*t + row;
        du = du*t + rowSlope;
    }
    *value = e;
    *d1value = dt/d1;
    *d2value = du/d2;
}
