// Bonded snippet: one nonbonded exception (scaled 1-4 pair). PARAMS[index] =
// (ONE_4PI_EPS0 x charge product, sigma, 4 epsilon, 0), written by
// computeParameters. Plain Coulomb and Lennard-Jones: no cutoff, no reaction
// field, no switch.
float4 exceptionParams = PARAMS[index];
real3 delta = make_real3(pos2.x-pos1.x, pos2.y-pos1.y, pos2.z-pos1.z);
#if APPLY_PERIODIC
APPLY_PERIODIC_TO_DELTA(delta)
#endif
const real r2 = dot(delta, delta);
const real invR = RSQRT(r2);
real sig2 = invR*exceptionParams.y;
sig2 *= sig2;
const real sig6 = sig2*sig2*sig2;
const real dEdR = (exceptionParams.z*(12*sig6-6)*sig6 + exceptionParams.x*invR)*invR*invR;
energy += exceptionParams.z*(sig6-1)*sig6 + exceptionParams.x*invR;
delta *= dEdR;
real3 force1 = -delta;
real3 force2 = delta;
