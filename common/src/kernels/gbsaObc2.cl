/*
 * Chain-rule pair code of the OBC force, run by the nonbonded engine: the
 * force from the dependence of both atoms' Born radii on their distance.
 * BORN_FORCE holds dE/dB * B^2 * (OBC chain factor) in fixed point.
 */
if (atom1 < NUM_ATOMS && atom2 < NUM_ATOMS && atom1 != atom2
#ifdef USE_CUTOFF
        && r2 < CUTOFF_SQUARED
#endif
        ) {
    const real obcQ = 0.25f*invR*invR;
    const float2 obcP1 = OBC_PARAMS1;
    const float2 obcP2 = OBC_PARAMS2;
    real obcDEdR = 0;
    if (obcP1.x < r+obcP2.y) {
        const real lJ = RECIP(max((real) obcP1.x, fabs(r-obcP2.y)));
        const real uJ = RECIP(r+obcP2.y);
        const real term = (0.5f*(0.25f+obcP2.y*obcP2.y*obcQ)*(lJ*lJ-uJ*uJ)+LOG(uJ/lJ)*obcQ)*invR;
        obcDEdR += BORN_FORCE1*(real) (1.0/4294967296.0)*term;
    }
    if (obcP2.x < r+obcP1.y) {
        const real lI = RECIP(max((real) obcP2.x, fabs(r-obcP1.y)));
        const real uI = RECIP(r+obcP1.y);
        const real term = (0.5f*(0.25f+obcP1.y*obcP1.y*obcQ)*(lI*lI-uI*uI)+LOG(uI/lI)*obcQ)*invR;
        obcDEdR += BORN_FORCE2*(real) (1.0/4294967296.0)*term;
    }
    dEdR += obcDEdR;
}
