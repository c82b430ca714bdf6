// Bonded snippet: removes the reciprocal-space interaction of one excluded
// pair. PARAMS[index] = (ONE_4PI_EPS0 q1 q2, sigma product, epsilon product, 0)
// from computeExclusionParameters, the last two only under LJ-PME.
const float4 exclusionParams = PARAMS[index];
real3 delta = make_real3(pos2.x-pos1.x, pos2.y-pos1.y, pos2.z-pos1.z);
#if USE_PERIODIC
APPLY_PERIODIC_TO_DELTA(delta)
#endif
const real r2 = dot(delta, delta);
const real r = SQRT(r2);
const real invR = RECIP(r);
const real alphaR = EWALD_ALPHA*r;
real tempForce = 0;
if (alphaR > 1e-6f) {
    const real erfAlphaR = ERF(alphaR);
    const real prefactor = exclusionParams.x*invR;
    tempForce = -prefactor*(erfAlphaR-alphaR*EXP(-alphaR*alphaR)*TWO_OVER_SQRT_PI);
    energy -= prefactor*erfAlphaR;
}
else {
    // Coincident atoms: the limit of erf(alpha r)/r, and no force.
    energy -= TWO_OVER_SQRT_PI*EWALD_ALPHA*exclusionParams.x;
}
#if DO_LJPME
const real c6 = 64*exclusionParams.y*exclusionParams.y*exclusionParams.y*exclusionParams.z;
if (alphaR > 1e-6f) {
    const real dispersionAlphaR = EWALD_DISPERSION_ALPHA*r;
    const real dar2 = dispersionAlphaR*dispersionAlphaR;
    const real dar4 = dar2*dar2;
    const real dar6 = dar4*dar2;
    const real invR2 = invR*invR;
    const real coef = c6*invR2*invR2*invR2;
    const real expDar2 = EXP(-dar2);
    const real eprefac = 1+dar2+0.5f*dar4;
    const real dprefac = eprefac+dar6/6;
    energy += coef*(1-expDar2*eprefac);
    tempForce += 6*coef*(1-expDar2*dprefac);
}
else {
    // Coincident atoms: c6 (1 - e^-x (1 + x + x^2/2))/r^6 tends to c6 alpha^6/6.
    const real alpha2 = EWALD_DISPERSION_ALPHA*EWALD_DISPERSION_ALPHA;
    energy += c6*alpha2*alpha2*alpha2/6;
}
#endif
if (r > 0)
    delta *= tempForce*invR*invR;
real3 force1 = -delta;
real3 force2 = delta;
