/*
 * The spring of one Drude particle, a fragment of the merged bonded kernel.
 * Atoms: 1 the Drude particle, 2 its parent, 3-4-5 the anisotropy atoms (the
 * Drude particle itself where absent). PARAMS[index] = (k1, k2, k3): k3 acts
 * on the whole displacement, k1 along the axis 2-3 and k2 along 4-5 (0 when
 * the axis is absent).
 */
const float4 drudeParams = PARAMS[index];
real3 delta = make_real3(pos1.x-pos2.x, pos1.y-pos2.y, pos1.z-pos2.z);
#if APPLY_PERIODIC
APPLY_PERIODIC_TO_DELTA(delta)
#endif
const real drudeR2 = dot(delta, delta);
energy += 0.5f*drudeParams.z*drudeR2;
real3 force1 = -delta*drudeParams.z;
real3 force2 = delta*drudeParams.z;
real3 force3 = make_real3(0, 0, 0);
real3 force4 = make_real3(0, 0, 0);
real3 force5 = make_real3(0, 0, 0);
if (drudeParams.x != 0) {
    real3 dir = make_real3(pos2.x-pos3.x, pos2.y-pos3.y, pos2.z-pos3.z);
#if APPLY_PERIODIC
    APPLY_PERIODIC_TO_DELTA(dir)
#endif
    const real invDist = RSQRT(dot(dir, dir));
    dir *= invDist;
    const real rprime = dot(dir, delta);
    energy += 0.5f*drudeParams.x*rprime*rprime;
    const real3 f1 = dir*(drudeParams.x*rprime);
    const real3 f2 = (delta-dir*rprime)*(drudeParams.x*rprime*invDist);
    force1 -= f1;
    force2 += f1-f2;
    force3 += f2;
}
if (drudeParams.y != 0) {
    real3 dir = make_real3(pos4.x-pos5.x, pos4.y-pos5.y, pos4.z-pos5.z);
#if APPLY_PERIODIC
    APPLY_PERIODIC_TO_DELTA(dir)
#endif
    const real invDist = RSQRT(dot(dir, dir));
    dir *= invDist;
    const real rprime = dot(dir, delta);
    energy += 0.5f*drudeParams.y*rprime*rprime;
    const real3 f1 = dir*(drudeParams.y*rprime);
    const real3 f2 = (delta-dir*rprime)*(drudeParams.y*rprime*invDist);
    force1 -= f1;
    force2 += f1;
    force4 -= f2;
    force5 += f2;
}
