/*
 * An AMOEBA torsion-torsion term of atoms 1-5: angle 1 is the dihedral
 * 1-2-3-4, angle 2 the dihedral 2-3-4-5, both in degrees in [-180, 180]. The
 * energy is the bicubic interpolation of the term's grid in the cell that
 * holds both angles.
 *
 * TORSION_PARAMS[index]: x = chirality-check atom (negative: none), y = grid.
 * GRID_PARAMS[grid]: x = first point in GRID_VALUES, y = first angle, z =
 * spacing, w = rows (all degrees, float). GRID_VALUES: per point (E,
 * dE/dangle1, dE/dangle2, d2E/dangle1 dangle2), row-major, angle 1 the row.
 */
int2 torsionParams = TORSION_PARAMS[index];
real3 ba = pos2.xyz-pos1.xyz;
real3 cb = pos3.xyz-pos2.xyz;
real3 dc = pos4.xyz-pos3.xyz;
real3 ed = pos5.xyz-pos4.xyz;
#if APPLY_PERIODIC
APPLY_PERIODIC_TO_DELTA(ba)
APPLY_PERIODIC_TO_DELTA(cb)
APPLY_PERIODIC_TO_DELTA(dc)
APPLY_PERIODIC_TO_DELTA(ed)
#endif
real3 t = cross(ba, cb);
real3 u = cross(cb, dc);
real3 v = cross(dc, ed);
real rt2 = dot(t, t);
real ru2 = dot(u, u);
real rv2 = dot(v, v);

/* Both dihedral angles in degrees. */
real angle1 = torsionTorsionAngle(t, u, rt2, ru2, ba, RAD_TO_DEG);
real angle2 = torsionTorsionAngle(u, v, ru2, rv2, cb, RAD_TO_DEG);

/* Chirality: both angles change sign when the check atom lies on the negative side. */
real sign = 1;
if (torsionParams.x > -1) {
    real3 ac = posq[torsionParams.x].xyz-pos3.xyz;
    real3 bc = pos2.xyz-pos3.xyz;
    real3 dc1 = pos4.xyz-pos3.xyz;
#if APPLY_PERIODIC
    APPLY_PERIODIC_TO_DELTA(ac)
    APPLY_PERIODIC_TO_DELTA(bc)
    APPLY_PERIODIC_TO_DELTA(dc1)
#endif
    real vol = dot(ac, cross(bc, dc1));
    sign = (vol > 0 ? (real) 1 : (real) -1);
}
angle1 *= sign;
angle2 *= sign;

/*
 * The cell. The index is kept within 0 ... rows-2, so that an angle at the
 * upper end of the grid (180 degrees) uses the last cell rather than one
 * whose upper corners lie past the grid.
 */
float4 gridParams = GRID_PARAMS[torsionParams.y];
int rows = (int) gridParams.w;
int i1 = (int) ((angle1-gridParams.y)/gridParams.z + 1.0e-05f);
int i2 = (int) ((angle2-gridParams.y)/gridParams.z + 1.0e-05f);
i1 = min(max(i1, 0), rows-2);
i2 = min(max(i2, 0), rows-2);
real x1l = gridParams.z*i1 + gridParams.y;
real x1u = x1l + gridParams.z;
real x2l = gridParams.z*i2 + gridParams.y;
real x2u = x2l + gridParams.z;
int p = i2 + i1*rows + (int) gridParams.x;
int q = i2 + (i1+1)*rows + (int) gridParams.x;
float4 c0 = GRID_VALUES[p];
float4 c1 = GRID_VALUES[q];
float4 c2 = GRID_VALUES[q+1];
float4 c3 = GRID_VALUES[p+1];
real4 cornerE = (real4) (c0.x, c1.x, c2.x, c3.x);
real4 cornerD1 = (real4) (c0.y, c1.y, c2.y, c3.y);
real4 cornerD2 = (real4) (c0.z, c1.z, c2.z, c3.z);
real4 cornerD12 = (real4) (c0.w, c1.w, c2.w, c3.w);
real torsionEnergy, dE1, dE2;
bicubic(cornerE, cornerD1, cornerD2, cornerD12, angle1, x1l, x1u, angle2, x2l, x2u, &torsionEnergy, &dE1, &dE2);
energy += torsionEnergy;
dE1 *= sign*RAD_TO_DEG;
dE2 *= sign*RAD_TO_DEG;

/* Forces by the chain rule through both dihedral angles. */
real3 ca = pos3.xyz-pos1.xyz;
real3 db = pos4.xyz-pos2.xyz;
real3 ec = pos5.xyz-pos3.xyz;
#if APPLY_PERIODIC
APPLY_PERIODIC_TO_DELTA(ca)
APPLY_PERIODIC_TO_DELTA(db)
APPLY_PERIODIC_TO_DELTA(ec)
#endif
real rcb = SQRT(dot(cb, cb));
real rdc = SQRT(dot(dc, dc));
real3 gt = cross(t, cb)*(dE1/(rt2*rcb));
real3 gu = cross(u, cb)*(-dE1/(ru2*rcb));
real3 g1a = cross(gt, cb);
real3 g1b = cross(ca, gt) + cross(gu, dc);
real3 g1c = cross(gt, ba) + cross(db, gu);
real3 g1d = cross(gu, cb);
real3 hu = cross(u, dc)*(dE2/(ru2*rdc));
real3 hv = cross(v, dc)*(-dE2/(rv2*rdc));
real3 g2b = cross(hu, dc);
real3 g2c = cross(db, hu) + cross(hv, ed);
real3 g2d = cross(hu, cb) + cross(ec, hv);
real3 g2e = cross(hv, dc);
real3 force1 = -g1a;
real3 force2 = -(g1b+g2b);
real3 force3 = -(g1c+g2c);
real3 force4 = -(g1d+g2d);
real3 force5 = -g2e;
