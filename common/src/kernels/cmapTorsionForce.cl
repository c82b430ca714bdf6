/*
 * A CMAP term: angle A is the dihedral of atoms 1-4, angle B that of atoms
 * 5-8, each in [0, 2 pi). The energy is the bicubic patch of the term's map
 * that contains (A, B); its coefficients are four float4 per patch, float4 k
 * holding the coefficients of da^k db^0 ... da^k db^3.
 */
const real PI = (real) 3.14159265358979323846;
real3 v0a = (real3) (pos1.x-pos2.x, pos1.y-pos2.y, pos1.z-pos2.z);
real3 v1a = (real3) (pos3.x-pos2.x, pos3.y-pos2.y, pos3.z-pos2.z);
real3 v2a = (real3) (pos3.x-pos4.x, pos3.y-pos4.y, pos3.z-pos4.z);
real3 v0b = (real3) (pos5.x-pos6.x, pos5.y-pos6.y, pos5.z-pos6.z);
real3 v1b = (real3) (pos7.x-pos6.x, pos7.y-pos6.y, pos7.z-pos6.z);
real3 v2b = (real3) (pos7.x-pos8.x, pos7.y-pos8.y, pos7.z-pos8.z);
#if APPLY_PERIODIC
APPLY_PERIODIC_TO_DELTA(v0a)
APPLY_PERIODIC_TO_DELTA(v1a)
APPLY_PERIODIC_TO_DELTA(v2a)
APPLY_PERIODIC_TO_DELTA(v0b)
APPLY_PERIODIC_TO_DELTA(v1b)
APPLY_PERIODIC_TO_DELTA(v2b)
#endif
real3 cp0a = cross(v0a, v1a);
real3 cp1a = cross(v1a, v2a);
real3 cp0b = cross(v0b, v1b);
real3 cp1b = cross(v1b, v2b);

/* Angle A, through the arc sine near 0 and pi. */
real cosangle = dot(normalize(cp0a), normalize(cp1a));
real angleA;
if (cosangle > 0.99f || cosangle < -0.99f) {
    real3 cross_prod = cross(cp0a, cp1a);
    real scale = dot(cp0a, cp0a)*dot(cp1a, cp1a);
    angleA = ASIN(SQRT(dot(cross_prod, cross_prod)/scale));
    if (cosangle < 0)
        angleA = PI-angleA;
}
else
   angleA = ACOS(cosangle);
angleA = (dot(v0a, cp1a) >= 0 ? angleA : -angleA);
angleA = fmod(angleA+2.0f*PI, 2.0f*PI);

/* Angle B likewise. */
cosangle = dot(normalize(cp0b), normalize(cp1b));
real angleB;
if (cosangle > 0.99f || cosangle < -0.99f) {
    real3 cross_prod = cross(cp0b, cp1b);
    real scale = dot(cp0b, cp0b)*dot(cp1b, cp1b);
    angleB = ASIN(SQRT(dot(cross_prod, cross_prod)/scale));
    if (cosangle < 0)
        angleB = PI-angleB;
}
else
   angleB = ACOS(cosangle);
angleB = (dot(v0b, cp1b) >= 0 ? angleB : -angleB);
angleB = fmod(angleB+2.0f*PI, 2.0f*PI);

/* The patch and the fractional position inside it; a quotient that rounds up to the map size stays in the last patch. */
int2 mapPos = MAP_POS[MAPS[index]];
int size = mapPos.y;
real delta = 2*PI/size;
int s = (int) min(angleA/delta, (real) (size-1));
int t = (int) min(angleB/delta, (real) (size-1));
int coeffIndex = mapPos.x+4*(s+size*t);
float4 c[4];
c[0] = COEFF[coeffIndex];
c[1] = COEFF[coeffIndex+1];
c[2] = COEFF[coeffIndex+2];
c[3] = COEFF[coeffIndex+3];
real da = angleA/delta-s;
real db = angleB/delta-t;

/* Horner form in da (outer) and db (inner), with both first derivatives. */
real torsionEnergy = 0;
real dEdA = 0;
real dEdB = 0;
for (int k = 3; k >= 0; k--) {
    real rowValue = ((c[k].w*db + c[k].z)*db + c[k].y)*db + c[k].x;
    real rowSlope = (3.0f*c[k].w*db + 2.0f*c[k].z)*db + c[k].y;
    dEdA = dEdA*da + torsionEnergy;
    torsionEnergy = torsionEnergy*da + rowValue;
    dEdB = dEdB*da + rowSlope;
}
dEdA /= delta;
dEdB /= delta;
energy += torsionEnergy;

/* Forces of each dihedral from its angle derivative. */
real normCross1 = dot(cp0a, cp0a);
real normSqrBC = dot(v1a, v1a);
real normBC = SQRT(normSqrBC);
real normCross2 = dot(cp1a, cp1a);
real dp = RECIP(normSqrBC);
real4 ff = (real4) ((-dEdA*normBC)/normCross1, dot(v0a, v1a)*dp, dot(v2a, v1a)*dp, (dEdA*normBC)/normCross2);
real3 force1 = ff.x*cp0a;
real3 force4 = ff.w*cp1a;
real3 sa = ff.y*force1 - ff.z*force4;
real3 force2 = sa-force1;
real3 force3 = -sa-force4;
normCross1 = dot(cp0b, cp0b);
normSqrBC = dot(v1b, v1b);
normBC = SQRT(normSqrBC);
normCross2 = dot(cp1b, cp1b);
dp = RECIP(normSqrBC);
ff = (real4) ((-dEdB*normBC)/normCross1, dot(v0b, v1b)*dp, dot(v2b, v1b)*dp, (dEdB*normBC)/normCross2);
real3 force5 = ff.x*cp0b;
real3 force8 = ff.w*cp1b;
real3 sb = ff.y*force5 - ff.z*force8;
real3 force6 = sb-force5;
real3 force7 = -sb-force8;
